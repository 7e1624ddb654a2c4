// GCC 12 warns inside its own AVX-512 headers (their "undefined" register idiom, GCC bug 105593).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include "MorvaEngine/Kernels/Quant/QuantizedDot.hpp"
#include "MorvaEngine/Kernels/Primitives/Avx512Math.hpp"

#include <algorithm>
#include <cmath>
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

// Bytes of one pair of groups in QuantVector::fixedBytePairs.
constexpr std::uint32_t kBytePairStride = 4 * 64;

// Whether the processor has the AVX-512 integer dot-product instructions (multiply-adds of 16-bit
// pairs, or of four u8 x s8 products, into 32-bit sums in one step; the same exact integer results
// as multiply, then add). Only then do 4-bit vectors get their fixed values split into bytes.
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
    const bool bytePairs = kInt4 && kHasVnni;
    if (bytePairs) {
        // Whole blocks of eight pairs, so that a partial block reads like a whole one: the missing
        // second group of an odd last pair and the pairs past it are zeros (the loop below writes
        // every other byte).
        v.fixedBytePairs.resize((groups + 15) / 16 * 8 * kBytePairStride);
        std::fill(v.fixedBytePairs.begin() + std::ptrdiff_t{groups / 2} * kBytePairStride,
                  v.fixedBytePairs.end(), std::uint8_t{0});
    }
    const __m256i lowByte = _mm256_set1_epi16(0xFF);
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
        if (!bytePairs)
            continue;
        // Even slots, then odd ones, each split into its low and high byte.
        std::uint8_t* pair = v.fixedBytePairs.data() + (g / 2) * kBytePairStride + (g % 2) * 32;
        for (std::uint32_t run = 0; run < 2; ++run) {
            const __m256i a = load256(out + run * 32), b = load256(out + run * 32 + 16);
            // The packs work per 128-bit lane; the permute puts the four quarters back in order.
            const __m256i low = _mm256_permute4x64_epi64(
                _mm256_packus_epi16(_mm256_and_si256(a, lowByte), _mm256_and_si256(b, lowByte)), 0xD8);
            const __m256i high = _mm256_permute4x64_epi64(
                _mm256_packs_epi16(_mm256_srai_epi16(a, 8), _mm256_srai_epi16(b, 8)), 0xD8);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(pair + run * 64), low);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(pair + 128 + run * 64), high);
        }
    }
}

// ---- every path: exact group sums, then the f32 sum in its fixed order (see the header) ----

template <bool kInt4>
float dotRowScalar(const std::uint8_t* codes, const std::uint16_t* scales, const std::uint16_t* biases,
                   const QuantVector& x) noexcept {
    float p[16] = {};
    for (std::uint32_t g = 0; g < x.n / kQuantGroupSize; ++g) {
        const std::int16_t* f = x.fixed.data() + g * kQuantGroupSize;
        std::int32_t d = 0;
        if constexpr (kInt4) {
            const std::uint8_t* c = codes + g * 32;
            for (std::uint32_t j = 0; j < 32; ++j)
                d += static_cast<std::int32_t>(c[j] & 15u) * f[j] +
                     static_cast<std::int32_t>(c[j] >> 4) * f[32 + j];
        } else {
            const std::uint8_t* c = codes + g * kQuantGroupSize;
            for (std::uint32_t i = 0; i < kQuantGroupSize; ++i)
                d += static_cast<std::int32_t>(c[i]) * f[i];
        }
        float& partial = p[g % 16];
        partial = std::fma(static_cast<float>(d), bf16ToFloat(scales[g]) * x.fixedScales[g], partial);
        partial = std::fma(bf16ToFloat(biases[g]), x.groupSums[g], partial);
    }
    return addPartials(p, [](float a, float b) { return a + b; });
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

// Partial sums 0-7 in one register and 8-15 in the other; groups past the last add zeros.
template <bool kInt4>
float dotRowAvx2(const std::uint8_t* codes, const std::uint16_t* scales, const std::uint16_t* biases,
                 const QuantVector& x) noexcept {
    constexpr std::uint32_t groupBytes = kInt4 ? 32 : 64;
    const std::uint32_t groups = x.n / kQuantGroupSize;
    __m256 acc[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()};
    for (std::uint32_t g0 = 0; g0 < groups; g0 += 16) {
        alignas(32) std::int32_t d[16] = {};
        alignas(32) float scaled[16] = {}, bias[16] = {}, sums[16] = {};
        for (std::uint32_t j = 0; j < std::min(16u, groups - g0); ++j) {
            const std::uint32_t g = g0 + j;
            const std::int16_t* f = x.fixed.data() + g * kQuantGroupSize;
            d[j] = hsumEpi32(kInt4 ? int4GroupAvx2(codes + g * groupBytes, f)
                                   : int8GroupAvx2(codes + g * groupBytes, f));
            scaled[j] = bf16ToFloat(scales[g]) * x.fixedScales[g];
            bias[j] = bf16ToFloat(biases[g]);
            sums[j] = x.groupSums[g];
        }
        for (int h = 0; h < 2; ++h) {
            const __m256 dots =
                _mm256_cvtepi32_ps(_mm256_load_si256(reinterpret_cast<const __m256i*>(d + 8 * h)));
            acc[h] = _mm256_fmadd_ps(dots, _mm256_load_ps(scaled + 8 * h), acc[h]);
            acc[h] = _mm256_fmadd_ps(_mm256_load_ps(bias + 8 * h), _mm256_load_ps(sums + 8 * h), acc[h]);
        }
    }
    return hsum256(_mm256_add_ps(acc[0], acc[1]));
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
    for (int j = 0; j < 8; ++j) // per 128-bit block: two lanes' sums of v[2j], then of v[2j + 1]
        a[j] = _mm512_add_epi32(_mm512_unpacklo_epi32(v[2 * j], v[2 * j + 1]),
                                _mm512_unpackhi_epi32(v[2 * j], v[2 * j + 1]));
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) // per 128-bit block: the block sums of v[4j .. 4j + 3]
        b[j] = _mm512_add_epi32(_mm512_unpacklo_epi64(a[2 * j], a[2 * j + 1]),
                                _mm512_unpackhi_epi64(a[2 * j], a[2 * j + 1]));
    const __m512i c0 =
        _mm512_add_epi32(_mm512_shuffle_i32x4(b[0], b[1], 0x44), _mm512_shuffle_i32x4(b[0], b[1], 0xEE));
    const __m512i c1 =
        _mm512_add_epi32(_mm512_shuffle_i32x4(b[2], b[3], 0x44), _mm512_shuffle_i32x4(b[2], b[3], 0xEE));
    return _mm512_add_epi32(_mm512_shuffle_i32x4(c0, c1, 0x88), _mm512_shuffle_i32x4(c0, c1, 0xDD));
}

