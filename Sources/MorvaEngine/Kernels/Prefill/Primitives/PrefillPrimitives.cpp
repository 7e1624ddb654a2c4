/*
 * Wraps the prefill chunk's GPU row-block kernels. Each constructor fetches its named pipeline
 * from the context once. Each encode checks its shape, opens a compute encoder on the caller's
 * command buffer, binds buffers and constants at the fixed indices the shader reads, dispatches
 * and ends the encoding. A quantized weight is bound three times from one buffer, at its code,
 * scale and bias offsets.
 */
#include "MorvaEngine/Kernels/Prefill/Primitives/PrefillPrimitives.hpp"

#include <cmath>

#include "MorvaEngine/Kernels/Primitives/KernelEncoding.hpp"
#include "Platform/Check.hpp"

namespace morva {

using encoding::ceilDiv;
using encoding::setValue;

PrefillEmbedLookupInt4::PrefillEmbedLookupInt4(MetalContext& context)
    : pso(context.pipeline("prefill_embed_lookup_int4_block")) {}

void PrefillEmbedLookupInt4::encode(CommandBuffer& cb, const TensorView& embedding,
                                    const ComputeBufferRef& tokenIDs, const ComputeBufferRef& hidden,
                                    uint32_t count, uint32_t hiddenSize) const {
    // The check runs before an encoder is requested, so a bad width stops the process even when
    // the command buffer would give no encoder.
    MORVA_CHECK_MSG(hiddenSize % 64 == 0, "embedding width must be a multiple of 64");
    ComputeCommandEncoder* enc = cb.computeCommandEncoder();
    if (!enc)
        return;
    enc->setComputePipelineState(pso);
    enc->setBuffer(embedding.buffer, embedding.offset, 0);
    enc->setBuffer(embedding.buffer, embedding.scaleOffset, 1);
    enc->setBuffer(embedding.buffer, embedding.biasOffset, 2);
    enc->setBuffer(tokenIDs, 0, 3);
    enc->setBuffer(hidden, 0, 4);
    setValue<uint32_t>(*enc, count, 5);
    setValue<uint32_t>(*enc, hiddenSize, 6);
    // The scale is computed on the host, e.g. sqrt(1024) = 32.
    setValue<float>(*enc, std::sqrt(static_cast<float>(hiddenSize)), 7);
    // One thread per output element, hiddenSize wide and count high, in 16 x 16 groups. For
    // example, 1024 x 5 threads for 5 tokens.
    enc->dispatchThreads({hiddenSize, count, 1}, {16, 16, 1});
    enc->endEncoding();
}

PrefillRMSNorm::PrefillRMSNorm(MetalContext& context)
    : psoBF16W(context.pipeline("prefill_rmsnorm_bf16w_block")) {}

void PrefillRMSNorm::encode(CommandBuffer& cb, const ComputeBufferRef& x, const TensorView& weight,
                            const ComputeBufferRef& y, uint32_t count, uint32_t hiddenSize, float eps) const {
    ComputeCommandEncoder* enc = cb.computeCommandEncoder();
    if (!enc)
        return;
    enc->setComputePipelineState(psoBF16W);
    enc->setBuffer(x, 0, 0);
    enc->setBuffer(weight.buffer, weight.offset, 1);
    enc->setBuffer(y, 0, 2);
    setValue<uint32_t>(*enc, count, 3);
    setValue<uint32_t>(*enc, hiddenSize, 4);
    setValue<float>(*enc, eps, 5);
    // One thread group per row, of min(pipeline limit, 256) threads, which covers the whole row.
    enc->dispatchThreadgroups({count, 1, 1}, {encoding::singleGroupWidth(psoBF16W), 1, 1});
    enc->endEncoding();
}

PrefillInt4QMM::PrefillInt4QMM(MetalContext& context)
    : pso(context.pipeline("prefill_dequant_int4_qmm_f16_block")) {}

void PrefillInt4QMM::encode(CommandBuffer& cb, const TensorView& weight, const ComputeBufferRef& x,
                            const ComputeBufferRef& y, uint32_t count, uint32_t rows,
                            uint32_t columns) const {
    // Like the embedding check, this runs before any encoder is requested.
    MORVA_CHECK_MSG(columns % 64 == 0, "int4 matrix columns must be a multiple of 64");
    ComputeCommandEncoder* enc = cb.computeCommandEncoder();
    if (!enc)
        return;
    enc->setComputePipelineState(pso);
    enc->setBuffer(weight.buffer, weight.offset, 0);
    enc->setBuffer(weight.buffer, weight.scaleOffset, 1);
    enc->setBuffer(weight.buffer, weight.biasOffset, 2);
    enc->setBuffer(x, 0, 3);
    enc->setBuffer(y, 0, 4);
    setValue<uint32_t>(*enc, count, 5);
    setValue<uint32_t>(*enc, rows, 6);
    setValue<uint32_t>(*enc, columns, 7);
    // Groups tile the output 8 rows by 8 tokens, rounded up: 2816 rows and 20 tokens give 352 x 3
    // groups.
    enc->dispatchThreadgroups({ceilDiv(rows, 8), ceilDiv(count, 8), 1}, {8, 8, 1});
    enc->endEncoding();
}

} // namespace morva
