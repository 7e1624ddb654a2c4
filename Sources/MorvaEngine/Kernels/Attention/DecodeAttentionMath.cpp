// GCC 12 warns inside its own AVX-512 headers (their "undefined" register idiom, GCC bug 105593).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include "MorvaEngine/Kernels/Attention/DecodeAttentionMath.hpp"
#include "MorvaEngine/Kernels/Primitives/Avx512Math.hpp"
#include "Platform/Check.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace morva::kmath {

namespace {

// The AVX-512 partial pass works on key/value rows in three steps:
//  1. scores: blocks of rows against a batch of H query heads (H x rows = 16 or 24 dot products),
//     each key row widened once per block and multiplied into accumulators held in registers;
//  2. softmax: one maximum and one vectorized exp pass over the whole chunk per head;
//  3. values: tiles of rows swept a few blocks of dimensions at a time, each value row widened
//     once and added into the H head outputs with its H weights; the outputs of the swept blocks
//     stay in registers for the whole tile.
// Scores of a batch are stored row-major ([row][head]) so a block's 16 dot products land in one
// vector store and the softmax runs over whole vectors. The key/value heads take turns on each
// block of rows, so the cache is read in address order.

MORVA_AVX512 inline __mmask16 dimMask(std::uint32_t d, std::uint32_t b) noexcept {
    return b >= d ? static_cast<__mmask16>(0) : firstLanes(d - b);
}

MORVA_AVX512 inline __m512 loadHalves(const std::uint16_t* p) noexcept {
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}
MORVA_AVX512 inline __m512 loadHalves(const std::uint16_t* p, __mmask16 m) noexcept {
    return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m, p));
}

// The rows of one key/value head are 0.5-1 KB runs spread over the cache at the row stride, which
// the hardware prefetchers follow poorly, so both passes ask for their lines in address order
// this many rows ahead, as fast as they consume lines.
constexpr std::uint64_t kAheadRows = 32;      // key pass
constexpr std::uint64_t kValueAheadRows = 64; // value pass
// Rows of a value tile: each sweep of a tile reads one or a few lines of each row.
constexpr std::uint64_t kValueTile = 64;

// Lane e of the result is the sum of the 16 lanes of the accumulator in slot slotOf(e): an adder
// tree over 128-bit, 64-bit and 32-bit lane swaps that leaves the sums transposed, which the slot
// order undoes.
constexpr int slotOf(int item) {
    return 4 * (item % 4) + item / 4;
}

MORVA_AVX512 inline __m512 sum16(const __m512* a) noexcept {
    __m512 r[8], s[4];
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j)
        r[j] = _mm512_add_ps(_mm512_shuffle_f32x4(a[2 * j], a[2 * j + 1], 0x44),
                             _mm512_shuffle_f32x4(a[2 * j], a[2 * j + 1], 0xEE));
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j)
        s[j] = _mm512_add_ps(_mm512_shuffle_f32x4(r[2 * j], r[2 * j + 1], 0x88),
                             _mm512_shuffle_f32x4(r[2 * j], r[2 * j + 1], 0xDD));
    const __m512 t0 = _mm512_add_ps(_mm512_shuffle_ps(s[0], s[1], 0x44), _mm512_shuffle_ps(s[0], s[1], 0xEE));
    const __m512 t1 = _mm512_add_ps(_mm512_shuffle_ps(s[2], s[3], 0x44), _mm512_shuffle_ps(s[2], s[3], 0xEE));
    return _mm512_add_ps(_mm512_shuffle_ps(t0, t1, 0x88), _mm512_shuffle_ps(t0, t1, 0xDD));
}

// Lane e of the result is the sum of the 16 lanes of a[slot8(e)] (the same kind of adder tree
// over 8 vectors, halves first).
constexpr int slot8(int item) {
    return item < 4 ? 2 * item : 2 * (item - 4) + 1;
}

