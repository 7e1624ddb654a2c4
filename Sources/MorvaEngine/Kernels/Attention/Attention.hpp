#pragma once
// Split-KV decode attention for the one new token of a decode step: a partial pass scores chunks
// of the cached positions per head (or per key/value head and its query group) and a combine pass
// merges the chunks of each query head. Encodes two compute encoders on the caller's command
// buffer; never commits or waits.

#include <cstdint>

#include "MorvaEngine/Infrastructure/Compute/CommandQueue.hpp"
#include "MorvaEngine/Infrastructure/Metal/MetalContext.hpp"

namespace morva {

class Attention final {
  public:
    // Which of the wrapper's pipelines a dispatch takes.
    enum class PartialPipeline {
        partial,
        gqaPartial,
        partialSWA,
        partialFull,
        gqaPartialSWA,
        gqaPartialSWAChunks16,
        partialFullChunks16,
        ringSpecialized,
    };
    enum class CombinePipeline { combine, combineSWA, combineFull, combineSWAChunks16, combineFullChunks16 };

    struct Shape {
        bool fullAttention = false;
        uint32_t headDim = 0;
        uint32_t numQHeads = 0;
        uint32_t numKVHeads = 0;
        uint32_t slidingWindow = 0;
        uint32_t length = 0;      // L: positions written so far, the current one included
        int64_t ringCapacity = 0; // the layer's ring capacity in the key-value cache (0: no ring)
    };

    // How one layer's attention is split and which pipelines it takes.
    struct Plan {
        uint32_t chunks = 0;
        uint32_t tokensPerChunk = 0;
        uint32_t windowStart = 0;
        bool groupedKernel = false; // attention_decode_gqa_swa_partial, one group per (kv head, chunk)
        uint64_t partialGroups = 0;
        PartialPipeline partial = PartialPipeline::partial;
        CombinePipeline combine = CombinePipeline::combine;
        uint32_t ringCapacity = 0; // non-zero: the ring-specialized pipeline with this constant 69
    };

    // Stops the process on a shape the kernels cannot take.
    static Plan plan(const Shape& shape);

    explicit Attention(MetalContext& context);

    void encode(CommandBuffer& commandBuffer, const ComputeBufferRef& qScratch,
                const ComputeBufferRef& attnOut, const ComputeBufferRef& keyCache,
                const ComputeBufferRef& valueCache, const Shape& shape);

    const ComputeBufferRef& mPartial() const noexcept { return mPartial_; }
    const ComputeBufferRef& dPartial() const noexcept { return dPartial_; }
    const ComputeBufferRef& oPartial() const noexcept { return oPartial_; }

  private:
    ComputePipelineRef partialPipeline(const Plan& plan, const Shape& shape);
    ComputePipelineRef combinePipeline(CombinePipeline which) const;

    MetalContext& ctx_;
    ComputePipelineRef psoPartial_, psoGQAPartial_, psoCombine_;
    ComputePipelineRef psoPartialSWA_, psoPartialFull_, psoGQAPartialSWA_, psoGQAPartialSWAChunks16_;
    ComputePipelineRef psoPartialFullChunks16_, psoCombineSWA_, psoCombineFull_, psoCombineSWAChunks16_;
    ComputePipelineRef psoCombineFullChunks16_;
    ComputeBufferRef mPartial_, dPartial_, oPartial_;
};

} // namespace morva
