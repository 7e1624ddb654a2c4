#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "MorvaEngine/Kernels/Prefill/PrefillInt4Gemm.hpp"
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

// Plain double-precision reference straight from the packing rules: the weight of row `row`,
// column c, and the dot of a row with x.
double weightAt(unsigned bits, const RandomRows& r, std::uint32_t row, std::uint32_t n, std::uint32_t c) {
    std::uint32_t code;
    if (bits == 4) {
        std::uint8_t byte = r.codes[(static_cast<std::size_t>(row) * n + c) / 2];
        code = (c & 1) ? byte >> 4 : byte & 15;
    } else {
        code = r.codes[static_cast<std::size_t>(row) * n + c];
    }
    std::size_t g = static_cast<std::size_t>(row) * (n / 64) + c / 64;
    return static_cast<double>(bf16ToFloat(r.scales[g]) * static_cast<float>(code)) +
           bf16ToFloat(r.biases[g]);
}

double referenceDot(unsigned bits, const RandomRows& r, std::uint32_t row, std::uint32_t n,
                    const std::vector<std::uint16_t>& x) {
    double sum = 0.0;
    for (std::uint32_t c = 0; c < n; ++c)
        sum += weightAt(bits, r, row, n, c) * halfToFloat(x[c]);
    return sum;
}