MORVA_AVX512 inline __m256 sum8(const __m512* a) noexcept {
    __m256 b[8], r[4];
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j)
        b[j] = _mm256_add_ps(_mm512_castps512_ps256(a[j]), _mm512_extractf32x8_ps(a[j], 1));
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j)
        r[j] = _mm256_add_ps(_mm256_permute2f128_ps(b[2 * j], b[2 * j + 1], 0x20),
                             _mm256_permute2f128_ps(b[2 * j], b[2 * j + 1], 0x31));
    const __m256 s0 = _mm256_add_ps(_mm256_shuffle_ps(r[0], r[1], 0x44), _mm256_shuffle_ps(r[0], r[1], 0xEE));
    const __m256 s1 = _mm256_add_ps(_mm256_shuffle_ps(r[2], r[3], 0x44), _mm256_shuffle_ps(r[2], r[3], 0xEE));
    return _mm256_add_ps(_mm256_shuffle_ps(s0, s1, 0x88), _mm256_shuffle_ps(s0, s1, 0xDD));
}

// The accumulator of dot product `item` among N (8, 16 or 24): the first 16 in sum16's order, the
// last 8 of 8 or 24 in sum8's.
template <int N> constexpr int sumSlot(int item) {
    return N == 8 ? slot8(item) : item < 16 ? slotOf(item) : 16 + slot8(item - 16);
}

// Asks for the lines of rows[row..end) in address order, one line per call, bringing in each
// row's page translation first.
struct LineCursor {
    const std::uint16_t* const* rows;
    std::uint64_t row;
    std::uint64_t end;
    std::uint32_t lines; // per row
    std::uint32_t line = 0;

    inline __attribute__((always_inline)) void next() noexcept {
        if (row >= end)
            return;
        if (line == 0)
            touchPage(rows[row]);
        prefetchLine(rows[row] + line * 32);
        if (++line == lines) {
            line = 0;
            ++row;
        }
    }
};

// One block of 16 dimensions of scoreBlockAvx512: R rows against H heads into R x H accumulators.
template <int H, int R, bool Masked>
MORVA_AVX512 inline __attribute__((always_inline)) void
scoreStep(const float* qf, std::uint32_t qStride, const std::uint16_t* const* rows, std::size_t offset,
          bool ahead, std::uint32_t b, __mmask16 m, __m512 (&acc)[R * H]) {
    if (ahead && b == 0) {
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r)
            touchPage(rows[r + kAheadRows] + offset);
    }
    if (ahead && (b & 31) == 0) {
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r)
            prefetchLine(rows[r + kAheadRows] + offset + b);
    }
    __m512 k[R];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
        k[r] = Masked ? loadHalves(rows[r] + offset + b, m) : loadHalves(rows[r] + offset + b);
#pragma GCC unroll 8
    for (int h = 0; h < H; ++h) {
        const float* qh = qf + static_cast<std::size_t>(h) * qStride + b;
        __m512 qv = Masked ? _mm512_maskz_loadu_ps(m, qh) : _mm512_load_ps(qh);
        // Keeps the head in a register for all R rows: GCC otherwise folds the load into every
        // row's FMA, and the step issues more loads than FMAs (about 6 % slower in cache).
        asm("" : "+v"(qv));
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r)
            acc[sumSlot<R * H>(r * H + h)] = _mm512_fmadd_ps(qv, k[r], acc[sumSlot<R * H>(r * H + h)]);
    }
}

// Scores the R rows rows[0..] (each at `offset` elements) against H query heads:
// dst[r * H + h] = scale x q_h . k_r, for R x H = 8, 16 or 24. `qf` holds the H heads in f32,
// 64-byte aligned, `qStride` apart; with `ahead`, rows[kAheadRows..] must be readable (they are
// asked for).
template <int H, int R>
MORVA_AVX512 void scoreBlockAvx512(const float* qf, std::uint32_t qStride, std::uint32_t d,
                                   const std::uint16_t* const* rows, std::size_t offset, bool ahead,
                                   float scale, float* dst) {
    constexpr int N = R * H;
    static_assert(N == 8 || N == 16 || N == 24);
    __m512 acc[N];
#pragma GCC unroll 24
    for (int e = 0; e < N; ++e)
        acc[e] = _mm512_setzero_ps();
    std::uint32_t b = 0;
    for (; b + 16 <= d; b += 16)
        scoreStep<H, R, false>(qf, qStride, rows, offset, ahead, b, 0xFFFF, acc);
    if (b < d)
        scoreStep<H, R, true>(qf, qStride, rows, offset, ahead, b, dimMask(d, b), acc);
    const __m512 s = _mm512_set1_ps(scale);
    if constexpr (N >= 16)
        _mm512_storeu_ps(dst, _mm512_mul_ps(sum16(acc), s));
    if constexpr (N != 16) {
        const __m256 tail = sum8(acc + N - 8);
        _mm256_storeu_ps(dst + N - 8, _mm256_mul_ps(tail, _mm512_castps512_ps256(s)));
    }
}

