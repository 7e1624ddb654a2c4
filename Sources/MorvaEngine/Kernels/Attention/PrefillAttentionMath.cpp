// GCC 12 warns inside its own AVX-512 headers (their "undefined" register idiom, GCC bug 105593).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include "MorvaEngine/Kernels/Attention/PrefillAttentionMath.hpp"

#include <algorithm>
#include <cmath>
#include <immintrin.h>
#include <limits>

#include "MorvaEngine/Infrastructure/Compute/ComputePool.hpp"
#include "MorvaEngine/Kernels/Primitives/Avx512Math.hpp"

namespace morva::kmath {
namespace {

constexpr std::uint32_t kItemRows = 16; // query rows per item
constexpr std::uint32_t kItemHeads = 4; // query heads per item (at most)
constexpr std::uint32_t kKeyBlock = 32; // positions per block
constexpr std::uint32_t kQueryTile = 8; // query vectors per register tile (AVX-512)
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// One item: query rows [row0, row0 + rows) of query heads [head0, head0 + heads), all of key/value
// head kvHead. Query vector m is row row0 + m / heads, head head0 + m % heads.
struct Item {
    std::uint32_t kvHead, head0, heads, row0, rows;
};

// Per-thread working storage of an item.
struct ItemScratch {
    CacheLineVector<float> q;      // [vector][dim], scaled, padded to whole tiles with zeros
    CacheLineVector<float> o;      // [vector][dim]
    CacheLineVector<float> keys;   // generic: [position][dim]; AVX-512: [dim][position] (transposed)
    CacheLineVector<float> values; // [position][dim]
    CacheLineVector<float> p;      // [vector][position]: scores, then weights
    std::vector<float> maxima, sums;
    std::vector<std::uint64_t> first, last; // each vector's attended positions [first, last]
};

const std::uint16_t* rowOf(const std::uint16_t* base, std::uint64_t position, const PrefillAttentionShape& s,
                           std::uint32_t kvHead) {
    const std::uint64_t row = s.ringCapacity ? position % s.ringCapacity : position;
    return base + row * s.kvStride + std::uint64_t{kvHead} * s.headDim;
}

// ---- AVX-512 tiles ----

// p[m][0..32) = q_m . k_j for the kQueryTile vectors of a tile; `kt` holds the block transposed
// ([dim][32]).
MORVA_AVX512 void scoreTileAvx512(const float* q, std::uint32_t d, const float* kt, float* p) {
    __m512 acc[kQueryTile][2];
#pragma GCC unroll 8
    for (std::uint32_t m = 0; m < kQueryTile; ++m)
        acc[m][0] = acc[m][1] = _mm512_setzero_ps();
    for (std::uint32_t i = 0; i < d; ++i) {
        const __m512 k0 = _mm512_load_ps(kt + i * kKeyBlock), k1 = _mm512_load_ps(kt + i * kKeyBlock + 16);
#pragma GCC unroll 8
        for (std::uint32_t m = 0; m < kQueryTile; ++m) {
            const __m512 qm = _mm512_set1_ps(q[m * d + i]);
            acc[m][0] = _mm512_fmadd_ps(qm, k0, acc[m][0]);
            acc[m][1] = _mm512_fmadd_ps(qm, k1, acc[m][1]);
        }
    }
#pragma GCC unroll 8
    for (std::uint32_t m = 0; m < kQueryTile; ++m) {
        _mm512_store_ps(p + m * kKeyBlock, acc[m][0]);
        _mm512_store_ps(p + m * kKeyBlock + 16, acc[m][1]);
    }
}

// o_m[dims] += sum over the block's positions of w[m][j] v_j[dims] for the tile's vectors, 32
// dimensions at a time (the last ones masked).
MORVA_AVX512 void valueTileAvx512(const float* w, const float* values, std::uint32_t d, std::uint32_t count,
                                  float* o) {
    for (std::uint32_t b = 0; b < d; b += 32) {
        const __mmask16 m0 = firstLanes(d - b), m1 = b + 16 < d ? firstLanes(d - b - 16) : __mmask16{0};
        __m512 acc[kQueryTile][2];
#pragma GCC unroll 8
        for (std::uint32_t m = 0; m < kQueryTile; ++m) {
            acc[m][0] = _mm512_maskz_loadu_ps(m0, o + m * d + b);
            acc[m][1] = _mm512_maskz_loadu_ps(m1, o + m * d + b + 16);
        }
        for (std::uint32_t j = 0; j < count; ++j) {
            const __m512 v0 = _mm512_maskz_loadu_ps(m0, values + j * d + b);
            const __m512 v1 = _mm512_maskz_loadu_ps(m1, values + j * d + b + 16);
#pragma GCC unroll 8
            for (std::uint32_t m = 0; m < kQueryTile; ++m) {
                const __m512 wm = _mm512_set1_ps(w[m * kKeyBlock + j]);
                acc[m][0] = _mm512_fmadd_ps(wm, v0, acc[m][0]);
                acc[m][1] = _mm512_fmadd_ps(wm, v1, acc[m][1]);
            }
        }
#pragma GCC unroll 8
        for (std::uint32_t m = 0; m < kQueryTile; ++m) {
            _mm512_mask_storeu_ps(o + m * d + b, m0, acc[m][0]);
            _mm512_mask_storeu_ps(o + m * d + b + 16, m1, acc[m][1]);
        }
    }
}

// Weights exp(s - max) of one vector's block in place (masked positions are -inf and give 0),
// returning their sum.
MORVA_AVX512 float expBlockAvx512(float* s, float maximum) {
    const __m512 m = _mm512_set1_ps(maximum);
    const __m512 w0 = expAvx512(_mm512_sub_ps(_mm512_load_ps(s), m));
    const __m512 w1 = expAvx512(_mm512_sub_ps(_mm512_load_ps(s + 16), m));
    _mm512_store_ps(s, w0);
    _mm512_store_ps(s + 16, w1);
    return hsum512(_mm512_add_ps(w0, w1));
}

// ---- one item ----

void runItem(const std::uint16_t* q, const std::uint16_t* k, const std::uint16_t* v, std::uint16_t* out,
             const PrefillAttentionShape& s, const Item& item, SimdPath path) {
    thread_local ItemScratch t;
    const std::uint32_t d = s.headDim;
    const bool wide = path == SimdPath::avx512;
    const std::uint32_t vectors = item.rows * item.heads;
    const std::uint32_t padded = (vectors + kQueryTile - 1) / kQueryTile * kQueryTile;
    t.q.assign(std::size_t{padded} * d, 0.0f);
    t.o.assign(std::size_t{padded} * d, 0.0f);
    t.p.resize(std::size_t{padded} * kKeyBlock);
    t.keys.resize(std::size_t{kKeyBlock} * d);
    t.values.resize(std::size_t{kKeyBlock} * d);
    t.maxima.assign(vectors, kNegInf);
    t.sums.assign(vectors, 0.0f);
    t.first.resize(vectors);
    t.last.resize(vectors);
    for (std::uint32_t m = 0; m < vectors; ++m) {
        const std::uint32_t row = item.row0 + m / item.heads, head = item.head0 + m % item.heads;
        const std::uint16_t* qm = q + std::uint64_t{row} * s.qStride + std::uint64_t{head} * d;
        for (std::uint32_t i = 0; i < d; ++i)
            t.q[std::size_t{m} * d + i] = halfToFloat(qm[i]) * s.scale;
        const std::uint64_t position = std::uint64_t{s.startPosition} + row;
        t.first[m] = prefillWindowStart(position, s.window);
        t.last[m] = position;
    }
    // Positions the item's rows need: from the first row's window start to the last row.
    const std::uint64_t begin = t.first[0], end = t.last[vectors - 1] + 1;
    for (std::uint64_t j0 = begin; j0 < end; j0 += kKeyBlock) {
        const std::uint32_t count = static_cast<std::uint32_t>(std::min<std::uint64_t>(kKeyBlock, end - j0));
        for (std::uint32_t j = 0; j < kKeyBlock; ++j) {
            float* vj = t.values.data() + std::size_t{j} * d;
            if (j >= count) {
                std::fill(vj, vj + d, 0.0f);
                if (wide)
                    for (std::uint32_t i = 0; i < d; ++i)
                        t.keys[std::size_t{i} * kKeyBlock + j] = 0.0f;
                continue;
            }
            halfToFloatN(rowOf(v, j0 + j, s, item.kvHead), vj, d);
            const std::uint16_t* kj = rowOf(k, j0 + j, s, item.kvHead);
            if (wide) {
                for (std::uint32_t i = 0; i < d; ++i)
                    t.keys[std::size_t{i} * kKeyBlock + j] = halfToFloat(kj[i]);
            } else {
                halfToFloatN(kj, t.keys.data() + std::size_t{j} * d, d);
            }
        }
        // Scores of every vector against the block.
        if (wide) {
            for (std::uint32_t m = 0; m < padded; m += kQueryTile)
                scoreTileAvx512(t.q.data() + std::size_t{m} * d, d, t.keys.data(),
                                t.p.data() + std::size_t{m} * kKeyBlock);
        } else {
            for (std::uint32_t m = 0; m < vectors; ++m)
                for (std::uint32_t j = 0; j < count; ++j)
                    t.p[std::size_t{m} * kKeyBlock + j] =
                        dotF32(t.q.data() + std::size_t{m} * d, t.keys.data() + std::size_t{j} * d, d, path);
        }
        // Online softmax: mask, new maximum, rescale what came before, weights.
        for (std::uint32_t m = 0; m < padded; ++m) {
            float* pm = t.p.data() + std::size_t{m} * kKeyBlock;
            if (m >= vectors) {
                std::fill(pm, pm + kKeyBlock, 0.0f);
                continue;
            }
            float blockMax = kNegInf;
            for (std::uint32_t j = 0; j < kKeyBlock; ++j) {
                const std::uint64_t position = j0 + j;
                if (j >= count || position < t.first[m] || position > t.last[m])
                    pm[j] = kNegInf;
                blockMax = std::max(blockMax, pm[j]);
            }
            if (blockMax == kNegInf) { // nothing of this block in the vector's window
                std::fill(pm, pm + kKeyBlock, 0.0f);
                continue;
            }
            const float maximum = std::max(t.maxima[m], blockMax);
            const float rescale = std::exp(t.maxima[m] - maximum); // 0 for the first block
            float sum = 0.0f;
            if (wide) {
                sum = expBlockAvx512(pm, maximum);
            } else {
                for (std::uint32_t j = 0; j < kKeyBlock; ++j) {
                    pm[j] = std::exp(pm[j] - maximum);
                    sum += pm[j];
                }
            }
            t.sums[m] = t.sums[m] * rescale + sum;
            t.maxima[m] = maximum;
            if (rescale != 1.0f) {
                float* om = t.o.data() + std::size_t{m} * d;
                for (std::uint32_t i = 0; i < d; ++i)
                    om[i] *= rescale;
            }
        }
        if (wide) {
            for (std::uint32_t m = 0; m < padded; m += kQueryTile)
                valueTileAvx512(t.p.data() + std::size_t{m} * kKeyBlock, t.values.data(), d, count,
                                t.o.data() + std::size_t{m} * d);
        } else {
            for (std::uint32_t m = 0; m < vectors; ++m)
                for (std::uint32_t j = 0; j < count; ++j)
                    if (const float w = t.p[std::size_t{m} * kKeyBlock + j]; w != 0.0f)
                        axpyF32(w, t.values.data() + std::size_t{j} * d, t.o.data() + std::size_t{m} * d, d,
                                path);
        }
    }
    for (std::uint32_t m = 0; m < vectors; ++m) {
        const std::uint32_t row = item.row0 + m / item.heads, head = item.head0 + m % item.heads;
        std::uint16_t* om = out + std::uint64_t{row} * s.outStride + std::uint64_t{head} * d;
        const float inverse = 1.0f / t.sums[m]; // the row's own position is always attended
        for (std::uint32_t i = 0; i < d; ++i)
            om[i] = floatToHalf(t.o[std::size_t{m} * d + i] * inverse);
    }
}

} // namespace

void prefillCausalAttention(const std::uint16_t* q, const std::uint16_t* k, const std::uint16_t* v,
                            std::uint16_t* out, const PrefillAttentionShape& s, SimdPath path,
                            ComputePool* pool) {
    const std::uint32_t group = s.numQHeads / s.numKVHeads;
    const std::uint32_t headsPerItem = std::min(group, kItemHeads);
    const std::uint32_t headSplits = (group + headsPerItem - 1) / headsPerItem;
    const std::uint32_t rowBlocks = (s.queryCount + kItemRows - 1) / kItemRows;
    const std::uint64_t items = std::uint64_t{s.numKVHeads} * headSplits * rowBlocks;
    auto body = [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t i = begin; i < end; ++i) {
            // Row blocks outermost, so consecutive items share their positions.
            const auto rowBlock = static_cast<std::uint32_t>(i / (std::uint64_t{s.numKVHeads} * headSplits));
            const auto rest = static_cast<std::uint32_t>(i % (std::uint64_t{s.numKVHeads} * headSplits));
            const std::uint32_t kvHead = rest / headSplits, split = rest % headSplits;
            Item item;
            item.kvHead = kvHead;
            item.head0 = kvHead * group + split * headsPerItem;
            item.heads = std::min(headsPerItem, group - split * headsPerItem);
            item.row0 = rowBlock * kItemRows;
            item.rows = std::min(kItemRows, s.queryCount - item.row0);
            runItem(q, k, v, out, s, item, path);
        }
    };
    if (pool)
        pool->parallelFor(items, 1, body);
    else
        body(0, items);
}

} // namespace morva::kmath
