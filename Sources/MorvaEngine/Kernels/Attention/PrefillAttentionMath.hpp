#pragma once
// The math of a prefill chunk's causal attention: every query row of the chunk attends the cached
// key/value rows from the start of its window up to its own position (the chunk's own rows are
// already in the cache).
//
// Query row i has position p = startPosition + i and is computed as the decode attention computes
// the token at p, to the bit: the same split of positions [window start, p] into chunks and
// pieces (kmath::attentionSplit, kmath::attentionPieces), the same partial pass per piece, merge
// and combine (DecodeAttentionMath.hpp). Position j is read from cache row j, or from row
// j mod ringCapacity when a ring capacity is given.
//
// One item per query row, each run whole by one thread: its chunks and pieces in order, then the
// combine of its heads, so the row's partial results (one row's worth of scratch per thread) stay
// in that thread's cache and the pass needs no step between rows. A chunk of 32-128 rows keeps 8
// threads busy; chunk-major items in batches of rows, tried first, were no faster and waited on
// two steps per batch. Only a prompt's last chunk may have fewer rows than threads. Every output
// is produced inside one item in a fixed order, so results do not depend on the number of threads.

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
    std::uint32_t window = 0;       // positions a row attends, its own included (a full layer's: all)
    std::uint32_t kvStride = 0;     // elements between consecutive key (and value) rows
    std::uint32_t qStride = 0;      // elements between consecutive query rows
    std::uint32_t outStride = 0;    // elements between consecutive output rows
    std::uint32_t ringCapacity = 0; // 0: position j is row j
    float scale = 1.0f;             // factor on the query-key dot products
};

// out = attention of q over the cached rows k and v (all FP16), on `pool` (null: this thread).
// Stops the process on a shape the decode attention cannot take.
void prefillCausalAttention(const std::uint16_t* q, const std::uint16_t* k, const std::uint16_t* v,
                            std::uint16_t* out, const PrefillAttentionShape& shape, SimdPath path,
                            ComputePool* pool);

} // namespace morva::kmath