// Rows per scoreBlockAvx512 call for H heads: 24 accumulators for 8 heads (each step then loads
// 3 key rows and 8 heads for 24 FMAs, where 2 rows load 8 heads for 16), else 16.
template <int H> constexpr int kScoreRows = H == 8 ? 3 : 16 / H;

// Scores the first `needed` rows of a block of 16 against H heads (dst as scoreBlockAvx512, 16 x H
// values; a few rows past `needed` may be scored too, the rest are left as they were). Every score
// is its own sum, so the rows scored with it do not change it.
template <int H>
MORVA_AVX512 void scoreRows16(const float* qf, std::uint32_t qStride, std::uint32_t d,
                              const std::uint16_t* const* rows, std::size_t offset, bool ahead, float scale,
                              float* dst, std::uint64_t needed) {
    constexpr int R = kScoreRows<H>;
    int r = 0;
    for (; r + R <= 16 && static_cast<std::uint64_t>(r) < needed; r += R)
        scoreBlockAvx512<H, R>(qf, qStride, d, rows + r, offset, ahead, scale, dst + r * H);
    if constexpr (16 % R != 0) {
        static_assert((16 % R) * H == 8, "the last rows of a block must fill 8 accumulators");
        if (static_cast<std::uint64_t>(r) < needed)
            scoreBlockAvx512<H, 16 % R>(qf, qStride, d, rows + r, offset, ahead, scale, dst + r * H);
    }
}

struct MaxOp {
    MORVA_AVX512 __m512 operator()(__m512 a, __m512 b) const noexcept { return _mm512_max_ps(a, b); }
};
struct AddOp {
    MORVA_AVX512 __m512 operator()(__m512 a, __m512 b) const noexcept { return _mm512_add_ps(a, b); }
};

// Combines the lanes of each head by rotations: every lane j ends up holding op over the lanes
// j, j + H, j + 2H, ... (mod 16), that is over all rows of head j % H.
template <int H, class Op> MORVA_AVX512 inline __m512 foldHeads(__m512 v, Op op) noexcept {
    const __m512i iota = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    for (int shift = 8; shift >= H; shift /= 2)
        v = op(v, _mm512_permutexvar_ps(_mm512_and_si512(_mm512_add_epi32(iota, _mm512_set1_epi32(shift)),
                                                         _mm512_set1_epi32(15)),
                                        v));
    return v;
}

// Turns the scores of H heads ([row][head], `vectors` x 16 values, padding rows -inf) into
// weights exp(s - max) in place and returns each head's maximum and sum.
template <int H>
MORVA_AVX512 void softmaxAvx512(float* s, std::uint64_t vectors, float* maxima, float* sums) {
    __m512 m = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
    for (std::uint64_t i = 0; i < vectors; ++i)
        m = _mm512_max_ps(m, _mm512_loadu_ps(s + i * 16));
    m = foldHeads<H>(m, MaxOp{});
    __m512 sum = _mm512_setzero_ps();
    for (std::uint64_t i = 0; i < vectors; ++i) {
        const __m512 w = expAvx512(_mm512_sub_ps(_mm512_loadu_ps(s + i * 16), m));
        _mm512_storeu_ps(s + i * 16, w);
        sum = _mm512_add_ps(sum, w);
    }
    sum = foldHeads<H>(sum, AddOp{});
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, m);
    for (int h = 0; h < H; ++h)
        maxima[h] = lanes[h];
    _mm512_store_ps(lanes, sum);
    for (int h = 0; h < H; ++h)
        sums[h] = lanes[h];
}

