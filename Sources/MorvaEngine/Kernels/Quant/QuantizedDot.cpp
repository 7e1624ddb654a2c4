// GCC 12 warns inside its own AVX-512 headers (their "undefined" register idiom, GCC bug 105593).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include "MorvaEngine/Kernels/Quant/QuantizedDot.hpp"
#include "MorvaEngine/Kernels/Primitives/Avx512Math.hpp"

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

// Fills values, sums and the fixed-point groups. AVX2 is the build's baseline, so every path shares
// this one preparation (and its exact results).
template <bool kInt4, typename T> void prepare(QuantVector& v, const T* x, std::uint32_t n) {
    v.n = n;
    const std::uint32_t groups = n / kQuantGroupSize;
    v.values.resize(n);
    v.groupSums.resize(groups);
    v.fixed.resize(n);
    v.fixedScales.resize(groups);
    // Zeros pad an odd last group's pair, so the pair path can read it whole.
    const bool bytePairs = kInt4 && kHasVnni;
    if (bytePairs) {
        // Every byte is written below but those of the missing second group of an odd last pair.
        v.fixedBytePairs.resize((groups + 1) / 2 * kBytePairStride);
        if (groups % 2 != 0)
            for (std::uint32_t run = 0; run < 4; ++run)
                std::memset(v.fixedBytePairs.data() + groups / 2 * kBytePairStride + run * 64 + 32, 0, 32);
    }
    const __m256i lowByte = _mm256_set1_epi16(0xFF);
    // Per 128-bit lane: the even 16-bit elements, then the odd ones.
    const __m256i evensThenOdds = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15, 0, 1,
                                                   4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
    for (std::uint32_t g = 0; g < groups; ++g) {
        const std::uint32_t base = g * kQuantGroupSize;
        __m256 lanes[8];
        for (int k = 0; k < 8; ++k) {
            lanes[k] = load8(x + base + 8 * k);
            _mm256_storeu_ps(v.values.data() + base + 8 * k, lanes[k]);
        }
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

// ---- scalar: f32 throughout, column order ----

float dotInt4RowScalar(const std::uint8_t* codes, const std::uint16_t* scales, const std::uint16_t* biases,
                       const QuantVector& x) noexcept {
    float total = 0.0f;
    for (std::uint32_t g = 0; g < x.n / kQuantGroupSize; ++g) {
        const std::uint8_t* c = codes + g * 32;
        const float* v = x.values.data() + g * kQuantGroupSize;
        float dot = 0.0f;
        for (std::uint32_t j = 0; j < 32; ++j) {
            dot += static_cast<float>(c[j] & 15u) * v[2 * j];
            dot += static_cast<float>(c[j] >> 4) * v[2 * j + 1];
        }
        total += bf16ToFloat(scales[g]) * dot + bf16ToFloat(biases[g]) * x.groupSums[g];
    }
    return total;
}

float dotInt8RowScalar(const std::uint8_t* codes, const std::uint16_t* scales, const std::uint16_t* biases,
                       const QuantVector& x) noexcept {
    float total = 0.0f;
    for (std::uint32_t g = 0; g < x.n / kQuantGroupSize; ++g) {
        const float* v = x.values.data() + g * kQuantGroupSize;
        float dot = 0.0f;
        for (std::uint32_t i = 0; i < kQuantGroupSize; ++i)
            dot += static_cast<float>(codes[g * kQuantGroupSize + i]) * v[i];
        total += bf16ToFloat(scales[g]) * dot + bf16ToFloat(biases[g]) * x.groupSums[g];
    }
    return total;
}

// ---- AVX2 ----

inline __m256 bf16x8(const std::uint16_t* p) noexcept {
    __m256i w = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    return _mm256_castsi256_ps(_mm256_slli_epi32(w, 16));
}

// sum over groups of b_g * groupSums[g].
inline float biasTermAvx2(const std::uint16_t* biases, const float* groupSums,
                          std::uint32_t groups) noexcept {
    __m256 acc = _mm256_setzero_ps();
    std::uint32_t g = 0;
    for (; g + 8 <= groups; g += 8)
        acc = _mm256_fmadd_ps(bf16x8(biases + g), _mm256_loadu_ps(groupSums + g), acc);
    float s = hsum256(acc);
    for (; g < groups; ++g)
        s += bf16ToFloat(biases[g]) * groupSums[g];
    return s;
}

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

template <typename Group>
float dotRowAvx2(Group group, const std::uint8_t* codes, std::uint32_t groupBytes,
                 const std::uint16_t* scales, const std::uint16_t* biases, const QuantVector& x) noexcept {
    const std::uint32_t groups = x.n / kQuantGroupSize;
    __m256 acc = _mm256_setzero_ps();
    for (std::uint32_t g = 0; g < groups; ++g) {
        __m256 dot = _mm256_cvtepi32_ps(group(codes + g * groupBytes, x.fixed.data() + g * kQuantGroupSize));
        acc = _mm256_fmadd_ps(_mm256_set1_ps(bf16ToFloat(scales[g]) * x.fixedScales[g]), dot, acc);
    }
    return hsum256(acc) + biasTermAvx2(biases, x.groupSums.data(), groups);
}

// ---- AVX-512 ----

MORVA_AVX512 inline __m512i load512(const void* p) noexcept {
    return _mm512_loadu_si512(p);
}

// Per-lane indices into a block's 16 combined scales: lanes[k] picks the scale(s) step k of a
// block multiplies by. Every vector instruction counts in these loops (they run at about three
// per cycle), so each step loads its pattern instead of building it, and takes its scales from a
// register instead of a broadcast from memory (a block's scales stored to memory and read back as
// 16 broadcasts ran a fifth slower).
struct ScaleLanes {
    alignas(64) std::int32_t lanes[16][16];
};

// Step k handles group k of the block: every lane takes scale k.
constexpr ScaleLanes groupScaleLanes() {
    ScaleLanes t{};
    for (int k = 0; k < 16; ++k)
        for (int i = 0; i < 16; ++i)
            t.lanes[k][i] = k;
    return t;
}

// Step k handles groups 2k and 2k + 1 (the 4-bit pair steps): lanes 0-7 take the first one's
// scale, lanes 8-15 the second's.
constexpr ScaleLanes pairScaleLanes() {
    ScaleLanes t{};
    for (int k = 0; k < 8; ++k)
        for (int i = 0; i < 16; ++i)
            t.lanes[k][i] = 2 * k + i / 8;
    return t;
}

constexpr ScaleLanes kGroupScaleLanes = groupScaleLanes();
constexpr ScaleLanes kPairScaleLanes = pairScaleLanes();

// The combined scales (weight scale x vector fixed-point scale) of groups [g0, g0 + 16) (0 past the
// last group), with their bias term added to `bias`.
MORVA_AVX512 inline __m512 combinedScales(const std::uint16_t* scales, const std::uint16_t* biases,
                                          const QuantVector& x, std::uint32_t g0, std::uint32_t groups,
                                          __m512& bias) noexcept {
    const __mmask16 m = firstLanes(groups - g0);
    bias = _mm512_fmadd_ps(bf16x16(m, biases + g0), _mm512_maskz_loadu_ps(m, x.groupSums.data() + g0), bias);
    return _mm512_mul_ps(bf16x16(m, scales + g0), _mm512_maskz_loadu_ps(m, x.fixedScales.data() + g0));
}

#define MORVA_AVX512_VNNI __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512vnni")))

// sum + (a x b summed over 16-bit pairs), exact in 32 bits.
template <bool kVnni> MORVA_AVX512_VNNI inline __m512i madd(__m512i sum, __m512i a, __m512i b) noexcept {
    if constexpr (kVnni)
        return _mm512_dpwssd_epi32(sum, a, b);
    else
        return _mm512_add_epi32(sum, _mm512_madd_epi16(a, b));
}

// Exact integer sum of one group's codes against its fixed-point values (16 lanes).
template <bool kInt4, bool kVnni>
MORVA_AVX512_VNNI inline __m512i groupDot(const std::uint8_t* c, __m512i fLow, __m512i fHigh) noexcept {
    const __m512i w0 = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c)));
    if constexpr (kInt4) {
        const __m512i low = _mm512_and_si512(w0, _mm512_set1_epi16(15));
        return madd<kVnni>(_mm512_madd_epi16(low, fLow), _mm512_srli_epi16(w0, 4), fHigh);
    } else {
        const __m512i w1 = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + 32)));
        return madd<kVnni>(_mm512_madd_epi16(w0, fLow), w1, fHigh);
    }
}

