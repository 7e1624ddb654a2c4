#pragma once
// The math of a prefill chunk's causal attention: every query row of the chunk attends the cached
// key/value rows from the start of its window up to its own position (the chunk's own rows are
// already in the cache), with softmax(scale x q.k) weights.
//
// Query row i has position p = startPosition + i and attends positions j with j <= p and
// p - j < window, the same positions the decode attention attends for the token at p. Position j is
// read from cache row j, or from row j mod ringCapacity when a ring capacity is given.
//
// The work is cut into items of one key/value head, up to four of its query heads and up to 16
// query rows; an item walks the positions its rows need in blocks of 32 (each block widened to f32
// once for all of the item's query vectors) and keeps a running maximum, denominator and output per
// query vector (flash-attention style). Every output is produced inside one item in a fixed order,
// so results do not depend on the number of threads.

#include <cstdint>

#include "MorvaEngine/Kernels/Primitives/KernelMath.hpp"

namespace morva {
class ComputePool;
}

namespace morva::kmath {

struct PrefillAttentionShape {
    std::uint32_t startPosition = 0;
    std::uint32_t queryCount = 0;
    std::uint32_t headDim = 0;
    std::uint32_t numQHeads = 0;
    std::uint32_t numKVHeads = 0;
    std::uint32_t window = 0;       // positions attended, the row's own included
    std::uint32_t kvStride = 0;     // elements between consecutive key (and value) rows
    std::uint32_t qStride = 0;      // elements between consecutive query rows
    std::uint32_t outStride = 0;    // elements between consecutive output rows
    std::uint32_t ringCapacity = 0; // 0: position j is row j
    float scale = 1.0f;
};

// First position query position p attends.
inline std::uint64_t prefillWindowStart(std::uint64_t p, std::uint32_t window) noexcept {
    return p + 1 > window ? p + 1 - window : 0;
}

// out = attention of q over the cached rows k and v (all FP16), on `pool` (null: this thread).
void prefillCausalAttention(const std::uint16_t* q, const std::uint16_t* k, const std::uint16_t* v,
                            std::uint16_t* out, const PrefillAttentionShape& shape, SimdPath path,
                            ComputePool* pool);

} // namespace morva::kmath
