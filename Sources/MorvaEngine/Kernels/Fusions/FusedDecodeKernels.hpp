#pragma once
// The fused kernels around attention and the experts of one decode layer: the Q/K/V projection,
// the Q/K/V epilogue (per-head norms, rotary embedding, the cache row already in place), the
// post-attention setup and the layer tail. Each wrapper holds its pipelines and encodes its one
// dispatch on the caller's command buffer.

#include <cstdint>
#include <map>

#include "MorvaEngine/Infrastructure/Compute/CommandQueue.hpp"
#include "MorvaEngine/Infrastructure/Metal/MetalContext.hpp"

namespace morva {

// A quantized matrix as three windows on one buffer.
struct QuantizedWeights {
    ComputeBufferRef buffer;
    int64_t weightsOffset = 0;
    int64_t scalesOffset = 0;
    int64_t biasesOffset = 0;
};

// A buffer and a byte offset.
struct BufferSlice {
    ComputeBufferRef buffer;
    int64_t offset = 0;
};

class FusedQKVGEMV final {
  public:
    struct Shape {
        uint32_t qRows = 0;
        uint32_t kvRows = 0;
        uint32_t n = 0;
        friend auto operator<=>(const Shape&, const Shape&) = default;
    };
    explicit FusedQKVGEMV(MetalContext& context);

    // q = Wq x into `q`, k = Wk x and v = Wv x into the current cache slots. Stops the process on a
    // negative or odd weight offset.
    void encode(CommandBuffer& commandBuffer, const QuantizedWeights& wq, const QuantizedWeights& wk,
                const QuantizedWeights& wv, const ComputeBufferRef& normed, const ComputeBufferRef& q,
                const BufferSlice& kSlot, const BufferSlice& vSlot, uint32_t qRows, uint32_t kvRows,
                uint32_t n) const;
    const ComputePipelineRef& pipelineFor(const Shape& shape) const;

    ComputePipelineRef pso;
    std::map<Shape, ComputePipelineRef> specializedPSOs;
};

class FusedQKVEpilogue final {
  public:
    struct Shape {
        uint32_t headDim = 0;
        uint32_t numQHeads = 0;
        uint32_t numKVHeads = 0;
        uint32_t rotatedPairs = 0;
        friend auto operator<=>(const Shape&, const Shape&) = default;
    };
    explicit FusedQKVEpilogue(MetalContext& context);

    // Stops the process unless 2 x rotatedPairs <= headDim <= 512.
    void encode(CommandBuffer& commandBuffer, const ComputeBufferRef& q, const BufferSlice& kSlot,
                const BufferSlice& vSlot, const BufferSlice& qNorm, const BufferSlice& kNorm,
                const Shape& shape, uint32_t position, float theta, float eps) const;
    const ComputePipelineRef& pipelineFor(const Shape& shape) const;

    ComputePipelineRef pso;
    std::map<Shape, ComputePipelineRef> specializedPSOs;
};

struct PostAttentionBuffers {
    ComputeBufferRef hidden, oOut, denseX, routedX, routerInput;
    BufferSlice postAttentionNorm, preFeedForwardNorm, preFeedForwardNorm2;
};

class FusedPostAttentionSetup final {
  public:
    explicit FusedPostAttentionSetup(MetalContext& context);
    void encode(CommandBuffer& commandBuffer, const PostAttentionBuffers& buffers, uint32_t hiddenSize,
                float eps) const;
    const ComputePipelineRef& pipelineFor(uint32_t hiddenSize) const;

    ComputePipelineRef pso;
    ComputePipelineRef specializedPSO; // empty when it could not be built
};

struct LayerTailBuffers {
    ComputeBufferRef h2, h1, hidden;
    BufferSlice postFeedForwardNorm2, postFeedForwardNorm;
};

class FusedLayerTail final {
  public:
    explicit FusedLayerTail(MetalContext& context);
    void encode(CommandBuffer& commandBuffer, const LayerTailBuffers& buffers, uint32_t hiddenSize, float eps,
                float layerScalar) const;
    const ComputePipelineRef& pipelineFor(uint32_t hiddenSize) const;

    ComputePipelineRef pso;
    ComputePipelineRef specializedPSO; // empty when it could not be built
};

} // namespace morva