// U blocks of 16 dimensions from b on, over the n rows of a tile (see accumulateTileAvx512).
template <int H, int U, bool Masked>
MORVA_AVX512 inline __attribute__((always_inline)) void
accumulateSweep(const float* w, std::uint32_t d, const std::uint16_t* const* rows, std::size_t offset,
                std::uint64_t n, float* const* out, bool fresh, std::uint32_t b, LineCursor* ahead) {
    __mmask16 m[U];
#pragma GCC unroll 16
    for (int u = 0; u < U; ++u)
        m[u] = Masked ? dimMask(d, b + 16 * u) : static_cast<__mmask16>(0xFFFF);
    __m512 acc[U][H];
#pragma GCC unroll 16
    for (int u = 0; u < U; ++u)
#pragma GCC unroll 8
        for (int h = 0; h < H; ++h)
            acc[u][h] = fresh    ? _mm512_setzero_ps()
                        : Masked ? _mm512_maskz_loadu_ps(m[u], out[h] + b + 16 * u)
                                 : _mm512_loadu_ps(out[h] + b + 16 * u);
    for (std::uint64_t i = 0; i < n; ++i) {
        // As many lines as the sweep reads, so the cursor keeps its distance.
        if (ahead) {
#pragma GCC unroll 8
            for (int u = 0; u < U; u += 2)
                ahead->next();
        }
#pragma GCC unroll 16
        for (int u = 0; u < U; ++u) {
            const std::uint16_t* v = rows[i] + offset + b + 16 * u;
            const __m512 x = Masked ? loadHalves(v, m[u]) : loadHalves(v);
#pragma GCC unroll 8
            for (int h = 0; h < H; ++h)
                acc[u][h] = _mm512_fmadd_ps(_mm512_set1_ps(w[i * H + h]), x, acc[u][h]);
        }
    }
#pragma GCC unroll 16
    for (int u = 0; u < U; ++u)
#pragma GCC unroll 8
        for (int h = 0; h < H; ++h) {
            if (Masked)
                _mm512_mask_storeu_ps(out[h] + b + 16 * u, m[u], acc[u][h]);
            else
                _mm512_storeu_ps(out[h] + b + 16 * u, acc[u][h]);
        }
}

// out_h += sum_i w[i * H + h] x v_i over the n rows of a tile (each at `offset` elements), for H
// heads; a `fresh` tile starts the sums from zero instead (the same sums as from stored zeros,
// without writing them first). Each sweep keeps 16 / H blocks of 16 dimensions for all H heads in
// registers (16 sums in flight, 8 for one head) and reads one or a few whole lines of every row;
// `ahead` (or null) moves on by the lines read.
template <int H>
MORVA_AVX512 void accumulateTileAvx512(const float* w, std::uint32_t d, const std::uint16_t* const* rows,
                                       std::size_t offset, std::uint64_t n, float* const* out, bool fresh,
                                       LineCursor* ahead) {
    constexpr int U = H == 1 ? 8 : 16 / H;
    std::uint32_t b = 0;
    for (; b + 16 * U <= d; b += 16 * U)
        accumulateSweep<H, U, false>(w, d, rows, offset, n, out, fresh, b, ahead);
    if (b < d)
        accumulateSweep<H, U, true>(w, d, rows, offset, n, out, fresh, b, ahead);
}

// output = sum over i in order of w[i] x x[i] (n vectors of d), each element one chain of FMAs
// from zero, as axpyF32 into zeros adds them, but kept in registers: 4 blocks of 16 at a time.
MORVA_AVX512 void weightedSumAvx512(const float* w, const float* const* x, std::size_t n, std::uint32_t d,
                                    float* output) {
    constexpr std::uint32_t kBlocks = 4;
    for (std::uint32_t b = 0; b < d; b += 16 * kBlocks) {
        __mmask16 m[kBlocks];
        __m512 acc[kBlocks];
#pragma GCC unroll 4
        for (std::uint32_t u = 0; u < kBlocks; ++u) {
            m[u] = dimMask(d, b + 16 * u);
            acc[u] = _mm512_setzero_ps();
        }
        for (std::size_t i = 0; i < n; ++i) {
            const __m512 wi = _mm512_set1_ps(w[i]);
#pragma GCC unroll 4
            for (std::uint32_t u = 0; u < kBlocks; ++u)
                acc[u] = _mm512_fmadd_ps(wi, _mm512_maskz_loadu_ps(m[u], x[i] + b + 16 * u), acc[u]);
        }
#pragma GCC unroll 4
        for (std::uint32_t u = 0; u < kBlocks; ++u)
            _mm512_mask_storeu_ps(output + b + 16 * u, m[u], acc[u]);
    }
}

