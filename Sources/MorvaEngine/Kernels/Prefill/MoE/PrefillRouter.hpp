#pragma once
// The router of a prefill chunk: one kernel scores every routed expert for every token row with
// the layer's 8-bit router projection and writes, per row, the top-k expert ids and their FP16
// mixing weights (the decode router's result for that row). Once that command buffer has
// completed, the host turns the two arrays into token-expert pairs.

#include <cstdint>
#include <span>
#include <vector>

#include "MorvaEngine/Infrastructure/Compute/CommandQueue.hpp"
#include "MorvaEngine/Infrastructure/Metal/MetalContext.hpp"
#include "MorvaEngine/Kernels/Fusions/FusedDecodeKernels.hpp"
#include "MorvaEngine/Kernels/Prefill/MoE/PrefillTokenExpertPair.hpp"

namespace morva {

class PrefillRouter final {
  public:
    // Throws the context's errors.
    explicit PrefillRouter(MetalContext& context);

    struct Gemma4BlockBindings {
        BufferSlice weights;        // 8-bit affine codes of the router projection
        BufferSlice scales;         // its BF16 group scales
        BufferSlice biases;         // its BF16 group biases
        BufferSlice hidden;         // FP16 input rows, `hiddenStrideElements` apart
        BufferSlice effectiveScale; // BF16 input scale, d values
        BufferSlice perExpertScale; // BF16, one per expert
        BufferSlice outIndices;     // u32, topK per row, token-major
        BufferSlice outWeights;     // FP16, topK per row, token-major
    };
    // One dispatch of queryCount thread groups (one per row). Stops the process unless
    // hiddenStrideElements >= d, d is a multiple of 64, queryCount >= 1, numExperts <= 256,
    // topK is in 1...64 and topK <= numExperts; a missing encoder skips the dispatch.
    void encodeGemma4Block(CommandBuffer& commandBuffer, const Gemma4BlockBindings& bindings,
                           uint32_t queryCount, uint32_t numExperts, uint32_t d, uint32_t topK,
                           uint32_t hiddenStrideElements) const;

    // One pair per (token, rank), token-major in rank order, from the router's ids and FP16
    // weights. Mismatched lengths or negative counts stop the process.
    static std::vector<PrefillTokenExpertPair> makeTokenExpertPairs(std::span<const uint32_t> indices,
                                                                    std::span<const uint16_t> weights,
                                                                    int64_t queryCount, int64_t topK);

    ComputePipelineRef pso;
};

} // namespace morva
