#pragma once
// The parameter block of the prefill attention kernels, passed by value (44 bytes).

#include <cstdint>

namespace morva {

struct PrefillAttentionParams {
    uint32_t startPosition = 0;          // key-value position of the chunk's first query row
    uint32_t queryCount = 0;             // query rows in the chunk
    uint32_t headDim = 0;                // head dimension of the layer
    uint32_t numQHeads = 0;              // query heads
    uint32_t numKVHeads = 0;             // key-value heads of the layer
    uint32_t kvLength = 0;               // positions visible to the chunk's last row
    uint32_t window = 0;                 // positions a row attends, its own included (kvLength: full layers)
    uint32_t kvTokenStrideElements = 0;  // elements between consecutive key (and value) rows
    uint32_t qTokenStrideElements = 0;   // elements between consecutive query rows
    uint32_t outTokenStrideElements = 0; // elements between consecutive output rows
    float scale = 1.0f;                  // factor on the query-key dot products
};
static_assert(sizeof(PrefillAttentionParams) == 44);

} // namespace morva