// Runs `body.template operator()<H>(firstHead)` over the heads in batches of 8, 4, 2 and 1.
template <typename Body> void forHeadBatches(std::uint32_t heads, Body&& body) {
    std::uint32_t h = 0;
    for (; h + 8 <= heads; h += 8)
        body.template operator()<8>(h);
    if (h + 4 <= heads) {
        body.template operator()<4>(h);
        h += 4;
    }
    if (h + 2 <= heads) {
        body.template operator()<2>(h);
        h += 2;
    }
    if (h < heads)
        body.template operator()<1>(h);
}

void attentionPartialChunkAvx512(const float* query, const std::uint8_t* kCache, const std::uint8_t* vCache,
                                 std::uint64_t rowStride, const DecodeAttentionShape& shape,
                                 std::uint32_t chunk, const AttentionPartials& out, std::uint64_t first,
                                 std::uint64_t count) {
    const std::uint32_t d = shape.headDim, share = shape.numQHeads / shape.numKVHeads;
    const std::uint32_t kvHeadCount = shape.numKVHeads, heads = shape.numQHeads;
    auto entry = [&](std::uint32_t h) { return static_cast<std::size_t>(h) * shape.chunks + chunk; };
    thread_local std::vector<float*> outs;
    outs.resize(heads);
    for (std::uint32_t h = 0; h < heads; ++h)
        outs[h] = out.outputs + entry(h) * d;
    if (count == 0) {
        for (std::uint32_t h = 0; h < heads; ++h) {
            std::fill(outs[h], outs[h] + d, 0.0f);
            out.maxima[entry(h)] = -std::numeric_limits<float>::infinity();
            out.denominators[entry(h)] = 0.0f;
        }
        return;
    }
    // Where each row starts in the key and the value cache: rows padded to whole blocks of 16 with
    // copies of the last row (read, never counted); past them, the rows the key pass asks for
    // ahead are the first value rows, so the value pass starts on rows already on their way.
    const std::uint64_t padded = (count + 15) / 16 * 16;
    thread_local std::vector<const std::uint16_t*> kRows, vRows;
    kRows.resize(padded + kAheadRows);
    vRows.resize(padded);
    for (std::uint64_t i = 0; i < padded + kAheadRows; ++i) {
        const std::uint64_t position = first + std::min(i, count - 1);
        const std::uint64_t slot = shape.ringCapacity ? position % shape.ringCapacity : position;
        const std::size_t at = slot * rowStride;
        kRows[i] = reinterpret_cast<const std::uint16_t*>(kCache + at);
        if (i < padded)
            vRows[i] = reinterpret_cast<const std::uint16_t*>(vCache + at);
    }
    for (std::uint64_t i = padded; i < padded + kAheadRows; ++i)
        kRows[i] = vRows[std::min(i - padded, count - 1)];
    const std::uint32_t rowLines = (kvHeadCount * d * 2 + 63) / 64;
    const bool ahead = shape.readAhead;
    LineCursor keysAhead{kRows.data(), 0, ahead ? std::min(count, kAheadRows) : 0, rowLines};
    while (keysAhead.row < keysAhead.end)
        keysAhead.next();

    // The scores: the batch of heads starting at h keeps them at scores[h x padded], [row][head].
    const std::uint32_t qStride = attentionQueryStride(d);
    const float* qf = query;
    thread_local CacheLineVector<float> scoreStorage;
    thread_local std::vector<float> maxima, sums;
    scoreStorage.resize(static_cast<std::size_t>(heads) * padded);
    float* scores = scoreStorage.data();
    maxima.resize(heads);
    sums.resize(heads);

    for (std::uint64_t i = 0; i < count; i += 16)
        for (std::uint32_t kv = 0; kv < kvHeadCount; ++kv)
            forHeadBatches(share, [&]<int H>(std::uint32_t b0) {
                const std::uint32_t h0 = kv * share + b0;
                scoreRows16<H>(qf + static_cast<std::size_t>(h0) * qStride, qStride, d, kRows.data() + i,
                               static_cast<std::size_t>(kv) * d, ahead, shape.scale,
                               scores + h0 * padded + i * H, count - i);
            });
    LineCursor valuesAhead{vRows.data(), 0, ahead ? std::min(count, kValueAheadRows) : 0, rowLines};
    while (valuesAhead.row < valuesAhead.end)
        valuesAhead.next();
    valuesAhead.end = count;
    for (std::uint32_t kv = 0; kv < kvHeadCount; ++kv)
        forHeadBatches(share, [&]<int H>(std::uint32_t b0) {
            const std::uint32_t h0 = kv * share + b0;
            float* s = scores + h0 * padded;
            std::fill(s + count * H, s + padded * H, -std::numeric_limits<float>::infinity());
            softmaxAvx512<H>(s, padded * H / 16, maxima.data() + h0, sums.data() + h0);
        });
    for (std::uint32_t h = 0; h < heads; ++h) {
        out.maxima[entry(h)] = maxima[h];
        out.denominators[entry(h)] = sums[h];
    }

    for (std::uint64_t t0 = 0; t0 < count; t0 += kValueTile) {
        const std::uint64_t n = std::min(count - t0, kValueTile);
        for (std::uint32_t kv = 0; kv < kvHeadCount; ++kv)
            forHeadBatches(share, [&]<int H>(std::uint32_t b0) {
                const std::uint32_t h0 = kv * share + b0;
                accumulateTileAvx512<H>(scores + h0 * padded + t0 * H, d, vRows.data() + t0,
                                        static_cast<std::size_t>(kv) * d, n, outs.data() + h0, t0 == 0,
                                        ahead && b0 == 0 ? &valuesAhead : nullptr);
            });
    }
}

