// GCC 12 warns inside its own AVX-512 headers (their "undefined" register idiom, GCC bug 105593).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include "MorvaEngine/Kernels/Prefill/PrefillInt4Gemm.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <immintrin.h>
#include <utility>

#include "MorvaEngine/Infrastructure/Compute/ComputePool.hpp"
#include "MorvaEngine/Infrastructure/Compute/KernelAbi.hpp"
#include "MorvaEngine/Kernels/Quant/QuantizedDot.hpp"
#include "Platform/Check.hpp"

#define MORVA_AVX512_VNNI __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512vnni")))
#define MORVA_INLINE inline __attribute__((always_inline))

namespace morva::kmath {
namespace {

constexpr std::uint32_t kGroup = 64;          // columns per quantization group
constexpr std::uint32_t kPairs = 32;          // column pairs per group
constexpr std::uint32_t kLanes = 16;          // input rows per AVX-512 register
constexpr std::uint32_t kWidest = 2 * kLanes; // input rows of the widest tile

const bool kHasVnni = __builtin_cpu_supports("avx512vnni");

// Weight rows per unpacked block of the lane tiles: four rows by two registers of inputs keep
// every integer and float accumulator in registers.
constexpr std::uint32_t kRows = 4;

// How a group's 64 codes are laid out once unpacked, chosen so that unpacking is a widening, a
// mask, a shift and an interleave of two rows, with no shuffle inside a row: word p (0-31) of a
// group holds the codes of columns wordColumn(p) and wordColumn(p) + 2 as two 16-bit values (low
// half first). The input rows are prepared in the same order, so every path forms the same
// exact integer dot of each group, whatever order its terms are taken in.
//   Unpacking a row's group gives, as 16 words each, L (word d: columns 4d and 4d + 2) and H (word
// d: columns 4d + 1 and 4d + 3). Two rows A and B are interleaved word by word, within each
// quarter of 4 words as the 512-bit interleave does: quarter 8j + m of a pair's 64 words is word p
// = 8j + m of A and B, taken from word d = 4(m / 2) + m % 2 (+ 2 for j odd) of L (j < 2) or H.
constexpr std::uint32_t wordColumn(std::uint32_t p) {
    const std::uint32_t j = p / 8, m = p % 8;
    const std::uint32_t d = 4 * (m / 2) + m % 2 + (j % 2) * 2;
    return 4 * d + (j >= 2 ? 1 : 0);
}

// Unpacks group g of rows a and b (b may be null: zeros) into the pair's 64 words: word 2p + h is
// word p of row a (h = 0) or b (h = 1). The AVX2 form: the same result as the 512-bit one.
void unpackPairGroupAvx2(const AffineMatrix& w, const std::uint8_t* a, const std::uint8_t* b, std::uint32_t g,
                         std::int32_t* dst) {
    // Each row's L and H as two registers of 8 words (words 0-7 and 8-15).
    auto split = [&](const std::uint8_t* row, __m256i(&l)[2], __m256i(&h)[2]) {
        if (!row) {
            l[0] = l[1] = h[0] = h[1] = _mm256_setzero_si256();
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (w.bits == 8) {
                // 16-bit word j holds columns 2j (low byte) and 2j + 1.
                const __m256i z =
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + g * kGroup + 32 * i));
                l[i] = _mm256_and_si256(z, _mm256_set1_epi16(0xFF));
                h[i] = _mm256_srli_epi16(z, 8);
            } else {
                // Byte j holds columns 2j (low nibble) and 2j + 1.
                const __m256i z = _mm256_cvtepu8_epi16(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + g * kGroup / 2 + 16 * i)));
                l[i] = _mm256_and_si256(z, _mm256_set1_epi16(0x0F));
                h[i] = _mm256_srli_epi16(z, 4);
            }
        }
    };
    __m256i la[2], ha[2], lb[2], hb[2];
    split(a, la, ha);
    split(b, lb, hb);
    auto store = [&](int at, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + at), v); };
    for (int i = 0; i < 2; ++i) {
        store(0 + 8 * i, _mm256_unpacklo_epi32(la[i], lb[i]));
        store(16 + 8 * i, _mm256_unpackhi_epi32(la[i], lb[i]));
        store(32 + 8 * i, _mm256_unpacklo_epi32(ha[i], hb[i]));
        store(48 + 8 * i, _mm256_unpackhi_epi32(ha[i], hb[i]));
    }
}

// The same with 512-bit registers: a row's L and H, then the pair's interleave.
MORVA_AVX512_VNNI MORVA_INLINE void splitRowAvx512(const AffineMatrix& w, const std::uint8_t* row,
                                                   std::uint32_t g, __m512i& l, __m512i& h) {
    if (!row) {
        l = h = _mm512_setzero_si512();
    } else if (w.bits == 8) {
        const __m512i z = _mm512_loadu_si512(row + g * kGroup);
        l = _mm512_and_si512(z, _mm512_set1_epi16(0xFF));
        h = _mm512_srli_epi16(z, 8);
    } else {
        const __m512i z =
            _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + g * kGroup / 2)));
        l = _mm512_and_si512(z, _mm512_set1_epi16(0x0F));
        h = _mm512_srli_epi16(z, 4);
    }
}

