#pragma once
// The RMSNorm family: whole-vector and per-head normalization, with a BF16 weight or without.

#include <cstdint>

#include "MorvaEngine/Infrastructure/Compute/CommandQueue.hpp"
#include "MorvaEngine/Infrastructure/Metal/MetalContext.hpp"

namespace morva {

class RMSNorm final {
  public:
    explicit RMSNorm(MetalContext& context);

    // y = x / sqrt(mean(x^2) + eps) x w as FP16, one thread group over the whole vector (y may be x).
    void encodeBF16(CommandBuffer& commandBuffer, const ComputeBufferRef& x, int64_t xOffset,
                    const ComputeBufferRef& weight, int64_t weightOffset, const ComputeBufferRef& y,
                    int64_t yOffset, uint32_t d, float eps) const;

    ComputePipelineRef psoBF16, psoNoScale, psoBF16PerHead, psoNoScalePerHead;
    ComputePipelineRef psoBF16D2816, psoNoScaleD2816;
    ComputePipelineRef psoBF16PerHead256, psoBF16PerHead512, psoNoScalePerHead256, psoNoScalePerHead512;
};

} // namespace morva
