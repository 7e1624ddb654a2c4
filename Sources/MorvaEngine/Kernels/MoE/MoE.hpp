#pragma once
// The decode path's mixture-of-experts kernels: the router (an 8-bit GEMV over the experts and a
// top-8 selection) and the two phases of the routed experts. The chosen experts live in expert
// cache slots, reached through an argument buffer of eight {pointer, length} entries, one per rank
// of the top-8 list; the sub-tensors inside each blob sit at the layer's MoEExpertOffsets.

#include <cstdint>
#include <memory>
#include <span>

#include "MorvaEngine/Infrastructure/Compute/CommandQueue.hpp"
#include "MorvaEngine/Infrastructure/Compute/ComputeLibrary.hpp"
#include "MorvaEngine/Infrastructure/Metal/MetalContext.hpp"
#include "MorvaEngine/Kernels/Fusions/FusedDecodeKernels.hpp"
#include "MorvaEngine/Kernels/MoE/MoEExpertOffsets.hpp"

namespace morva {

class MoE final {
  public:
    // Throws the context's errors, or MetalError::noDevice when its buffers cannot be made.
    explicit MoE(MetalContext& context);

    // The factor folded into each layer's effective router scale: 1 / sqrt(hiddenSize) in f32.
    static float routerInputScale(int64_t hiddenSize);
    // One BF16 value of the effective router scale: the router's scale value times `factor` in f32,
    // narrowed to BF16 to nearest with ties to even on the bit pattern.
    static uint16_t effectiveRouterScaleBits(uint16_t scaleBits, float factor);

    // A fresh argument buffer over the eight blobs (topK must be 8 and eight blobs given, or the
    // process stops); null when the allocation fails (the caller then skips the dispatch).
    ComputeBufferRef makeRoutedArgumentBuffer(std::span<const ComputeBufferRef> routedBlobs, int topK);
    // Points entry i of `argumentBuffer` at blob i, for every blob given.
    void encodeRoutedArgumentBuffer(const ComputeBufferRef& argumentBuffer,
                                    std::span<const ComputeBufferRef> routedBlobs);

    struct RouterBuffers {
        QuantizedWeights router; // the layer's 8-bit router projection
        ComputeBufferRef routerInput;
        ComputeBufferRef effectiveScale; // BF16, hidden size
        BufferSlice perExpertScale;      // BF16, one per expert
        ComputeBufferRef outIndices;     // 8 u32
        ComputeBufferRef outWeights;     // 8 FP16
    };
    // The router GEMV into routerLogits, then the top-8 selection. Stops the process on more than
    // 256 experts, a top-k other than 8 or a hidden size that is not a multiple of 64.
    void encodeRouter(CommandBuffer& commandBuffer, const RouterBuffers& buffers, uint32_t experts,
                      uint32_t hiddenSize, uint32_t topK) const;

    struct RoutedBuffers {
        ComputeBufferRef argumentBuffer;
        std::span<const ComputeBufferRef> blobs; // declared with useResource (read)
        MoEExpertOffsets offsets;
    };
    // Phase 1 for all eight ranks: moeActs[k x I + r] = gelu_tanh(gate_k[r] . x) x (up_k[r] . x).
    void encodePhase1(CommandBuffer& commandBuffer, const RoutedBuffers& routed,
                      const ComputeBufferRef& routedX, const ComputeBufferRef& moeActs, uint32_t hiddenSize,
                      uint32_t intermediateSize) const;
    // Phase 1 for the `count` ranks listed in `activeRanks` (1 to 8).
    void encodePhase1Subset(CommandBuffer& commandBuffer, const RoutedBuffers& routed,
                            const ComputeBufferRef& routedX, const ComputeBufferRef& moeActs,
                            const ComputeBufferRef& activeRanks, uint32_t count, uint32_t hiddenSize,
                            uint32_t intermediateSize) const;
    // Phase 2 for all eight ranks: h2[d] = residual[d] + sum_k weights[k] x (down_k[d] . moeActs_k),
    // the down dots and then their sum (encodePhase2Dots, encodePhase2Reduce).
    void encodePhase2(CommandBuffer& commandBuffer, const RoutedBuffers& routed,
                      const ComputeBufferRef& moeActs, const ComputeBufferRef& outWeights,
                      const ComputeBufferRef& residual, const ComputeBufferRef& dots,
                      const ComputeBufferRef& h2, uint32_t hiddenSize, uint32_t intermediateSize) const;
    // The down dots of the `count` ranks listed in `activeRanks` (1 to 8) into `dots` (f32, eight
    // rows of hiddenSize): dots[k x hiddenSize + d] = down_k[d] . moeActs_k. A rank with a zero
    // weight is neither read nor written. Each value is the same whichever ranks share a dispatch.
    void encodePhase2Dots(CommandBuffer& commandBuffer, const RoutedBuffers& routed,
                          const ComputeBufferRef& moeActs, const ComputeBufferRef& outWeights,
                          const ComputeBufferRef& activeRanks, uint32_t count, const ComputeBufferRef& dots,
                          uint32_t hiddenSize, uint32_t intermediateSize) const;
    // h2[d] = residual[d] + sum_k weights[k] x dots[k x hiddenSize + d] over the ranks with a
    // non-zero weight, in rank order.
    void encodePhase2Reduce(CommandBuffer& commandBuffer, const ComputeBufferRef& dots,
                            const ComputeBufferRef& outWeights, const ComputeBufferRef& residual,
                            const ComputeBufferRef& h2, uint32_t hiddenSize) const;

    ComputePipelineRef routerGemvPSO, routerGemvSpecializedPSO, routerSelectK8PSO,
        routerSelectK8SpecializedPSO;
    ComputeBufferRef routerLogits;
    ComputePipelineRef phase1U16PSO, phase1U16SpecializedPSO, phase1SubsetU16PSO,
        phase1SubsetU16SpecializedPSO;
    ComputePipelineRef phase2DotsPSO, phase2DotsSpecializedPSO, phase2ReducePSO;
    std::shared_ptr<ArgumentEncoder> routedArgEncoder;
    ComputeBufferRef reusableRoutedArgBuffer;

  private:
    ComputeDevice& device_;
    ComputeBufferRef allRanks_; // the ranks 0 to 7, for phase 2 over all eight
};

} // namespace morva
