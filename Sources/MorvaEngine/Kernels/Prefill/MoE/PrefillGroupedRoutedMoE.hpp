#pragma once
// The routed experts of a prefill chunk, one tile at a time: a tile's experts (at most 16) are
// bound to one argument buffer, the chunk's sorted pairs sit in one metadata buffer, and the tile's
// pairs are encoded in microbatches, each as two batched kernels (gate, up and activation per
// pair; then the down projection into the pair's row of the route partials).

#include <cstdint>
#include <memory>

#include "MorvaEngine/Infrastructure/Compute/CommandQueue.hpp"
#include "MorvaEngine/Infrastructure/Compute/ComputeDevice.hpp"
#include "MorvaEngine/Infrastructure/Metal/MetalContext.hpp"
#include "MorvaEngine/Kernels/Fusions/FusedDecodeKernels.hpp"
#include "MorvaEngine/Kernels/Prefill/MoE/PrefillGroupedRoutedMoEStreamedParams.hpp"
#include "MorvaEngine/Kernels/Prefill/MoE/PrefillStreamedTileBinding.hpp"

namespace morva {

// One tile's argument buffer: entry i points at the blob of the tile's local expert i.
struct PrefillStreamedTileArgumentBuffer {
    ComputeBufferRef buffer;
};

// The chunk's sorted pairs, as the kernels read them.
struct PrefillGroupedRoutedMoEStreamedMetadataBuffers {
    ComputeBufferRef sortedPairs;
};

class PrefillGroupedRoutedMoE final {
  public:
    // Throws the context's errors, or MetalError::missingFunction when the phase-one function is
    // not in the library.
    explicit PrefillGroupedRoutedMoE(MetalContext& context);

    // A shared buffer (labelled "prefill.groupedMoe.streamedArgumentBuffer") pointing at the
    // binding's views in order. Throws allocationFailed when the device gives none.
    PrefillStreamedTileArgumentBuffer makeStreamedArgumentBuffer(ComputeDevice& device,
                                                                 const PrefillStreamedTileBinding& binding);
    // A shared buffer holding `routes.sortedPairs` (16 bytes each). Throws allocationFailed.
    static PrefillGroupedRoutedMoEStreamedMetadataBuffers
    makeStreamedMetadataBuffers(ComputeDevice& device, const PrefillMoEGroupedRoutes& routes);

    struct StreamedBatchedBindings {
        BufferSlice hidden;           // FP16 input rows (params' row stride)
        BufferSlice sortedPairs;      // the chunk's sorted pairs
        BufferSlice routePartials;    // f32 output, row token x topK + rank
        BufferSlice gateUpActScratch; // FP16, 3 x intermediate per microbatch pair
        BufferSlice downScratch;      // FP16, hidden per microbatch pair
    };
    // Encodes the block's pairs in microbatches of `pairMicrobatchRows`, two kernels each, and
    // returns the number of microbatches. Nothing is encoded (0) for no pairs, for an expert count
    // other than the binding's, or for a microbatch below 1; a missing encoder skips its dispatch.
    int64_t encodeStreamedBatched(CommandBuffer& commandBuffer, const StreamedBatchedBindings& bindings,
                                  const PrefillStreamedTileArgumentBuffer& argumentBuffer,
                                  const PrefillStreamedTileBinding& binding,
                                  const PrefillGroupedRoutedMoEStreamedParams& params,
                                  int64_t pairMicrobatchRows) const;

    ComputePipelineRef batchedPhase1PSO;
    ComputePipelineRef batchedDownPSO;
    std::shared_ptr<ArgumentEncoder> streamedArgEncoder; // of the phase-one function's index 9
};

} // namespace morva
