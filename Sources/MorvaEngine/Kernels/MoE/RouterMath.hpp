#pragma once
// Routing of one token: the k experts with the largest router logits and their weights, softmax
// over the k chosen logits times each chosen expert's per-expert scale. The decode path takes
// eight; a prefill chunk routes each of its rows the same way.

#include <cstdint>

namespace morva::kmath {

inline constexpr std::uint32_t kRouterTopK = 8;
inline constexpr std::uint32_t kRouterMaxTopK = 64;

// Writes the ids (descending logit; equal logits by lower id) and FP16 weights of the top k.
// `perExpertScaleBF16` holds one BF16 value per expert. Requires 1 <= k <= min(experts, 64).
void routerSelectTopK(const float* logits, std::uint32_t experts, const std::uint16_t* perExpertScaleBF16,
                      std::uint32_t k, std::uint32_t* outIndices, std::uint16_t* outWeights) noexcept;

// routerSelectTopK with k = 8. Requires 8 <= experts.
inline void routerSelectTop8(const float* logits, std::uint32_t experts,
                             const std::uint16_t* perExpertScaleBF16, std::uint32_t* outIndices,
                             std::uint16_t* outWeights) noexcept {
    routerSelectTopK(logits, experts, perExpertScaleBF16, kRouterTopK, outIndices, outWeights);
}

} // namespace morva::kmath
