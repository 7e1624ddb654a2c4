/*
 * These tests check the reference math helpers against the quantizer and against closed forms.
 * Quantized matrices must equal the quantizer's own per-row round trip, and the 4-bit codes are
 * decoded with a known nibble order. The affine matrix-vector product must match double-precision
 * dot products of the dequantized rows. RMS norm, tanh GELU and NeoX rotary embedding are checked
 * with hand-worked numbers. Random inputs come from fixed-seed generators, so every run sees the
 * same values.
 */
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "MorvaEngine/Infrastructure/ModelIO/Quantization.hpp"
#include "Support/Reference/ReferenceMath.hpp"

namespace morva {
namespace {

// Draws n values from a normal distribution with mean 0 and standard deviation spread, so each
// seeded generator gives repeatable rows.
std::vector<float> randomRow(std::mt19937& rng, size_t n, float spread) {
    std::normal_distribution<float> dist(0.0f, spread);
    std::vector<float> v(n);
    for (auto& x : v)
        x = dist(rng);
    return v;
}

TEST(ReferenceMath, QuantizedMatricesAreTheQuantizerRowsInOrder) {
    std::mt19937 rng(11);
    for (unsigned bits : {4u, 8u}) {
        const uint32_t rows = 3, n = 704;
        auto values = randomRow(rng, rows * n, 0.5f);
        const auto m = reference::quantizeMatrix(bits, rows, n, values);
        for (uint32_t r = 0; r < rows; ++r) {
            // Each row is quantized on its own, so the expected values come from quantizing this
            // row alone.
            const auto row = std::span<const float>(values).subspan(r * n, n);
            std::vector<float> expected;
            if (bits == 4) {
                expected = Quantization::dequantizeInt4Affine(Quantization::quantizeInt4Affine(row), n);
                // Two 4-bit codes share a byte, so 3 x 704 codes take 1056 bytes.
                EXPECT_EQ(m.codes.size(), rows * n / 2);
            } else {
                expected = Quantization::dequantizeInt8Affine(Quantization::quantizeInt8Affine(row), n);
                // One byte per code: 3 x 704 = 2112 bytes.
                EXPECT_EQ(m.codes.size(), rows * n);
            }
            // dense holds the dequantized rows back to back, so row r starts at r x n.
            EXPECT_EQ(std::vector<float>(m.dense.begin() + r * n, m.dense.begin() + (r + 1) * n), expected);
        }
        // The blob ends right after the biases, which are counted at 2 bytes each.
        EXPECT_EQ(m.blob().size(), m.biasesOffset() + m.biases.size() * 2);
    }
    // Nibble order by hand: element 0 in the low nibble, element 1 in the high one.
    std::vector<uint8_t> packed(32, 0);
    // Low nibble 2 and high nibble 5.
    packed[0] = 0x52;
    std::vector<uint16_t> scales{Quantization::bf16Bits(0.5f)}, biases{Quantization::bf16Bits(-1.0f)};
    // 32 bytes hold 64 codes under one scale and bias; the zero bytes decode to 0 x 0.5 - 1.
    auto row = reference::dequantizeAffine(4, packed, scales, biases, 1, 64);
    EXPECT_EQ(row[0], 0.0f); // 2 x 0.5 - 1
    EXPECT_EQ(row[1], 1.5f); // 5 x 0.5 - 1
    EXPECT_EQ(row[2], -1.0f);
}

TEST(ReferenceMath, AffineGemvSumsDequantizedRows) {
    std::mt19937 rng(3);
    const uint64_t m = 5, n = 128;
    for (unsigned bits : {4u, 8u}) {
        std::vector<uint8_t> codes;
        std::vector<uint16_t> scales, biases;
        std::vector<std::vector<float>> rows;
        for (uint64_t r = 0; r < m; ++r) {
            auto values = randomRow(rng, n, 1.0f);
            if (bits == 4) {
                auto q = Quantization::quantizeInt4Affine(values);
                // Rows are appended end to end, giving the layout affineGemv reads for m rows.
                codes.insert(codes.end(), q.packed.begin(), q.packed.end());
                scales.insert(scales.end(), q.scales.begin(), q.scales.end());
                biases.insert(biases.end(), q.biases.begin(), q.biases.end());
                rows.push_back(Quantization::dequantizeInt4Affine(q, n));
            } else {
                auto q = Quantization::quantizeInt8Affine(values);
                codes.insert(codes.end(), q.packed.begin(), q.packed.end());
                scales.insert(scales.end(), q.scales.begin(), q.scales.end());
                biases.insert(biases.end(), q.biases.begin(), q.biases.end());
                rows.push_back(Quantization::dequantizeInt8Affine(q, n));
            }
        }
        auto x = randomRow(rng, n, 1.0f);
        auto y = reference::affineGemv(bits, codes, scales, biases, x, m, n);
        for (uint64_t r = 0; r < m; ++r) {
            // The reference sum is kept in double, so its own rounding stays far below the
            // tolerance.
            double expected = 0;
            for (uint64_t c = 0; c < n; ++c)
                expected += double(rows[r][c]) * x[c];
            // The tolerance is relative for large sums and about 1e-4 absolute near zero.
            EXPECT_NEAR(y[r], expected, 1e-4 * (1 + std::fabs(expected)));
        }
    }
}

TEST(ReferenceMath, RmsNormGeluAndRope) {
    std::vector<float> x{3.0f, -4.0f};
    // With no weights the result is x divided by the rms, and (9 + 16) / 2 = 12.5.
    auto y = reference::rmsNorm(x, {}, 0.0f); // rms = sqrt(12.5)
    EXPECT_NEAR(y[0], 3.0 / std::sqrt(12.5), 1e-6);
    EXPECT_NEAR(y[1], -4.0 / std::sqrt(12.5), 1e-6);
    std::vector<float> w{2.0f, 0.5f};
    // The weights apply after normalizing: 3 x 2 = 6 and -4 x 0.5 = -2.
    auto yw = reference::rmsNorm(x, w, 1e-6f);
    EXPECT_NEAR(yw[0], 6.0 / std::sqrt(12.5 + 1e-6), 1e-6);
    EXPECT_NEAR(yw[1], -2.0 / std::sqrt(12.5 + 1e-6), 1e-6);

    EXPECT_EQ(reference::geluTanh(0.0f), 0.0f);
    EXPECT_NEAR(reference::geluTanh(1.0f), 0.8411920, 1e-6); // PyTorch gelu(approximate="tanh")
    EXPECT_NEAR(reference::geluTanh(-1.0f), -0.1588080, 1e-6);
    EXPECT_NEAR(reference::geluTanh(10.0f), 10.0f, 1e-6);

    // Position 0 is the identity; rotation keeps each pair's length; pairs past rotatedPairs stay.
    std::mt19937 rng(5);
    auto head = randomRow(rng, 16, 1.0f);
    auto same = head;
    // At position 0 every angle is zero, so the values must match exactly.
    reference::ropeNeox(same, 8, 0, 10000.0, 16);
    EXPECT_EQ(same, head);
    auto turned = head;
    // Head size 16 pairs element j with j + 8, and only pairs 0 to 2 are rotated.
    reference::ropeNeox(turned, 3, 7, 10000.0, 16);
    for (int j = 0; j < 8; ++j) {
        // A rotation keeps the length of each pair.
        double before = std::hypot(head[j], head[j + 8]), after = std::hypot(turned[j], turned[j + 8]);
        EXPECT_NEAR(before, after, 1e-5);
        if (j >= 3) {
            EXPECT_EQ(turned[j], head[j]);
            EXPECT_EQ(turned[j + 8], head[j + 8]);
        }
    }
    // Pair 1 at position 7 turns by 7 x 10000^(-2/16).
    double angle = 7 * std::pow(10000.0, -2.0 / 16);
    EXPECT_NEAR(turned[1], head[1] * std::cos(angle) - head[9] * std::sin(angle), 1e-5);
    EXPECT_NEAR(turned[9], head[1] * std::sin(angle) + head[9] * std::cos(angle), 1e-5);
}

} // namespace
} // namespace morva
