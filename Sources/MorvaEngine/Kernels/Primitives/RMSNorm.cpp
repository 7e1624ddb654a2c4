/*
 * Holds the single-vector RMS norm pipelines and encodes the BF16-weighted form. The constructor
 * builds generic pipelines, plus variants specialised with function constant 30 set to a fixed
 * length and constant 31 set to true. encodeBF16 takes the 2816-length variant when d is exactly
 * 2816 and the generic pipeline otherwise. It binds x, weight and y at byte offsets, passes d and
 * eps, and runs one thread group.
 */
#include "MorvaEngine/Kernels/Primitives/RMSNorm.hpp"

#include "MorvaEngine/Kernels/Primitives/KernelEncoding.hpp"
#include "Platform/Check.hpp"

namespace morva {

RMSNorm::RMSNorm(MetalContext& context) {
    using encoding::boolValue;
    using encoding::uintValue;
    // Builds the constant list for a length-specialised variant: index 30 carries the length and
    // index 31 is set to true.
    auto length = [](uint32_t d) {
        return std::vector<MetalFunctionConstant>{uintValue(30, d), boolValue(31, true)};
    };
    psoBF16 = context.pipeline("rmsnorm_bf16w");
    psoNoScale = context.pipeline("rmsnorm_no_scale");
    psoBF16PerHead = context.pipeline("rmsnorm_bf16w_perhead");
    psoNoScalePerHead = context.pipeline("rmsnorm_no_scale_perhead");
    psoBF16D2816 = context.pipeline("rmsnorm_bf16w", length(2816));
    psoNoScaleD2816 = context.pipeline("rmsnorm_no_scale", length(2816));
    psoBF16PerHead256 = context.pipeline("rmsnorm_bf16w_perhead", length(256));
    psoBF16PerHead512 = context.pipeline("rmsnorm_bf16w_perhead", length(512));
    psoNoScalePerHead256 = context.pipeline("rmsnorm_no_scale_perhead", length(256));
    psoNoScalePerHead512 = context.pipeline("rmsnorm_no_scale_perhead", length(512));
}

void RMSNorm::encodeBF16(CommandBuffer& commandBuffer, const ComputeBufferRef& x, int64_t xOffset,
                         const ComputeBufferRef& weight, int64_t weightOffset, const ComputeBufferRef& y,
                         int64_t yOffset, uint32_t d, float eps) const {
    // The offsets are signed, and checking them before the cast to uint64_t keeps a negative value
    // from becoming a huge offset.
    MORVA_CHECK_MSG(xOffset >= 0 && weightOffset >= 0 && yOffset >= 0,
                    "RMSNorm offsets must not be negative");
    // Any d other than 2816 uses the generic pipeline, which takes its length from the bound value
    // at index 3.
    const ComputePipelineRef& pso = d == 2816 ? psoBF16D2816 : psoBF16;
    ComputeCommandEncoder* enc = commandBuffer.computeCommandEncoder();
    if (!enc)
        return;
    enc->setComputePipelineState(pso);
    enc->setBuffer(x, static_cast<uint64_t>(xOffset), 0);
    enc->setBuffer(weight, static_cast<uint64_t>(weightOffset), 1);
    enc->setBuffer(y, static_cast<uint64_t>(yOffset), 2);
    encoding::setValue<uint32_t>(*enc, d, 3);
    encoding::setValue<float>(*enc, eps, 4);
    // A single group of min(pipeline limit, 256) threads normalizes the whole vector.
    encoding::dispatchSingleGroup(*enc, pso);
    enc->endEncoding();
}

} // namespace morva