MORVA_AVX512_VNNI MORVA_INLINE void unpackPairGroupAvx512(const AffineMatrix& w, const std::uint8_t* a,
                                                          const std::uint8_t* b, std::uint32_t g,
                                                          std::int32_t* dst) {
    __m512i la, ha, lb, hb;
    splitRowAvx512(w, a, g, la, ha);
    splitRowAvx512(w, b, g, lb, hb);
    _mm512_storeu_si512(dst, _mm512_unpacklo_epi32(la, lb));
    _mm512_storeu_si512(dst + 16, _mm512_unpackhi_epi32(la, lb));
    _mm512_storeu_si512(dst + 32, _mm512_unpacklo_epi32(ha, hb));
    _mm512_storeu_si512(dst + 48, _mm512_unpackhi_epi32(ha, hb));
}

// Every group of rows a and b, one after the other.
MORVA_AVX512_VNNI void unpackPairRowsAvx512(const AffineMatrix& w, const std::uint8_t* a,
                                            const std::uint8_t* b, std::int32_t* dst) {
    for (std::uint32_t g = 0; g < w.columns / kGroup; ++g)
        unpackPairGroupAvx512(w, a, b, g, dst + std::size_t{g} * 2 * kPairs);
}

const std::uint8_t* rowCodes(const AffineMatrix& w, std::size_t row) {
    return w.codes + row * w.columns * w.bits / 8;
}

// A block of kRows weight rows unpacked, in pairs of rows: word ((r / 2) x groups + g) x 64 + 2p +
// r % 2 is word p of group g of row r (see wordColumn), and the scales and biases in f32 ([r][g]).
// Rows past the weight are zeros.
struct UnpackedRows {
    CacheLineVector<std::int32_t> words;
    CacheLineVector<float> scales, biases;

    std::int32_t word(std::uint32_t r, std::uint32_t groups, std::uint32_t g, std::uint32_t p) const {
        return words[((std::size_t{r} / 2) * groups + g) * 2 * kPairs + 2 * p + r % 2];
    }
};

void unpackRows(const AffineMatrix& w, std::uint32_t first, std::uint32_t count, SimdPath path,
                UnpackedRows& u) {
    const std::uint32_t groups = w.columns / kGroup;
    u.words.resize(std::size_t{kRows} * groups * kPairs);
    u.scales.assign(std::size_t{kRows} * groups, 0.0f);
    u.biases.assign(std::size_t{kRows} * groups, 0.0f);
    for (std::uint32_t r = 0; r < kRows; r += 2) {
        const std::uint8_t* a = r < count ? rowCodes(w, std::size_t{first} + r) : nullptr;
        const std::uint8_t* b = r + 1 < count ? rowCodes(w, std::size_t{first} + r + 1) : nullptr;
        std::int32_t* dst = u.words.data() + std::size_t{r / 2} * groups * 2 * kPairs;
        if (path == SimdPath::avx512)
            unpackPairRowsAvx512(w, a, b, dst);
        else
            for (std::uint32_t g = 0; g < groups; ++g)
                unpackPairGroupAvx2(w, a, b, g, dst + std::size_t{g} * 2 * kPairs);
    }
    for (std::uint32_t r = 0; r < std::min(count, kRows); ++r) {
        const std::size_t row = std::size_t{first} + r;
        for (std::uint32_t g = 0; g < groups; ++g) {
            u.scales[std::size_t{r} * groups + g] = bf16ToFloat(w.scales[row * groups + g]);
            u.biases[std::size_t{r} * groups + g] = bf16ToFloat(w.biases[row * groups + g]);
        }
    }
}

// A tile's results: v[r][l] for row r of the block and input l of the tile.
template <int Lanes> struct TileOut { alignas(64) float v[kRows][Lanes]; };

// ---- scalar ----

