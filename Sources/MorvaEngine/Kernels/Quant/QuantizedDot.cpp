// GCC 12 warns inside its own AVX-512 headers (their "undefined" register idiom, GCC bug 105593).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include "MorvaEngine/Kernels/Quant/QuantizedDot.hpp"

#include <immintrin.h>

namespace morva::kmath {

namespace {

template <typename Load>
void prepareInt4Impl(Load load, std::uint32_t n, float* perm, float* groupSums) noexcept {
    for (std::uint32_t g = 0; g < n / kQuantGroupSize; ++g) {
        const std::uint32_t base = g * kQuantGroupSize;
        float* p = perm + base;
        for (std::uint32_t half = 0; half < 2; ++half) {
            for (std::uint32_t j = 0; j < 16; ++j) {
                p[half * 32 + j] = load(base + half * 32 + 2 * j);
                p[half * 32 + 16 + j] = load(base + half * 32 + 2 * j + 1);
            }
        }
        float s = 0.0f;
        for (std::uint32_t i = 0; i < kQuantGroupSize; ++i) s += load(base + i);
        groupSums[g] = s;
    }
}

template <typename Load>
void prepareInt8Impl(Load load, std::uint32_t n, float* xf, float* groupSums) noexcept {
    for (std::uint32_t g = 0; g < n / kQuantGroupSize; ++g) {
        float s = 0.0f;
        for (std::uint32_t i = 0; i < kQuantGroupSize; ++i) {
            float v = load(g * kQuantGroupSize + i);
            xf[g * kQuantGroupSize + i] = v;
            s += v;
        }
        groupSums[g] = s;
    }
}

// ---- scalar ----

float dotInt4RowScalar(const std::uint8_t* codes, const std::uint16_t* scales, const std::uint16_t* biases,
                       const float* perm, const float* groupSums, std::uint32_t n) noexcept {
    float total = 0.0f;
    for (std::uint32_t g = 0; g < n / kQuantGroupSize; ++g) {
        const std::uint8_t* c = codes + g * 32;
        const float* p = perm + g * kQuantGroupSize;
        float dot = 0.0f;
        for (std::uint32_t half = 0; half < 2; ++half) {
            for (std::uint32_t j = 0; j < 16; ++j) {
                std::uint8_t byte = c[half * 16 + j];
                dot += static_cast<float>(byte & 15u) * p[half * 32 + j];
                dot += static_cast<float>(byte >> 4) * p[half * 32 + 16 + j];
            }
        }
        total += bf16ToFloat(scales[g]) * dot + bf16ToFloat(biases[g]) * groupSums[g];
    }
    return total;
}

float dotInt8RowScalar(const std::uint8_t* codes, const std::uint16_t* scales, const std::uint16_t* biases,
                       const float* xf, const float* groupSums, std::uint32_t n) noexcept {
    float total = 0.0f;
    for (std::uint32_t g = 0; g < n / kQuantGroupSize; ++g) {
        float dot = 0.0f;
        for (std::uint32_t i = 0; i < kQuantGroupSize; ++i)
            dot += static_cast<float>(codes[g * kQuantGroupSize + i]) * xf[g * kQuantGroupSize + i];
        total += bf16ToFloat(scales[g]) * dot + bf16ToFloat(biases[g]) * groupSums[g];
    }
    return total;
}

// ---- AVX2 ----

inline float hsum256(__m256 v) noexcept {
    __m128 lo = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    lo = _mm_add_ps(lo, _mm_movehl_ps(lo, lo));
    lo = _mm_add_ss(lo, _mm_movehdup_ps(lo));
    return _mm_cvtss_f32(lo);
}

inline __m256 bf16x8(const std::uint16_t* p) noexcept {
    __m256i w = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    return _mm256_castsi256_ps(_mm256_slli_epi32(w, 16));
}

// sum over groups of b_g * groupSums[g].
inline float biasTermAvx2(const std::uint16_t* biases, const float* groupSums, std::uint32_t groups) noexcept {
    __m256 acc = _mm256_setzero_ps();
    std::uint32_t g = 0;
    for (; g + 8 <= groups; g += 8) acc = _mm256_fmadd_ps(bf16x8(biases + g), _mm256_loadu_ps(groupSums + g), acc);
    float s = hsum256(acc);
    for (; g < groups; ++g) s += bf16ToFloat(biases[g]) * groupSums[g];
    return s;
}

inline __m256 int4GroupAvx2(const std::uint8_t* c, const float* p) noexcept {
    const __m256i mask = _mm256_set1_epi32(15);
    __m256i d0 = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(c)));
    __m256i d1 = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(c + 8)));
    __m256i d2 = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(c + 16)));
    __m256i d3 = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(c + 24)));
    __m256 t = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(d0, mask)), _mm256_loadu_ps(p));
    t = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_and_si256(d1, mask)), _mm256_loadu_ps(p + 8), t);
    t = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(d0, 4)), _mm256_loadu_ps(p + 16), t);
    t = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(d1, 4)), _mm256_loadu_ps(p + 24), t);
    t = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_and_si256(d2, mask)), _mm256_loadu_ps(p + 32), t);
    t = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_and_si256(d3, mask)), _mm256_loadu_ps(p + 40), t);
    t = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(d2, 4)), _mm256_loadu_ps(p + 48), t);
    t = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(d3, 4)), _mm256_loadu_ps(p + 56), t);
    return t;
}

