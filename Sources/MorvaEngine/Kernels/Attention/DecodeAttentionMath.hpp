#pragma once
// The math of split-KV decode attention: a partial pass scores one chunk of cached positions for
// the query heads that share one key/value head, and a combine pass merges the chunks of a head.
//
// Partial results of (query head h, chunk c) live at entry h * chunks + c: one running maximum,
// one denominator and one head-dimension vector of unnormalized output. An empty chunk leaves
// maximum -inf and denominator 0, which the combine skips.

#include <cstdint>

#include "MorvaEngine/Kernels/Primitives/KernelMath.hpp"

namespace morva::kmath {

struct DecodeAttentionShape {
    std::uint32_t headDim = 0;
    std::uint32_t numQHeads = 0;
    std::uint32_t numKVHeads = 0;
    std::uint32_t length = 0;      // L: positions written so far, the current one included
    std::uint32_t windowStart = 0; // first attended position
    std::uint32_t tokensPerChunk = 0;
    std::uint32_t chunks = 0;
    std::uint32_t ringCapacity = 0; // 0: position p lives in slot p; else in slot p % ringCapacity
    float scale = 1.0f;
};

struct AttentionPartials {
    float* maxima;
    float* denominators;
    float* outputs;
};

// Scores chunk `chunk` for every key/value head, each for the numQHeads / numKVHeads query heads
// that read it. `q` is the FP16 query (query-head-major), `kCache`/`vCache` the layer's rows of
// `rowStride` bytes (key/value-head-major FP16 within a row), read whole and in address order.
void attentionPartialChunk(const std::uint16_t* q, const std::uint8_t* kCache, const std::uint8_t* vCache,
                           std::uint64_t rowStride, const DecodeAttentionShape& shape, std::uint32_t chunk,
                           const AttentionPartials& out, SimdPath path);

// Merges `count` partial results of one query head into one: partial i has its maximum at
// maxima[i x step], its denominator at denominators[i x step] and its headDim outputs at
// outputs + i x outputStep; those with a zero denominator (no rows) are skipped. Sets `maximum`,
// `denominator` and `output` (the merged weighted sum, not yet divided by the denominator); with
// no rows at all, -inf, 0 and zeros.
void mergeAttentionPartials(const float* maxima, const float* denominators, std::size_t step,
                            const float* outputs, std::size_t outputStep, std::uint32_t count,
                            std::uint32_t headDim, float& maximum, float& denominator, float* output,
                            SimdPath path);

// Merges the `chunks` partial results of `head` and writes its FP16 output (headDim values).
void attentionCombineHead(const float* maxima, const float* denominators, const float* outputs,
                          std::uint32_t headDim, std::uint32_t chunks, std::uint32_t head, std::uint16_t* out,
                          SimdPath path);

} // namespace morva::kmath
