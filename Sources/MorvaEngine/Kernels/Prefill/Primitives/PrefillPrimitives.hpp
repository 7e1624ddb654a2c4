#pragma once
// The prefill chunk's row-block primitives: the embedding of every token of the chunk, the row
// RMSNorm and the blocked 4-bit matrix product. Each wrapper holds its pipelines (no function
// constants, no thread limit) and encodes one compute encoder per dispatch on the caller's command
// buffer; none commits. A command buffer that gives no encoder skips that dispatch.
//
// Rows are FP16 and dense unless a stride is given; a quantized weight is one TensorView bound as
// its codes, scales and biases.

#include <cstdint>

#include "MorvaEngine/Infrastructure/Compute/CommandQueue.hpp"
#include "MorvaEngine/Infrastructure/Metal/MetalContext.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/TensorView.hpp"

namespace morva {

// The epsilon of every RMS norm (f32 bit pattern 0x358637BD).
inline constexpr float kPrefillRmsEps = 1e-6f;

class PrefillEmbedLookupInt4 final {
  public:
    explicit PrefillEmbedLookupInt4(MetalContext& context);
    // hidden[t] = the dequantized embedding row of tokenIDs[t] (u32 each) x sqrt(hiddenSize).
    // Stops the process unless hiddenSize is a multiple of 64.
    void encode(CommandBuffer& commandBuffer, const TensorView& embedding, const ComputeBufferRef& tokenIDs,
                const ComputeBufferRef& hidden, uint32_t count, uint32_t hiddenSize) const;

    ComputePipelineRef pso;
};

class PrefillRMSNorm final {
  public:
    explicit PrefillRMSNorm(MetalContext& context);
    // Each of `count` rows of x scaled by the reciprocal root of its mean square plus eps, times
    // the BF16 weight, into y (which may be x).
    void encode(CommandBuffer& commandBuffer, const ComputeBufferRef& x, const TensorView& weight,
                const ComputeBufferRef& y, uint32_t count, uint32_t hiddenSize, float eps) const;

    ComputePipelineRef psoBF16W;
};

class PrefillInt4QMM final {
  public:
    explicit PrefillInt4QMM(MetalContext& context);
    // y[t] = W x[t] for `count` dense rows (x rows of `columns`, y rows of `rows` values).
    // Stops the process unless columns is a multiple of 64.
    void encode(CommandBuffer& commandBuffer, const TensorView& weight, const ComputeBufferRef& x,
                const ComputeBufferRef& y, uint32_t count, uint32_t rows, uint32_t columns) const;

    ComputePipelineRef pso;
};

} // namespace morva
