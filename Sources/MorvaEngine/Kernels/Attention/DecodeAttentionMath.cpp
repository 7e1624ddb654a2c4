#include "MorvaEngine/Kernels/Attention/DecodeAttentionMath.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace morva::kmath {

void attentionPartialChunk(const std::uint16_t* q, const std::uint8_t* kCache, const std::uint8_t* vCache,
                           std::uint64_t rowStride, const DecodeAttentionShape& shape, std::uint32_t kvHead,
                           std::uint32_t firstQHead, std::uint32_t qHeadCount, std::uint32_t chunk,
                           const AttentionPartials& out, SimdPath path) {
    const std::uint32_t d = shape.headDim;
    const std::uint64_t first = static_cast<std::uint64_t>(shape.windowStart) +
                                static_cast<std::uint64_t>(chunk) * shape.tokensPerChunk;
    const std::uint64_t last = std::min<std::uint64_t>(first + shape.tokensPerChunk, shape.length);
    const std::uint64_t count = last > first ? last - first : 0;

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
