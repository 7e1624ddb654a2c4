// GCC 12 warns inside its own AVX-512 headers (their "undefined" register idiom, GCC bug 105593).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include "MorvaEngine/Kernels/Quant/QuantizedDot.hpp"
#include "MorvaEngine/Kernels/Primitives/Avx512Math.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <immintrin.h>

namespace morva::kmath {

namespace {

// Eight values of the vector in f32.
inline __m256 load8(const std::uint16_t* x) noexcept {
    return loadHalf8(x);
}
inline __m256 load8(const float* x) noexcept {
    return _mm256_loadu_ps(x);
}

inline float hmax256(__m256 v) noexcept {
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_movehdup_ps(m));
    return _mm_cvtss_f32(m);
}

inline float hsum256(__m256 v) noexcept {
    __m128 lo = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    lo = _mm_add_ps(lo, _mm_movehl_ps(lo, lo));
    lo = _mm_add_ss(lo, _mm_movehdup_ps(lo));
    return _mm_cvtss_f32(lo);
}

inline __m256i load256(const void* p) noexcept {
    return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}

// Whether the processor has the AVX-512 16-bit dot-product instruction (a multiply-add of 16-bit
// pairs into 32-bit sums in one step: the same exact integers as multiply, then add).
const bool kHasVnni = __builtin_cpu_supports("avx512vnni");

// One group of 64 values in 16-bit fixed point: `lanes` holds them in f32, column order; `q`
// receives them as fixed values, 16 columns per register in column order, `scale` the value of
// one fixed step and `sum` the values' f32 sum. Every product of a quantized weight with a vector
// (the decode dots and the prefill's matrix products) rounds its input here, so all of them see
// the same inputs.
inline void fixedPointGroup(const __m256 (&lanes)[8], __m256i (&q)[4], float& scale, float& sum) noexcept {
    const __m256 signBit = _mm256_set1_ps(-0.0f);
    // |q| <= 32767 but for the rounding of the largest value: the saturating packs and this floor
    // keep every value in [-32767, 32767].
    const __m256i floor = _mm256_set1_epi16(-32767);
    __m256 total = _mm256_setzero_ps(), top = _mm256_setzero_ps();
    for (int k = 0; k < 8; ++k) {
        total = _mm256_add_ps(total, lanes[k]);
        top = _mm256_max_ps(top, _mm256_andnot_ps(signBit, lanes[k]));
    }
    const float largest = hmax256(top);
    sum = hsum256(total);
    scale = largest > 0.0f ? largest / 32767.0f : 0.0f;
    // Rounds to nearest even (the default rounding mode).
    const __m256 inverse = _mm256_set1_ps(largest > 0.0f ? 32767.0f / largest : 0.0f);
    for (int k = 0; k < 4; ++k) {
        // Columns 16k .. 16k + 15 in order (the pack works per 128-bit lane; the permute puts
        // the quarters back in order).
        const __m256i packed = _mm256_permute4x64_epi64(
            _mm256_packs_epi32(_mm256_cvtps_epi32(_mm256_mul_ps(lanes[2 * k], inverse)),
                               _mm256_cvtps_epi32(_mm256_mul_ps(lanes[2 * k + 1], inverse))),
            0xD8);
        q[k] = _mm256_max_epi16(packed, floor);
    }
}

// Fills the sums and the fixed-point groups. AVX2 is the build's baseline, so every path shares
// this one preparation (and its exact results).
template <bool kInt4, typename T> void prepare(QuantVector& v, const T* x, std::uint32_t n) {
    v.n = n;
    const std::uint32_t groups = n / kQuantGroupSize;
    v.groupSums.resize(groups);
    v.fixed.resize(n);
    v.fixedScales.resize(groups);
    // Per 128-bit lane: the even 16-bit elements, then the odd ones.
    const __m256i evensThenOdds = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15, 0, 1,
                                                   4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
    for (std::uint32_t g = 0; g < groups; ++g) {
        const std::uint32_t base = g * kQuantGroupSize;
        __m256 lanes[8];
        for (int k = 0; k < 8; ++k)
            lanes[k] = load8(x + base + 8 * k);
        __m256i q[4];
        fixedPointGroup(lanes, q, v.fixedScales[g], v.groupSums[g]);
        std::int16_t* out = v.fixed.data() + base;
        for (int k = 0; k < 4; ++k) {
            if constexpr (kInt4) {
                // Column 2j at slot j, column 2j + 1 at slot 32 + j: the order the 4-bit paths unpack.
                const __m256i split =
                    _mm256_permute4x64_epi64(_mm256_shuffle_epi8(q[k], evensThenOdds), 0xD8);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * k), _mm256_castsi256_si128(split));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 + 8 * k),
                                 _mm256_extracti128_si256(split, 1));
            } else {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16 * k), q[k]);
            }
        }
    }
}