template <int Lanes>
void tileScalar(const UnpackedRows& u, std::uint32_t groups, const AffineProductInputs& x,
                std::uint32_t first, TileOut<Lanes>& out) {
    float part[16][kRows][Lanes] = {}; // partial sum g mod 16 of each output
    for (std::uint32_t g = 0; g < groups; ++g) {
        float(&acc)[kRows][Lanes] = part[g % 16];
        std::int32_t dots[kRows][Lanes] = {};
        for (std::uint32_t k = 0; k < kPairs; ++k) {
            const std::int32_t* a = x.pairs.data() + (std::size_t{g} * kPairs + k) * x.stride + first;
            for (std::uint32_t r = 0; r < kRows; ++r) {
                const std::int32_t w = u.word(r, groups, g, k);
                for (int l = 0; l < Lanes; ++l)
                    dots[r][l] +=
                        (w & 0xFFFF) * static_cast<std::int16_t>(a[l] & 0xFFFF) +
                        (w >> 16) * static_cast<std::int16_t>(static_cast<std::uint32_t>(a[l]) >> 16);
            }
        }
        const float* steps = x.steps.data() + std::size_t{g} * x.stride + first;
        const float* sums = x.sums.data() + std::size_t{g} * x.stride + first;
        for (std::uint32_t r = 0; r < kRows; ++r) {
            const float s = u.scales[std::size_t{r} * groups + g], b = u.biases[std::size_t{r} * groups + g];
            for (int l = 0; l < Lanes; ++l) {
                acc[r][l] = std::fma(static_cast<float>(dots[r][l]), s * steps[l], acc[r][l]);
                acc[r][l] = std::fma(b, sums[l], acc[r][l]);
            }
        }
    }
    for (std::uint32_t r = 0; r < kRows; ++r)
        for (int l = 0; l < Lanes; ++l) {
            float p[16];
            for (int j = 0; j < 16; ++j)
                p[j] = part[j][r][l];
            out.v[r][l] = addPartials(p, [](float a, float b) { return a + b; });
        }
}

// ---- AVX2: eight input rows per register ----

void tileAvx2(const UnpackedRows& u, std::uint32_t groups, const AffineProductInputs& x, std::uint32_t first,
              TileOut<8>& out) {
    __m256 part[16][kRows]; // partial sum g mod 16 of each output
    for (auto& p : part)
        for (__m256& v : p)
            v = _mm256_setzero_ps();
    for (std::uint32_t g = 0; g < groups; ++g) {
        __m256(&acc)[kRows] = part[g % 16];
        __m256i dots[kRows];
        for (std::uint32_t r = 0; r < kRows; ++r)
            dots[r] = _mm256_setzero_si256();
        const std::int32_t* a0 = x.pairs.data() + std::size_t{g} * kPairs * x.stride + first;
#pragma GCC unroll 8
        for (std::uint32_t k = 0; k < kPairs; ++k) {
            const __m256i a =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a0 + std::size_t{k} * x.stride));
#pragma GCC unroll 4
            for (std::uint32_t r = 0; r < kRows; ++r) {
                const __m256i w = _mm256_set1_epi32(u.word(r, groups, g, k));
                dots[r] = _mm256_add_epi32(dots[r], _mm256_madd_epi16(w, a));
            }
        }
        const std::size_t lanes = std::size_t{g} * x.stride + first;
        const __m256 steps = _mm256_loadu_ps(x.steps.data() + lanes),
                     sums = _mm256_loadu_ps(x.sums.data() + lanes);
        for (std::uint32_t r = 0; r < kRows; ++r) {
            const __m256 s = _mm256_set1_ps(u.scales[std::size_t{r} * groups + g]);
            const __m256 b = _mm256_set1_ps(u.biases[std::size_t{r} * groups + g]);
            acc[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(dots[r]), _mm256_mul_ps(s, steps), acc[r]);
            acc[r] = _mm256_fmadd_ps(b, sums, acc[r]);
        }
    }
    for (std::uint32_t r = 0; r < kRows; ++r) {
        __m256 p[16];
        for (int j = 0; j < 16; ++j)
            p[j] = part[j][r];
        _mm256_store_ps(out.v[r], addPartials(p, [](__m256 a, __m256 b) { return _mm256_add_ps(a, b); }));
    }
}

// ---- AVX-512: sixteen input rows per register, B registers per tile ----

// addPartials for sixteen lanes of outputs at once.
MORVA_AVX512_VNNI MORVA_INLINE __m512 addPartials512(const __m512 (&p)[16]) {
    __m512 t[8], u[4];
    for (int j = 0; j < 8; ++j)
        t[j] = _mm512_add_ps(p[j], p[j + 8]);
    for (int j = 0; j < 4; ++j)
        u[j] = _mm512_add_ps(t[j], t[j + 4]);
    return _mm512_add_ps(_mm512_add_ps(u[0], u[2]), _mm512_add_ps(u[1], u[3]));
}

template <bool kVnni> MORVA_AVX512_VNNI inline __m512i dotStep(__m512i sum, __m512i w, __m512i a) noexcept {
    if constexpr (kVnni)
        return _mm512_dpwssd_epi32(sum, w, a);
    else
        return _mm512_add_epi32(sum, _mm512_madd_epi16(w, a));
}