// D_g of groups [g0, g0 + 16) in lanes 0-15 (zeros past the last group).
template <bool kInt4, bool kVnni>
MORVA_AVX512_VNNI inline __m512i groupBlock(const std::uint8_t* codes, const QuantVector& x, std::uint32_t g0,
                                            std::uint32_t groups) noexcept {
    constexpr std::uint32_t groupBytes = kInt4 ? 32 : 64;
    __m512i v[16];
    if (groups - g0 >= 16) {
#pragma GCC unroll 16
        for (std::uint32_t k = 0; k < 16; ++k)
            v[k] = groupDot<kInt4, kVnni>(codes + (g0 + k) * groupBytes,
                                          x.fixed.data() + (g0 + k) * kQuantGroupSize);
    } else {
        for (std::uint32_t k = 0; k < 16; ++k)
            v[k] = g0 + k < groups ? groupDot<kInt4, kVnni>(codes + (g0 + k) * groupBytes,
                                                            x.fixed.data() + (g0 + k) * kQuantGroupSize)
                                   : _mm512_setzero_si512();
    }
    return laneSums16(v);
}

// The 4-bit rows with the 8-bit dot-product instruction (u8 x s8, four products per 32-bit lane),
// two groups per step: one 64-byte load holds both groups' codes, and a fixed value f = 256 h + l
// (l its unsigned low byte, h its signed high byte) gives codes . f = 256 (codes . h) + codes . l,
// exact in 32 bits. Lanes 0-7 of a step's sum belong to its first group and 8-15 to its second.
// `f` points at the pair's byte runs (see QuantVector::fixedBytePairs).
MORVA_AVX512_VNNI inline __m512i pairDot(const std::uint8_t* codes, const std::uint8_t* f,
                                         __mmask64 codeMask) noexcept {
    const __m512i nibble = _mm512_set1_epi8(15);
    const __m512i c = _mm512_maskz_loadu_epi8(codeMask, codes);
    const __m512i even = _mm512_and_si512(c, nibble), odd = _mm512_and_si512(_mm512_srli_epi16(c, 4), nibble);
    __m512i low = _mm512_dpbusd_epi32(_mm512_setzero_si512(), _mm512_loadu_si512(f), even);
    low = _mm512_dpbusd_epi32(low, _mm512_loadu_si512(f + 64), odd);
    __m512i high = _mm512_dpbusd_epi32(_mm512_setzero_si512(), even, _mm512_loadu_si512(f + 128));
    high = _mm512_dpbusd_epi32(high, odd, _mm512_loadu_si512(f + 192));
    return _mm512_add_epi32(_mm512_slli_epi32(high, 8), low);
}