// Adds group k of a block into `acc`: `codes` and `f` point at the block's codes and fixed values,
// `scales` holds its combined scales.
template <bool kInt4, bool kVnni>
MORVA_AVX512_VNNI inline __attribute__((always_inline)) void
groupStep(const std::uint8_t* codes, const std::int16_t* f, __m512 scales, std::uint32_t k,
          __m512& acc) noexcept {
    constexpr std::uint32_t groupBytes = kInt4 ? 32 : 64;
    const std::int16_t* v = f + k * kQuantGroupSize;
    const __m512i d = groupDot<kInt4, kVnni>(codes + k * groupBytes, load512(v), load512(v + 32));
    const __m512 groupScales = _mm512_permutexvar_ps(load512(kGroupScaleLanes.lanes[k]), scales);
    acc = _mm512_fmadd_ps(groupScales, _mm512_cvtepi32_ps(d), acc);
}

// One row against the vector's 16-bit fixed values.
template <bool kInt4, bool kVnni>
MORVA_AVX512_VNNI float dotRowFixed16(const std::uint8_t* rowCodes, const std::uint16_t* rowScales,
                                      const std::uint16_t* rowBiases, const QuantVector& x) noexcept {
    constexpr std::uint32_t groupBytes = kInt4 ? 32 : 64;
    const std::uint32_t groups = x.n / kQuantGroupSize;
    // Two accumulators (even and odd groups): one chain of dependent FMAs would limit the row to
    // one group per FMA latency.
    __m512 acc[2], bias = _mm512_setzero_ps();
    acc[0] = acc[1] = _mm512_setzero_ps();
    for (std::uint32_t g0 = 0; g0 < groups; g0 += 16) {
        const __m512 scales = combinedScales(rowScales, rowBiases, x, g0, groups, bias);
        const std::uint8_t* codes = rowCodes + g0 * groupBytes;
        const std::int16_t* f = x.fixed.data() + g0 * kQuantGroupSize;
        const std::uint32_t left = groups - g0;
        if (left >= 16) {
            // A whole block, unrolled so that every group's lane pattern is a fixed address.
#pragma GCC unroll 16
            for (std::uint32_t k = 0; k < 16; ++k)
                groupStep<kInt4, kVnni>(codes, f, scales, k, acc[k % 2]);
            continue;
        }
        // Group k adds into accumulator k % 2 (blocks start at even groups).
        std::uint32_t k = 0;
        for (; k + 2 <= left; k += 2) {
            groupStep<kInt4, kVnni>(codes, f, scales, k, acc[0]);
            groupStep<kInt4, kVnni>(codes, f, scales, k + 1, acc[1]);
        }
        if (k < left)
            groupStep<kInt4, kVnni>(codes, f, scales, k, acc[0]);
    }
    return hsum512(_mm512_add_ps(_mm512_add_ps(acc[0], acc[1]), bias));
}

