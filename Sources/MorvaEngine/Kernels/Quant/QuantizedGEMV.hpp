#pragma once
// The affine-quantized GEMV wrappers of the decode path (y = W x with 4-bit or 8-bit weights, one
// FP16 vector in and out) and the 4-bit embedding lookup. Each keeps a generic pipeline and
// pipelines specialized for the model's exact shapes, used only on an exact match.

#include <cstdint>
#include <map>
#include <utility>

#include "MorvaEngine/Infrastructure/Compute/CommandQueue.hpp"
#include "MorvaEngine/Infrastructure/Metal/MetalContext.hpp"

namespace morva {

class DequantInt4GEMV final {
  public:
    struct Shape {
        uint32_t m = 0;
        uint32_t n = 0;
        friend auto operator<=>(const Shape&, const Shape&) = default;
    };

    explicit DequantInt4GEMV(MetalContext& context);

    // y = W x, one thread group of 256 threads per 8 rows. Stops the process on an odd weight offset
    // or a column count that is not a multiple of 64.
    void encode(CommandBuffer& commandBuffer, const ComputeBufferRef& weights, int64_t weightsOffset,
                const ComputeBufferRef& scales, int64_t scalesOffset, const ComputeBufferRef& biases,
                int64_t biasesOffset, const ComputeBufferRef& x, int64_t xOffset, const ComputeBufferRef& y,
                int64_t yOffset, uint32_t m, uint32_t n);

    // The pipeline encode takes for (m, n).
    const ComputePipelineRef& pipelineFor(uint32_t m, uint32_t n) const;
    const ComputePipelineRef& pipeline() const noexcept { return pipeline_; }
    const std::map<Shape, ComputePipelineRef>& specializedPipelines() const noexcept {
        return specializedPipelines_;
    }

  private:
    ComputePipelineRef pipeline_;
    std::map<Shape, ComputePipelineRef> specializedPipelines_;
};

class DequantInt8GEMV final {
  public:
    struct Shape {
        uint32_t m = 0;
        uint32_t n = 0;
        friend auto operator<=>(const Shape&, const Shape&) = default;
    };

    explicit DequantInt8GEMV(MetalContext& context);

    const ComputePipelineRef& pipelineFor(uint32_t m, uint32_t n) const;
    const ComputePipelineRef& pso() const noexcept { return pso_; }
    const std::map<Shape, ComputePipelineRef>& specializedPSOs() const noexcept { return specializedPSOs_; }

    // y = W x with the same bindings as the 4-bit GEMV (used by the 8-bit shared expert's down
    // projection). The caller checks the shape.
    void encode(CommandBuffer& commandBuffer, const ComputeBufferRef& weights, int64_t weightsOffset,
                const ComputeBufferRef& scales, int64_t scalesOffset, const ComputeBufferRef& biases,
                int64_t biasesOffset, const ComputeBufferRef& x, int64_t xOffset, const ComputeBufferRef& y,
                int64_t yOffset, uint32_t m, uint32_t n) const;

  private:
    ComputePipelineRef pso_;
    std::map<Shape, ComputePipelineRef> specializedPSOs_;
};

class EmbedLookupInt4 final {
  public:
    explicit EmbedLookupInt4(MetalContext& context);
    const ComputePipelineRef& pso() const noexcept { return pso_; }

    // hidden = row `token` of the 4-bit embedding, dequantized, times sqrt(d), as FP16. The weights,
    // scales and biases are windows on one buffer.
    void encode(CommandBuffer& commandBuffer, const ComputeBufferRef& embedding, int64_t weightsOffset,
                int64_t scalesOffset, int64_t biasesOffset, const ComputeBufferRef& hidden, uint32_t token,
                uint32_t d) const;

  private:
    ComputePipelineRef pso_;
};

} // namespace morva
