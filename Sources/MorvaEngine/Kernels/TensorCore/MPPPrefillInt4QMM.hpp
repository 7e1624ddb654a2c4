#pragma once
// The tensor-operation form of the prefill 4-bit matrix product, from the "tensorops" kernel
// module of the context's bundle (compiled by itself). Only devices of the tensor-operation family get its
// pipeline; on others, and when the module, its function or the pipeline cannot be had, `pipeline` is empty
// and callers take the blocked product or the per-row GEMV. Same bindings and results as PrefillInt4QMM.

#include <cstdint>

#include "MorvaEngine/Infrastructure/Compute/CommandQueue.hpp"
#include "MorvaEngine/Infrastructure/Metal/MetalContext.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/TensorView.hpp"

namespace morva {

class MPPPrefillInt4QMM final {
  public:
    // Never throws.
    explicit MPPPrefillInt4QMM(MetalContext& context) noexcept;

    // Whether the kernel can take this product: a pipeline, at least 32 rows of input, and a weight
    // with columns a positive multiple of 64 and even scale and bias offsets.
    bool usable(uint32_t count, uint32_t rows, uint32_t columns, const TensorView& weight) const noexcept;

    // y[t] = W x[t] for `count` dense rows; stops the process unless usable.
    void encode(CommandBuffer& commandBuffer, const TensorView& weight, const ComputeBufferRef& x,
                const ComputeBufferRef& y, uint32_t count, uint32_t rows, uint32_t columns) const;

    ComputePipelineRef pipeline;
};

} // namespace morva
