#pragma once
// The prefill chunk's per-layer steps around attention and the experts, each over every row of the
// chunk: the Q/K/V epilogue (per-head norms and rotary embedding), the post-attention setup, the
// shared expert row by row, the combine of the routed experts' rows, the layer tail, and the
// final-row logit head. Each wrapper holds its pipelines and encodes on the caller's command
// buffer, one compute encoder per dispatch; none commits. Per row each computes what its decode
// counterpart computes for one token.

#include <cstdint>

#include "MorvaEngine/Infrastructure/Compute/CommandQueue.hpp"
#include "MorvaEngine/Infrastructure/Metal/MetalContext.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/TensorView.hpp"
#include "MorvaEngine/Kernels/MoE/SharedExpert.hpp"
#include "MorvaEngine/Kernels/Prefill/Primitives/PrefillPrimitives.hpp"
#include "MorvaEngine/Kernels/Primitives/RMSNorm.hpp"
#include "MorvaEngine/Kernels/Quant/QuantizedGEMV.hpp"

namespace morva {

class PrefillQKVEpilogue final {
  public:
    explicit PrefillQKVEpilogue(MetalContext& context);

    // In place on the chunk's q, k and v rows, each row what the decode epilogue computes for its
    // token: the query and key heads RMS-normalized with their BF16 weights, the value heads
    // without, and the first `rotatedPairs` pairs of every query and key head rotated (row i at
    // position startPosition + i), each head rounded to FP16 once. One encoder. Stops the process
    // on a shape the kernel cannot take (head dimensions up to 512).
    void encode(CommandBuffer& commandBuffer, const ComputeBufferRef& q, int64_t qOffset,
                const ComputeBufferRef& k, int64_t kOffset, const ComputeBufferRef& v, int64_t vOffset,
                const ComputeBufferRef& qWeight, int64_t qWeightOffset, const ComputeBufferRef& kWeight,
                int64_t kWeightOffset, uint32_t startPosition, uint32_t queryCount, uint32_t headDim,
                uint32_t numQHeads, uint32_t numKVHeads, uint32_t qTokenStrideElements,
                uint32_t kvTokenStrideElements, float theta, uint32_t rotatedPairs, float eps) const;

    ComputePipelineRef pso;
};

// The chunk scratch rows the post-attention setup reads and writes (dense, `hidden` wide).
struct PrefillPostAttentionRows {
    ComputeBufferRef hidden; // the residual stream, updated
    ComputeBufferRef h1;     // the attention output projection
    ComputeBufferRef denseX, routedX,
        routerX; // written: the shared expert's, routed experts' and router's inputs
};

class PrefillPostAttentionSetup final {
  public:
    explicit PrefillPostAttentionSetup(MetalContext& context);
    // Stops the process unless count > 0 and 0 < hiddenSize <= 4096.
    void encode(CommandBuffer& commandBuffer, const PrefillPostAttentionRows& rows,
                const TensorView& postAttentionNorm, const TensorView& preFeedForwardNorm,
                const TensorView& preFeedForwardNorm2, uint32_t count, uint32_t hiddenSize, float eps) const;

    ComputePipelineRef pso;
};

class PrefillSharedExpert final {
  public:
    // weightBits 4 or 8 (else SharedExpertError::unsupportedWeightBits).
    PrefillSharedExpert(MetalContext& context, int weightBits);

    // The shared expert of each of `queryCount` rows in one dispatch of the prefill's quantized
    // matrix product (each row what the decode shared expert gives it, to rounding); the one-row
    // scratch buffers are not needed by it. Throws SharedExpertInt8Error::dimensionMismatch on a
    // shape mismatch, before encoding anything.
    void encodeBlock(CommandBuffer& commandBuffer, const ComputeBufferRef& x, int64_t xOffset,
                     const ComputeBufferRef& y, int64_t yOffset, const SharedExpertProjection& gate,
                     const SharedExpertProjection& up, const SharedExpertProjection& down,
                     const ComputeBufferRef& scratchGate, int64_t scratchGateOffset,
                     const ComputeBufferRef& scratchUp, int64_t scratchUpOffset,
                     const ComputeBufferRef& scratchAct, int64_t scratchActOffset, int64_t queryCount,
                     int64_t d, int64_t intermediate, int64_t xStrideElements, int64_t yStrideElements);

    SharedExpertRuntime shared; // the decode expert: its code width
    ComputePipelineRef pso;
};

class PrefillMoE final {
  public:
    explicit PrefillMoE(MetalContext& context);
    // h2[t] = sum over ranks r of routeWeights[t][r] x routePartials[t x topK + r], the partials'
    // f32 rows added in rank order and rounded to FP16 once. Stops the process when topK is 0.
    void encodeReduce(CommandBuffer& commandBuffer, const ComputeBufferRef& routePartials,
                      const ComputeBufferRef& routeWeights, const ComputeBufferRef& h2, uint32_t count,
                      uint32_t topK, uint32_t hiddenSize) const;

    ComputePipelineRef reducePSO;
};

class PrefillLayerTail final {
  public:
    explicit PrefillLayerTail(MetalContext& context);
    // hidden = (hidden + RMSNorm(h1 + RMSNorm(h2, postFFN2), postFFN)) x layerScalar for each row.
    void encode(CommandBuffer& commandBuffer, const ComputeBufferRef& h2, const ComputeBufferRef& h1,
                const ComputeBufferRef& hidden, const TensorView& postFeedForwardNorm2,
                const TensorView& postFeedForwardNorm, uint32_t count, uint32_t hiddenSize, float eps,
                float layerScalar) const;
    // The BF16 layer scalar a view holds, widened to f32.
    static float layerScalar(const TensorView& scalar);

    ComputePipelineRef pso;
};

class PrefillFinalRowHeadInt4 final {
  public:
    // Stops the process unless maxD >= 1; throws the context's errors, or MetalError::noDevice when
    // its buffer cannot be made.
    PrefillFinalRowHeadInt4(MetalContext& context, uint32_t maxD);

    // logits = the tied embedding times the final-normed last row of `hidden` (count rows of
    // hiddenSize). Stops the process unless hiddenSize <= maxD and the embedding's weight offset is
    // even.
    void encode(CommandBuffer& commandBuffer, const ComputeBufferRef& hidden, uint32_t count,
                uint32_t hiddenSize, const TensorView& finalNorm, const TensorView& embedding,
                uint32_t vocabSize, const ComputeBufferRef& logits, float eps);

    RMSNorm rms;
    DequantInt4GEMV int4;
    ComputeBufferRef normed; // the normed row, private storage, maxD FP16 values
    uint32_t maxD;
};

} // namespace morva
