#pragma once
// The causal self-attention of one prefill chunk for one layer: every query row attends the
// layer's cached key/value rows up to its own position, within the sliding window on sliding
// layers. A general causal tiled kernel (also specialized per ring capacity of a wrapped
// sliding-window cache layer) and, on devices of the tensor-operation family, a tensor-operation
// kernel for the model's full-attention shape; the configured path chooses. Encodes one dispatch on
// the caller's command buffer; never commits.

#include <cstdint>

#include "MorvaEngine/Infrastructure/Compute/CommandQueue.hpp"
#include "MorvaEngine/Infrastructure/Metal/MetalContext.hpp"
#include "MorvaEngine/Kernels/Attention/PrefillAttentionParams.hpp"
#include "MorvaEngine/Kernels/Attention/RuntimePrefillAttentionPath.hpp"

namespace morva {

class PrefillAttention final {
  public:
    // Which kernel a chunk takes and how it is dispatched.
    struct Dispatch {
        bool tensorOps = false;
        uint32_t ringCapacity = 0; // non-zero: the causal tiled kernel specialized with constant 76
        GridSize threadgroups;
        GridSize threadsPerThreadgroup;
    };

    // Throws the context's errors for the causal tiled pipeline; the tensor-operation pipeline is
    // built only on devices of the tensor-operation family and stays empty when it cannot be.
    explicit PrefillAttention(MetalContext& context);

    // Stops the process on parameters the kernels cannot take, and on the validity-v2 path when the
    // chunk is eligible for the tensor-operation kernel but the device has none.
    void encodeCausal(CommandBuffer& commandBuffer, const ComputeBufferRef& q, int64_t qOffset,
                      const ComputeBufferRef& k, int64_t kOffset, const ComputeBufferRef& v, int64_t vOffset,
                      const ComputeBufferRef& out, int64_t outOffset, const PrefillAttentionParams& params,
                      uint32_t kvRingCapacity, RuntimePrefillAttentionPath path);

    // The choice encodeCausal makes (its pipeline is built on first use for a new ring capacity).
    Dispatch plan(const PrefillAttentionParams& params, uint32_t kvRingCapacity,
                  RuntimePrefillAttentionPath path);

    const ComputePipelineRef& psoCausalTiled() const noexcept { return psoCausalTiled_; }
    const ComputePipelineRef& psoFullTensorOps2DValidityV2() const noexcept {
        return psoFullTensorOps2DValidityV2_;
    }

  private:
    ComputePipelineRef pipelineFor(const Dispatch& dispatch);

    MetalContext& context_;
    ComputePipelineRef psoCausalTiled_;
    ComputePipelineRef psoFullTensorOps2DValidityV2_; // empty unless the device has tensor operations
};

} // namespace morva
