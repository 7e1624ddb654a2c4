// GCC 12 warns inside its own AVX-512 headers (their "undefined" register idiom, GCC bug 105593).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include "MorvaEngine/Kernels/Attention/DecodeAttentionMath.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace morva::kmath {

namespace {

#define MORVA_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq")))

MORVA_AVX512 inline float hsum512(__m512 v) noexcept {
    __m256 h = _mm256_add_ps(_mm512_castps512_ps256(v), _mm512_extractf32x8_ps(v, 1));
    __m128 lo = _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
    lo = _mm_add_ps(lo, _mm_movehl_ps(lo, lo));
    lo = _mm_add_ss(lo, _mm_movehdup_ps(lo));
    return _mm_cvtss_f32(lo);
}

MORVA_AVX512 inline __mmask16 dimMask(std::uint32_t left) noexcept {
    return left >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << left) - 1u);
}

// Asks for the lines of a row `ahead` rows early: the rows of one key/value head are 1 KB runs
// spread over the cache at the row stride, which the hardware prefetchers follow poorly.
MORVA_AVX512 inline void prefetchRow(const std::uint16_t* const* rows, std::uint64_t i, std::uint64_t count,
                                     std::uint32_t d) noexcept {
    if (i >= count) return;
    const char* p = reinterpret_cast<const char*>(rows[i]);
    for (std::uint32_t offset = 0; offset < d * 2; offset += 64) asm volatile("prefetcht0 %0" : : "m"(*(p + offset)));
}

constexpr std::uint64_t kPrefetchRows = 6;

// The rows of one chunk for one key/value head, scored against H query heads at once: each key row
// is widened once and multiplied into H accumulators held in registers.
template <int H>
MORVA_AVX512 void scoreRowsAvx512(const float* qf, std::uint32_t d, const std::uint16_t* const* rows,
                                  std::uint64_t count, float scale, float* scores, std::uint64_t scoreStride) {
    for (std::uint64_t i = 0; i < kPrefetchRows; ++i) prefetchRow(rows, i, count, d);
    for (std::uint64_t i = 0; i < count; ++i) {
        prefetchRow(rows, i + kPrefetchRows, count, d);
        __m512 acc[H];
#pragma GCC unroll 8
        for (int h = 0; h < H; ++h) acc[h] = _mm512_setzero_ps();
        const std::uint16_t* k = rows[i];
        for (std::uint32_t b = 0; b < d; b += 16) {
            const __mmask16 m = dimMask(d - b);
            const __m512 kv = _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m, k + b));
#pragma GCC unroll 8
            for (int h = 0; h < H; ++h)
                acc[h] = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, qf + static_cast<std::size_t>(h) * d + b), kv, acc[h]);
        }
#pragma GCC unroll 8
        for (int h = 0; h < H; ++h) scores[h * scoreStride + i] = hsum512(acc[h]) * scale;
    }
}

// Value rows widened to f32, a tile at a time, so the accumulation below reads the first-level cache.
constexpr std::uint64_t kValueTile = 16;

MORVA_AVX512 void stageRowsAvx512(const std::uint16_t* const* rows, std::uint64_t t0, std::uint64_t t1,
                                  std::uint64_t count, std::uint32_t d, float* stage) {
    for (std::uint64_t i = t0; i < t1; ++i) {
        prefetchRow(rows, i + kPrefetchRows, count, d);
        float* dst = stage + (i - t0) * d;
        for (std::uint32_t b = 0; b < d; b += 16) {
            const __mmask16 m = dimMask(d - b);
            _mm512_mask_storeu_ps(dst + b, m, _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m, rows[i] + b)));
        }
    }
}

