/*
 * Runs the chunk's routed experts over token–expert pairs sorted in advance, reading each expert's
 * weights through an argument buffer. The constructor builds the two batched pipelines and an
 * argument encoder taken from the phase-1 function. makeStreamedArgumentBuffer writes each bound
 * expert view into that buffer, and makeStreamedMetadataBuffers uploads the sorted pairs.
 * encodeStreamedBatched then splits the pairs into microbatches. Each microbatch gets two
 * dispatches: phase 1 fills the gate/up/activation scratch, and the down pass reads that scratch
 * to write route partials.
 */
#include "MorvaEngine/Kernels/Prefill/MoE/PrefillGroupedRoutedMoE.hpp"

#include <algorithm>

#include "MorvaEngine/Infrastructure/Metal/MetalError.hpp"
#include "MorvaEngine/Kernels/Primitives/KernelEncoding.hpp"
#include "Platform/Check.hpp"

namespace morva {

namespace {

constexpr const char* kPhase1 = "prefill_grouped_routed_moe_batched_phase1";
// Both kernels expect the argument buffer at index 9 and the parameter block at index 10. The
// argument encoder is also created for index 9.
constexpr uint32_t kArgumentIndex = 9, kParamsIndex = 10;

void bind(ComputeCommandEncoder& enc, const BufferSlice& slice, uint32_t index) {
    MORVA_CHECK_MSG(slice.offset >= 0, "negative buffer offset");
    enc.setBuffer(slice.buffer, static_cast<uint64_t>(slice.offset), index);
}

} // namespace

PrefillGroupedRoutedMoE::PrefillGroupedRoutedMoE(MetalContext& context)
    : batchedPhase1PSO(context.pipeline(kPhase1)),
      batchedDownPSO(context.pipeline("prefill_grouped_routed_moe_batched_down")) {
    ComputeFunctionRef function = context.library()->newFunction(kPhase1);
    if (!function)
        throw MetalError::missingFunction(kPhase1);
    // The argument layout is taken from the phase-1 function alone. The down kernel binds the same
    // buffer at the same index.
    streamedArgEncoder = function->newArgumentEncoder(kArgumentIndex);
}

PrefillStreamedTileArgumentBuffer
PrefillGroupedRoutedMoE::makeStreamedArgumentBuffer(ComputeDevice& device,
                                                    const PrefillStreamedTileBinding& binding) {
    // The buffer is sized to whatever the argument encoder reports for its layout.
    ComputeBufferRef buffer = device.newBuffer(streamedArgEncoder->encodedLength(), StorageMode::shared);
    if (!buffer)
        throw PrefillGroupedRoutedMoEError::allocationFailed("prefill streamed expert argument buffer");
    buffer->setLabel("prefill.groupedMoe.streamedArgumentBuffer");
    // The member encoder is pointed at the new buffer. Each call retargets it, so the setBuffer
    // calls that follow must come right after this line.
    streamedArgEncoder->setArgumentBuffer(buffer, 0);
    for (size_t i = 0; i < binding.views.size(); ++i) {
        const TensorView& view = binding.views[i];
        // View i fills argument slot i, so the order of binding.views fixes each expert's index in
        // the argument buffer.
        streamedArgEncoder->setBuffer(view.buffer, view.offset, static_cast<uint32_t>(i));
    }
    return {std::move(buffer)};
}

PrefillGroupedRoutedMoEStreamedMetadataBuffers
PrefillGroupedRoutedMoE::makeStreamedMetadataBuffers(ComputeDevice& device,
                                                     const PrefillMoEGroupedRoutes& routes) {
    // A chunk without pairs still gets a buffer (of one zeroed pair): the device makes none of 0 bytes.
    const uint64_t bytes = routes.sortedPairs.size() * sizeof(PrefillTokenExpertPair);
    ComputeBufferRef buffer = bytes ? device.newBuffer(routes.sortedPairs.data(), bytes, StorageMode::shared)
                                    : device.newBuffer(sizeof(PrefillTokenExpertPair), StorageMode::shared);
    if (!buffer)
        throw PrefillGroupedRoutedMoEError::allocationFailed("prefill sorted route pairs");
    return {std::move(buffer)};
}

int64_t PrefillGroupedRoutedMoE::encodeStreamedBatched(
    CommandBuffer& commandBuffer, const StreamedBatchedBindings& b,
    const PrefillStreamedTileArgumentBuffer& argumentBuffer, const PrefillStreamedTileBinding& binding,
    const PrefillGroupedRoutedMoEStreamedParams& params, int64_t pairMicrobatchRows) const {
    if (params.pairCount == 0)
        return 0;
    MORVA_CHECK_MSG(binding.views.size() <= UINT32_MAX, "bound expert count exceeds 32 bits");
    MORVA_CHECK_MSG(pairMicrobatchRows <= int64_t{UINT32_MAX}, "pair microbatch exceeds 32 bits");
    // Returns 0 without encoding anything when the parameters name a different number of experts
    // than were bound, or when the microbatch is below one row.
    if (params.expertCount != binding.views.size() || pairMicrobatchRows < 1)
        return 0;
    const auto microbatch = static_cast<uint32_t>(pairMicrobatchRows);
    // The kernels read every bound blob through the argument buffer.
    auto declareExperts = [&](ComputeCommandEncoder& enc) {
        // The kernels reach these buffers only through the argument buffer. Metal therefore needs
        // each one declared with useResource to make it resident.
        for (const TensorView& view : binding.views)
            enc.useResource(view.buffer, ResourceUsage::read);
    };
    int64_t encoded = 0;
    // Example: 10 pairs with a microbatch of 4 give blocks of 4, 4 and 2, and the method returns
    // 3.
    for (uint32_t done = 0, count = 0; done < params.pairCount; done += count) {
        count = std::min(params.pairCount - done, microbatch);
        // Each block copies the parameters and moves pairStart forward by the pairs already done,
        // so the kernels index the sorted pairs from the block's first pair.
        PrefillGroupedRoutedMoEStreamedParams block = params;
        MORVA_CHECK_MSG(!__builtin_add_overflow(params.pairStart, done, &block.pairStart),
                        "pair index overflows");
        block.pairCount = count;
        if (ComputeCommandEncoder* enc = commandBuffer.computeCommandEncoder()) {
            enc->setComputePipelineState(batchedPhase1PSO);
            bind(*enc, b.hidden, 0);
            bind(*enc, b.sortedPairs, 1);
            bind(*enc, b.gateUpActScratch, 7);
            enc->setBuffer(argumentBuffer.buffer, 0, kArgumentIndex);
            encoding::setValue(*enc, block, kParamsIndex);
            declareExperts(*enc);
            // Phase 1 runs one thread per intermediate element of each pair in the block.
            enc->dispatchThreads({params.intermediateSize, count, 1}, {8, 8, 1});
            enc->endEncoding();
        }
        // The down pass is encoded after phase 1 in the same command buffer because it reads the
        // scratch that phase 1 wrote. The next block's phase 1 rewrites that scratch only after
        // this pass.
        if (ComputeCommandEncoder* enc = commandBuffer.computeCommandEncoder()) {
            enc->setComputePipelineState(batchedDownPSO);
            bind(*enc, b.sortedPairs, 1);
            bind(*enc, b.routePartials, 5);
            bind(*enc, b.gateUpActScratch, 7);
            bind(*enc, b.downScratch, 8);
            enc->setBuffer(argumentBuffer.buffer, 0, kArgumentIndex);
            encoding::setValue(*enc, block, kParamsIndex);
            declareExperts(*enc);
            // The down pass runs one thread per hidden element of each pair and writes the pair's
            // row of route partials.
            enc->dispatchThreads({params.hiddenSize, count, 1}, {8, 8, 1});
            enc->endEncoding();
        }
        ++encoded;
    }
    return encoded;
}

} // namespace morva