// The 4-bit rows with the 8-bit dot-product instruction (u8 x s8, four products per 32-bit lane),
// two groups per step: one 64-byte load holds both groups' codes, and a fixed value f = 256 h + l
// (l its unsigned low byte, h its signed high byte) gives codes . f = 256 (codes . h) + codes . l,
// exact in 32 bits. Lanes 0-7 of a step's sum belong to its first group and 8-15 to its second, so
// one multiply-add by a vector holding each group's combined scale in its half widens both.
//
// pairStep adds pair k of a block (its groups 2k and 2k + 1) into `acc`: `codes` and `f` point at
// the block's codes and byte pairs, `scales` holds its combined scales.
MORVA_AVX512_VNNI inline __attribute__((always_inline)) void pairStep(const std::uint8_t* codes,
                                                                      const std::uint8_t* f, __m512 scales,
                                                                      std::uint32_t k, __mmask64 codeMask,
                                                                      __m512& acc) noexcept {
    const __m512i nibble = _mm512_set1_epi8(15);
    const std::uint8_t* v = f + k * kBytePairStride;
    const __m512i c = _mm512_maskz_loadu_epi8(codeMask, codes + k * 64);
    const __m512i even = _mm512_and_si512(c, nibble), odd = _mm512_and_si512(_mm512_srli_epi16(c, 4), nibble);
    __m512i low = _mm512_dpbusd_epi32(_mm512_setzero_si512(), load512(v), even);
    low = _mm512_dpbusd_epi32(low, load512(v + 64), odd);
    __m512i high = _mm512_dpbusd_epi32(_mm512_setzero_si512(), even, load512(v + 128));
    high = _mm512_dpbusd_epi32(high, odd, load512(v + 192));
    const __m512i sum = _mm512_add_epi32(_mm512_slli_epi32(high, 8), low);
    const __m512 pairScales = _mm512_permutexvar_ps(load512(kPairScaleLanes.lanes[k]), scales);
    acc = _mm512_fmadd_ps(pairScales, _mm512_cvtepi32_ps(sum), acc);
}

