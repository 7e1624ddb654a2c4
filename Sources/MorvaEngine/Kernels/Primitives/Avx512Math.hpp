#pragma once
// Small AVX-512 building blocks shared by the kernels' AVX-512 paths. Each function is compiled for
// AVX-512 (F, BW, DQ, VL) whatever the build baseline, and is only called once the device has
// chosen the AVX-512 path.

#include <cstdint>
#include <immintrin.h>

#define MORVA_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq")))

namespace morva::kmath {

// The first min(left, 16) lanes.
MORVA_AVX512 inline __mmask16 firstLanes(std::uint64_t left) noexcept {
    return left >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << left) - 1u);
}

// Sum of the 16 lanes, in a fixed order (halves, then quarters, then pairs).
MORVA_AVX512 inline float hsum512(__m512 v) noexcept {
    const __m256 h = _mm256_add_ps(_mm512_castps512_ps256(v), _mm512_extractf32x8_ps(v, 1));
    __m128 lo = _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
    lo = _mm_add_ps(lo, _mm_movehl_ps(lo, lo));
    lo = _mm_add_ss(lo, _mm_movehdup_ps(lo));
    return _mm_cvtss_f32(lo);
}

// The BF16 values p[i] of the lanes in m as f32 (other lanes 0).
MORVA_AVX512 inline __m512 bf16x16(__mmask16 m, const std::uint16_t* p) noexcept {
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(m, p)), 16));
}

// exp(x) per lane: x = n ln2 + r with |r| <= ln2 / 2, e^r by a degree-7 polynomial, times 2^n;
// within 2 ulp of expf. Lanes below -87 (weights under 1e-37 of the largest, which is 1) give
// 0, so a padding score of -inf gives weight 0.
MORVA_AVX512 inline __m512 expAvx512(__m512 x) noexcept {
    const __mmask16 live = _mm512_cmp_ps_mask(x, _mm512_set1_ps(-87.0f), _CMP_GE_OQ);
    x = _mm512_min_ps(_mm512_max_ps(x, _mm512_set1_ps(-87.0f)), _mm512_set1_ps(88.0f));
    const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                          _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
    r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
    __m512 p = _mm512_set1_ps(1.9875691500e-4f);
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
    p = _mm512_fmadd_ps(p, _mm512_mul_ps(r, r), _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
    return _mm512_maskz_scalef_ps(live, p, n);
}

} // namespace morva::kmath