template <int B, bool kVnni>
MORVA_AVX512_VNNI void tileAvx512(const UnpackedRows& u, std::uint32_t groups, const AffineProductInputs& x,
                                  std::uint32_t first, TileOut<B * kLanes>& out) {
    // Partial sum g mod 16 of each output; group g < 16 starts its slot, so none is cleared first,
    // and slots no group reached count as zeros at the end.
    __m512 part[16][kRows][B];
    const std::size_t stride = x.stride;
    for (std::uint32_t g = 0; g < groups; ++g) {
        __m512(&acc)[kRows][B] = part[g % 16];
        if (g < 16)
            for (auto& row : acc)
                for (__m512& v : row)
                    v = _mm512_setzero_ps();
        // With one register of inputs, even and odd words go to two sums, so that eight chains of
        // multiply-adds are in flight rather than four.
        constexpr int kChains = B == 1 ? 2 : B;
        __m512i dots[kRows][kChains];
#pragma GCC unroll 4
        for (std::uint32_t r = 0; r < kRows; ++r)
#pragma GCC unroll 2
            for (int c = 0; c < kChains; ++c)
                dots[r][c] = _mm512_setzero_si512();
        const std::int32_t* a0 = x.pairs.data() + std::size_t{g} * kPairs * stride + first;
        const std::int32_t* w0[kRows];
#pragma GCC unroll 4
        for (std::uint32_t r = 0; r < kRows; ++r)
            w0[r] = &u.words[((std::size_t{r} / 2) * groups + g) * 2 * kPairs + r % 2];
#pragma GCC unroll 4
        for (std::uint32_t k = 0; k < kPairs; k += 2) {
#pragma GCC unroll 2
            for (std::uint32_t j = 0; j < 2; ++j) {
                __m512i a[B];
#pragma GCC unroll 2
                for (int b = 0; b < B; ++b)
                    a[b] = _mm512_loadu_si512(a0 + (k + j) * stride + b * kLanes);
#pragma GCC unroll 4
                for (std::uint32_t r = 0; r < kRows; ++r) {
                    const __m512i w = _mm512_set1_epi32(w0[r][2 * (k + j)]);
#pragma GCC unroll 2
                    for (int b = 0; b < B; ++b) {
                        const int c = B == 1 ? static_cast<int>(j) : b;
                        dots[r][c] = dotStep<kVnni>(dots[r][c], w, a[b]);
                    }
                }
            }
        }
        if constexpr (B == 1) {
#pragma GCC unroll 4
            for (std::uint32_t r = 0; r < kRows; ++r)
                dots[r][0] = _mm512_add_epi32(dots[r][0], dots[r][1]);
        }
        const std::size_t lanes = std::size_t{g} * stride + first;
#pragma GCC unroll 4
        for (std::uint32_t r = 0; r < kRows; ++r) {
            const __m512 s = _mm512_set1_ps(u.scales[std::size_t{r} * groups + g]);
            const __m512 bias = _mm512_set1_ps(u.biases[std::size_t{r} * groups + g]);
#pragma GCC unroll 2
            for (int b = 0; b < B; ++b) {
                const __m512 steps = _mm512_loadu_ps(x.steps.data() + lanes + b * kLanes);
                const __m512 sums = _mm512_loadu_ps(x.sums.data() + lanes + b * kLanes);
                acc[r][b] =
                    _mm512_fmadd_ps(_mm512_cvtepi32_ps(dots[r][b]), _mm512_mul_ps(s, steps), acc[r][b]);
                acc[r][b] = _mm512_fmadd_ps(bias, sums, acc[r][b]);
            }
        }
    }
    for (std::uint32_t r = 0; r < kRows; ++r)
        for (int b = 0; b < B; ++b) {
            __m512 p[16];
            for (std::uint32_t j = 0; j < 16; ++j)
                p[j] = j < groups ? part[j][r][b] : _mm512_setzero_ps();
            _mm512_store_ps(out.v[r] + b * kLanes, addPartials512(p));
        }
}

// ---- AVX-512, at most eight inputs: two weight rows per register ----
//
// A register holds eight inputs against two rows (lane 2i + h: input i, row 2q + h of pair q), so
// that a short run fills every lane: each multiply-add takes the inputs' word (each duplicated)
// and the pair's two words of the same columns (one 64-bit broadcast). Sixteen rows are unpacked a
// group at a time, straight into a small buffer that stays in the first-level cache.

constexpr std::uint32_t kPairLanes = 8;      // inputs per pair block
constexpr std::uint32_t kPairBlockPairs = 8; // row pairs per block: eight chains of multiply-adds
constexpr std::uint32_t kBlockRows = 2 * kPairBlockPairs;
constexpr std::uint32_t kPrefetchGroups = 8; // how far ahead the codes are fetched

