#include "MorvaEngine/Infrastructure/ModelIO/Quantization.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

namespace morva {
namespace {

using Q = Quantization;

float fromBits(uint32_t bits) {
    return std::bit_cast<float>(bits);
}

TEST(Quantization, Bf16RoundsToNearestEven) {
    const std::pair<uint32_t, uint16_t> rows[] = {
        {0x3F800000, 0x3F80}, // 1.0
        {0x3F808000, 0x3F80}, // tie, even neighbour below
        {0x3F818000, 0x3F82}, // tie, even neighbour above
        {0x3F808001, 0x3F81}, // just above the tie
        {0x3F807FFF, 0x3F80}, // just below the tie
        {0xBF818000, 0xBF82}, // ties ignore the sign
        {0x7F7FFFFF, 0x7F80}, // the largest float rounds to infinity
        {0x00000001, 0x0000}, // the smallest subnormal rounds to zero
    };
    for (const auto& [in, out] : rows)
        EXPECT_EQ(Q::bf16Bits(fromBits(in)), out) << std::hex << in;
    EXPECT_EQ(Q::bf16ToFloat(0x3F80), 1.0f);
    EXPECT_EQ(std::bit_cast<uint32_t>(Q::bf16ToFloat(0xC0A1)), 0xC0A10000u);
}

// Plain rounding carries mantissa bits into the exponent and sign: 0x7FFFFFFF would become
// 0x8000 (negative zero) and 0xFFFFFFFF would wrap to 0x0000.
TEST(Quantization, Bf16KeepsNaNAsQuietNaNWithItsSign) {
    const std::pair<uint32_t, uint16_t> rows[] = {
        {0x7FFFFFFF, 0x7FFF}, {0xFFFFFFFF, 0xFFFF},
        {0x7F800001, 0x7FC0}, // signalling NaN whose payload sits in the low half
        {0xFF800001, 0xFFC0}, {0x7FC00000, 0x7FC0},
    };
    for (const auto& [in, out] : rows) {
        const uint16_t bits = Q::bf16Bits(fromBits(in));
        EXPECT_EQ(bits, out) << std::hex << in;
        EXPECT_TRUE(std::isnan(Q::bf16ToFloat(bits)));
        EXPECT_EQ(std::signbit(Q::bf16ToFloat(bits)), (in >> 31) != 0);
    }
    EXPECT_EQ(Q::bf16Bits(std::numeric_limits<float>::infinity()), 0x7F80);
}

TEST(Quantization, CodesRoundHalfAwayFromZeroAndPackLowNibbleFirst) {
    // Scale (15 - 0) / 15 = 1 and bias 0 are exact in BF16, so codes equal the rounded values.
    std::vector<float> v(64);
    for (size_t i = 0; i < 64; ++i)
        v[i] = static_cast<float>(i % 16);
    v[2] = 2.5f; // halfway: away from zero
    v[3] = 0.5f;
    v[4] = 3.49f;
    const Q::Int4AffineRow row = Q::quantizeInt4Affine(v);
    ASSERT_EQ(row.packed.size(), 32u);
    EXPECT_EQ(row.scales, std::vector<uint16_t>{0x3F80});
    EXPECT_EQ(row.biases, std::vector<uint16_t>{0x0000});
    EXPECT_EQ(row.packed[0], 0x10);         // codes 0 (low) and 1 (high)
    EXPECT_EQ(row.packed[1], (1 << 4) | 3); // v[2] = 2.5 -> 3, v[3] = 0.5 -> 1
    EXPECT_EQ(row.packed[2] & 0x0F, 3);     // 3.49 -> 3
    EXPECT_EQ(row.packed[7], 0xFE);         // 14, 15
    const std::vector<float> back = Q::dequantizeInt4Affine(row, 64);
    for (size_t i = 5; i < 64; ++i)
        EXPECT_EQ(back[i], static_cast<float>(i % 16));
    EXPECT_EQ(back[2], 3.0f);
    EXPECT_EQ(back[3], 1.0f);
}

TEST(Quantization, FlatGroupGetsUnitScaleAndItsValueAsBias) {
    const float v = 3.3f;
    const std::vector<float> values(64, v);
    const Q::Int4AffineRow row = Q::quantizeInt4Affine(values);
    const uint16_t bias = Q::bf16Bits(v);
    EXPECT_EQ(row.scales, std::vector<uint16_t>{0x3F80});
    EXPECT_EQ(row.biases, std::vector<uint16_t>{bias});
    const float expectedCode = std::clamp(std::round(v - Q::bf16ToFloat(bias)), 0.0f, 15.0f);
    for (float x : Q::dequantizeInt4Affine(row, 64))
        EXPECT_EQ(x, Q::bf16ToFloat(bias) + expectedCode);

    const Q::Int8AffineRow row8 = Q::quantizeInt8Affine(values);
    EXPECT_EQ(row8.scales, std::vector<uint16_t>{0x3F80});
    EXPECT_EQ(row8.biases, std::vector<uint16_t>{bias});
}

TEST(Quantization, EightBitCodesAreOneBytePerValue) {
    std::vector<float> v(128);
    for (size_t i = 0; i < 128; ++i)
        v[i] = static_cast<float>(i % 64) * (255.0f / 63.0f);
    v[64 + 5] = -1.0f; // the second group gets its own bias
    const Q::Int8AffineRow row = Q::quantizeInt8Affine(v);
    ASSERT_EQ(row.packed.size(), 128u);
    ASSERT_EQ(row.scales.size(), 2u);
    EXPECT_EQ(row.packed[0], 0);
    EXPECT_EQ(row.packed[63], 255);
    EXPECT_EQ(row.packed[64 + 5], 0);
    EXPECT_EQ(Q::bf16ToFloat(row.biases[1]), -1.0f);
}

TEST(Quantization, DequantizeLeavesValuesAfterTheLastFullGroupZero) {
    Q::Int4AffineRow row{std::vector<uint8_t>(16, 0xFF), {}, {}};
    EXPECT_EQ(Q::dequantizeInt4Affine(row, 32), std::vector<float>(32, 0.0f));
    EXPECT_TRUE(Q::quantizeInt4Affine({}).packed.empty());
    EXPECT_TRUE(Q::dequantizeInt8Affine({}, 0).empty());
}

// Random rows: every value comes back within half a step plus the BF16 error of the bias and
// the scale, and dequantization is exactly code * scale + bias with two roundings.
TEST(Quantization, RandomRowsRoundTripWithinHalfAStep) {
    std::mt19937 rng(1234);
    std::normal_distribution<float> dist(0.0f, 0.05f);
    for (int bits : {4, 8}) {
        std::vector<float> v(64 * 40);
        for (float& x : v)
            x = dist(rng);
        std::vector<float> back;
        std::vector<uint16_t> scales, biases;
        std::vector<uint8_t> codes(v.size());
        if (bits == 4) {
            const auto row = Q::quantizeInt4Affine(v);
            back = Q::dequantizeInt4Affine(row, static_cast<int64_t>(v.size()));
            scales = row.scales;
            biases = row.biases;
            for (size_t i = 0; i < v.size(); ++i)
                codes[i] = (row.packed[i / 2] >> (4 * (i % 2))) & 15;
        } else {
            const auto row = Q::quantizeInt8Affine(v);
            back = Q::dequantizeInt8Affine(row, static_cast<int64_t>(v.size()));
            scales = row.scales;
            biases = row.biases;
            codes = row.packed;
        }
        for (size_t i = 0; i < v.size(); ++i) {
            const float s = Q::bf16ToFloat(scales[i / 64]);
            const float b = Q::bf16ToFloat(biases[i / 64]);
            volatile float product = s * static_cast<float>(codes[i]);
            EXPECT_EQ(back[i], product + b) << i;
            const float tolerance = s * 0.5f + (std::fabs(b) + s * ((1 << bits) - 1)) * (1.0f / 128.0f);
            EXPECT_NEAR(back[i], v[i], tolerance) << "bits " << bits << " at " << i;
        }
    }
}

TEST(QuantizationDeathTest, ContractsStopTheProcess) {
    EXPECT_DEATH(Q::quantizeInt4Affine(std::vector<float>(63, 1.0f)), "multiple of 64");
    std::vector<float> v(64, 1.0f);
    v[9] = std::numeric_limits<float>::quiet_NaN();
    v[0] = 0.0f;
    EXPECT_DEATH(Q::quantizeInt8Affine(v), "cannot be quantized");
    EXPECT_DEATH(Q::dequantizeInt4Affine({std::vector<uint8_t>(32), {}, {}}, 64), "beyond scales");
    EXPECT_DEATH(Q::dequantizeInt8Affine({std::vector<uint8_t>(64), {0}, {0}}, 63), "packed byte count");
}

} // namespace
} // namespace morva
