#pragma once
// The shared expert of every layer, y = down(gelu_tanh(gate(x)) x up(x)), with its projections at
// 4 bits (three int4 GEMVs and an activation kernel) or at 8 bits (a fused gate/up/activation
// kernel and an int8 GEMV). Shapes and ranges are checked and thrown before anything is encoded.

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <variant>

#include "MorvaEngine/Infrastructure/Compute/CommandQueue.hpp"
#include "MorvaEngine/Infrastructure/Metal/MetalContext.hpp"
#include "MorvaEngine/Kernels/MoE/SharedExpertError.hpp"
#include "MorvaEngine/Kernels/Quant/QuantizedGEMV.hpp"

namespace morva {

// One projection: weights, scales and biases windows, output rows and input columns.
struct SharedExpertProjection {
    ComputeBufferRef weights, scales, biases;
    int64_t weightsOffset = 0;
    int64_t scalesOffset = 0;
    int64_t biasesOffset = 0;
    uint32_t rows = 0;
    uint32_t cols = 0;
};

// The buffers of one shared-expert run: x and y (FP16, d values each) and three FP16 scratch
// vectors of I values (only scratchAct is used at 8 bits), each at a byte offset.
struct SharedExpertBuffers {
    ComputeBufferRef x;
    int64_t xOffset = 0;
    ComputeBufferRef y;
    int64_t yOffset = 0;
    ComputeBufferRef scratchGate;
    int64_t scratchGateOffset = 0;
    ComputeBufferRef scratchUp;
    int64_t scratchUpOffset = 0;
    ComputeBufferRef scratchAct;
    int64_t scratchActOffset = 0;
};

class SharedExpertInt4 final {
  public:
    explicit SharedExpertInt4(MetalContext& context);
    // Throws SharedExpertError.
    void encode(CommandBuffer& commandBuffer, const SharedExpertProjection& gate,
                const SharedExpertProjection& up, const SharedExpertProjection& down,
                const SharedExpertBuffers& buffers);

    DequantInt4GEMV int4;
    ComputePipelineRef geluMulPSO;
};

class SharedExpertInt8 final {
  public:
    explicit SharedExpertInt8(MetalContext& context);
    // Throws SharedExpertInt8Error.
    void encode(CommandBuffer& commandBuffer, const SharedExpertProjection& gate,
                const SharedExpertProjection& up, const SharedExpertProjection& down,
                const SharedExpertBuffers& buffers);
    void encodePhase1(CommandBuffer& commandBuffer, const ComputeBufferRef& x, int64_t xOffset,
                      const SharedExpertProjection& gate, const SharedExpertProjection& up,
                      const ComputeBufferRef& scratchAct, int64_t scratchActOffset);
    void encodeDown(CommandBuffer& commandBuffer, const SharedExpertProjection& down,
                    const ComputeBufferRef& y, int64_t yOffset, const ComputeBufferRef& scratchAct,
                    int64_t scratchActOffset);

    DequantInt8GEMV int8;
    ComputePipelineRef fusedGateUpActPSO;
    ComputePipelineRef specializedFusedGateUpActPSO; // empty when it could not be built
};

class SharedExpertRuntime final {
  public:
    using Implementation = std::variant<std::unique_ptr<SharedExpertInt4>, std::unique_ptr<SharedExpertInt8>>;

    // 4 or 8 bits; any other width throws SharedExpertError::unsupportedWeightBits.
    SharedExpertRuntime(MetalContext& context, int weightBits);

    // Checks shapes and ranges (throwing the implementation's error), then encodes the expert.
    void encode(CommandBuffer& commandBuffer, const SharedExpertProjection& gate,
                const SharedExpertProjection& up, const SharedExpertProjection& down,
                const SharedExpertBuffers& buffers);

    int weightBits() const noexcept { return weightBits_; }
    const Implementation& implementation() const noexcept { return implementation_; }

  private:
    Implementation implementation_;
    int weightBits_;
};

} // namespace morva
