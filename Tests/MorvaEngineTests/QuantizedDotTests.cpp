#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "MorvaEngine/Kernels/Quant/QuantizedDot.hpp"

namespace morva::kmath {
namespace {

struct RandomRows {
    std::vector<std::uint8_t> codes;
    std::vector<std::uint16_t> scales, biases;
};

// Random codes with scales and biases of a realistic size (|w| around 0.05).
RandomRows randomRows(unsigned bits, std::uint32_t m, std::uint32_t n, std::mt19937& rng) {
    RandomRows r;
    r.codes.resize(static_cast<std::size_t>(m) * n * bits / 8);
    for (auto& c : r.codes)
        c = static_cast<std::uint8_t>(rng());
    std::normal_distribution<float> scale(0.01f, 0.002f), bias(-0.05f, 0.02f);
    for (std::uint32_t i = 0; i < m * (n / 64); ++i) {
        r.scales.push_back(floatToBF16(scale(rng)));
        r.biases.push_back(floatToBF16(bias(rng)));
    }
    return r;
}

std::vector<std::uint16_t> randomHalf(std::uint32_t n, std::mt19937& rng) {
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<std::uint16_t> x(n);
    for (auto& v : x)
        v = floatToHalf(d(rng));
    return x;
}

// Plain double-precision reference straight from the packing rules.
double referenceDot(unsigned bits, const RandomRows& r, std::uint32_t row, std::uint32_t n,
                    const std::vector<std::uint16_t>& x) {
    double sum = 0.0;
    for (std::uint32_t c = 0; c < n; ++c) {
        std::uint32_t code;
        if (bits == 4) {
            std::uint8_t byte = r.codes[(static_cast<std::size_t>(row) * n + c) / 2];
            code = (c & 1) ? byte >> 4 : byte & 15;
        } else {
            code = r.codes[static_cast<std::size_t>(row) * n + c];
        }
        std::size_t g = static_cast<std::size_t>(row) * (n / 64) + c / 64;
        double w = static_cast<double>(bf16ToFloat(r.scales[g]) * static_cast<float>(code)) +
                   bf16ToFloat(r.biases[g]);
        sum += w * halfToFloat(x[c]);
    }
    return sum;
}

class QuantizedDotTest : public ::testing::TestWithParam<SimdPath> {};

TEST_P(QuantizedDotTest, MatchesReferenceAtSeveralWidths) {
    SimdPath path = GetParam();
    if (path == SimdPath::avx512 && !cpuHasAvx512())
        GTEST_SKIP() << "no AVX-512 on this processor";
    std::mt19937 rng(7);
    for (unsigned bits : {4u, 8u}) {
        for (std::uint32_t n : {64u, 704u, 2816u, 4096u}) {
            const std::uint32_t m = 5;
            RandomRows r = randomRows(bits, m, n, rng);
            auto x = randomHalf(n, rng);
            QuantVector prepared;
            if (bits == 4)
                prepared.prepareInt4(x.data(), n);
            else
                prepared.prepareInt8(x.data(), n);
            const std::size_t rowBytes = bits == 4 ? n / 2 : n;
            for (std::uint32_t row = 0; row < m; ++row) {
                const std::uint8_t* codes = r.codes.data() + row * rowBytes;
                const std::uint16_t* s = r.scales.data() + row * (n / 64);
                const std::uint16_t* b = r.biases.data() + row * (n / 64);
                float got = bits == 4 ? dotInt4Row(codes, s, b, prepared, path)
                                      : dotInt8Row(codes, s, b, prepared, path);
                double want = referenceDot(bits, r, row, n, x);
                // f32 accumulation over n terms of magnitude ~|w||x|.
                EXPECT_NEAR(got, want, 1e-5 * n + 1e-4 * std::fabs(want))
                    << bits << "-bit n=" << n << " row=" << row;
            }
        }
    }
}

// The matrix-product form gives every (row, vector) element the one-row dot's value bit for bit,
// whatever the counts (full blocks, remainders, one of each) and widths (whole and partial blocks
// of 16 groups, an odd last group).
TEST_P(QuantizedDotTest, RowsTimesVectorsEqualTheRowDotBitForBit) {
    SimdPath path = GetParam();
    if (path == SimdPath::avx512 && !cpuHasAvx512())
        GTEST_SKIP() << "no AVX-512 on this processor";
    std::mt19937 rng(11);
    for (std::uint32_t n : {64u, 192u, 1088u, 2816u}) {
        const std::uint32_t rowCount = 5, vectorCount = 9;
        RandomRows r = randomRows(4, rowCount, n, rng);
        std::vector<QuantVector> prepared(vectorCount);
        std::vector<const QuantVector*> xs;
        for (auto& v : prepared) {
            const auto x = randomHalf(n, rng);
            v.prepareInt4(x.data(), n);
            xs.push_back(&v);
        }
        std::vector<QuantRow> rows;
        for (std::uint32_t row = 0; row < rowCount; ++row)
            rows.push_back({r.codes.data() + row * n / 2, r.scales.data() + row * (n / 64),
                            r.biases.data() + row * (n / 64)});
        for (std::uint32_t rn : {1u, 2u, 3u, 5u})
            for (std::uint32_t vn : {1u, 4u, 5u, 9u}) {
                const std::size_t stride = rn + 3;
                std::vector<float> out(vn * stride, -1.0f);
                dotInt4RowsVectors(rows.data(), rn, xs.data(), vn, path, out.data(), stride);
                for (std::uint32_t v = 0; v < vn; ++v)
                    for (std::uint32_t row = 0; row < rn; ++row)
                        ASSERT_EQ(out[v * stride + row], dotInt4Row(rows[row].codes, rows[row].scales,
                                                                    rows[row].biases, *xs[v], path))
                            << "n=" << n << " rows " << rn << " vectors " << vn << " at (" << row << ", " << v
                            << ")";
                for (std::uint32_t v = 0; v < vn; ++v)
                    for (std::size_t pad = rn; pad < stride; ++pad)
                        ASSERT_EQ(out[v * stride + pad], -1.0f) << "wrote past its rows";
            }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, QuantizedDotTest,
                         ::testing::Values(SimdPath::scalar, SimdPath::avx2, SimdPath::avx512));

} // namespace
} // namespace morva::kmath
