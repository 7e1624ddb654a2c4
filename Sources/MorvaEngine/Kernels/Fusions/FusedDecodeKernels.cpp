/*
 * Encodes the four fused decode-layer dispatches on a caller's command buffer. Each wrapper builds
 * a generic pipeline and, for a few fixed shapes or one hidden size, a pipeline specialized with
 * constant values. At encode time it takes the specialized pipeline on an exact match and falls
 * back to the generic one otherwise. Encoding binds buffers and scalar values at fixed indices,
 * dispatches once and ends the encoder; when the command buffer yields no encoder, nothing is
 * encoded and the call returns quietly. Offsets arrive signed and are checked to be non-negative
 * before they become unsigned buffer offsets.
 */
#include "MorvaEngine/Kernels/Fusions/FusedDecodeKernels.hpp"

#include "MorvaEngine/Kernels/Primitives/KernelEncoding.hpp"
#include "Platform/Check.hpp"

namespace morva {
namespace {

using encoding::boolValue;
using encoding::uintValue;

void setSlice(ComputeCommandEncoder& enc, const BufferSlice& slice, uint32_t index) {
    // A negative offset cast to uint64_t would become a huge offset, so the check stops the
    // process before the cast.
    MORVA_CHECK_MSG(slice.offset >= 0, "buffer offset must not be negative");
    enc.setBuffer(slice.buffer, static_cast<uint64_t>(slice.offset), index);
}

} // namespace

FusedQKVGEMV::FusedQKVGEMV(MetalContext& context) {
    pso = context.pipeline("dequant_int4_qkv_gemv_simd", {}, 512);
    // Both listed shapes get a specialized pipeline built here in the constructor, so encode never
    // builds one; any other shape uses the generic pso.
    for (Shape s : {Shape{4096, 2048, 2816}, Shape{8192, 1024, 2816}})
        specializedPSOs[s] = context.pipeline(
            "dequant_int4_qkv_gemv_simd",
            {uintValue(23, s.qRows), uintValue(24, s.kvRows), uintValue(25, s.n), boolValue(26, true)}, 512);
}

// A match needs all three fields equal, found through the map's defaulted ordering: {4096, 2048,
// 2816} finds its specialized pipeline, while {4096, 2048, 2048} gets pso. The returned reference
// points into this object and stays valid while it lives.
const ComputePipelineRef& FusedQKVGEMV::pipelineFor(const Shape& shape) const {
    auto it = specializedPSOs.find(shape);
    return it != specializedPSOs.end() ? it->second : pso;
}

void FusedQKVGEMV::encode(CommandBuffer& commandBuffer, const QuantizedWeights& wq,
                          const QuantizedWeights& wk, const QuantizedWeights& wv,
                          const ComputeBufferRef& normed, const ComputeBufferRef& q, const BufferSlice& kSlot,
                          const BufferSlice& vSlot, uint32_t qRows, uint32_t kvRows, uint32_t n) const {
    // All nine offsets are checked before anything is encoded, so a failed check leaves the
    // command buffer untouched.
    for (const QuantizedWeights* w : {&wq, &wk, &wv}) {
        MORVA_CHECK_MSG(w->weightsOffset >= 0 && w->scalesOffset >= 0 && w->biasesOffset >= 0,
                        "projection offsets must not be negative");
        MORVA_CHECK_MSG(w->weightsOffset % 2 == 0, "projection weight offset must be even");
    }
    // The sum is taken in 64 bits so three 32-bit counts cannot wrap before the check; the same
    // total sizes the grid below.
    const uint64_t rows = uint64_t{qRows} + 2ull * kvRows;
    MORVA_CHECK_MSG(rows <= UINT32_MAX, "Q/K/V rows exceed 32 bits");
    const ComputePipelineRef& pipeline = pipelineFor({qRows, kvRows, n});
    ComputeCommandEncoder* enc = commandBuffer.computeCommandEncoder();
    if (!enc)
        return;
    enc->setComputePipelineState(pipeline);
    // The three matrices take indices 0-8 in the order wq, wk, wv, each as weights, scales,
    // biases; the fixed indices that follow start at 9 and must stay in step with this order.
    uint32_t index = 0;
    for (const QuantizedWeights* w : {&wq, &wk, &wv}) {
        enc->setBuffer(w->buffer, static_cast<uint64_t>(w->weightsOffset), index++);
        enc->setBuffer(w->buffer, static_cast<uint64_t>(w->scalesOffset), index++);
        enc->setBuffer(w->buffer, static_cast<uint64_t>(w->biasesOffset), index++);
    }
    enc->setBuffer(normed, 0, 9);
    enc->setBuffer(q, 0, 10);
    setSlice(*enc, kSlot, 11);
    setSlice(*enc, vSlot, 12);
    encoding::setValue<uint32_t>(*enc, qRows, 13);
    encoding::setValue<uint32_t>(*enc, kvRows, 14);
    encoding::setValue<uint32_t>(*enc, n, 15);
    // One threadgroup of 256 threads per eight output rows, rounded up: qRows 4096 and kvRows 2048
    // give 8192 rows and 1024 threadgroups.
    enc->dispatchThreadgroups({encoding::ceilDiv(rows, 8), 1, 1}, {256, 1, 1});
    enc->endEncoding();
}

FusedQKVEpilogue::FusedQKVEpilogue(MetalContext& context) {
    pso = context.pipeline("fused_qkv_epilogue");
    for (Shape s : {Shape{256, 16, 8, 128}, Shape{512, 16, 2, 64}})
        specializedPSOs[s] =
            context.pipeline("fused_qkv_epilogue", {uintValue(82, s.headDim), uintValue(83, s.numQHeads),
                                                    uintValue(84, s.numKVHeads),
                                                    uintValue(85, s.rotatedPairs), boolValue(86, true)});
}

const ComputePipelineRef& FusedQKVEpilogue::pipelineFor(const Shape& shape) const {
    auto it = specializedPSOs.find(shape);
    return it != specializedPSOs.end() ? it->second : pso;
}

void FusedQKVEpilogue::encode(CommandBuffer& commandBuffer, const ComputeBufferRef& q,
                              const BufferSlice& kSlot, const BufferSlice& vSlot, const BufferSlice& qNorm,
                              const BufferSlice& kNorm, const Shape& shape, uint32_t position, float theta,
                              float eps) const {
    // With headDim 256, rotatedPairs up to 128 passes and 129 stops the process; the doubling is
    // done in 64 bits so it cannot wrap.
    MORVA_CHECK_MSG(2ull * shape.rotatedPairs <= shape.headDim && shape.headDim <= 512,
                    "rotated pairs must fit half a head of at most 512");
    const ComputePipelineRef& pipeline = pipelineFor(shape);
    ComputeCommandEncoder* enc = commandBuffer.computeCommandEncoder();
    if (!enc)
        return;
    enc->setComputePipelineState(pipeline);
    enc->setBuffer(q, 0, 0);
    setSlice(*enc, kSlot, 1);
    setSlice(*enc, vSlot, 2);
    setSlice(*enc, qNorm, 3);
    setSlice(*enc, kNorm, 4);
    encoding::setValue<uint32_t>(*enc, shape.headDim, 5);
    encoding::setValue<uint32_t>(*enc, shape.numQHeads, 6);
    encoding::setValue<uint32_t>(*enc, shape.numKVHeads, 7);
    encoding::setValue<uint32_t>(*enc, position, 8);
    encoding::setValue<float>(*enc, theta, 9);
    encoding::setValue<uint32_t>(*enc, shape.rotatedPairs, 10);
    encoding::setValue<float>(*enc, eps, 11);
    // One threadgroup per head, q heads first, then the k and v heads: shape {256, 16, 8, 128}
    // gives 16 + 8 + 8 = 32 threadgroups.
    enc->dispatchThreadgroups({uint64_t{shape.numQHeads} + 2ull * shape.numKVHeads, 1, 1},
                              {encoding::singleGroupWidth(pipeline), 1, 1});
    enc->endEncoding();
}

FusedPostAttentionSetup::FusedPostAttentionSetup(MetalContext& context) {
    pso = context.pipeline("fused_post_attn_setup");
    // optionalPipeline leaves specializedPSO empty when the specialized build fails, and
    // pipelineFor then keeps to pso.
    specializedPSO = encoding::optionalPipeline(context, "fused_post_attn_setup",
                                                {uintValue(80, 2816), boolValue(86, true)});
}

const ComputePipelineRef& FusedPostAttentionSetup::pipelineFor(uint32_t hiddenSize) const {
    // Both conditions are needed: a hidden size of 2816 still falls back to pso when the
    // specialized pipeline was not built.
    return hiddenSize == 2816 && specializedPSO ? specializedPSO : pso;
}

void FusedPostAttentionSetup::encode(CommandBuffer& commandBuffer, const PostAttentionBuffers& b,
                                     uint32_t hiddenSize, float eps) const {
    const ComputePipelineRef& pipeline = pipelineFor(hiddenSize);
    ComputeCommandEncoder* enc = commandBuffer.computeCommandEncoder();
    if (!enc)
        return;
    enc->setComputePipelineState(pipeline);
    // Indices 0-4 take whole buffers at offset 0; only the norm weights at 5-7 are slices with
    // their own offsets.
    enc->setBuffer(b.hidden, 0, 0);
    enc->setBuffer(b.oOut, 0, 1);
    enc->setBuffer(b.denseX, 0, 2);
    enc->setBuffer(b.routedX, 0, 3);
    enc->setBuffer(b.routerInput, 0, 4);
    setSlice(*enc, b.postAttentionNorm, 5);
    setSlice(*enc, b.preFeedForwardNorm, 6);
    setSlice(*enc, b.preFeedForwardNorm2, 7);
    encoding::setValue<uint32_t>(*enc, hiddenSize, 8);
    encoding::setValue<float>(*enc, eps, 9);
    encoding::dispatchSingleGroup(*enc, pipeline);
    enc->endEncoding();
}

FusedLayerTail::FusedLayerTail(MetalContext& context) {
    pso = context.pipeline("fused_layer_tail");
    specializedPSO =
        encoding::optionalPipeline(context, "fused_layer_tail", {uintValue(80, 2816), boolValue(86, true)});
}

const ComputePipelineRef& FusedLayerTail::pipelineFor(uint32_t hiddenSize) const {
    // The rule matches the post-attention setup: the specialized pipeline is taken only for hidden
    // size 2816 and only when it was built.
    return hiddenSize == 2816 && specializedPSO ? specializedPSO : pso;
}

void FusedLayerTail::encode(CommandBuffer& commandBuffer, const LayerTailBuffers& b, uint32_t hiddenSize,
                            float eps, float layerScalar) const {
    const ComputePipelineRef& pipeline = pipelineFor(hiddenSize);
    ComputeCommandEncoder* enc = commandBuffer.computeCommandEncoder();
    if (!enc)
        return;
    enc->setComputePipelineState(pipeline);
    enc->setBuffer(b.h2, 0, 0);
    enc->setBuffer(b.h1, 0, 1);
    enc->setBuffer(b.hidden, 0, 2);
    setSlice(*enc, b.postFeedForwardNorm2, 3);
    setSlice(*enc, b.postFeedForwardNorm, 4);
    encoding::setValue<uint32_t>(*enc, hiddenSize, 5);
    encoding::setValue<float>(*enc, eps, 6);
    encoding::setValue<float>(*enc, layerScalar, 7);
    encoding::dispatchSingleGroup(*enc, pipeline);
    enc->endEncoding();
}

} // namespace morva
