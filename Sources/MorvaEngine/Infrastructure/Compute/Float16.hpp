#pragma once
// IEEE half (FP16) and bfloat16 (BF16) storage formats. Values are stored as raw 16-bit patterns
// and all arithmetic happens in 32-bit float; every narrowing rounds to nearest, ties to even.

#include <cstdint>
#include <cstring>
#include <immintrin.h>

namespace morva {

// FP16 through F16C (part of the x86-64-v3 baseline).
inline float halfToFloat(uint16_t bits) noexcept {
    return _cvtsh_ss(bits);
}
inline uint16_t floatToHalf(float value) noexcept {
    return static_cast<uint16_t>(_cvtss_sh(value, _MM_FROUND_TO_NEAREST_INT));
}

// BF16 is the high half of a float. Narrowing rounds the low half away to nearest even; NaNs stay
// (quiet) NaNs instead of rounding into infinity.
inline float bfloat16ToFloat(uint16_t bits) noexcept {
    uint32_t wide = static_cast<uint32_t>(bits) << 16;
    float value;
    std::memcpy(&value, &wide, sizeof value);
    return value;
}
inline uint16_t floatToBfloat16(float value) noexcept {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    if ((bits & 0x7FFFFFFFu) > 0x7F800000u)
        return static_cast<uint16_t>((bits >> 16) | 0x0040u);
    return static_cast<uint16_t>((bits + 0x7FFFu + ((bits >> 16) & 1u)) >> 16);
}

// Bulk conversions (8 values per step with AVX2/F16C); results are identical to the scalar forms.
void halfToFloat(const uint16_t* source, float* destination, uint64_t count) noexcept;
void floatToHalf(const float* source, uint16_t* destination, uint64_t count) noexcept;
void bfloat16ToFloat(const uint16_t* source, float* destination, uint64_t count) noexcept;
void floatToBfloat16(const float* source, uint16_t* destination, uint64_t count) noexcept;

// Eight lanes at once, for kernels.
inline __m256 loadHalf8(const uint16_t* source) noexcept {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(source)));
}
inline void storeHalf8(uint16_t* destination, __m256 values) noexcept {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(destination),
                     _mm256_cvtps_ph(values, _MM_FROUND_TO_NEAREST_INT));
}
inline __m256 loadBfloat16x8(const uint16_t* source) noexcept {
    __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source));
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(raw), 16));
}

} // namespace morva
