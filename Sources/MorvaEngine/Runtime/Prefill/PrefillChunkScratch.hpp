#pragma once
// The device buffers one prefill chunk works in: every layer's intermediate rows for up to a
// chunk of tokens, reused by all layers in turn and by every later chunk of the same layout.

#include <cstdint>

#include "MorvaEngine/Infrastructure/Compute/ComputeBuffer.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/ArchConfig.hpp"
#include "MorvaEngine/Runtime/Prefill/PrefillRuntimeConfig.hpp"

namespace morva {

class ComputeDevice;

struct PrefillChunkScratchLayout {
    // Token-expert pairs whose routed-expert intermediates are held at once.
    static constexpr int64_t routedPairMicrobatchRowCount = 32;

    int64_t chunkTokens = 0; // the configuration's chunk, clamped to 1...128
    int64_t hiddenSize = 0;
    int64_t maxQElementsPerToken = 0;  // query heads x the larger head dimension
    int64_t maxKVElementsPerToken = 0; // the larger key/value row of the two layer kinds
    int64_t sharedIntermediate = 0;
    int64_t routedIntermediate = 0;
    int64_t topK = 0;
    int64_t routedPairMicrobatchRows = routedPairMicrobatchRowCount;

    PrefillChunkScratchLayout() = default;
    // The configuration's mode is not consulted: off and chunked of one size share a layout.
    PrefillChunkScratchLayout(const ArchConfig& config, const PrefillRuntimeConfig& runtime);

    friend bool operator==(const PrefillChunkScratchLayout&, const PrefillChunkScratchLayout&) = default;
};

// Nineteen buffers labelled "prefill." and a name. Only the router's ids and weights are CPU
// visible (the host builds the token-expert pairs from them); the rest are device-private.
struct PrefillChunkScratchBuffers {
    PrefillChunkScratchLayout layout;
    ComputeBufferRef hidden, normed, q, kStage, vStage, attentionOutput, denseX, routedX, routerX, h1, h2;
    ComputeBufferRef routePartials, routeIDs, routeWeights; // the partials are f32 rows
    ComputeBufferRef sharedGateScratch, sharedUpScratch, sharedActScratch;
    ComputeBufferRef routedGateUpActScratch, routedDownScratch;

    // Throws ModelError::residentBufferWrapFailed when any buffer cannot be made (none is kept).
    static PrefillChunkScratchBuffers allocate(ComputeDevice& device,
                                               const PrefillChunkScratchLayout& layout);
};

} // namespace morva