void attentionPartialChunkGeneric(const float* query, const std::uint8_t* kCache, const std::uint8_t* vCache,
                                  std::uint64_t rowStride, const DecodeAttentionShape& shape,
                                  std::uint32_t kvHead, std::uint32_t chunk, const AttentionPartials& out,
                                  std::uint64_t first, std::uint64_t count, SimdPath path) {
    const std::uint32_t d = shape.headDim, qHeadCount = shape.numQHeads / shape.numKVHeads;
    const std::uint32_t firstQHead = kvHead * qHeadCount;
    const std::uint32_t qStride = attentionQueryStride(d);
    const float* qf = query + static_cast<std::size_t>(firstQHead) * qStride;
    // Per-thread scratch: one key or value row in f32, and every score.
    thread_local std::vector<float> row, scores;
    row.resize(d);
    scores.resize(static_cast<std::size_t>(qHeadCount) * std::max<std::uint64_t>(count, 1));

    auto rowOf = [&](const std::uint8_t* base, std::uint64_t position) {
        std::uint64_t slot = shape.ringCapacity ? position % shape.ringCapacity : position;
        return reinterpret_cast<const std::uint16_t*>(base + slot * rowStride) +
               static_cast<std::size_t>(kvHead) * d;
    };

    for (std::uint64_t i = 0; i < count; ++i) {
        halfToFloatN(rowOf(kCache, first + i), row.data(), d);
        for (std::uint32_t h = 0; h < qHeadCount; ++h)
            scores[h * count + i] =
                dotF32(qf + static_cast<std::size_t>(h) * qStride, row.data(), d, path) * shape.scale;
    }

    std::vector<float> maxima(qHeadCount, -std::numeric_limits<float>::infinity());
    std::vector<float> sums(qHeadCount, 0.0f);
    for (std::uint32_t h = 0; h < qHeadCount; ++h) {
        float m = -std::numeric_limits<float>::infinity();
        for (std::uint64_t i = 0; i < count; ++i)
            m = std::max(m, scores[h * count + i]);
        maxima[h] = m;
        for (std::uint64_t i = 0; i < count; ++i) {
            float w = std::exp(scores[h * count + i] - m);
            scores[h * count + i] = w;
            sums[h] += w;
        }
        float* o = out.outputs + static_cast<std::size_t>((firstQHead + h) * shape.chunks + chunk) * d;
        std::fill(o, o + d, 0.0f);
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        halfToFloatN(rowOf(vCache, first + i), row.data(), d);
        for (std::uint32_t h = 0; h < qHeadCount; ++h) {
            float* o = out.outputs + static_cast<std::size_t>((firstQHead + h) * shape.chunks + chunk) * d;
            axpyF32(scores[h * count + i], row.data(), o, d, path);
        }
    }
    for (std::uint32_t h = 0; h < qHeadCount; ++h) {
        std::size_t e = static_cast<std::size_t>(firstQHead + h) * shape.chunks + chunk;
        out.maxima[e] = maxima[h];
        out.denominators[e] = sums[h];
    }
}