// v[c] lane r becomes v[r] lane c: 32-bit, then 64-bit interleaves give each 128-bit block four
// rows of one column; two rounds of 128-bit block shuffles gather the blocks.
MORVA_AVX512_VNNI MORVA_INLINE void transpose16(__m512i (&v)[16]) {
    __m512i a[16];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        a[2 * i] = _mm512_unpacklo_epi32(v[2 * i], v[2 * i + 1]);
        a[2 * i + 1] = _mm512_unpackhi_epi32(v[2 * i], v[2 * i + 1]);
    }
    __m512i b[16]; // b[4i + j], block k: column 4k + j of rows 4i to 4i + 3
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        b[4 * i] = _mm512_unpacklo_epi64(a[4 * i], a[4 * i + 2]);
        b[4 * i + 1] = _mm512_unpackhi_epi64(a[4 * i], a[4 * i + 2]);
        b[4 * i + 2] = _mm512_unpacklo_epi64(a[4 * i + 1], a[4 * i + 3]);
        b[4 * i + 3] = _mm512_unpackhi_epi64(a[4 * i + 1], a[4 * i + 3]);
    }
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
        const __m512i c0 = _mm512_shuffle_i32x4(b[j], b[4 + j], 0x44);
        const __m512i c1 = _mm512_shuffle_i32x4(b[j], b[4 + j], 0xEE);
        const __m512i c2 = _mm512_shuffle_i32x4(b[8 + j], b[12 + j], 0x44);
        const __m512i c3 = _mm512_shuffle_i32x4(b[8 + j], b[12 + j], 0xEE);
        v[j] = _mm512_shuffle_i32x4(c0, c2, 0x88);
        v[4 + j] = _mm512_shuffle_i32x4(c0, c2, 0xDD);
        v[8 + j] = _mm512_shuffle_i32x4(c1, c3, 0x88);
        v[12 + j] = _mm512_shuffle_i32x4(c1, c3, 0xDD);
    }
}

// The scales (or biases) of a block's rows in f32, group by group: dst[g x 16 + r] for row
// firstRow + r, zeros for rows past `rows`.
MORVA_AVX512_VNNI void blockScales(const std::uint16_t* src, std::size_t firstRow, std::uint32_t rows,
                                   std::uint32_t groups, float* dst) {
    for (std::uint32_t g0 = 0; g0 < groups; g0 += 16) {
        const std::uint32_t n = std::min(16u, groups - g0);
        const auto valid = static_cast<__mmask16>((1u << n) - 1);
        __m512i v[16];
#pragma GCC unroll 16
        for (std::uint32_t r = 0; r < kBlockRows; ++r)
            v[r] = r < rows ? _mm512_slli_epi32(_mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(
                                                    valid, src + (firstRow + r) * groups + g0)),
                                                16)
                            : _mm512_setzero_si512();
        transpose16(v);
        for (std::uint32_t j = 0; j < n; ++j)
            _mm512_store_si512(dst + (std::size_t{g0} + j) * kBlockRows, v[j]);
    }
}

MORVA_AVX512_VNNI inline __m512i broadcastPair(const void* at) {
    std::int64_t v;
    std::memcpy(&v, at, sizeof v);
    return _mm512_set1_epi64(v);
}

