/*
 * Checks the half and bfloat16 conversions. Every half is widened and compared with an independent
 * decoder, narrowing is tested just below, at and just above each midpoint between halves,
 * bfloat16 rounding and NaN handling are probed at chosen bit patterns, and the bulk array
 * functions are compared with the scalar ones on random data.
 */
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "MorvaEngine/Infrastructure/Compute/Float16.hpp"

namespace morva {
namespace {

uint32_t bitsOf(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}
float floatOf(uint32_t b) {
    float f;
    std::memcpy(&f, &b, sizeof f);
    return f;
}

// Independent decoding of an IEEE half from its fields.
double decodeHalf(uint16_t h) {
    int sign = (h >> 15) ? -1 : 1;
    int exponent = (h >> 10) & 0x1F;
    int mantissa = h & 0x3FF;
    if (exponent == 0)
        return sign * std::ldexp(mantissa, -24);
    if (exponent == 31)
        return mantissa ? NAN : sign * INFINITY;
    return sign * std::ldexp(1024 + mantissa, exponent - 25);
}

TEST(ComputeFloat16, EveryHalfWidensExactly) {
    for (uint32_t h = 0; h <= 0xFFFF; ++h) {
        double expected = decodeHalf(static_cast<uint16_t>(h));
        float got = halfToFloat(static_cast<uint16_t>(h));
        if (std::isnan(expected)) {
            EXPECT_TRUE(std::isnan(got)) << h;
        } else {
            ASSERT_EQ(static_cast<double>(got), expected) << h;
            // and narrowing back is the identity
            ASSERT_EQ(floatToHalf(got), h) << h;
        }
    }
}

TEST(ComputeFloat16, NarrowingRoundsToNearestEven) {
    // Between every pair of neighbouring finite halves: the midpoint goes to the even one, a hair
    // either side to the nearer one.
    for (uint32_t h = 0; h < 0x7BFF; ++h) {
        double lo = decodeHalf(static_cast<uint16_t>(h)), hi = decodeHalf(static_cast<uint16_t>(h + 1));
        // Halves carry 11 significant bits, so the midpoint of two neighbours needs 12 and fits a
        // float exactly.
        float mid = static_cast<float>((lo + hi) / 2);
        ASSERT_EQ(static_cast<double>(mid), (lo + hi) / 2); // exactly representable in float
        uint16_t even = (h % 2 == 0) ? h : h + 1;
        ASSERT_EQ(floatToHalf(mid), even) << h;
        ASSERT_EQ(floatToHalf(std::nextafter(mid, -INFINITY)), h) << h;
        ASSERT_EQ(floatToHalf(std::nextafter(mid, INFINITY)), h + 1) << h;
        ASSERT_EQ(floatToHalf(-mid), even | 0x8000) << h;
    }
    // 65504 is the largest finite half and the next step would be 65536. Their midpoint 65520 is a
    // tie with an odd lower neighbour, so it rounds up to infinity.
    EXPECT_EQ(floatToHalf(65520.0f), 0x7C00); // overflow to infinity
    EXPECT_EQ(floatToHalf(65519.0f), 0x7BFF);
}

TEST(ComputeFloat16, Bfloat16RoundsToNearestEvenAndKeepsNaN) {
    EXPECT_EQ(floatToBfloat16(1.0f), 0x3F80);
    // bfloat16 keeps the top 16 bits of the float. A low half of exactly 0x8000 is a tie, broken
    // toward the even result.
    EXPECT_EQ(floatToBfloat16(floatOf(0x3F808000)), 0x3F80); // tie, even stays
    EXPECT_EQ(floatToBfloat16(floatOf(0x3F818000)), 0x3F82); // tie, odd rounds up
    EXPECT_EQ(floatToBfloat16(floatOf(0x3F808001)), 0x3F81);
    EXPECT_EQ(floatToBfloat16(floatOf(0x3F807FFF)), 0x3F80);
    EXPECT_EQ(floatToBfloat16(floatOf(0x7F7FFFFF)), 0x7F80); // largest float rounds to infinity
    EXPECT_TRUE(std::isnan(bfloat16ToFloat(floatToBfloat16(floatOf(0x7F800001)))));
    EXPECT_TRUE(std::isnan(bfloat16ToFloat(floatToBfloat16(floatOf(0xFFFFFFFF)))));
    for (uint32_t b = 0; b <= 0xFFFF; ++b) {
        float f = bfloat16ToFloat(static_cast<uint16_t>(b));
        // Widening must be exactly a 16-bit left shift. Narrowing must then restore every non-NaN
        // pattern.
        ASSERT_EQ(bitsOf(f), b << 16);
        if (!std::isnan(f)) {
            ASSERT_EQ(floatToBfloat16(f), b);
        }
    }
}

TEST(ComputeFloat16, BulkConversionsMatchScalar) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-70000.0f, 70000.0f);
    // Sizes include 0. The value range runs beyond ±65504, so half overflow to infinity is
    // compared too.
    for (uint64_t n : {0u, 1u, 7u, 8u, 9u, 64u, 1001u}) {
        std::vector<float> source(n), back(n);
        for (auto& v : source)
            v = dist(rng);
        std::vector<uint16_t> halves(n), bf(n);
        floatToHalf(source.data(), halves.data(), n);
        floatToBfloat16(source.data(), bf.data(), n);
        for (uint64_t i = 0; i < n; ++i) {
            ASSERT_EQ(halves[i], floatToHalf(source[i]));
            ASSERT_EQ(bf[i], floatToBfloat16(source[i]));
        }
        halfToFloat(halves.data(), back.data(), n);
        for (uint64_t i = 0; i < n; ++i)
            ASSERT_EQ(bitsOf(back[i]), bitsOf(halfToFloat(halves[i])));
        bfloat16ToFloat(bf.data(), back.data(), n);
        for (uint64_t i = 0; i < n; ++i)
            ASSERT_EQ(bitsOf(back[i]), bitsOf(bfloat16ToFloat(bf[i])));
    }
}

} // namespace
} // namespace morva