// out_h += sum_i w_h[i] x v_i for H heads: dimensions in blocks of 16 held in registers.
template <int H>
MORVA_AVX512 void accumulateTileAvx512(const float* weights, std::uint64_t weightStride, std::uint32_t d,
                                       const float* stage, std::uint64_t t0, std::uint64_t t1, float* out,
                                       std::uint64_t outStride) {
    for (std::uint32_t b = 0; b < d; b += 16) {
        const __mmask16 m = dimMask(d - b);
        __m512 acc[H];
#pragma GCC unroll 8
        for (int h = 0; h < H; ++h) acc[h] = _mm512_maskz_loadu_ps(m, out + h * outStride + b);
        for (std::uint64_t i = t0; i < t1; ++i) {
            const __m512 v = _mm512_maskz_loadu_ps(m, stage + (i - t0) * d + b);
#pragma GCC unroll 8
            for (int h = 0; h < H; ++h) acc[h] = _mm512_fmadd_ps(_mm512_set1_ps(weights[h * weightStride + i]), v, acc[h]);
        }
#pragma GCC unroll 8
        for (int h = 0; h < H; ++h) _mm512_mask_storeu_ps(out + h * outStride + b, m, acc[h]);
    }
}

// Runs `body.template operator()<H>(firstHead)` over the heads in batches of 8, 4, 2 and 1.
template <typename Body>
void forHeadBatches(std::uint32_t heads, Body&& body) {
    std::uint32_t h = 0;
    for (; h + 8 <= heads; h += 8) body.template operator()<8>(h);
    if (h + 4 <= heads) { body.template operator()<4>(h); h += 4; }
    if (h + 2 <= heads) { body.template operator()<2>(h); h += 2; }
    if (h < heads) body.template operator()<1>(h);
}

void attentionPartialChunkAvx512(const std::uint16_t* q, const std::uint8_t* kCache, const std::uint8_t* vCache,
                                 std::uint64_t rowStride, const DecodeAttentionShape& shape, std::uint32_t kvHead,
                                 std::uint32_t firstQHead, std::uint32_t qHeadCount, std::uint32_t chunk,
                                 const AttentionPartials& out, std::uint64_t first, std::uint64_t count) {
    const std::uint32_t d = shape.headDim;
    thread_local std::vector<float> qf, scores;
    thread_local std::vector<const std::uint16_t*> kRows, vRows;
    qf.resize(static_cast<std::size_t>(qHeadCount) * d);
    scores.resize(static_cast<std::size_t>(qHeadCount) * std::max<std::uint64_t>(count, 1));
    kRows.resize(count);
    vRows.resize(count);
    for (std::uint32_t h = 0; h < qHeadCount; ++h)
        halfToFloatN(q + static_cast<std::size_t>(firstQHead + h) * d, qf.data() + static_cast<std::size_t>(h) * d, d);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t position = first + i;
        const std::uint64_t slot = shape.ringCapacity ? position % shape.ringCapacity : position;
        kRows[i] = reinterpret_cast<const std::uint16_t*>(kCache + slot * rowStride) + static_cast<std::size_t>(kvHead) * d;
        vRows[i] = reinterpret_cast<const std::uint16_t*>(vCache + slot * rowStride) + static_cast<std::size_t>(kvHead) * d;
    }
    forHeadBatches(qHeadCount, [&]<int H>(std::uint32_t h0) {
        scoreRowsAvx512<H>(qf.data() + static_cast<std::size_t>(h0) * d, d, kRows.data(), count, shape.scale,
                           scores.data() + h0 * count, count);
    });
    for (std::uint32_t h = 0; h < qHeadCount; ++h) {
        float* s = scores.data() + h * count;
        float m = -std::numeric_limits<float>::infinity();
        for (std::uint64_t i = 0; i < count; ++i) m = std::max(m, s[i]);
        float sum = 0.0f;
        for (std::uint64_t i = 0; i < count; ++i) sum += (s[i] = std::exp(s[i] - m));
        const std::size_t e = static_cast<std::size_t>(firstQHead + h) * shape.chunks + chunk;
        out.maxima[e] = m;
        out.denominators[e] = sum;
        float* o = out.outputs + e * d;
        std::fill(o, o + d, 0.0f);
    }
    thread_local std::vector<float> stage;
    stage.resize(kValueTile * d);
    for (std::uint64_t i = 0; i < kPrefetchRows; ++i) prefetchRow(vRows.data(), i, count, d);
    for (std::uint64_t t0 = 0; t0 < count; t0 += kValueTile) {
        const std::uint64_t t1 = std::min(count, t0 + kValueTile);
        stageRowsAvx512(vRows.data(), t0, t1, count, d, stage.data());
        forHeadBatches(qHeadCount, [&]<int H>(std::uint32_t h0) {
            accumulateTileAvx512<H>(scores.data() + h0 * count, count, d, stage.data(), t0, t1,
                                    out.outputs + (static_cast<std::size_t>(firstQHead + h0) * shape.chunks + chunk) * d,
                                    static_cast<std::uint64_t>(shape.chunks) * d);
        });
    }
}

}  // namespace