template <bool kVnni>
MORVA_AVX512_VNNI void pairBlockAvx512(const AffineMatrix& w, std::uint32_t firstRow, std::uint32_t rows,
                                       std::uint32_t nextRows, const AffineProductInputs& x,
                                       std::uint32_t first, std::uint32_t inputs, float* out,
                                       std::size_t outStride) {
    constexpr std::uint32_t P = kPairBlockPairs;
    const std::uint32_t groups = w.columns / kGroup;
    const std::size_t stride = x.stride;
    const std::uint8_t* codes[2 * P];
    for (std::uint32_t r = 0; r < 2 * P; ++r)
        codes[r] = r < rows ? rowCodes(w, std::size_t{firstRow} + r) : nullptr;
    alignas(64) std::int32_t words[P][2 * kPairs];
    thread_local CacheLineVector<float> scales, biases; // [g][16 rows]
    scales.resize(std::size_t{groups} * kBlockRows);
    biases.resize(std::size_t{groups} * kBlockRows);
    blockScales(w.scales, firstRow, rows, groups, scales.data());
    blockScales(w.biases, firstRow, rows, groups, biases.data());
    const __m512i duplicate = _mm512_set_epi32(7, 7, 6, 6, 5, 5, 4, 4, 3, 3, 2, 2, 1, 1, 0, 0);
    __m512 part[16][P]; // partial sum g mod 16 of each output, as in tileAvx512
    const std::size_t groupBytes = kGroup * w.bits / 8;
    for (std::uint32_t g = 0; g < groups; ++g) {
        __m512(&acc)[P] = part[g % 16];
        if (g < 16)
            for (__m512& v : acc)
                v = _mm512_setzero_ps();
        // Sixteen rows are read side by side, more streams than the hardware prefetcher follows:
        // this block's codes a few groups ahead, and at its end the next block's first groups.
        if (g + kPrefetchGroups < groups) {
            for (std::uint32_t r = 0; r < rows; ++r)
                _mm_prefetch(reinterpret_cast<const char*>(codes[r] + (g + kPrefetchGroups) * groupBytes),
                             _MM_HINT_T0);
        } else {
            for (std::uint32_t r = 0; r < nextRows; ++r)
                _mm_prefetch(reinterpret_cast<const char*>(rowCodes(w, std::size_t{firstRow} + 2 * P + r) +
                                                           (g + kPrefetchGroups - groups) * groupBytes),
                             _MM_HINT_T0);
            // The next block's scales and biases, one slice of their lines per group.
            const std::size_t lines = (std::size_t{nextRows} * groups * sizeof(std::uint16_t) + 63) / 64;
            const std::size_t from = lines * (g + kPrefetchGroups - groups) / kPrefetchGroups,
                              to = lines * (g + kPrefetchGroups - groups + 1) / kPrefetchGroups;
            const std::size_t next = (std::size_t{firstRow} + 2 * P) * groups;
            for (std::size_t line = from; line < to; ++line) {
                _mm_prefetch(reinterpret_cast<const char*>(w.scales + next) + 64 * line, _MM_HINT_T0);
                _mm_prefetch(reinterpret_cast<const char*>(w.biases + next) + 64 * line, _MM_HINT_T0);
            }
        }
        for (std::uint32_t q = 0; q < P; ++q)
            unpackPairGroupAvx512(w, codes[2 * q], codes[2 * q + 1], g, words[q]);
        __m512i dots[P];
#pragma GCC unroll 8
        for (std::uint32_t q = 0; q < P; ++q)
            dots[q] = _mm512_setzero_si512();
        const std::int32_t* a0 = x.pairs.data() + std::size_t{g} * kPairs * stride + first;
#pragma GCC unroll 4
        for (std::uint32_t k = 0; k < kPairs; ++k) {
            const __m512i a =
                _mm512_permutexvar_epi32(duplicate, _mm512_castsi256_si512(_mm256_loadu_si256(
                                                        reinterpret_cast<const __m256i*>(a0 + k * stride))));
#pragma GCC unroll 8
            for (std::uint32_t q = 0; q < P; ++q)
                dots[q] = dotStep<kVnni>(dots[q], broadcastPair(&words[q][2 * k]), a);
        }
        const std::size_t lanes = std::size_t{g} * stride + first;
        const __m512 steps =
            _mm512_permutexvar_ps(duplicate, _mm512_castps256_ps512(_mm256_loadu_ps(x.steps.data() + lanes)));
        const __m512 sums =
            _mm512_permutexvar_ps(duplicate, _mm512_castps256_ps512(_mm256_loadu_ps(x.sums.data() + lanes)));
#pragma GCC unroll 8
        for (std::uint32_t q = 0; q < P; ++q) {
            const __m512 s = _mm512_castsi512_ps(broadcastPair(&scales[std::size_t{g} * kBlockRows + 2 * q]));
            const __m512 bias =
                _mm512_castsi512_ps(broadcastPair(&biases[std::size_t{g} * kBlockRows + 2 * q]));
            acc[q] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(dots[q]), _mm512_mul_ps(s, steps), acc[q]);
            acc[q] = _mm512_fmadd_ps(bias, sums, acc[q]);
        }
    }
    for (std::uint32_t q = 0; q < P && 2 * q < rows; ++q) {
        __m512 p[16];
        for (std::uint32_t j = 0; j < 16; ++j)
            p[j] = j < groups ? part[j][q] : _mm512_setzero_ps();
        alignas(64) float v[2 * kPairLanes];
        _mm512_store_ps(v, addPartials512(p));
        for (std::uint32_t i = 0; i < inputs; ++i)
            for (std::uint32_t h = 0; h < 2 && 2 * q + h < rows; ++h)
                out[i * outStride + 2 * q + h] = v[2 * i + h];
    }
}

// Writes tile results for the rows and inputs that exist.
template <int Lanes>
void storeTile(const TileOut<Lanes>& t, std::uint32_t rows, std::uint32_t inputs, float* out,
               std::size_t outStride) {
    MORVA_CHECK_MSG(inputs <= Lanes, "quantized product tile holds fewer inputs than asked for");
    for (std::uint32_t l = 0; l < inputs; ++l)
        for (std::uint32_t r = 0; r < rows; ++r)
            out[l * outStride + r] = t.v[r][l];
}