float dotInt4RowAvx2(const std::uint8_t* codes, const std::uint16_t* scales, const std::uint16_t* biases,
                     const float* perm, const float* groupSums, std::uint32_t n) noexcept {
    const std::uint32_t groups = n / kQuantGroupSize;
    __m256 acc = _mm256_setzero_ps();
    for (std::uint32_t g = 0; g < groups; ++g) {
        __m256 t = int4GroupAvx2(codes + g * 32, perm + g * kQuantGroupSize);
        acc = _mm256_fmadd_ps(_mm256_set1_ps(bf16ToFloat(scales[g])), t, acc);
    }
    return hsum256(acc) + biasTermAvx2(biases, groupSums, groups);
}

float dotInt8RowAvx2(const std::uint8_t* codes, const std::uint16_t* scales, const std::uint16_t* biases,
                     const float* xf, const float* groupSums, std::uint32_t n) noexcept {
    const std::uint32_t groups = n / kQuantGroupSize;
    __m256 acc = _mm256_setzero_ps();
    for (std::uint32_t g = 0; g < groups; ++g) {
        const std::uint8_t* c = codes + g * kQuantGroupSize;
        const float* x = xf + g * kQuantGroupSize;
        __m256 t = _mm256_mul_ps(
            _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(c)))),
            _mm256_loadu_ps(x));
        for (std::uint32_t k = 8; k < kQuantGroupSize; k += 8) {
            __m256 q = _mm256_cvtepi32_ps(
                _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(c + k))));
            t = _mm256_fmadd_ps(q, _mm256_loadu_ps(x + k), t);
        }
        acc = _mm256_fmadd_ps(_mm256_set1_ps(bf16ToFloat(scales[g])), t, acc);
    }
    return hsum256(acc) + biasTermAvx2(biases, groupSums, groups);
}

// ---- AVX-512 ----

#define MORVA_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq")))

MORVA_AVX512 inline float biasTermAvx512(const std::uint16_t* biases, const float* groupSums,
                                         std::uint32_t groups) noexcept {
    __m512 acc = _mm512_setzero_ps();
    for (std::uint32_t g = 0; g < groups; g += 16) {
        std::uint32_t left = groups - g;
        __mmask16 m = left >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << left) - 1u);
        __m512i w = _mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(m, biases + g));
        __m512 b = _mm512_castsi512_ps(_mm512_slli_epi32(w, 16));
        acc = _mm512_fmadd_ps(b, _mm512_maskz_loadu_ps(m, groupSums + g), acc);
    }
    return _mm512_reduce_add_ps(acc);
}

MORVA_AVX512 inline __m512 int4GroupAvx512(const std::uint8_t* c, const float* p) noexcept {
    const __m512i mask = _mm512_set1_epi32(15);
    __m512i d0 = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c)));
    __m512i d1 = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 16)));
    __m512 t = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_and_si512(d0, mask)), _mm512_loadu_ps(p));
    t = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_srli_epi32(d0, 4)), _mm512_loadu_ps(p + 16), t);
    t = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_and_si512(d1, mask)), _mm512_loadu_ps(p + 32), t);
    t = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_srli_epi32(d1, 4)), _mm512_loadu_ps(p + 48), t);
    return t;
}

MORVA_AVX512 float dotInt4RowAvx512(const std::uint8_t* codes, const std::uint16_t* scales,
                                    const std::uint16_t* biases, const float* perm, const float* groupSums,
                                    std::uint32_t n) noexcept {
    const std::uint32_t groups = n / kQuantGroupSize;
    __m512 acc = _mm512_setzero_ps();
    for (std::uint32_t g = 0; g < groups; ++g) {
        __m512 t = int4GroupAvx512(codes + g * 32, perm + g * kQuantGroupSize);
        acc = _mm512_fmadd_ps(_mm512_set1_ps(bf16ToFloat(scales[g])), t, acc);
    }
    return _mm512_reduce_add_ps(acc) + biasTermAvx512(biases, groupSums, groups);
}