void attentionPartialChunk(const float* query, const std::uint8_t* kCache, const std::uint8_t* vCache,
                           std::uint64_t rowStride, const DecodeAttentionShape& shape, std::uint32_t chunk,
                           const AttentionPartials& out, SimdPath path) {
    const std::uint64_t first = static_cast<std::uint64_t>(shape.windowStart) +
                                static_cast<std::uint64_t>(chunk) * shape.tokensPerChunk;
    const std::uint64_t last = std::min<std::uint64_t>(first + shape.tokensPerChunk, shape.length);
    const std::uint64_t count = last > first ? last - first : 0;
    if (path == SimdPath::avx512) {
        attentionPartialChunkAvx512(query, kCache, vCache, rowStride, shape, chunk, out, first, count);
        return;
    }
    for (std::uint32_t kv = 0; kv < shape.numKVHeads; ++kv)
        attentionPartialChunkGeneric(query, kCache, vCache, rowStride, shape, kv, chunk, out, first, count,
                                     path);
}

void mergeAttentionPartials(const float* maxima, const float* denominators, std::size_t step,
                            const float* outputs, std::size_t outputStep, std::uint32_t count,
                            std::uint32_t headDim, float& maximum, float& denominator, float* output,
                            SimdPath path) {
    float globalMax = -std::numeric_limits<float>::infinity();
    for (std::uint32_t c = 0; c < count; ++c)
        if (denominators[c * step] > 0.0f)
            globalMax = std::max(globalMax, maxima[c * step]);
    // The partials with rows, in order, and their weights.
    thread_local std::vector<float> weights;
    thread_local std::vector<const float*> merged;
    weights.clear();
    merged.clear();
    float total = 0.0f;
    for (std::uint32_t c = 0; c < count; ++c) {
        if (!(denominators[c * step] > 0.0f))
            continue;
        const float w = std::exp(maxima[c * step] - globalMax);
        total += denominators[c * step] * w;
        weights.push_back(w);
        merged.push_back(outputs + c * outputStep);
    }
    if (path == SimdPath::avx512) {
        weightedSumAvx512(weights.data(), merged.data(), weights.size(), headDim, output);
    } else {
        std::fill(output, output + headDim, 0.0f);
        for (std::size_t i = 0; i < weights.size(); ++i)
            axpyF32(weights[i], merged[i], output, headDim, path);
    }
    maximum = globalMax;
    denominator = total;
}

// Piece `piece` of chunk `chunk` as a one-chunk shape: its rows start past the chunk's earlier
// pieces and end with the piece or the chunk.
DecodeAttentionShape pieceShape(const DecodeAttentionShape& s, std::uint32_t chunk, std::uint32_t piece) {
    const std::uint64_t chunkFirst = std::uint64_t{s.windowStart} + std::uint64_t{chunk} * s.tokensPerChunk;
    const std::uint64_t chunkEnd = std::min<std::uint64_t>(chunkFirst + s.tokensPerChunk, s.length);
    DecodeAttentionShape p = s;
    p.windowStart = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(chunkFirst + std::uint64_t{piece} * kAttentionPieceRows, chunkEnd));
    p.length = static_cast<std::uint32_t>(chunkEnd);
    p.tokensPerChunk = kAttentionPieceRows;
    p.chunks = 1;
    return p;
}

} // namespace