// ---- every path: exact group sums, then one f32 sum in group order ----
//
// A row's value is sum over groups g, in group order, of
//     acc = fma(float(D_g), s_g x f_g, acc);  acc = fma(b_g, S_g, acc)
// where D_g is the exact integer dot of the group's codes with the vector's fixed values, f_g the
// group's fixed step and S_g its f32 sum: the very operations the prefill's matrix product runs for
// each of its outputs, so a row computed here and the same row of a chunk are equal to the bit.
// Every path forms the same integers and runs the same f32 operations, so all paths agree too.

// D_g of one row for every group, scalar.
template <bool kInt4>
void groupDotsScalar(const std::uint8_t* codes, const QuantVector& x, std::int32_t* dots) noexcept {
    for (std::uint32_t g = 0; g < x.n / kQuantGroupSize; ++g) {
        const std::int16_t* f = x.fixed.data() + g * kQuantGroupSize;
        std::int32_t sum = 0;
        if constexpr (kInt4) {
            const std::uint8_t* c = codes + g * 32;
            for (std::uint32_t j = 0; j < 32; ++j)
                sum += static_cast<std::int32_t>(c[j] & 15u) * f[j] +
                       static_cast<std::int32_t>(c[j] >> 4) * f[32 + j];
        } else {
            const std::uint8_t* c = codes + g * kQuantGroupSize;
            for (std::uint32_t i = 0; i < kQuantGroupSize; ++i)
                sum += static_cast<std::int32_t>(c[i]) * f[i];
        }
        dots[g] = sum;
    }
}

// The sum of one row from its group dots, one multiply-add after the other.
float rowSum(const QuantRow& row, const std::int32_t* dots, const QuantVector& x) noexcept {
    float acc = 0.0f;
    for (std::uint32_t g = 0; g < x.n / kQuantGroupSize; ++g) {
        acc = std::fma(static_cast<float>(dots[g]), bf16ToFloat(row.scales[g]) * x.fixedScales[g], acc);
        acc = std::fma(bf16ToFloat(row.biases[g]), x.groupSums[g], acc);
    }
    return acc;
}

// ---- AVX2 ----

// Exact integer sum of one 4-bit group against its fixed-point values (8 lanes).
inline __m256i int4GroupAvx2(const std::uint8_t* c, const std::int16_t* f) noexcept {
    const __m256i mask = _mm256_set1_epi16(15);
    __m256i w0 = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c)));
    __m256i w1 = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 16)));
    __m256i a = _mm256_madd_epi16(_mm256_and_si256(w0, mask), load256(f));
    a = _mm256_add_epi32(a, _mm256_madd_epi16(_mm256_srli_epi16(w0, 4), load256(f + 32)));
    a = _mm256_add_epi32(a, _mm256_madd_epi16(_mm256_and_si256(w1, mask), load256(f + 16)));
    return _mm256_add_epi32(a, _mm256_madd_epi16(_mm256_srli_epi16(w1, 4), load256(f + 48)));
}

inline __m256i int8GroupAvx2(const std::uint8_t* c, const std::int16_t* f) noexcept {
    __m256i a = _mm256_setzero_si256();
    for (int k = 0; k < 4; ++k) {
        __m256i w = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 16 * k)));
        a = _mm256_add_epi32(a, _mm256_madd_epi16(w, load256(f + 16 * k)));
    }
    return a;
}

inline std::int32_t hsumEpi32(__m256i v) noexcept {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    return _mm_cvtsi128_si32(s);
}

template <bool kInt4>
void groupDotsAvx2(const std::uint8_t* codes, const QuantVector& x, std::int32_t* dots) noexcept {
    for (std::uint32_t g = 0; g < x.n / kQuantGroupSize; ++g) {
        const std::int16_t* f = x.fixed.data() + g * kQuantGroupSize;
        dots[g] = hsumEpi32(kInt4 ? int4GroupAvx2(codes + g * 32, f) : int8GroupAvx2(codes + g * 64, f));
    }
}