MORVA_AVX512 void dotInt4Rows2Avx512(const std::uint8_t* c0, const std::uint16_t* s0, const std::uint16_t* b0,
                                     const std::uint8_t* c1, const std::uint16_t* s1, const std::uint16_t* b1,
                                     const float* perm, const float* groupSums, std::uint32_t n, float& out0,
                                     float& out1) noexcept {
    const std::uint32_t groups = n / kQuantGroupSize;
    __m512 acc0 = _mm512_setzero_ps();
    __m512 acc1 = _mm512_setzero_ps();
    for (std::uint32_t g = 0; g < groups; ++g) {
        const float* p = perm + g * kQuantGroupSize;
        __m512 t0 = int4GroupAvx512(c0 + g * 32, p);
        __m512 t1 = int4GroupAvx512(c1 + g * 32, p);
        acc0 = _mm512_fmadd_ps(_mm512_set1_ps(bf16ToFloat(s0[g])), t0, acc0);
        acc1 = _mm512_fmadd_ps(_mm512_set1_ps(bf16ToFloat(s1[g])), t1, acc1);
    }
    out0 = _mm512_reduce_add_ps(acc0) + biasTermAvx512(b0, groupSums, groups);
    out1 = _mm512_reduce_add_ps(acc1) + biasTermAvx512(b1, groupSums, groups);
}

MORVA_AVX512 float dotInt8RowAvx512(const std::uint8_t* codes, const std::uint16_t* scales,
                                    const std::uint16_t* biases, const float* xf, const float* groupSums,
                                    std::uint32_t n) noexcept {
    const std::uint32_t groups = n / kQuantGroupSize;
    __m512 acc = _mm512_setzero_ps();
    for (std::uint32_t g = 0; g < groups; ++g) {
        const std::uint8_t* c = codes + g * kQuantGroupSize;
        const float* x = xf + g * kQuantGroupSize;
        __m512 t = _mm512_mul_ps(
            _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c)))),
            _mm512_loadu_ps(x));
        for (std::uint32_t k = 16; k < kQuantGroupSize; k += 16) {
            __m512 q = _mm512_cvtepi32_ps(
                _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + k))));
            t = _mm512_fmadd_ps(q, _mm512_loadu_ps(x + k), t);
        }
        acc = _mm512_fmadd_ps(_mm512_set1_ps(bf16ToFloat(scales[g])), t, acc);
    }
    return _mm512_reduce_add_ps(acc) + biasTermAvx512(biases, groupSums, groups);
}

}  // namespace

void prepareInt4Vector(const std::uint16_t* x, std::uint32_t n, float* perm, float* groupSums) noexcept {
    prepareInt4Impl([x](std::uint32_t i) { return halfToFloat(x[i]); }, n, perm, groupSums);
}
void prepareInt4VectorF32(const float* x, std::uint32_t n, float* perm, float* groupSums) noexcept {
    prepareInt4Impl([x](std::uint32_t i) { return x[i]; }, n, perm, groupSums);
}
void prepareInt8Vector(const std::uint16_t* x, std::uint32_t n, float* xf, float* groupSums) noexcept {
    prepareInt8Impl([x](std::uint32_t i) { return halfToFloat(x[i]); }, n, xf, groupSums);
}
void prepareInt8VectorF32(const float* x, std::uint32_t n, float* xf, float* groupSums) noexcept {
    prepareInt8Impl([x](std::uint32_t i) { return x[i]; }, n, xf, groupSums);
}

float dotInt4Row(const std::uint8_t* codes, const std::uint16_t* scales, const std::uint16_t* biases,
                 const float* perm, const float* groupSums, std::uint32_t n, SimdPath path) noexcept {
    switch (path) {
        case SimdPath::avx512: return dotInt4RowAvx512(codes, scales, biases, perm, groupSums, n);
        case SimdPath::avx2: return dotInt4RowAvx2(codes, scales, biases, perm, groupSums, n);
        case SimdPath::scalar: break;
    }
    return dotInt4RowScalar(codes, scales, biases, perm, groupSums, n);
}

float dotInt8Row(const std::uint8_t* codes, const std::uint16_t* scales, const std::uint16_t* biases,
                 const float* xf, const float* groupSums, std::uint32_t n, SimdPath path) noexcept {
    switch (path) {
        case SimdPath::avx512: return dotInt8RowAvx512(codes, scales, biases, xf, groupSums, n);
        case SimdPath::avx2: return dotInt8RowAvx2(codes, scales, biases, xf, groupSums, n);
        case SimdPath::scalar: break;
    }
    return dotInt8RowScalar(codes, scales, biases, xf, groupSums, n);
}

void dotInt4Rows2(const std::uint8_t* codes0, const std::uint16_t* scales0, const std::uint16_t* biases0,
                  const std::uint8_t* codes1, const std::uint16_t* scales1, const std::uint16_t* biases1,
                  const float* perm, const float* groupSums, std::uint32_t n, SimdPath path, float& out0,
                  float& out1) noexcept {
    if (path == SimdPath::avx512) {
        dotInt4Rows2Avx512(codes0, scales0, biases0, codes1, scales1, biases1, perm, groupSums, n, out0, out1);
        return;
    }
    out0 = dotInt4Row(codes0, scales0, biases0, perm, groupSums, n, path);
    out1 = dotInt4Row(codes1, scales1, biases1, perm, groupSums, n, path);
}

}  // namespace morva::kmath
