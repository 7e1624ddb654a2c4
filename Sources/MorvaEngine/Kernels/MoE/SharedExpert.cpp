/*
 * Encodes the shared expert's gate, up and down projections on the GPU for 4-bit or 8-bit weights.
 * The 4-bit path runs two int4 GEMVs into gate and up scratch, a gelu_mul pass into the activation
 * scratch, then the down GEMV into y. The 8-bit path runs one fused gate/up/activation kernel into
 * scratchAct, then an int8 GEMV down into y. SharedExpertRuntime picks one implementation from the
 * weight bits at construction and forwards each encode to it through std::visit. Shape and range
 * checks run before the first pass is encoded, except the 4-bit intermediate multiple-of-64 check,
 * which runs after three passes are already encoded.
 */
#include "MorvaEngine/Kernels/MoE/SharedExpert.hpp"

#include "MorvaEngine/Kernels/Primitives/KernelEncoding.hpp"
#include "Platform/Check.hpp"

namespace morva {
namespace {

using encoding::boolValue;
using encoding::uintValue;

// Formats a shape for error messages, for example "(2112,2816)".
std::string pair(uint32_t a, uint32_t b) {
    return "(" + std::to_string(a) + "," + std::to_string(b) + ")";
}

// offset >= 0 and offset + needed <= the buffer's length.
bool fits(const ComputeBufferRef& buffer, int64_t offset, uint64_t needed) {
    if (!buffer || offset < 0)
        return false;
    const uint64_t length = buffer->length();
    // Testing offset <= length first, and then needed against length - offset, avoids overflowing
    // offset + needed. For example, length 100, offset 96 and needed 8 fail because 8 > 4.
    return static_cast<uint64_t>(offset) <= length && needed <= length - static_cast<uint64_t>(offset);
}

// A null buffer is reported as having length 0.
std::string rangeDetail(const char* what, int64_t offset, uint64_t needed, const ComputeBufferRef& buffer) {
    return std::string(what) + " offset " + std::to_string(offset) + " + needed " + std::to_string(needed) +
           " exceeds length " + std::to_string(buffer ? buffer->length() : 0);
}

void encodeInt4Projection(DequantInt4GEMV& gemv, CommandBuffer& cb, const SharedExpertProjection& p,
                          const ComputeBufferRef& x, int64_t xOffset, const ComputeBufferRef& y,
                          int64_t yOffset) {
    gemv.encode(cb, p.weights, p.weightsOffset, p.scales, p.scalesOffset, p.biases, p.biasesOffset, x,
                xOffset, y, yOffset, p.rows, p.cols);
}

} // namespace

SharedExpertInt4::SharedExpertInt4(MetalContext& context)
    : int4(context), geluMulPSO(context.pipeline("gelu_mul_fp16")) {}

void SharedExpertInt4::encode(CommandBuffer& cb, const SharedExpertProjection& gate,
                              const SharedExpertProjection& up, const SharedExpertProjection& down,
                              const SharedExpertBuffers& b) {
    // gate is inter x d, and down must have the transposed shape d x inter.
    const uint32_t d = gate.cols, inter = gate.rows;
    if (gate.rows != up.rows || gate.cols != up.cols || down.rows != d || down.cols != inter)
        throw SharedExpertError::dimensionMismatch("gate=" + pair(gate.rows, gate.cols) +
                                                   " up=" + pair(up.rows, up.cols) +
                                                   " down=" + pair(down.rows, down.cols));
    // Two bytes per element of each intermediate vector: inter 2112 needs 4224 bytes.
    const uint64_t scratchBytes = 2ull * inter;
    if (!fits(b.scratchGate, b.scratchGateOffset, scratchBytes) ||
        !fits(b.scratchUp, b.scratchUpOffset, scratchBytes) ||
        !fits(b.scratchAct, b.scratchActOffset, scratchBytes))
        throw SharedExpertError::scratchTooSmall("need " + std::to_string(scratchBytes) +
                                                 " bytes per intermediate buffer");
    // x and y each hold d two-byte elements.
    if (!fits(b.x, b.xOffset, 2ull * d))
        throw SharedExpertError::scratchTooSmall("input range exceeds x buffer");
    if (!fits(b.y, b.yOffset, 2ull * d))
        throw SharedExpertError::scratchTooSmall("output range exceeds y buffer");
    MORVA_CHECK_MSG(d % 64 == 0 && gate.weightsOffset % 2 == 0, "shared expert width or gate offset invalid");
    encodeInt4Projection(int4, cb, gate, b.x, b.xOffset, b.scratchGate, b.scratchGateOffset);
    encodeInt4Projection(int4, cb, up, b.x, b.xOffset, b.scratchUp, b.scratchUpOffset);
    // If no encoder can be made, the activation pass is skipped without error and the down
    // projection is still encoded.
    if (ComputeCommandEncoder* enc = cb.computeCommandEncoder()) {
        enc->setComputePipelineState(geluMulPSO);
        enc->setBuffer(b.scratchGate, static_cast<uint64_t>(b.scratchGateOffset), 0);
        enc->setBuffer(b.scratchUp, static_cast<uint64_t>(b.scratchUpOffset), 1);
        enc->setBuffer(b.scratchAct, static_cast<uint64_t>(b.scratchActOffset), 2);
        encoding::setValue<uint32_t>(*enc, inter, 3);
        // Exactly inter threads, in groups whose width comes from the pipeline.
        enc->dispatchThreads({inter, 1, 1}, {encoding::singleGroupWidth(geluMulPSO), 1, 1});
        enc->endEncoding();
    }
    MORVA_CHECK_MSG(inter % 64 == 0, "shared expert intermediate size must be a multiple of 64");
    encodeInt4Projection(int4, cb, down, b.scratchAct, b.scratchActOffset, b.y, b.yOffset);
}

// The specialized fused pipeline is optional and may be null; its sizes 2112 and 2816 are the
// inter and d that encodePhase1 tests.
SharedExpertInt8::SharedExpertInt8(MetalContext& context)
    : int8(context), fusedGateUpActPSO(context.pipeline("shared_int8_gate_up_act_simd")),
      specializedFusedGateUpActPSO(encoding::optionalPipeline(
          context, "shared_int8_gate_up_act_simd",
          {uintValue(70, 2112), uintValue(71, 2816), boolValue(72, true), uintValue(73, 8)})) {}

namespace {
void checkInt8GateUp(const SharedExpertProjection& gate, const SharedExpertProjection& up) {
    if (gate.rows != up.rows || gate.cols != up.cols)
        throw SharedExpertInt8Error::dimensionMismatch(
            "gate/up shapes differ: gate=" + pair(gate.rows, gate.cols) + " up=" + pair(up.rows, up.cols));
}
// Turns a failed range check into scratchTooSmall, naming the buffer, offset, size needed and
// length.
void checkInt8Range(const char* what, const ComputeBufferRef& buffer, int64_t offset, uint64_t needed) {
    if (!fits(buffer, offset, needed))
        throw SharedExpertInt8Error::scratchTooSmall(rangeDetail(what, offset, needed, buffer));
}
} // namespace

void SharedExpertInt8::encode(CommandBuffer& cb, const SharedExpertProjection& gate,
                              const SharedExpertProjection& up, const SharedExpertProjection& down,
                              const SharedExpertBuffers& b) {
    // encode checks the full shape and ranges, then delegates to encodePhase1 and encodeDown,
    // which repeat their own checks so that each can also be called on its own.
    checkInt8GateUp(gate, up);
    if (down.rows != gate.cols || down.cols != gate.rows)
        throw SharedExpertInt8Error::dimensionMismatch("down expected " + pair(gate.cols, gate.rows) +
                                                       ", got " + pair(down.rows, down.cols));
    const uint32_t d = gate.cols, inter = gate.rows;
    checkInt8Range("scratchAct", b.scratchAct, b.scratchActOffset, 2ull * inter);
    checkInt8Range("x", b.x, b.xOffset, 2ull * d);
    checkInt8Range("y", b.y, b.yOffset, 2ull * d);
    encodePhase1(cb, b.x, b.xOffset, gate, up, b.scratchAct, b.scratchActOffset);
    encodeDown(cb, down, b.y, b.yOffset, b.scratchAct, b.scratchActOffset);
}

void SharedExpertInt8::encodePhase1(CommandBuffer& cb, const ComputeBufferRef& x, int64_t xOffset,
                                    const SharedExpertProjection& gate, const SharedExpertProjection& up,
                                    const ComputeBufferRef& scratchAct, int64_t scratchActOffset) {
    checkInt8GateUp(gate, up);
    const uint32_t d = gate.cols, inter = gate.rows;
    checkInt8Range("scratchAct", scratchAct, scratchActOffset, 2ull * inter);
    checkInt8Range("x", x, xOffset, 2ull * d);
    // The specialized pipeline is used only when both sizes match and the pipeline was built;
    // otherwise the generic one is used.
    const ComputePipelineRef& pso = inter == 2112 && d == 2816 && specializedFusedGateUpActPSO
                                        ? specializedFusedGateUpActPSO
                                        : fusedGateUpActPSO;
    ComputeCommandEncoder* enc = cb.computeCommandEncoder();
    // Unlike the 4-bit path, a missing encoder throws here, reported through dimensionMismatch.
    if (!enc)
        throw SharedExpertInt8Error::dimensionMismatch("encoder alloc failed");
    enc->setComputePipelineState(pso);
    enc->setBuffer(gate.weights, static_cast<uint64_t>(gate.weightsOffset), 0);
    enc->setBuffer(gate.scales, static_cast<uint64_t>(gate.scalesOffset), 1);
    enc->setBuffer(gate.biases, static_cast<uint64_t>(gate.biasesOffset), 2);
    enc->setBuffer(up.weights, static_cast<uint64_t>(up.weightsOffset), 3);
    enc->setBuffer(up.scales, static_cast<uint64_t>(up.scalesOffset), 4);
    enc->setBuffer(up.biases, static_cast<uint64_t>(up.biasesOffset), 5);
    enc->setBuffer(x, static_cast<uint64_t>(xOffset), 6);
    enc->setBuffer(scratchAct, static_cast<uint64_t>(scratchActOffset), 7);
    encoding::setValue<uint32_t>(*enc, inter, 8);
    encoding::setValue<uint32_t>(*enc, d, 9);
    // Eight intermediate rows per threadgroup of 256 threads: inter 2112 gives 264 groups.
    enc->dispatchThreadgroups({encoding::ceilDiv(inter, 8), 1, 1}, {256, 1, 1});
    enc->endEncoding();
}

void SharedExpertInt8::encodeDown(CommandBuffer& cb, const SharedExpertProjection& down,
                                  const ComputeBufferRef& y, int64_t yOffset,
                                  const ComputeBufferRef& scratchAct, int64_t scratchActOffset) {
    // The sizes come from down's own shape, because this method can be called without gate and up.
    const uint32_t d = down.rows, inter = down.cols;
    checkInt8Range("scratchAct", scratchAct, scratchActOffset, 2ull * inter);
    checkInt8Range("y", y, yOffset, 2ull * d);
    MORVA_CHECK_MSG(inter % 64 == 0, "shared expert intermediate size must be a multiple of 64");
    int8.encode(cb, down.weights, down.weightsOffset, down.scales, down.scalesOffset, down.biases,
                down.biasesOffset, scratchAct, scratchActOffset, y, yOffset, d, inter);
}

// Only 4 and 8 bits are accepted; any other value throws before a pipeline is built.
SharedExpertRuntime::SharedExpertRuntime(MetalContext& context, int weightBits) : weightBits_(weightBits) {
    if (weightBits == 4)
        implementation_ = std::make_unique<SharedExpertInt4>(context);
    else if (weightBits == 8)
        implementation_ = std::make_unique<SharedExpertInt8>(context);
    else
        throw SharedExpertError::unsupportedWeightBits(weightBits);
}

void SharedExpertRuntime::encode(CommandBuffer& cb, const SharedExpertProjection& gate,
                                 const SharedExpertProjection& up, const SharedExpertProjection& down,
                                 const SharedExpertBuffers& buffers) {
    // implementation_ holds one of the two owning pointers, so impl is that pointer and encode is
    // called through it.
    std::visit([&](auto& impl) { impl->encode(cb, gate, up, down, buffers); }, implementation_);
}

} // namespace morva