AttentionSplit attentionSplit(bool fullAttention, std::uint32_t window, std::uint32_t length,
                              std::uint32_t numQHeads, std::uint32_t numKVHeads, std::uint32_t headDim) {
    MORVA_CHECK_MSG(headDim >= 1 && headDim <= 512, "attention head dimension must be 1 to 512");
    MORVA_CHECK_MSG(numKVHeads >= 1, "attention needs a key/value head");
    MORVA_CHECK_MSG(numQHeads >= 1 && numQHeads <= 16 && numQHeads % numKVHeads == 0,
                    "query heads must be at most 16 and a multiple of the key/value heads");
    MORVA_CHECK_MSG(length >= 1, "attention needs at least one position");
    MORVA_CHECK_MSG(fullAttention || window >= 1, "a sliding window needs at least one position");
    AttentionSplit split;
    if (!fullAttention)
        split.windowStart = length >= window ? length - window : 0;
    const std::uint32_t n = length - split.windowStart, group = numQHeads / numKVHeads;
    if (fullAttention || group >= 3) {
        split.chunks = std::min<std::uint32_t>(n, 16);
    } else {
        const std::uint32_t c = std::min<std::uint32_t>(n, 8);
        split.chunks = c * group > 63 ? 64 : c * group;
    }
    split.tokensPerChunk = (n + split.chunks - 1) / split.chunks;
    return split;
}

std::uint32_t attentionQueryStride(std::uint32_t headDim) {
    return (headDim + 15) / 16 * 16;
}

void prepareAttentionQuery(const std::uint16_t* q, const DecodeAttentionShape& shape, float* query) {
    const std::uint32_t stride = attentionQueryStride(shape.headDim);
    for (std::uint32_t h = 0; h < shape.numQHeads; ++h)
        halfToFloatN(q + static_cast<std::size_t>(h) * shape.headDim,
                     query + static_cast<std::size_t>(h) * stride, shape.headDim);
}

std::uint32_t attentionPieces(const DecodeAttentionShape& shape) {
    return std::max<std::uint32_t>(1, (shape.tokensPerChunk + kAttentionPieceRows - 1) / kAttentionPieceRows);
}

std::uint64_t attentionPieceSlotFloats(const DecodeAttentionShape& shape) {
    return std::uint64_t{shape.numQHeads} * (shape.headDim + 2);
}

void attentionPartialItem(const float* query, const std::uint8_t* kCache, const std::uint8_t* vCache,
                          std::uint64_t rowStride, const DecodeAttentionShape& shape, std::uint64_t item,
                          const AttentionPartials& out, const AttentionPieceScratch& pieces, SimdPath path) {
    const std::uint32_t count = attentionPieces(shape);
    if (count == 1) {
        attentionPartialChunk(query, kCache, vCache, rowStride, shape, static_cast<std::uint32_t>(item), out,
                              path);
        return;
    }
    const auto chunk = static_cast<std::uint32_t>(item / count),
               piece = static_cast<std::uint32_t>(item % count);
    const std::uint64_t slotFloats = attentionPieceSlotFloats(shape);
    const std::uint32_t heads = shape.numQHeads;
    float* slot = pieces.slots + item * slotFloats;
    attentionPartialChunk(query, kCache, vCache, rowStride, pieceShape(shape, chunk, piece), 0,
                          {slot, slot + heads, slot + 2 * heads}, path);
    if (pieces.piecesDone[chunk].fetch_add(1, std::memory_order_acq_rel) + 1 != count)
        return;
    const float* first = pieces.slots + std::uint64_t{chunk} * count * slotFloats;
    for (std::uint32_t h = 0; h < heads; ++h) {
        const std::uint64_t e = std::uint64_t{h} * shape.chunks + chunk;
        mergeAttentionPartials(first + h, first + heads + h, slotFloats,
                               first + 2 * heads + std::uint64_t{h} * shape.headDim, slotFloats, count,
                               shape.headDim, out.maxima[e], out.denominators[e],
                               out.outputs + e * shape.headDim, path);
    }
}

void attentionCombineHead(const float* maxima, const float* denominators, const float* outputs,
                          std::uint32_t headDim, std::uint32_t chunks, std::uint32_t head, std::uint16_t* out,
                          SimdPath path) {
    const std::size_t base = static_cast<std::size_t>(head) * chunks;
    thread_local std::vector<float> acc;
    acc.resize(headDim);
    float maximum, total;
    mergeAttentionPartials(maxima + base, denominators + base, 1, outputs + base * headDim, headDim, chunks,
                           headDim, maximum, total, acc.data(), path);
    const float inv = total > 0.0f ? 1.0f / total : 0.0f;
    for (std::uint32_t i = 0; i < headDim; ++i)
        out[static_cast<std::size_t>(head) * headDim + i] = floatToHalf(acc[i] * inv);
}

} // namespace morva::kmath