// How far rounding the input to 16-bit fixed point (half a step of max |x| / 32767 per group) can
// move the dot: half a step times the sum of |w| over each group.
double fixedRoundingBound(unsigned bits, const RandomRows& r, std::uint32_t row, std::uint32_t n,
                          const std::vector<std::uint16_t>& x) {
    double bound = 0.0;
    for (std::uint32_t g = 0; g < n / 64; ++g) {
        double largest = 0.0, weights = 0.0;
        for (std::uint32_t c = 64 * g; c < 64 * g + 64; ++c) {
            largest = std::max(largest, std::fabs(double{halfToFloat(x[c])}));
            weights += std::fabs(weightAt(bits, r, row, n, c));
        }
        bound += 0.5 * largest / 32767.0 * weights;
    }
    return bound;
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

// The decode dot gives every row the prefill's matrix product's value bit for bit (the same exact
// group sums and the same f32 steps in the same order), for 4-bit and 8-bit codes and widths with
// a partial last block of 16 groups and an odd last group; the product's window (whole and partial
// tiles, a window starting inside a tile) does not matter, and it writes only its window.
TEST_P(QuantizedDotTest, DecodeDotsAreTheMatrixProductsBits) {
    SimdPath path = GetParam();
    if (path == SimdPath::avx512 && !cpuHasAvx512())
        GTEST_SKIP() << "no AVX-512 on this processor";
    std::mt19937 rng(11);
    for (unsigned bits : {4u, 8u}) {
        for (std::uint32_t n : {64u, 192u, 1088u, 2816u}) {
            const std::uint32_t rowCount = 37, inputCount = 41;
            RandomRows r = randomRows(bits, rowCount, n, rng);
            const auto x = randomHalf(std::size_t{inputCount} * n, rng);
            AffineProductInputs inputs;
            inputs.reset(inputCount, n);
            inputs.prepare(nullptr, [&](std::uint32_t t) { return x.data() + std::size_t{t} * n; });
            const AffineMatrix w{r.codes.data(), r.scales.data(), r.biases.data(), n, bits};
            const std::size_t rowBytes = std::size_t{n} * bits / 8;
            auto row = [&](std::uint32_t k) {
                return QuantRow{r.codes.data() + k * rowBytes, r.scales.data() + k * (n / 64),
                                r.biases.data() + k * (n / 64)};
            };
            struct Window {
                std::uint32_t firstRow, rows, firstInput, inputs;
            };
            for (const Window win : {Window{0, 37, 0, 41}, Window{2, 5, 3, 1}, Window{1, 19, 9, 17},
                                     Window{36, 1, 40, 1}, Window{0, 4, 7, 32}}) {
                const std::size_t stride = win.rows + 3;
                std::vector<float> out(win.inputs * stride, -1.0f);
                affineProduct(w, win.firstRow, win.rows, inputs, win.firstInput, win.inputs, path, out.data(),
                              stride);
                for (std::uint32_t v = 0; v < win.inputs; ++v) {
                    QuantVector prepared;
                    const std::uint16_t* input = x.data() + std::size_t{win.firstInput + v} * n;
                    bits == 4 ? prepared.prepareInt4(input, n) : prepared.prepareInt8(input, n);
                    for (std::uint32_t k = 0; k < win.rows; ++k) {
                        const QuantRow q = row(win.firstRow + k);
                        const float dot = bits == 4 ? dotInt4Row(q.codes, q.scales, q.biases, prepared, path)
                                                    : dotInt8Row(q.codes, q.scales, q.biases, prepared, path);
                        ASSERT_EQ(0, std::memcmp(&dot, &out[v * stride + k], sizeof dot))
                            << bits << "-bit n=" << n << " input " << win.firstInput + v << " row "
                            << win.firstRow + k << ": " << dot << " against " << out[v * stride + k];
                    }
                    for (std::size_t pad = win.rows; pad < stride; ++pad)
                        ASSERT_EQ(out[v * stride + pad], -1.0f) << "wrote past its rows";
                }
            }
        }
    }
}

// Every run length takes its own mix of tiles (whole tiles of 32 and 16 inputs, blocks of eight or
// fewer against row pairs, an odd row left over): the product is bit for bit the scalar path's on
// every path, for 4-bit and 8-bit codes and odd group counts, writes only its window, and each
// element is the plain dot of the codes to the fixed-point rounding of the inputs.
TEST_P(QuantizedDotTest, EveryRunLengthGivesTheScalarPathsBits) {
    const SimdPath path = GetParam();
    if (path == SimdPath::avx512 && !cpuHasAvx512())
        GTEST_SKIP() << "no AVX-512 on this processor";
    std::mt19937 rng(23);
    const std::uint32_t rowCount = 37, firstRow = 2, rows = 33, firstInput = 3, inputCount = 48;
    for (unsigned bits : {4u, 8u}) {
        for (std::uint32_t n : {64u, 192u, 1088u}) {
            const RandomRows r = randomRows(bits, rowCount, n, rng);
            const auto x = randomHalf(inputCount * n, rng);
            AffineProductInputs inputs;
            inputs.reset(inputCount, n);
            inputs.prepare(nullptr, [&](std::uint32_t t) { return x.data() + std::size_t{t} * n; });
            const AffineMatrix w{r.codes.data(), r.scales.data(), r.biases.data(), n, bits};
            for (std::uint32_t run : {1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 24u, 25u, 33u, 40u, 45u}) {
                const std::size_t stride = rows + 1;
                std::vector<float> out(run * stride, -1.0f), scalar(out.size(), -1.0f);
                affineProduct(w, firstRow, rows, inputs, firstInput, run, path, out.data(), stride);
                affineProduct(w, firstRow, rows, inputs, firstInput, run, SimdPath::scalar, scalar.data(),
                              stride);
                ASSERT_EQ(0, std::memcmp(out.data(), scalar.data(), out.size() * sizeof(float)))
                    << bits << "-bit n=" << n << " run " << run << ": the paths differ";
                for (std::uint32_t v = 0; v < run; ++v) {
                    const auto input =
                        std::vector<std::uint16_t>(x.begin() + std::ptrdiff_t{firstInput + v} * n,
                                                   x.begin() + std::ptrdiff_t{firstInput + v + 1} * n);
                    for (std::uint32_t k = 0; k < rows; ++k) {
                        const double want = referenceDot(bits, r, firstRow + k, n, input);
                        ASSERT_NEAR(out[v * stride + k], want,
                                    1e-5 * n + 1e-4 * std::fabs(want) +
                                        fixedRoundingBound(bits, r, firstRow + k, n, input))
                            << bits << "-bit n=" << n << " run " << run << " row " << k << " input " << v;
                    }
                    ASSERT_EQ(out[v * stride + rows], -1.0f) << "wrote past its rows";
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, QuantizedDotTest,
                         ::testing::Values(SimdPath::scalar, SimdPath::avx2, SimdPath::avx512));

} // namespace
} // namespace morva::kmath
