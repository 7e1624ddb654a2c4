/*
 * Turns the model config and runtime settings into a layout of per-chunk sizes, then allocates one
 * labelled device buffer for each intermediate that a prefill chunk writes. A layout must exist
 * before allocate, which copies it into the buffer set it returns. Every byte count is an
 * overflow-checked product raised to at least one element.
 */
#include "MorvaEngine/Runtime/Prefill/PrefillChunkScratch.hpp"

#include <algorithm>
#include <initializer_list>

#include "MorvaEngine/Infrastructure/Compute/ComputeDevice.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/ModelError.hpp"
#include "Platform/Check.hpp"

namespace morva {
namespace {

// Stops the process on overflow, so no buffer is ever requested with a wrapped size.
int64_t product(int64_t a, int64_t b) {
    int64_t result = 0;
    MORVA_CHECK_MSG(!__builtin_mul_overflow(a, b, &result), "prefill scratch size overflows");
    return result;
}

// Bytes of `elements` (raised to at least one) of `elementBytes` each.
uint64_t byteCount(std::initializer_list<int64_t> factors, int64_t elementBytes) {
    int64_t elements = 1;
    for (int64_t factor : factors)
        elements = product(elements, factor);
    // A zero factor still yields one element. For example, {0, 4096} at 2 bytes gives 2 bytes
    // rather than an empty buffer.
    return static_cast<uint64_t>(product(std::max<int64_t>(elements, 1), elementBytes));
}

} // namespace

// A runtime chunk of 0 becomes 1, and anything above maxChunkTokens is cut to it. Q uses the
// larger head dim, so one buffer fits both layer kinds; for example, 32 heads × max(128, 256) =
// 8192 elements per token.
PrefillChunkScratchLayout::PrefillChunkScratchLayout(const ArchConfig& config,
                                                     const PrefillRuntimeConfig& runtime)
    : chunkTokens(std::clamp<int64_t>(runtime.chunkTokens, 1, PrefillRuntimeConfig::maxChunkTokens)),
      hiddenSize(config.hiddenSize),
      maxQElementsPerToken(product(config.numHeads, std::max(config.headDim, config.fullHeadDim))),
      maxKVElementsPerToken(std::max(product(config.numKVHeads, config.headDim),
                                     product(config.numFullKVHeads, config.fullHeadDim))),
      sharedIntermediate(config.intermediateSize), routedIntermediate(config.moeIntermediateSize),
      topK(config.topKExperts) {}

PrefillChunkScratchBuffers PrefillChunkScratchBuffers::allocate(ComputeDevice& device,
                                                                const PrefillChunkScratchLayout& layout) {
    const int64_t t = layout.chunkTokens;
    const int64_t h = layout.hiddenSize;
    // Stops the whole allocation by throwing at the first buffer the device cannot make.
    auto make = [&](const char* label, uint64_t bytes, StorageMode mode) {
        ComputeBufferRef buffer = device.newBuffer(bytes, mode);
        if (!buffer)
            throw ModelError::residentBufferWrapFailed(); // the buffers made so far go with the set
        buffer->setLabel(label);
        return buffer;
    };
    constexpr StorageMode gpu = StorageMode::gpuPrivate;
    PrefillChunkScratchBuffers s;
    s.layout = layout;
    // Every token row here is hiddenSize half-precision (2-byte) elements per chunk token.
    s.hidden = make("prefill.hidden", byteCount({t, h}, 2), gpu);
    s.normed = make("prefill.normed", byteCount({t, h}, 2), gpu);
    s.q = make("prefill.q", byteCount({t, layout.maxQElementsPerToken}, 2), gpu);
    s.kStage = make("prefill.kStage", byteCount({t, layout.maxKVElementsPerToken}, 2), gpu);
    s.vStage = make("prefill.vStage", byteCount({t, layout.maxKVElementsPerToken}, 2), gpu);
    s.attentionOutput = make("prefill.attnOut", byteCount({t, layout.maxQElementsPerToken}, 2), gpu);
    s.denseX = make("prefill.denseX", byteCount({t, h}, 2), gpu);
    s.routedX = make("prefill.routedX", byteCount({t, h}, 2), gpu);
    s.routerX = make("prefill.routerX", byteCount({t, h}, 2), gpu);
    s.h1 = make("prefill.h1", byteCount({t, h}, 2), gpu);
    s.h2 = make("prefill.h2", byteCount({t, h}, 2), gpu);
    // Four-byte elements, one per token, per selected expert, per hidden element.
    s.routePartials = make("prefill.routePartials", byteCount({t, layout.topK, h}, 4), gpu);
    // Only these two buffers use shared storage; all the others are GPU-private.
    s.routeIDs = make("prefill.routeIDs", byteCount({t, layout.topK}, 4), StorageMode::shared);
    s.routeWeights = make("prefill.routeWeights", byteCount({t, layout.topK}, 2), StorageMode::shared);
    // These are sized for a single row of intermediateSize elements, with no token factor.
    s.sharedGateScratch = make("prefill.sharedGateScratch", byteCount({layout.sharedIntermediate}, 2), gpu);
    s.sharedUpScratch = make("prefill.sharedUpScratch", byteCount({layout.sharedIntermediate}, 2), gpu);
    s.sharedActScratch = make("prefill.sharedActScratch", byteCount({layout.sharedIntermediate}, 2), gpu);
    // Three routedIntermediate-wide blocks per microbatch row, at 2 bytes each.
    s.routedGateUpActScratch =
        make("prefill.routedGateUpActScratch",
             byteCount({layout.routedPairMicrobatchRows, 3, layout.routedIntermediate}, 2), gpu);
    s.routedDownScratch =
        make("prefill.routedDownScratch", byteCount({layout.routedPairMicrobatchRows, h}, 2), gpu);
    return s;
}

} // namespace morva
