/*
 * Encodes the quantized matrix-vector products and the 4-bit embedding lookup onto a command
 * buffer. Each GEMV class builds one generic pipeline and a few pipelines specialized for fixed
 * (m, n) pairs. On each call, pipelineFor picks a specialized pipeline only on an exact shape
 * match and falls back to the generic one otherwise. Both GEMVs then share encodeGemv for the
 * buffer layout and grid. The embedding lookup reads its weights, scales and biases from three
 * offsets into one buffer.
 */
#include "MorvaEngine/Kernels/Quant/QuantizedGEMV.hpp"

#include <cmath>

#include "MorvaEngine/Infrastructure/ModelIO/Quantization.hpp"
#include "MorvaEngine/Kernels/Primitives/KernelEncoding.hpp"
#include "Platform/Check.hpp"

namespace morva {
namespace {

using encoding::boolValue;
using encoding::uintValue;

// The shared binding of both GEMVs: weights, scales, biases, x, y, then m and n.
void encodeGemv(CommandBuffer& commandBuffer, const ComputePipelineRef& pipeline,
                const ComputeBufferRef& weights, int64_t weightsOffset, const ComputeBufferRef& scales,
                int64_t scalesOffset, const ComputeBufferRef& biases, int64_t biasesOffset,
                const ComputeBufferRef& x, int64_t xOffset, const ComputeBufferRef& y, int64_t yOffset,
                uint32_t m, uint32_t n) {
    // The offsets are checked here, before the casts to uint64_t below, because a negative offset
    // would otherwise wrap to a huge unsigned value.
    MORVA_CHECK_MSG(weightsOffset >= 0 && scalesOffset >= 0 && biasesOffset >= 0 && xOffset >= 0 &&
                        yOffset >= 0,
                    "GEMV offsets must not be negative");
    ComputeCommandEncoder* enc = commandBuffer.computeCommandEncoder();
    // Without an encoder, nothing is encoded and y is left as it was, with no error raised.
    if (!enc)
        return;
    enc->setComputePipelineState(pipeline);
    enc->setBuffer(weights, static_cast<uint64_t>(weightsOffset), 0);
    enc->setBuffer(scales, static_cast<uint64_t>(scalesOffset), 1);
    enc->setBuffer(biases, static_cast<uint64_t>(biasesOffset), 2);
    enc->setBuffer(x, static_cast<uint64_t>(xOffset), 3);
    enc->setBuffer(y, static_cast<uint64_t>(yOffset), 4);
    encoding::setValue<uint32_t>(*enc, m, 5);
    encoding::setValue<uint32_t>(*enc, n, 6);
    // Each group of 256 threads covers 8 rows, so m = 4096 gives 512 groups. A row count that is
    // not a multiple of 8 rounds up: m = 2817 gives 353 groups, and the last group has only one
    // real row.
    enc->dispatchThreadgroups({encoding::ceilDiv(m, 8), 1, 1}, {256, 1, 1});
    enc->endEncoding();
}

} // namespace

DequantInt4GEMV::DequantInt4GEMV(MetalContext& context) {
    // This generic pipeline has no specialization constants and serves every shape that is missing
    // from the map.
    pipeline_ = context.pipeline("dequant_int4_gemv_simd", {}, 512);
    // Each listed shape gets its own pipeline with m and n fixed through constants 20 and 21 and
    // the flag at 22 set, so the map holds six entries.
    for (Shape s : {Shape{4096, 2816}, Shape{2048, 2816}, Shape{2816, 4096}, Shape{8192, 2816},
                    Shape{1024, 2816}, Shape{2816, 8192}})
        specializedPipelines_[s] = context.pipeline(
            "dequant_int4_gemv_simd", {uintValue(20, s.m), uintValue(21, s.n), boolValue(22, true)}, 512);
}

// The lookup is an exact match on the pair, ordered by Shape's defaulted <=>. For example, (4096,
// 2816) finds a specialized pipeline, while (2816, 2816) falls back to pipeline_.
const ComputePipelineRef& DequantInt4GEMV::pipelineFor(uint32_t m, uint32_t n) const {
    auto it = specializedPipelines_.find({m, n});
    return it != specializedPipelines_.end() ? it->second : pipeline_;
}

void DequantInt4GEMV::encode(CommandBuffer& commandBuffer, const ComputeBufferRef& weights,
                             int64_t weightsOffset, const ComputeBufferRef& scales, int64_t scalesOffset,
                             const ComputeBufferRef& biases, int64_t biasesOffset, const ComputeBufferRef& x,
                             int64_t xOffset, const ComputeBufferRef& y, int64_t yOffset, uint32_t m,
                             uint32_t n) {
    // Both checks stop the process rather than returning, so a bad call never reaches the encoder.
    MORVA_CHECK_MSG(weightsOffset % 2 == 0, "int4 GEMV weight offset must be even");
    MORVA_CHECK_MSG(n % Quantization::groupSize == 0, "int4 GEMV columns must be a multiple of 64");
    encodeGemv(commandBuffer, pipelineFor(m, n), weights, weightsOffset, scales, scalesOffset, biases,
               biasesOffset, x, xOffset, y, yOffset, m, n);
}

// Same scheme as the 4-bit class, with constants at indices 70–72 and no extra pipeline argument;
// three shapes are specialized.
DequantInt8GEMV::DequantInt8GEMV(MetalContext& context) {
    pso_ = context.pipeline("dequant_int8_gemv_simd");
    for (Shape s : {Shape{128, 2816}, Shape{2112, 2816}, Shape{2816, 2112}})
        specializedPSOs_[s] = context.pipeline("dequant_int8_gemv_simd",
                                               {uintValue(70, s.m), uintValue(71, s.n), boolValue(72, true)});
}

const ComputePipelineRef& DequantInt8GEMV::pipelineFor(uint32_t m, uint32_t n) const {
    auto it = specializedPSOs_.find({m, n});
    return it != specializedPSOs_.end() ? it->second : pso_;
}

void DequantInt8GEMV::encode(CommandBuffer& commandBuffer, const ComputeBufferRef& weights,
                             int64_t weightsOffset, const ComputeBufferRef& scales, int64_t scalesOffset,
                             const ComputeBufferRef& biases, int64_t biasesOffset, const ComputeBufferRef& x,
                             int64_t xOffset, const ComputeBufferRef& y, int64_t yOffset, uint32_t m,
                             uint32_t n) const {
    // Unlike the 4-bit path, there is no parity check on the weight offset here. The
    // non-negativity of all offsets is still checked inside encodeGemv.
    MORVA_CHECK_MSG(n % Quantization::groupSize == 0, "int8 GEMV columns must be a multiple of 64");
    encodeGemv(commandBuffer, pipelineFor(m, n), weights, weightsOffset, scales, scalesOffset, biases,
               biasesOffset, x, xOffset, y, yOffset, m, n);
}

EmbedLookupInt4::EmbedLookupInt4(MetalContext& context) : pso_(context.pipeline("embed_lookup_int4")) {}

void EmbedLookupInt4::encode(CommandBuffer& commandBuffer, const ComputeBufferRef& embedding,
                             int64_t weightsOffset, int64_t scalesOffset, int64_t biasesOffset,
                             const ComputeBufferRef& hidden, uint32_t token, uint32_t d) const {
    MORVA_CHECK_MSG(d % Quantization::groupSize == 0, "embedding width must be a multiple of 64");
    MORVA_CHECK_MSG(weightsOffset >= 0 && scalesOffset >= 0 && biasesOffset >= 0,
                    "embedding offsets negative");
    ComputeCommandEncoder* enc = commandBuffer.computeCommandEncoder();
    if (!enc)
        return;
    enc->setComputePipelineState(pso_);
    // The same embedding buffer is bound three times, so the weights, scales and biases are read
    // from separate windows of it.
    enc->setBuffer(embedding, static_cast<uint64_t>(weightsOffset), 0);
    enc->setBuffer(embedding, static_cast<uint64_t>(scalesOffset), 1);
    enc->setBuffer(embedding, static_cast<uint64_t>(biasesOffset), 2);
    // The output is always written from the start of hidden; there is no offset parameter.
    enc->setBuffer(hidden, 0, 3);
    encoding::setValue<uint32_t>(*enc, token, 4);
    encoding::setValue<uint32_t>(*enc, d, 5);
    // The dequantized row is scaled by sqrt(d), which is computed on the CPU. For example, d =
    // 2816 gives about 53.07.
    encoding::setValue<float>(*enc, std::sqrt(static_cast<float>(d)), 6);
    // One thread per element of the row, so d threads in all, in groups as wide as
    // singleGroupWidth allows for this pipeline.
    enc->dispatchThreads({d, 1, 1}, {encoding::singleGroupWidth(pso_), 1, 1});
    enc->endEncoding();
}

} // namespace morva
