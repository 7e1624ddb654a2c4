/*
 * Builds the tensor-operation pipeline once, at construction, and encodes one dispatch per
 * product. `usable` guards `encode`, so callers check it first and take another product path when
 * it returns false. The constructor leaves `pipeline` empty on devices outside the apple10 family,
 * and when the module, function or pipeline cannot be built.
 */
#include "MorvaEngine/Kernels/TensorCore/MPPPrefillInt4QMM.hpp"

#include "MorvaEngine/Kernels/Primitives/KernelEncoding.hpp"
#include "Platform/Check.hpp"

namespace morva {

MPPPrefillInt4QMM::MPPPrefillInt4QMM(MetalContext& context) noexcept {
    ComputeDevice& device = *context.device();
    // Leaving early keeps `pipeline` empty, so `usable` returns false for every shape on this
    // device.
    if (!device.supportsFamily(GpuFamily::apple10))
        return;
    try {
        ComputeLibraryRef library = MetalContext::moduleLibrary(device, "tensorops", context.bundle());
        ComputeFunctionRef function = library->newFunction("mpp_prefill_affine_threadgroup_f16");
        if (function)
            pipeline = device.newComputePipelineState(function);
    } catch (...) {
        // Any throw while loading the module or building the pipeline is swallowed here, keeping
        // the constructor noexcept; the empty pipeline then makes every `usable` call false.
        pipeline = nullptr;
    }
}

bool MPPPrefillInt4QMM::usable(uint32_t count, uint32_t rows, uint32_t columns,
                               const TensorView& weight) const noexcept {
    // For example, 31 input rows, or a weight with 96 columns, is refused, and the caller falls
    // back to another product.
    return pipeline && count >= 32 && rows >= 1 && columns >= 1 && columns % 64 == 0 &&
           weight.scaleOffset % 2 == 0 && weight.biasOffset % 2 == 0;
}

void MPPPrefillInt4QMM::encode(CommandBuffer& cb, const TensorView& weight, const ComputeBufferRef& x,
                               const ComputeBufferRef& y, uint32_t count, uint32_t rows,
                               uint32_t columns) const {
    // The check runs before an encoder is opened, so a refused shape stops the process with
    // nothing encoded.
    MORVA_CHECK_MSG(usable(count, rows, columns, weight),
                    "the tensor-operation product cannot take this shape");
    ComputeCommandEncoder* enc = cb.computeCommandEncoder();
    // With no encoder the call returns without encoding anything.
    if (!enc)
        return;
    enc->setComputePipelineState(pipeline);
    // The quantized data, the scales and the biases share one buffer and differ only by offset.
    enc->setBuffer(weight.buffer, weight.offset, 0);
    enc->setBuffer(weight.buffer, weight.scaleOffset, 1);
    enc->setBuffer(weight.buffer, weight.biasOffset, 2);
    enc->setBuffer(x, 0, 3);
    enc->setBuffer(y, 0, 4);
    encoding::setValue<uint32_t>(*enc, count, 5);
    encoding::setValue<uint32_t>(*enc, rows, 6);
    encoding::setValue<uint32_t>(*enc, columns, 7);
    // One threadgroup covers 32 output rows by 64 input rows; for example, rows 100 and count 130
    // give a 4 by 3 grid, each group four SIMD widths wide.
    enc->dispatchThreadgroups({encoding::ceilDiv(rows, 32), encoding::ceilDiv(count, 64), 1},
                              {4ull * pipeline->threadExecutionWidth(), 1, 1});
    enc->endEncoding();
}

} // namespace morva