void attentionPartialChunk(const std::uint16_t* q, const std::uint8_t* kCache, const std::uint8_t* vCache,
                           std::uint64_t rowStride, const DecodeAttentionShape& shape, std::uint32_t kvHead,
                           std::uint32_t firstQHead, std::uint32_t qHeadCount, std::uint32_t chunk,
                           const AttentionPartials& out, SimdPath path) {
    const std::uint32_t d = shape.headDim;
    const std::uint64_t first = static_cast<std::uint64_t>(shape.windowStart) +
                                static_cast<std::uint64_t>(chunk) * shape.tokensPerChunk;
    const std::uint64_t last = std::min<std::uint64_t>(first + shape.tokensPerChunk, shape.length);
    const std::uint64_t count = last > first ? last - first : 0;
    if (path == SimdPath::avx512) {
        attentionPartialChunkAvx512(q, kCache, vCache, rowStride, shape, kvHead, firstQHead, qHeadCount, chunk, out,
                                    first, count);
        return;
    }

    // Per-thread scratch: the query heads and one key or value row in f32, and every score.
    thread_local std::vector<float> qf, row, scores;
    qf.resize(static_cast<std::size_t>(qHeadCount) * d);
    row.resize(d);
    scores.resize(static_cast<std::size_t>(qHeadCount) * std::max<std::uint64_t>(count, 1));
    for (std::uint32_t h = 0; h < qHeadCount; ++h)
        halfToFloatN(q + static_cast<std::size_t>(firstQHead + h) * d, qf.data() + static_cast<std::size_t>(h) * d, d);

    auto rowOf = [&](const std::uint8_t* base, std::uint64_t position) {
        std::uint64_t slot = shape.ringCapacity ? position % shape.ringCapacity : position;
        return reinterpret_cast<const std::uint16_t*>(base + slot * rowStride) + static_cast<std::size_t>(kvHead) * d;
    };

    for (std::uint64_t i = 0; i < count; ++i) {
        halfToFloatN(rowOf(kCache, first + i), row.data(), d);
        for (std::uint32_t h = 0; h < qHeadCount; ++h)
            scores[h * count + i] = dotF32(qf.data() + static_cast<std::size_t>(h) * d, row.data(), d, path) * shape.scale;
    }

    std::vector<float> maxima(qHeadCount, -std::numeric_limits<float>::infinity());
    std::vector<float> sums(qHeadCount, 0.0f);
    for (std::uint32_t h = 0; h < qHeadCount; ++h) {
        float m = -std::numeric_limits<float>::infinity();
        for (std::uint64_t i = 0; i < count; ++i) m = std::max(m, scores[h * count + i]);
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

void attentionCombineHead(const float* maxima, const float* denominators, const float* outputs,
                          std::uint32_t headDim, std::uint32_t chunks, std::uint32_t head, std::uint16_t* out,
                          SimdPath path) {
    const std::size_t base = static_cast<std::size_t>(head) * chunks;
    float globalMax = -std::numeric_limits<float>::infinity();
    for (std::uint32_t c = 0; c < chunks; ++c)
        if (denominators[base + c] > 0.0f) globalMax = std::max(globalMax, maxima[base + c]);
    thread_local std::vector<float> acc;
    acc.assign(headDim, 0.0f);
    float total = 0.0f;
    for (std::uint32_t c = 0; c < chunks; ++c) {
        if (!(denominators[base + c] > 0.0f)) continue;
        float w = std::exp(maxima[base + c] - globalMax);
        total += denominators[base + c] * w;
        axpyF32(w, outputs + (base + c) * headDim, acc.data(), headDim, path);
    }
    const float inv = total > 0.0f ? 1.0f / total : 0.0f;
    for (std::uint32_t i = 0; i < headDim; ++i) out[static_cast<std::size_t>(head) * headDim + i] = floatToHalf(acc[i] * inv);
}

}  // namespace morva::kmath