MORVA_AVX512_VNNI float dotInt4RowVnni(const std::uint8_t* rowCodes, const std::uint16_t* rowScales,
                                       const std::uint16_t* rowBiases, const QuantVector& x) noexcept {
    const std::uint32_t groups = x.n / kQuantGroupSize;
    constexpr __mmask64 kAll = ~__mmask64{0}, kFirstHalf = 0xFFFFFFFFu;
    // Pair k adds into accumulator k % 2 (blocks start at even groups).
    __m512 acc[2], bias = _mm512_setzero_ps();
    acc[0] = acc[1] = _mm512_setzero_ps();
    for (std::uint32_t g0 = 0; g0 < groups; g0 += 16) {
        const __m512 scales = combinedScales(rowScales, rowBiases, x, g0, groups, bias);
        const std::uint8_t* codes = rowCodes + g0 * 32;
        const std::uint8_t* f = x.fixedBytePairs.data() + g0 / 2 * kBytePairStride;
        const std::uint32_t left = groups - g0;
        if (left >= 16) {
            // A whole block, unrolled so that every pair's lane pattern is a fixed address.
#pragma GCC unroll 8
            for (std::uint32_t k = 0; k < 8; ++k)
                pairStep(codes, f, scales, k, kAll, acc[k % 2]);
            continue;
        }
        // The last, partial block; its pairs take turns as well. An odd last group: its pair's
        // second half reads no codes and has a zero scale.
        std::uint32_t k = 0;
        for (; 2 * k + 4 <= left; k += 2) {
            pairStep(codes, f, scales, k, kAll, acc[0]);
            pairStep(codes, f, scales, k + 1, kAll, acc[1]);
        }
        if (2 * k + 2 <= left) {
            pairStep(codes, f, scales, k, kAll, acc[0]);
            if (2 * k + 2 < left)
                pairStep(codes, f, scales, k + 1, kFirstHalf, acc[1]);
        } else if (2 * k < left) {
            pairStep(codes, f, scales, k, kFirstHalf, acc[0]);
        }
    }
    return hsum512(_mm512_add_ps(_mm512_add_ps(acc[0], acc[1]), bias));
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
        return kHasVnni ? dotInt4RowVnni(codes, scales, biases, x)
                        : dotRowFixed16<true, false>(codes, scales, biases, x);
    case SimdPath::avx2:
        return dotRowAvx2(int4GroupAvx2, codes, 32, scales, biases, x);
    case SimdPath::scalar:
        break;
    }
    return dotInt4RowScalar(codes, scales, biases, x);
}

float dotInt8Row(const std::uint8_t* codes, const std::uint16_t* scales, const std::uint16_t* biases,
                 const QuantVector& x, SimdPath path) noexcept {
    switch (path) {
    case SimdPath::avx512:
        return kHasVnni ? dotRowFixed16<false, true>(codes, scales, biases, x)
                        : dotRowFixed16<false, false>(codes, scales, biases, x);
    case SimdPath::avx2:
        return dotRowAvx2(int8GroupAvx2, codes, 64, scales, biases, x);
    case SimdPath::scalar:
        break;
    }
    return dotInt8RowScalar(codes, scales, biases, x);
}

} // namespace morva::kmath