// The sums of `count` rows (at most kRowBlock) from their group dots (row r's at dots + r x
// stride), eight rows side by side: the f32 steps of the scalar sum, one row per lane.
void rowSumsAvx2(const QuantRow* rows, std::uint32_t count, const std::int32_t* dots, std::size_t stride,
                 const QuantVector& x, float* out) noexcept {
    const std::uint32_t groups = x.n / kQuantGroupSize;
    for (std::uint32_t r0 = 0; r0 < count; r0 += 8) {
        const std::uint32_t n = std::min(8u, count - r0);
        __m256 acc = _mm256_setzero_ps();
        for (std::uint32_t g = 0; g < groups; ++g) {
            alignas(32) float d[8] = {}, s[8] = {}, b[8] = {};
            for (std::uint32_t r = 0; r < n; ++r) {
                d[r] = static_cast<float>(dots[(r0 + r) * stride + g]);
                s[r] = bf16ToFloat(rows[r0 + r].scales[g]);
                b[r] = bf16ToFloat(rows[r0 + r].biases[g]);
            }
            acc = _mm256_fmadd_ps(_mm256_load_ps(d),
                                  _mm256_mul_ps(_mm256_load_ps(s), _mm256_set1_ps(x.fixedScales[g])), acc);
            acc = _mm256_fmadd_ps(_mm256_load_ps(b), _mm256_set1_ps(x.groupSums[g]), acc);
        }
        alignas(32) float v[8];
        _mm256_store_ps(v, acc);
        std::copy(v, v + n, out + r0);
    }
}

// ---- AVX-512 ----

#define MORVA_AVX512_VNNI __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512vnni")))

// sum + (a x b summed over 16-bit pairs), exact in 32 bits.
template <bool kVnni> MORVA_AVX512_VNNI inline __m512i madd(__m512i sum, __m512i a, __m512i b) noexcept {
    if constexpr (kVnni)
        return _mm512_dpwssd_epi32(sum, a, b);
    else
        return _mm512_add_epi32(sum, _mm512_madd_epi16(a, b));
}

// The exact integer dot of one group's codes with its fixed values, spread over 16 lanes.
template <bool kInt4, bool kVnni>
MORVA_AVX512_VNNI inline __m512i groupDot(const std::uint8_t* c, const std::int16_t* f) noexcept {
    const __m512i w0 = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c)));
    if constexpr (kInt4) {
        const __m512i low = _mm512_and_si512(w0, _mm512_set1_epi16(15));
        return madd<kVnni>(_mm512_madd_epi16(low, _mm512_loadu_si512(f)), _mm512_srli_epi16(w0, 4),
                           _mm512_loadu_si512(f + 32));
    } else {
        const __m512i w1 = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + 32)));
        return madd<kVnni>(_mm512_madd_epi16(w0, _mm512_loadu_si512(f)), w1, _mm512_loadu_si512(f + 32));
    }
}

// Lane k of the result is the sum of the 16 lanes of v[k]: pairs of registers are interleaved and
// added three times (32-bit, 64-bit, then 128-bit steps), each step halving the registers.
MORVA_AVX512_VNNI inline __m512i laneSums16(const __m512i (&v)[16]) noexcept {
    __m512i a[8], b[4];
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) // lane 4t + i of block t: (v[2j] or v[2j + 1]) partial sums
        a[j] = _mm512_add_epi32(_mm512_unpacklo_epi32(v[2 * j], v[2 * j + 1]),
                                _mm512_unpackhi_epi32(v[2 * j], v[2 * j + 1]));
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) // block t: the block sums of v[4j .. 4j + 3]
        b[j] = _mm512_add_epi32(_mm512_unpacklo_epi64(a[2 * j], a[2 * j + 1]),
                                _mm512_unpackhi_epi64(a[2 * j], a[2 * j + 1]));
    const __m512i c0 =
        _mm512_add_epi32(_mm512_shuffle_i32x4(b[0], b[1], 0x44), _mm512_shuffle_i32x4(b[0], b[1], 0xEE));
    const __m512i c1 =
        _mm512_add_epi32(_mm512_shuffle_i32x4(b[2], b[3], 0x44), _mm512_shuffle_i32x4(b[2], b[3], 0xEE));
    return _mm512_add_epi32(_mm512_shuffle_i32x4(c0, c1, 0x88), _mm512_shuffle_i32x4(c0, c1, 0xDD));
}