// Lane g of the result is the sum of group g's eight lanes, where p[k] holds groups 2k (lanes 0-7)
// and 2k + 1 (lanes 8-15): two rounds of interleave-and-add leave each 128-bit block of a register
// with four of its inputs' block sums, a 128-bit shuffle-and-add adds each group's two blocks,
// and a permute puts the groups in order.
MORVA_AVX512_VNNI inline __m512i pairLaneSums(const __m512i (&p)[8]) noexcept {
    __m512i a[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i)
        a[i] = _mm512_add_epi32(_mm512_unpacklo_epi32(p[2 * i], p[2 * i + 1]),
                                _mm512_unpackhi_epi32(p[2 * i], p[2 * i + 1]));
    const __m512i b0 = _mm512_add_epi32(_mm512_unpacklo_epi64(a[0], a[1]), _mm512_unpackhi_epi64(a[0], a[1]));
    const __m512i b1 = _mm512_add_epi32(_mm512_unpacklo_epi64(a[2], a[3]), _mm512_unpackhi_epi64(a[2], a[3]));
    // Lane l now holds group 0, 2, 4, 6, 1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15.
    const __m512i c =
        _mm512_add_epi32(_mm512_shuffle_i32x4(b0, b1, 0x88), _mm512_shuffle_i32x4(b0, b1, 0xDD));
    return _mm512_permutexvar_epi32(_mm512_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15),
                                    c);
}

// The same for 4-bit rows with the 8-bit dot-product instruction: two groups per step.
MORVA_AVX512_VNNI inline __attribute__((always_inline)) __m512i
groupBlockInt4Vnni(const std::uint8_t* codes, const QuantVector& x, std::uint32_t g0,
                   std::uint32_t groups) noexcept {
    const std::uint8_t* c = codes + g0 * 32;
    const std::uint8_t* f = x.fixedBytePairs.data() + g0 / 2 * kBytePairStride;
    __m512i p[8];
    if (groups - g0 >= 16) {
#pragma GCC unroll 8
        for (std::uint32_t k = 0; k < 8; ++k)
            p[k] = pairDot(c + k * 64, f + k * kBytePairStride, ~__mmask64{0});
    } else {
        // The last, partial block reads the codes of its groups only (32 bytes each); the fixed
        // values past the last group are zeros.
        const std::uint32_t codeBytes = (groups - g0) * 32;
#pragma GCC unroll 8
        for (std::uint32_t k = 0; k < 8; ++k)
            p[k] = pairDot(c + k * 64, f + k * kBytePairStride,
                           _bzhi_u64(~0ull, std::min(codeBytes - std::min(codeBytes, 64 * k), 64u)));
    }
    return pairLaneSums(p);
}

// One row: lane j holds partial sum j, and a block of 16 groups adds into all of them at once.
// Lanes past the last group add 0 x 0, which leaves a partial sum as it is (none is ever -0).
template <bool kInt4, bool kVnni>
MORVA_AVX512_VNNI float dotRowAvx512(const std::uint8_t* codes, const std::uint16_t* scales,
                                     const std::uint16_t* biases, const QuantVector& x) noexcept {
    const std::uint32_t groups = x.n / kQuantGroupSize;
    __m512 acc = _mm512_setzero_ps();
    for (std::uint32_t g0 = 0; g0 < groups; g0 += 16) {
        const __mmask16 m = firstLanes(groups - g0);
        const __m512i d = kInt4 && kVnni ? groupBlockInt4Vnni(codes, x, g0, groups)
                                         : groupBlock<kInt4, kVnni>(codes, x, g0, groups);
        const __m512 scaled =
            _mm512_mul_ps(bf16x16(m, scales + g0), _mm512_maskz_loadu_ps(m, x.fixedScales.data() + g0));
        acc = _mm512_fmadd_ps(_mm512_cvtepi32_ps(d), scaled, acc);
        acc =
            _mm512_fmadd_ps(bf16x16(m, biases + g0), _mm512_maskz_loadu_ps(m, x.groupSums.data() + g0), acc);
    }
    return hsum512(acc);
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

float dotInt4Row(const std::uint8_t* codes, const std::uint16_t* scales, const std::uint16_t* biases,
                 const QuantVector& x, SimdPath path) noexcept {
    switch (path) {
    case SimdPath::avx512:
        return kHasVnni ? dotRowAvx512<true, true>(codes, scales, biases, x)
                        : dotRowAvx512<true, false>(codes, scales, biases, x);
    case SimdPath::avx2:
        return dotRowAvx2<true>(codes, scales, biases, x);
    case SimdPath::scalar:
        break;
    }
    return dotRowScalar<true>(codes, scales, biases, x);
}

float dotInt8Row(const std::uint8_t* codes, const std::uint16_t* scales, const std::uint16_t* biases,
                 const QuantVector& x, SimdPath path) noexcept {
    switch (path) {
    case SimdPath::avx512:
        return kHasVnni ? dotRowAvx512<false, true>(codes, scales, biases, x)
                        : dotRowAvx512<false, false>(codes, scales, biases, x);
    case SimdPath::avx2:
        return dotRowAvx2<false>(codes, scales, biases, x);
    case SimdPath::scalar:
        break;
    }
    return dotRowScalar<false>(codes, scales, biases, x);
}

} // namespace morva::kmath
