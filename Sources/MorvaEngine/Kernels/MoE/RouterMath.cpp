#include "MorvaEngine/Kernels/MoE/RouterMath.hpp"

#include <cmath>

#include "MorvaEngine/Kernels/Primitives/KernelMath.hpp"

namespace morva::kmath {

void routerSelectTop8(const float* logits, std::uint32_t experts, const std::uint16_t* perExpertScaleBF16,
                      std::uint32_t* outIndices, std::uint16_t* outWeights) noexcept {
    // Insertion into a sorted list of eight: a higher logit wins, an equal one keeps the lower id.
    std::uint32_t ids[kRouterTopK];
    float values[kRouterTopK];
    std::uint32_t count = 0;
    for (std::uint32_t e = 0; e < experts; ++e) {
        float v = logits[e];
        if (std::isnan(v))
            continue;
        if (count == kRouterTopK && !(v > values[kRouterTopK - 1]))
            continue;
        std::uint32_t at = count < kRouterTopK ? count++ : kRouterTopK - 1;
        while (at > 0 && v > values[at - 1]) {
            values[at] = values[at - 1];
            ids[at] = ids[at - 1];
            --at;
        }
        values[at] = v;
        ids[at] = e;
    }
    for (std::uint32_t k = count; k < kRouterTopK; ++k) { // all-NaN logits: route to the first ids
        values[k] = -INFINITY;
        ids[k] = k;
    }
    const float top = values[0];
    float w[kRouterTopK];
    float sum = 0.0f;
    for (std::uint32_t k = 0; k < kRouterTopK; ++k) {
        w[k] = std::isfinite(top) ? std::exp(values[k] - top) : 1.0f;
        sum += w[k];
    }
    for (std::uint32_t k = 0; k < kRouterTopK; ++k) {
        outIndices[k] = ids[k];
        outWeights[k] = floatToHalf(w[k] / sum * bf16ToFloat(perExpertScaleBF16[ids[k]]));
    }
}

} // namespace morva::kmath