// D_g of one row for every group, 16 groups per step; dots must hold the group count rounded up to
// 16 (the last step writes zeros past the last group).
template <bool kInt4, bool kVnni>
MORVA_AVX512_VNNI void groupDotsAvx512(const std::uint8_t* codes, const QuantVector& x,
                                       std::int32_t* dots) noexcept {
    constexpr std::uint32_t groupBytes = kInt4 ? 32 : 64;
    const std::uint32_t groups = x.n / kQuantGroupSize;
    for (std::uint32_t g0 = 0; g0 < groups; g0 += 16) {
        const std::uint32_t n = std::min(16u, groups - g0);
        __m512i v[16];
        if (n == 16) {
#pragma GCC unroll 16
            for (std::uint32_t k = 0; k < 16; ++k)
                v[k] = groupDot<kInt4, kVnni>(codes + (g0 + k) * groupBytes,
                                              x.fixed.data() + (g0 + k) * kQuantGroupSize);
        } else {
            for (std::uint32_t k = 0; k < 16; ++k)
                v[k] = k < n ? groupDot<kInt4, kVnni>(codes + (g0 + k) * groupBytes,
                                                      x.fixed.data() + (g0 + k) * kQuantGroupSize)
                             : _mm512_setzero_si512();
        }
        _mm512_storeu_si512(dots + g0, laneSums16(v));
    }
}

// The sums of `count` rows (at most 16) from their group dots (row r's at dots + r x stride), one
// row per lane: a block of 16 groups of every row's dots, scales and biases is transposed so that
// each group's values of all rows sit in one register.
MORVA_AVX512 void rowSumsAvx512(const QuantRow* rows, std::uint32_t count, const std::int32_t* dots,
                                std::size_t stride, const QuantVector& x, float* out) noexcept {
    const std::uint32_t groups = x.n / kQuantGroupSize;
    __m512 acc = _mm512_setzero_ps();
    for (std::uint32_t g0 = 0; g0 < groups; g0 += 16) {
        const std::uint32_t n = std::min(16u, groups - g0);
        const __mmask16 m = firstLanes(n);
        __m512i d[16], s[16], b[16];
#pragma GCC unroll 16
        for (std::uint32_t r = 0; r < 16; ++r) {
            if (r < count) {
                d[r] = _mm512_maskz_loadu_epi32(m, dots + r * stride + g0);
                s[r] = _mm512_castps_si512(bf16x16(m, rows[r].scales + g0));
                b[r] = _mm512_castps_si512(bf16x16(m, rows[r].biases + g0));
            } else {
                d[r] = s[r] = b[r] = _mm512_setzero_si512();
            }
        }
        transpose16(d);
        transpose16(s);
        transpose16(b);
        for (std::uint32_t j = 0; j < n; ++j) {
            const __m512 scaled =
                _mm512_mul_ps(_mm512_castsi512_ps(s[j]), _mm512_set1_ps(x.fixedScales[g0 + j]));
            acc = _mm512_fmadd_ps(_mm512_cvtepi32_ps(d[j]), scaled, acc);
            acc = _mm512_fmadd_ps(_mm512_castsi512_ps(b[j]), _mm512_set1_ps(x.groupSums[g0 + j]), acc);
        }
    }
    _mm512_mask_storeu_ps(out, firstLanes(count), acc);
}

