/*
 * Routes one token on the CPU by inserting each non-NaN logit into a sorted list of at most k
 * entries, then weighting the chosen experts with a softmax over only the chosen logits, taken
 * relative to the largest, times each chosen expert's BF16 scale.
 */
#include "MorvaEngine/Kernels/MoE/RouterMath.hpp"

#include <cmath>

#include "MorvaEngine/Kernels/Primitives/KernelMath.hpp"

namespace morva::kmath {

void routerSelectTopK(const float* logits, std::uint32_t experts, const std::uint16_t* perExpertScaleBF16,
                      std::uint32_t k, std::uint32_t* outIndices, std::uint16_t* outWeights) noexcept {
    // Insertion into a sorted list of k: a higher logit wins, an equal one keeps the lower id.
    std::uint32_t ids[kRouterMaxTopK];
    float values[kRouterMaxTopK];
    std::uint32_t count = 0;
    for (std::uint32_t e = 0; e < experts; ++e) {
        float v = logits[e];
        if (std::isnan(v))
            continue;
        // A full list takes v only if it is strictly greater than its smallest kept value, so on a
        // tie the earlier, lower id stays.
        if (count == k && !(v > values[k - 1]))
            continue;
        // When the list is full, the last slot is overwritten and v shifts up past each smaller
        // value.
        std::uint32_t at = count < k ? count++ : k - 1;
        while (at > 0 && v > values[at - 1]) {
            values[at] = values[at - 1];
            ids[at] = ids[at - 1];
            --at;
        }
        values[at] = v;
        ids[at] = e;
    }
    for (std::uint32_t r = count; r < k; ++r) { // all-NaN logits: route to the first ids
        values[r] = -INFINITY;
        ids[r] = r;
    }
    const float top = values[0];
    float w[kRouterMaxTopK];
    float sum = 0.0f;
    for (std::uint32_t r = 0; r < k; ++r) {
        // Subtracting the top logit keeps each exp at or below 1. If the top is infinite, which
        // includes the all-NaN fill of -INFINITY, every weight is 1 and the softmax is uniform at
        // 1/k.
        w[r] = std::isfinite(top) ? std::exp(values[r] - top) : 1.0f;
        sum += w[r];
    }
    for (std::uint32_t r = 0; r < k; ++r) {
        outIndices[r] = ids[r];
        outWeights[r] = floatToHalf(w[r] / sum * bf16ToFloat(perExpertScaleBF16[ids[r]]));
    }
}

} // namespace morva::kmath
