#pragma once
// Routing of one token: the eight experts with the largest router logits and their weights,
// softmax over the eight chosen logits times each chosen expert's per-expert scale.

#include <cstdint>

namespace morva::kmath {

inline constexpr std::uint32_t kRouterTopK = 8;

// Writes the ids (descending logit; equal logits by lower id) and FP16 weights of the top eight.
// `perExpertScaleBF16` holds one BF16 value per expert. Requires 8 <= experts.
void routerSelectTop8(const float* logits, std::uint32_t experts, const std::uint16_t* perExpertScaleBF16,
                      std::uint32_t* outIndices, std::uint16_t* outWeights) noexcept;

} // namespace morva::kmath
