// GCC 12 warns inside its own AVX-512 headers (their "undefined" register idiom, GCC bug 105593).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include "MorvaEngine/Kernels/MoE/RoutedExpertMath.hpp"
#include "MorvaEngine/Kernels/Primitives/Avx512Math.hpp"

#include <algorithm>
#include <immintrin.h>

namespace morva::kmath {
namespace {

// 2^f for |f| <= 0.5: Taylor series of e^(f ln 2) to the 7th power (relative error below 2e-8).
MORVA_AVX512 inline __m512 exp2Reduced(__m512 f) noexcept {
    const __m512 t = _mm512_mul_ps(f, _mm512_set1_ps(0.69314718056f));
    __m512 p = _mm512_set1_ps(1.0f / 5040.0f);
    p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(1.0f / 720.0f));
    p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(1.0f / 120.0f));
    p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(1.0f / 24.0f));
    p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(1.0f / 6.0f));
    p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(0.5f));
    p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(1.0f));
    return _mm512_fmadd_ps(p, t, _mm512_set1_ps(1.0f));
}

// gelu_tanh(x) = 0.5 x (1 + tanh t) = x / (1 + e^(-2t)), t = sqrt(2/pi) (x + 0.044715 x^3).
// e^(-2t) = 2^k x 2^f with k = round(-2t log2 e), the exponent clamped so that huge or infinite |t|
// gives 0 or infinity (the quotient is then x or -0) rather than a NaN.
MORVA_AVX512 inline __m512 geluTanh16(__m512 x) noexcept {
    const __m512 x3 = _mm512_mul_ps(_mm512_mul_ps(x, x), x);
    const __m512 t =
        _mm512_mul_ps(_mm512_set1_ps(0.7978845608028654f), _mm512_fmadd_ps(_mm512_set1_ps(0.044715f), x3, x));
    __m512 e = _mm512_mul_ps(t, _mm512_set1_ps(-2.0f * 1.44269504089f));
    e = _mm512_min_ps(_mm512_max_ps(e, _mm512_set1_ps(-200.0f)), _mm512_set1_ps(200.0f));
    const __m512 k = _mm512_roundscale_ps(e, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m512 power = _mm512_scalef_ps(exp2Reduced(_mm512_sub_ps(e, k)), k);
    return _mm512_div_ps(x, _mm512_add_ps(_mm512_set1_ps(1.0f), power));
}

MORVA_AVX512 void geluTanhProductsAvx512(const float* gate, const float* up, std::uint16_t* out,
                                         std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; i += 16) {
        const __mmask16 m = firstLanes(n - i);
        const __m512 v =
            _mm512_mul_ps(geluTanh16(_mm512_maskz_loadu_ps(m, gate + i)), _mm512_maskz_loadu_ps(m, up + i));
        _mm256_mask_storeu_epi16(out + i, m,
                                 _mm512_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    }
}

} // namespace

void dotInt4Rows(const QuantRow* rows, std::uint32_t count, const QuantVector& x, SimdPath path,
                 float* out) noexcept {
    for (std::uint32_t i = 0; i < count; ++i)
        out[i] = dotInt4Row(rows[i].codes, rows[i].scales, rows[i].biases, x, path);
}

void geluTanhProducts(const float* gate, const float* up, std::uint16_t* out, std::size_t n,
                      SimdPath path) noexcept {
    if (path == SimdPath::avx512)
        return geluTanhProductsAvx512(gate, up, out, n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = floatToHalf(geluTanh(gate[i]) * up[i]);
}

} // namespace morva::kmath
