#pragma once
// The causal attention of a prefill chunk written as plain loops in double: query row i (position
// start + i) attends positions j with j <= start + i and start + i - j < window, with weights
// softmax(scale x q.k).

#include <cstdint>
#include <vector>

namespace morva::reference {

struct PrefillAttentionCase {
    uint32_t start = 0, count = 0;
    uint32_t headDim = 0, numQHeads = 0, numKVHeads = 0;
    uint32_t window = 0;
    float scale = 1.0f;
};

// q: count rows of numQHeads x headDim; keys and values: one row of numKVHeads x headDim per
// position from 0 (at least start + count rows). Returns count rows of numQHeads x headDim.
std::vector<double> prefillAttention(const PrefillAttentionCase& c, const std::vector<float>& q,
                                     const std::vector<float>& keys, const std::vector<float>& values);

} // namespace morva::reference
