/*
 * Converts arrays between the 16-bit float formats and float, eight values per step through the
 * vector helpers, with the scalar forms handling the last 0 to 7 values.
 */
#include "MorvaEngine/Infrastructure/Compute/Float16.hpp"

namespace morva {

void halfToFloat(const uint16_t* source, float* destination, uint64_t count) noexcept {
    uint64_t i = 0;
    // The loop runs while eight values remain, so for a count of 19 it covers 0 to 15 and the tail
    // loop does 16 to 18.
    for (; i + 8 <= count; i += 8)
        _mm256_storeu_ps(destination + i, loadHalf8(source + i));
    for (; i < count; ++i)
        destination[i] = halfToFloat(source[i]);
}

void floatToHalf(const float* source, uint16_t* destination, uint64_t count) noexcept {
    uint64_t i = 0;
    for (; i + 8 <= count; i += 8)
        storeHalf8(destination + i, _mm256_loadu_ps(source + i));
    for (; i < count; ++i)
        destination[i] = floatToHalf(source[i]);
}

void bfloat16ToFloat(const uint16_t* source, float* destination, uint64_t count) noexcept {
    uint64_t i = 0;
    for (; i + 8 <= count; i += 8)
        _mm256_storeu_ps(destination + i, loadBfloat16x8(source + i));
    for (; i < count; ++i)
        destination[i] = bfloat16ToFloat(source[i]);
}

void floatToBfloat16(const float* source, uint16_t* destination, uint64_t count) noexcept {
    // Every value goes through the scalar narrowing, so each one gets its NaN handling and
    // ties-to-even rounding.
    for (uint64_t i = 0; i < count; ++i)
        destination[i] = floatToBfloat16(source[i]);
}

} // namespace morva