// One unpacked block of rows against inputs [first, first + count).
void blockProduct(const UnpackedRows& u, std::uint32_t rows, std::uint32_t groups,
                  const AffineProductInputs& x, std::uint32_t first, std::uint32_t count, SimdPath path,
                  float* out, std::size_t outStride) {
    std::uint32_t done = 0;
    switch (path) {
    case SimdPath::avx512:
        while (done < count) {
            const std::uint32_t left = count - done;
            if (left >= 2 * kLanes) {
                TileOut<2 * kLanes> t;
                kHasVnni ? tileAvx512<2, true>(u, groups, x, first + done, t)
                         : tileAvx512<2, false>(u, groups, x, first + done, t);
                storeTile(t, rows, std::min(left, 2 * kLanes), out + done * outStride, outStride);
                done += 2 * kLanes;
            } else {
                TileOut<kLanes> t;
                kHasVnni ? tileAvx512<1, true>(u, groups, x, first + done, t)
                         : tileAvx512<1, false>(u, groups, x, first + done, t);
                storeTile(t, rows, std::min(left, kLanes), out + done * outStride, outStride);
                done += kLanes;
            }
        }
        return;
    case SimdPath::avx2:
        for (; done < count; done += 8) {
            TileOut<8> t;
            tileAvx2(u, groups, x, first + done, t);
            storeTile(t, rows, std::min(count - done, 8u), out + done * outStride, outStride);
        }
        return;
    case SimdPath::scalar:
        break;
    }
    for (; done < count; done += 8) {
        TileOut<8> t;
        tileScalar(u, groups, x, first + done, t);
        storeTile(t, rows, std::min(count - done, 8u), out + done * outStride, outStride);
    }
}

// On AVX-512, how many of `count` inputs go through the lane tiles: whole tiles of 32, then of 16
// while more than eight are left; the last eight or fewer go through the pair blocks.
std::uint32_t laneInputsAvx512(std::uint32_t count) {
    std::uint32_t lanes = 0;
    while (count - lanes >= 2 * kLanes)
        lanes += 2 * kLanes;
    while (lanes < count && count - lanes > kPairLanes)
        lanes += kLanes;
    return std::min(lanes, count);
}

} // namespace

void AffineProductInputs::reset(std::uint32_t rowCount, std::uint32_t columnCount) {
    MORVA_CHECK_MSG(columnCount % kGroup == 0, "quantized product columns must be a multiple of 64");
    count = rowCount;
    columns = columnCount;
    stride = (rowCount + kLanes - 1) / kLanes * kLanes + kWidest;
    const std::size_t groups = columnCount / kGroup;
    // Every word is written by the preparation, the padding past the last row included.
    pairs.resize(groups * kPairs * stride);
    steps.resize(groups * stride);
    sums.resize(groups * stride);
}

void AffineProductInputs::prepareItem(std::uint32_t first, std::uint32_t n, const std::uint16_t* const* rows,
                                      std::uint32_t firstGroup, std::uint32_t groupCount) {
    MORVA_CHECK_MSG(first % kPrepareRows == 0 && n <= kPrepareRows && first + n <= count,
                    "quantized product input rows out of range");
    MORVA_CHECK_MSG(std::uint64_t{firstGroup} + groupCount <= columns / kGroup,
                    "quantized product input groups out of range");
    // The rows' fixed values, then every line of 16 lanes written whole: lanes past the rows (and,
    // for the last block, the padding up to the stride) are zeros.
    thread_local CacheLineVector<std::int16_t> fixed;
    thread_local CacheLineVector<float> rowSteps, rowSums;
    const std::size_t width = std::size_t{groupCount} * kGroup;
    fixed.assign(kPrepareRows * width, 0);
    rowSteps.assign(std::size_t{kPrepareRows} * groupCount, 0.0f);
    rowSums.assign(std::size_t{kPrepareRows} * groupCount, 0.0f);
    for (std::uint32_t i = 0; i < n; ++i)
        quantizeFixed16(rows[i] + std::size_t{firstGroup} * kGroup, static_cast<std::uint32_t>(width),
                        fixed.data() + i * width, rowSteps.data() + std::size_t{i} * groupCount,
                        rowSums.data() + std::size_t{i} * groupCount);
    const std::uint32_t lanes =
        first + kPrepareRows == (count + kLanes - 1) / kLanes * kLanes ? stride - first : kPrepareRows;
    for (std::uint32_t j = 0; j < groupCount; ++j) {
        const std::uint32_t g = firstGroup + j;
        for (std::uint32_t k = 0; k < kPairs; ++k) {
            std::int32_t* line = pairs.data() + (std::size_t{g} * kPairs + k) * stride + first;
            const std::int16_t* column = fixed.data() + std::size_t{j} * kGroup + wordColumn(k);
            for (std::uint32_t i = 0; i < kPrepareRows; ++i)
                line[i] = static_cast<std::uint16_t>(column[i * width]) |
                          static_cast<std::int32_t>(static_cast<std::uint32_t>(column[i * width + 2]) << 16);
            std::fill(line + kPrepareRows, line + lanes, 0);
        }
        float* stepLine = steps.data() + std::size_t{g} * stride + first;
        float* sumLine = sums.data() + std::size_t{g} * stride + first;
        for (std::uint32_t i = 0; i < kPrepareRows; ++i) {
            stepLine[i] = rowSteps[std::size_t{i} * groupCount + j];
            sumLine[i] = rowSums[std::size_t{i} * groupCount + j];
        }
        std::fill(stepLine + kPrepareRows, stepLine + lanes, 0.0f);
        std::fill(sumLine + kPrepareRows, sumLine + lanes, 0.0f);
    }
}