template <bool kInt4>
void dotRows(const QuantRow* rows, std::uint32_t count, const QuantVector& x, SimdPath path,
             float* out) noexcept {
    const std::size_t stride = (x.n / kQuantGroupSize + 15) / 16 * 16;
    thread_local CacheLineVector<std::int32_t> scratch;
    scratch.resize(std::size_t{kRowBlock} * stride);
    std::int32_t* dots = scratch.data();
    // One row alone: its chain of multiply-adds directly, without the transposes of a block.
    const bool alone = count == 1;
    switch (path) {
    case SimdPath::avx512:
        if (alone) {
            (kHasVnni ? groupDotsAvx512<kInt4, true> : groupDotsAvx512<kInt4, false>)(rows[0].codes, x, dots);
            break;
        }
        for (std::uint32_t r = 0; r < count; ++r)
            (kHasVnni ? groupDotsAvx512<kInt4, true> : groupDotsAvx512<kInt4, false>)(rows[r].codes, x,
                                                                                      dots + r * stride);
        return rowSumsAvx512(rows, count, dots, stride, x, out);
    case SimdPath::avx2:
        if (alone) {
            groupDotsAvx2<kInt4>(rows[0].codes, x, dots);
            break;
        }
        for (std::uint32_t r = 0; r < count; ++r)
            groupDotsAvx2<kInt4>(rows[r].codes, x, dots + r * stride);
        return rowSumsAvx2(rows, count, dots, stride, x, out);
    case SimdPath::scalar:
        for (std::uint32_t r = 0; r + 1 < count; ++r) {
            groupDotsScalar<kInt4>(rows[r].codes, x, dots);
            out[r] = rowSum(rows[r], dots, x);
        }
        groupDotsScalar<kInt4>(rows[count - 1].codes, x, dots);
        out[count - 1] = rowSum(rows[count - 1], dots, x);
        return;
    }
    out[0] = rowSum(rows[0], dots, x);
}

} // namespace

void quantizeFixed16(const std::uint16_t* x, std::uint32_t n, std::int16_t* fixed, float* fixedScales,
                     float* groupSums) noexcept {
    for (std::uint32_t g = 0; g < n / kQuantGroupSize; ++g) {
        const std::uint32_t base = g * kQuantGroupSize;
        __m256 lanes[8];
        for (int k = 0; k < 8; ++k)
            lanes[k] = load8(x + base + 8 * k);
        __m256i q[4];
        fixedPointGroup(lanes, q, fixedScales[g], groupSums[g]);
        for (int k = 0; k < 4; ++k)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(fixed + base + 16 * k), q[k]);
    }
}

bool QuantVector::preparedFor(const void* x, std::uint32_t count, std::uint64_t forDispatch) const noexcept {
    return forDispatch != 0 && forDispatch == dispatch && x == source && count == n;
}

namespace {

template <bool kInt4, typename T>
void prepareOnce(QuantVector& v, const T* x, std::uint32_t count, std::uint64_t forDispatch) {
    if (v.preparedFor(x, count, forDispatch))
        return;
    prepare<kInt4>(v, x, count);
    v.dispatch = forDispatch;
    v.source = x;
}

} // namespace

void QuantVector::prepareInt4(const std::uint16_t* x, std::uint32_t count, std::uint64_t forDispatch) {
    prepareOnce<true>(*this, x, count, forDispatch);
}
void QuantVector::prepareInt4(const float* x, std::uint32_t count, std::uint64_t forDispatch) {
    prepareOnce<true>(*this, x, count, forDispatch);
}
void QuantVector::prepareInt8(const std::uint16_t* x, std::uint32_t count, std::uint64_t forDispatch) {
    prepareOnce<false>(*this, x, count, forDispatch);
}
void QuantVector::prepareInt8(const float* x, std::uint32_t count, std::uint64_t forDispatch) {
    prepareOnce<false>(*this, x, count, forDispatch);
}

void dotInt4Rows(const QuantRow* rows, std::uint32_t count, const QuantVector& x, SimdPath path,
                 float* out) noexcept {
    dotRows<true>(rows, count, x, path, out);
}

void dotInt8Rows(const QuantRow* rows, std::uint32_t count, const QuantVector& x, SimdPath path,
                 float* out) noexcept {
    dotRows<false>(rows, count, x, path, out);
}

float dotInt4Row(const std::uint8_t* codes, const std::uint16_t* scales, const std::uint16_t* biases,
                 const QuantVector& x, SimdPath path) noexcept {
    const QuantRow row{codes, scales, biases};
    float out;
    dotRows<true>(&row, 1, x, path, &out);
    return out;
}

float dotInt8Row(const std::uint8_t* codes, const std::uint16_t* scales, const std::uint16_t* biases,
                 const QuantVector& x, SimdPath path) noexcept {
    const QuantRow row{codes, scales, biases};
    float out;
    dotRows<false>(&row, 1, x, path, &out);
    return out;
}

} // namespace morva::kmath
