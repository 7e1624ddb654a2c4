/*
 * Encodes the Metal compute passes of one decode step's mixture-of-experts block: the router GEMV
 * into the member routerLogits buffer followed by top-8 selection, phase 1 (gate/up activation)
 * over the routed expert blobs, and phase 2 (down dots, then a weighted reduce onto the residual).
 * Each encode method opens its own compute encoder on the caller's command buffer and ends it
 * before returning, so passes run in the order they are encoded. Each kernel has a generic
 * pipeline and a specialized one built with fixed sizes, picked per call when the arguments match
 * those sizes. The routed blobs are reached only through an argument buffer laid out by
 * routedArgEncoder.
 */
#include "MorvaEngine/Kernels/MoE/MoE.hpp"

#include <cmath>

#include "MorvaEngine/Infrastructure/Compute/Float16.hpp"
#include "MorvaEngine/Infrastructure/Metal/MetalError.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/Quantization.hpp"
#include "MorvaEngine/Kernels/Primitives/KernelEncoding.hpp"
#include "Platform/Check.hpp"

namespace morva {
namespace {

using encoding::boolValue;
using encoding::uintValue;

// The same expert count (128), hidden size (2816) and top-k (8) that encodeRouter tests before
// choosing the specialized router pipelines.
std::vector<MetalFunctionConstant> routerConstants() {
    return {uintValue(40, 128), uintValue(41, 2816), uintValue(42, 8), boolValue(43, true)};
}
// The hidden (2816) and intermediate (704) sizes that the phase 1 and phase 2 encoders test before
// choosing a specialized pipeline.
std::vector<MetalFunctionConstant> phaseConstants() {
    return {uintValue(0, 2816), uintValue(1, 704), uintValue(2, 8), boolValue(3, true)};
}

// Binds the argument buffer at index 0 and the offsets struct as raw bytes at index 1. The blobs
// are reached only indirectly through the argument buffer, so each one is declared with
// useResource to make it resident for the dispatch; null entries are skipped.
void bindRouted(ComputeCommandEncoder& enc, const MoE::RoutedBuffers& routed) {
    enc.setBuffer(routed.argumentBuffer, 0, 0);
    encoding::setValue(enc, routed.offsets, 1);
    for (const ComputeBufferRef& blob : routed.blobs)
        if (blob)
            enc.useResource(blob, ResourceUsage::read);
}

// Bindings 0-6 that phase 1 and its active-rank subset share.
void bindPhase1(ComputeCommandEncoder& enc, const MoE::RoutedBuffers& routed, const ComputeBufferRef& routedX,
                const ComputeBufferRef& moeActs, uint32_t hiddenSize, uint32_t intermediateSize) {
    bindRouted(enc, routed);
    enc.setBuffer(routedX, 0, 2);
    enc.setBuffer(moeActs, 0, 3);
    encoding::setValue<uint32_t>(enc, hiddenSize, 4);
    encoding::setValue<uint32_t>(enc, intermediateSize, 5);
    // The rank count is fixed at eight here, the top-k that every routed path in this class
    // requires.
    encoding::setValue<uint32_t>(enc, 8, 6);
}

} // namespace

// Example: hiddenSize 2816 gives 1 / 53.07, about 0.01884; a hiddenSize of zero yields infinity.
float MoE::routerInputScale(int64_t hiddenSize) {
    return 1.0f / std::sqrt(static_cast<float>(hiddenSize));
}

// The BF16 bits are widened to f32, multiplied there, and rounded back to BF16, so the product is
// rounded only once.
uint16_t MoE::effectiveRouterScaleBits(uint16_t scaleBits, float factor) {
    return floatToBfloat16(bfloat16ToFloat(scaleBits) * factor);
}

MoE::MoE(MetalContext& context) : device_(*context.device()) {
    // The generic and specialized router pipelines share one kernel, differing only in the
    // function constants.
    routerGemvPSO = context.pipeline("router_gemv_gemma4_r4", {}, 512);
    routerGemvSpecializedPSO = context.pipeline("router_gemv_gemma4_r4", routerConstants(), 512);
    routerSelectK8PSO = context.pipeline("router_topk_select_k8");
    routerSelectK8SpecializedPSO = context.pipeline("router_topk_select_k8", routerConstants());
    // 1024 bytes holds 256 four-byte logits, matching the 256-expert cap that encodeRouter checks;
    // the router GEMV and the selection pass both use this one buffer.
    routerLogits = device_.newBuffer(1024);
    phase1U16PSO = context.pipeline("moe_phase1_gate_up_act_u16load");
    phase1U16SpecializedPSO = context.pipeline("moe_phase1_gate_up_act_u16load", phaseConstants());
    phase1SubsetU16PSO = context.pipeline("moe_phase1_gate_up_act_subset_u16load");
    phase1SubsetU16SpecializedPSO =
        context.pipeline("moe_phase1_gate_up_act_subset_u16load", phaseConstants());
    phase2DotsPSO = context.pipeline("moe_phase2_down_dots");
    phase2DotsSpecializedPSO = context.pipeline("moe_phase2_down_dots", phaseConstants());
    phase2ReducePSO = context.pipeline("moe_phase2_reduce");
    // Filled from the CPU through contents(), so this buffer's storage must be CPU-visible.
    allRanks_ = device_.newBuffer(8 * sizeof(uint32_t));
    if (!routerLogits || !allRanks_)
        throw MetalError::noDevice();
    for (uint32_t k = 0; k < 8; ++k)
        static_cast<uint32_t*>(allRanks_->contents())[k] = k;
    // The argument encoder is taken from phase 1's buffer index 0, and every routed kernel here
    // binds the argument buffer at index 0 with this layout.
    ComputeFunctionRef function = context.library()->newFunction("moe_phase1_gate_up_act_u16load");
    if (!function)
        throw MetalError::noDevice();
    routedArgEncoder = function->newArgumentEncoder(0);
    if (!routedArgEncoder)
        throw MetalError::noDevice();
    // Sized from the encoder's encodedLength, the same size that makeRoutedArgumentBuffer
    // allocates.
    reusableRoutedArgBuffer = device_.newBuffer(routedArgEncoder->encodedLength());
    if (!reusableRoutedArgBuffer)
        throw MetalError::noDevice();
}

ComputeBufferRef MoE::makeRoutedArgumentBuffer(std::span<const ComputeBufferRef> routedBlobs, int topK) {
    // Only the first blob is required to be non-null; later entries are encoded exactly as given.
    MORVA_CHECK_MSG(topK == 8 && routedBlobs.size() == 8, "routed experts need top-k 8 and eight blobs");
    MORVA_CHECK_MSG(routedBlobs[0] != nullptr, "routed blob missing");
    ComputeBufferRef buffer = device_.newBuffer(routedArgEncoder->encodedLength());
    if (!buffer)
        return nullptr;
    encodeRoutedArgumentBuffer(buffer, routedBlobs);
    return buffer;
}

void MoE::encodeRoutedArgumentBuffer(const ComputeBufferRef& argumentBuffer,
                                     std::span<const ComputeBufferRef> routedBlobs) {
    // The target buffer must be attached before any entry is set, because setBuffer writes into
    // whichever buffer is currently attached to the shared encoder.
    routedArgEncoder->setArgumentBuffer(argumentBuffer, 0);
    for (size_t i = 0; i < routedBlobs.size(); ++i)
        routedArgEncoder->setBuffer(routedBlobs[i], 0, static_cast<uint32_t>(i));
}

void MoE::encodeRouter(CommandBuffer& commandBuffer, const RouterBuffers& b, uint32_t experts,
                       uint32_t hiddenSize, uint32_t topK) const {
    MORVA_CHECK_MSG(experts <= 256, "the router takes at most 256 experts");
    MORVA_CHECK_MSG(topK == 8, "the router selects exactly 8 experts");
    // Quantization::groupSize is the 64 named in the message; a width that is not a whole number
    // of groups stops the process.
    MORVA_CHECK_MSG(hiddenSize % Quantization::groupSize == 0, "router width must be a multiple of 64");
    // The specialized pipelines are used only for exactly 128 experts at width 2816; any other
    // permitted shape uses the generic ones.
    const bool special = experts == 128 && hiddenSize == 2816;
    const ComputePipelineRef& gemv = special ? routerGemvSpecializedPSO : routerGemvPSO;
    // If no encoder can be made, this pass is skipped without error.
    if (ComputeCommandEncoder* enc = commandBuffer.computeCommandEncoder()) {
        enc->setComputePipelineState(gemv);
        // Weights, scales and biases all come from the one router buffer, at their own offsets.
        enc->setBuffer(b.router.buffer, static_cast<uint64_t>(b.router.weightsOffset), 0);
        enc->setBuffer(b.router.buffer, static_cast<uint64_t>(b.router.scalesOffset), 1);
        enc->setBuffer(b.router.buffer, static_cast<uint64_t>(b.router.biasesOffset), 2);
        enc->setBuffer(b.routerInput, 0, 3);
        enc->setBuffer(b.effectiveScale, 0, 4);
        enc->setBuffer(routerLogits, 0, 5);
        encoding::setValue<uint32_t>(*enc, experts, 6);
        encoding::setValue<uint32_t>(*enc, hiddenSize, 7);
        // Four experts per threadgroup of 128 threads: 128 experts give 32 groups, and 130 give
        // 33.
        enc->dispatchThreadgroups({encoding::ceilDiv(experts, 4), 1, 1}, {128, 1, 1});
        enc->endEncoding();
    }
    // The selection reads routerLogits, written by the GEMV pass that was encoded just before it
    // on the same command buffer.
    const ComputePipelineRef& select = special ? routerSelectK8SpecializedPSO : routerSelectK8PSO;
    if (ComputeCommandEncoder* enc = commandBuffer.computeCommandEncoder()) {
        enc->setComputePipelineState(select);
        enc->setBuffer(routerLogits, 0, 0);
        enc->setBuffer(b.perExpertScale.buffer, static_cast<uint64_t>(b.perExpertScale.offset), 1);
        enc->setBuffer(b.outIndices, 0, 2);
        enc->setBuffer(b.outWeights, 0, 3);
        encoding::setValue<uint32_t>(*enc, experts, 4);
        // A single threadgroup of 32 threads selects the top eight over all experts.
        enc->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
        enc->endEncoding();
    }
}

void MoE::encodePhase1(CommandBuffer& commandBuffer, const RoutedBuffers& routed,
                       const ComputeBufferRef& routedX, const ComputeBufferRef& moeActs, uint32_t hiddenSize,
                       uint32_t intermediateSize) const {
    MORVA_CHECK_MSG(intermediateSize < (1u << 29), "routed intermediate size too large");
    // Specialized only for the 2816 x 704 shape baked into phaseConstants.
    const bool special = hiddenSize == 2816 && intermediateSize == 704;
    const ComputePipelineRef& pso = special ? phase1U16SpecializedPSO : phase1U16PSO;
    ComputeCommandEncoder* enc = commandBuffer.computeCommandEncoder();
    if (!enc)
        return;
    enc->setComputePipelineState(pso);
    bindPhase1(*enc, routed, routedX, moeActs, hiddenSize, intermediateSize);
    // One threadgroup of 256 threads per intermediate row, for example 704 groups for 704 rows.
    enc->dispatchThreadgroups({intermediateSize, 1, 1}, {256, 1, 1});
    enc->endEncoding();
}

void MoE::encodePhase1Subset(CommandBuffer& commandBuffer, const RoutedBuffers& routed,
                             const ComputeBufferRef& routedX, const ComputeBufferRef& moeActs,
                             const ComputeBufferRef& activeRanks, uint32_t count, uint32_t hiddenSize,
                             uint32_t intermediateSize) const {
    MORVA_CHECK_MSG(count >= 1 && count <= 8, "active rank count must be 1 to 8");
    // Computed in 64 bits so that the product cannot wrap before the 32-bit limit is checked.
    const uint64_t items = uint64_t{intermediateSize} * count;
    MORVA_CHECK_MSG(items <= UINT32_MAX, "subset rows exceed 32 bits");
    const bool special = hiddenSize == 2816 && intermediateSize == 704;
    const ComputePipelineRef& pso = special ? phase1SubsetU16SpecializedPSO : phase1SubsetU16PSO;
    ComputeCommandEncoder* enc = commandBuffer.computeCommandEncoder();
    if (!enc)
        return;
    enc->setComputePipelineState(pso);
    bindPhase1(*enc, routed, routedX, moeActs, hiddenSize, intermediateSize);
    // Bindings 7 and 8 extend bindPhase1's shared bindings with the rank list and its length.
    enc->setBuffer(activeRanks, 0, 7);
    encoding::setValue<uint32_t>(*enc, count, 8);
    // Eight (rank, row) items per threadgroup: 704 rows and 3 ranks give 2112 items and 264
    // groups, while 8 ranks give 704 groups, the same as encodePhase1.
    enc->dispatchThreadgroups({encoding::ceilDiv(items, 8), 1, 1}, {256, 1, 1});
    enc->endEncoding();
}

void MoE::encodePhase2(CommandBuffer& commandBuffer, const RoutedBuffers& routed,
                       const ComputeBufferRef& moeActs, const ComputeBufferRef& outWeights,
                       const ComputeBufferRef& residual, const ComputeBufferRef& dots,
                       const ComputeBufferRef& h2, uint32_t hiddenSize, uint32_t intermediateSize) const {
    // The dots pass uses the constant rank list 0 to 7, so `dots` must hold eight rows of
    // hiddenSize f32 values.
    encodePhase2Dots(commandBuffer, routed, moeActs, outWeights, allRanks_, 8, dots, hiddenSize,
                     intermediateSize);
    // The reduce reads the `dots` that the pass above wrote, so the two passes must stay in this
    // order.
    encodePhase2Reduce(commandBuffer, dots, outWeights, residual, h2, hiddenSize);
}

void MoE::encodePhase2Dots(CommandBuffer& commandBuffer, const RoutedBuffers& routed,
                           const ComputeBufferRef& moeActs, const ComputeBufferRef& outWeights,
                           const ComputeBufferRef& activeRanks, uint32_t count, const ComputeBufferRef& dots,
                           uint32_t hiddenSize, uint32_t intermediateSize) const {
    MORVA_CHECK_MSG(count >= 1 && count <= 8, "active rank count must be 1 to 8");
    const bool special = hiddenSize == 2816 && intermediateSize == 704;
    const ComputePipelineRef& pso = special ? phase2DotsSpecializedPSO : phase2DotsPSO;
    ComputeCommandEncoder* enc = commandBuffer.computeCommandEncoder();
    if (!enc)
        return;
    enc->setComputePipelineState(pso);
    bindRouted(*enc, routed);
    enc->setBuffer(moeActs, 0, 2);
    enc->setBuffer(outWeights, 0, 3);
    enc->setBuffer(dots, 0, 4);
    encoding::setValue<uint32_t>(*enc, hiddenSize, 5);
    encoding::setValue<uint32_t>(*enc, intermediateSize, 6);
    enc->setBuffer(activeRanks, 0, 7);
    encoding::setValue<uint32_t>(*enc, count, 8);
    // One threadgroup per (rank, output row), widened to 64 bits: 2816 rows x 8 ranks give 22528
    // groups.
    enc->dispatchThreadgroups({uint64_t{hiddenSize} * count, 1, 1}, {256, 1, 1});
    enc->endEncoding();
}

void MoE::encodePhase2Reduce(CommandBuffer& commandBuffer, const ComputeBufferRef& dots,
                             const ComputeBufferRef& outWeights, const ComputeBufferRef& residual,
                             const ComputeBufferRef& h2, uint32_t hiddenSize) const {
    ComputeCommandEncoder* enc = commandBuffer.computeCommandEncoder();
    if (!enc)
        return;
    enc->setComputePipelineState(phase2ReducePSO);
    enc->setBuffer(dots, 0, 0);
    enc->setBuffer(outWeights, 0, 1);
    enc->setBuffer(residual, 0, 2);
    enc->setBuffer(h2, 0, 3);
    encoding::setValue<uint32_t>(*enc, hiddenSize, 4);
    // One threadgroup per output element, for example 2816 groups for width 2816.
    enc->dispatchThreadgroups({hiddenSize, 1, 1}, {256, 1, 1});
    enc->endEncoding();
}

} // namespace morva
