// GCC 12 warns inside its own AVX-512 headers (their "undefined" register idiom, GCC bug 105593).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include "MorvaEngine/Kernels/Primitives/KernelMath.hpp"
#include "MorvaEngine/Kernels/Primitives/Avx512Math.hpp"

namespace morva::kmath {

// Converts blocks of 8 with the F16C conversion and the remainder one at a time: n = 13 gives one
// block and 5 scalar conversions.
void halfToFloatN(const std::uint16_t* src, float* dst, std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(h));
    }
    for (; i < n; ++i)
        dst[i] = halfToFloat(src[i]);
}

namespace {
// Sums the squares sequentially in index order. This reference order differs from the SIMD paths'
// lane-wise order, so results can differ by rounding.
float sumSquaresHalfScalar(const std::uint16_t* x, std::size_t n) noexcept {
    float s = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        float v = halfToFloat(x[i]);
        s += v * v;
    }
    return s;
}

// Folds the upper half onto the lower half, then the upper pair onto the lower pair, then the last
// two lanes. The order is fixed, so equal inputs give equal sums.
inline float hsum256(__m256 v) noexcept {
    __m128 lo = _mm256_castps256_ps128(v);
    __m128 hi = _mm256_extractf128_ps(v, 1);
    lo = _mm_add_ps(lo, hi);
    lo = _mm_add_ps(lo, _mm_movehl_ps(lo, lo));
    lo = _mm_add_ss(lo, _mm_movehdup_ps(lo));
    return _mm_cvtss_f32(lo);
}

// Eight lane accumulators are folded once by hsum256, and the tail of fewer than 8 values is added
// after that fold.
float sumSquaresHalfAvx2(const std::uint16_t* x, std::size_t n) noexcept {
    __m256 acc = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 v = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i)));
        acc = _mm256_fmadd_ps(v, v, acc);
    }
    float s = hsum256(acc);
    for (; i < n; ++i) {
        float v = halfToFloat(x[i]);
        s += v * v;
    }
    return s;
}

float sumSquaresScalar(const float* x, std::size_t n) noexcept {
    float s = 0.0f;
    for (std::size_t i = 0; i < n; ++i)
        s += x[i] * x[i];
    return s;
}

float sumSquaresAvx2(const float* x, std::size_t n) noexcept {
    __m256 acc = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 v = _mm256_loadu_ps(x + i);
        acc = _mm256_fmadd_ps(v, v, acc);
    }
    float s = hsum256(acc);
    for (; i < n; ++i)
        s += x[i] * x[i];
    return s;
}
// Masked loads zero the lanes past n, so they add nothing. n = 20 runs a full 16-lane step and
// then a 4-lane step, and n = 0 returns 0.
MORVA_AVX512 float dotF32Avx512(const float* a, const float* b, std::size_t n) noexcept {
    __m512 acc = _mm512_setzero_ps();
    for (std::size_t i = 0; i < n; i += 16) {
        __mmask16 m = firstLanes(n - i);
        acc = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, a + i), _mm512_maskz_loadu_ps(m, b + i), acc);
    }
    return _mm512_reduce_add_ps(acc);
}

// The masked store writes only the first n elements of y, so memory past the end is never touched.
MORVA_AVX512 void axpyF32Avx512(float a, const float* x, float* y, std::size_t n) noexcept {
    const __m512 av = _mm512_set1_ps(a);
    for (std::size_t i = 0; i < n; i += 16) {
        __mmask16 m = firstLanes(n - i);
        __m512 r = _mm512_fmadd_ps(av, _mm512_maskz_loadu_ps(m, x + i), _mm512_maskz_loadu_ps(m, y + i));
        _mm512_mask_storeu_ps(y + i, m, r);
    }
}

// Same structure as sumSquaresAvx2: eight lane accumulators, one fold, then a scalar tail in index
// order.
float dotF32Avx2(const float* a, const float* b, std::size_t n) noexcept {
    __m256 acc = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        acc = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc);
    float s = hsum256(acc);
    for (; i < n; ++i)
        s += a[i] * b[i];
    return s;
}

void axpyF32Avx2(float a, const float* x, float* y, std::size_t n) noexcept {
    const __m256 av = _mm256_set1_ps(a);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(y + i, _mm256_fmadd_ps(av, _mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
    for (; i < n; ++i)
        y[i] += a * x[i];
}
} // namespace

// Falls through to the scalar loop only for SimdPath::scalar. Each SIMD path sums in a different
// order, so results can differ by rounding across paths.
float dotF32(const float* a, const float* b, std::size_t n, SimdPath path) noexcept {
    switch (path) {
    case SimdPath::avx512:
        return dotF32Avx512(a, b, n);
    case SimdPath::avx2:
        return dotF32Avx2(a, b, n);
    case SimdPath::scalar:
        break;
    }
    float s = 0.0f;
    for (std::size_t i = 0; i < n; ++i)
        s += a[i] * b[i];
    return s;
}

// Each element is updated independently, so the paths differ only through fused versus separate
// multiply-add rounding.
void axpyF32(float a, const float* x, float* y, std::size_t n, SimdPath path) noexcept {
    switch (path) {
    case SimdPath::avx512:
        axpyF32Avx512(a, x, y, n);
        return;
    case SimdPath::avx2:
        axpyF32Avx2(a, x, y, n);
        return;
    case SimdPath::scalar:
        break;
    }
    for (std::size_t i = 0; i < n; ++i)
        y[i] += a * x[i];
}

// Whole-vector reductions are short (at most a few thousand elements); AVX2 is already far
// below the cost of one dispatch, so AVX-512 shares that path.
float sumSquaresHalf(const std::uint16_t* x, std::size_t n, SimdPath path) noexcept {
    // Every non-scalar path takes the AVX2 routine, so avx512 and avx2 give bit-identical sums
    // here.
    return path == SimdPath::scalar ? sumSquaresHalfScalar(x, n) : sumSquaresHalfAvx2(x, n);
}

float sumSquares(const float* x, std::size_t n, SimdPath path) noexcept {
    return path == SimdPath::scalar ? sumSquaresScalar(x, n) : sumSquaresAvx2(x, n);
}

} // namespace morva::kmath