void affineProduct(const AffineMatrix& w, std::uint32_t firstRow, std::uint32_t rowCount,
                   const AffineProductInputs& x, std::uint32_t firstInput, std::uint32_t inputCount,
                   SimdPath path, float* out, std::size_t outStride) {
    MORVA_CHECK_MSG(w.columns == x.columns, "quantized product widths differ");
    MORVA_CHECK_MSG(w.bits == 4 || w.bits == 8, "quantized product codes must be 4 or 8 bits");
    MORVA_CHECK_MSG(std::uint64_t{firstInput} + inputCount <= x.count,
                    "quantized product inputs out of range");
    if (rowCount == 0 || inputCount == 0)
        return;
    const std::uint32_t laneInputs = path == SimdPath::avx512 ? laneInputsAvx512(inputCount) : inputCount;
    if (laneInputs > 0) {
        thread_local UnpackedRows u;
        const std::uint32_t groups = w.columns / kGroup;
        for (std::uint32_t r = 0; r < rowCount; r += kRows) {
            const std::uint32_t rows = std::min(kRows, rowCount - r);
            unpackRows(w, firstRow + r, rows, path, u);
            blockProduct(u, rows, groups, x, firstInput, laneInputs, path, out + r, outStride);
        }
    }
    if (laneInputs == inputCount)
        return;
    for (std::uint32_t r = 0; r < rowCount; r += kBlockRows)
        (kHasVnni ? pairBlockAvx512<true>
                  : pairBlockAvx512<false>)(w, firstRow + r, std::min(kBlockRows, rowCount - r),
                                            rowCount - r > kBlockRows
                                                ? std::min(kBlockRows, rowCount - r - kBlockRows)
                                                : 0,
                                            x, firstInput + laneInputs, inputCount - laneInputs,
                                            out + std::size_t{laneInputs} * outStride + r, outStride);
}

void prefillInt4Gemm(const Int4GemmProblem& p, SimdPath path, ComputePool* pool) {
    MORVA_CHECK_MSG(p.columns % kGroup == 0, "int4 matrix columns must be a multiple of 64");
    if (p.count == 0 || p.rows == 0)
        return;
    // Prepared on the dispatching thread and read by every worker while the product runs.
    thread_local AffineProductInputs inputs;
    AffineProductInputs* const x = &inputs; // thread_local: the pool's threads would see their own
    x->reset(p.count, p.columns);
    x->prepare(pool, [&](std::uint32_t t) { return p.x + std::size_t{t} * p.columns; });
    const AffineMatrix w{p.weights, p.scales, p.biases, p.columns, 4};
    const std::uint64_t items = (p.rows + kRows - 1) / kRows;
    spreadItems(pool, items, [&](std::uint64_t begin, std::uint64_t end) {
        thread_local CacheLineVector<float> tile;
        tile.resize(std::size_t{p.count} * kRows);
        for (std::uint64_t i = begin; i < end; ++i) {
            const auto first = static_cast<std::uint32_t>(i * kRows);
            const std::uint32_t rows = std::min(kRows, p.rows - first);
            affineProduct(w, first, rows, *x, 0, p.count, path, tile.data(), kRows);
            for (std::uint32_t t = 0; t < p.count; ++t)
                for (std::uint32_t r = 0; r < rows; ++r)
                    p.y[std::size_t{t} * p.rows + first + r] = floatToHalf(tile[std::size_t{t} * kRows + r]);
        }
    });
}

void prefillInt4GemmKernel(const DispatchArgs& args, SimdPath path) {
    Int4GemmProblem p;
    p.count = args.bytes<std::uint32_t>(5);
    p.rows = args.bytes<std::uint32_t>(6);
    p.columns = args.bytes<std::uint32_t>(7);
    MORVA_CHECK_MSG(p.columns % kGroup == 0, "int4 matrix columns must be a multiple of 64");
    const std::uint64_t rows = p.rows, groups = p.columns / kGroup;
    p.weights = args.buffer<const std::uint8_t>(0, rows * p.columns / 2).data();
    p.scales = args.buffer<const std::uint16_t>(1, rows * groups).data();
    p.biases = args.buffer<const std::uint16_t>(2, rows * groups).data();
    p.x = args.buffer<const std::uint16_t>(3, std::uint64_t{p.count} * p.columns).data();
    p.y = args.buffer<std::uint16_t>(4, std::uint64_t{p.count} * p.rows).data();
    prefillInt4Gemm(p, path, args.pool);
}

} // namespace morva::kmath
