/*
 * Encodes the prefill chunk's per-layer GPU steps: the Q/K/V epilogue, the post-attention setup,
 * the batched shared expert, the routed-expert reduce, the layer tail and the last-row logit head.
 * Each encode first checks its shape through MORVA_CHECK_MSG, which stops the process, or by
 * throwing. It then opens one compute encoder on the caller's command buffer, binds buffers and
 * scalars at fixed argument indices, dispatches once and ends the encoder. When the command buffer
 * yields no encoder, the method returns without encoding.
 */
#include "MorvaEngine/Kernels/Prefill/Epilogues/PrefillEpilogues.hpp"

#include <algorithm>
#include <cstring>

#include "MorvaEngine/Infrastructure/Compute/Float16.hpp"
#include "MorvaEngine/Kernels/Primitives/KernelEncoding.hpp"
#include "Platform/Check.hpp"

namespace morva {

using encoding::setValue;

namespace {

// Guards the narrowing casts below, which send sizes to the kernels as uint32_t.
bool fitsU32(uint64_t value) {
    return value <= UINT32_MAX;
}

// Turns a signed byte offset into the unsigned form setBuffer takes. A negative offset stops the
// process rather than wrapping to a huge value.
uint64_t offsetOf(int64_t offset) {
    MORVA_CHECK_MSG(offset >= 0, "buffer offsets must not be negative");
    return static_cast<uint64_t>(offset);
}

// offset + rows x stride x 2 bytes, stopping the process on overflow.
int64_t rowOffset(int64_t offset, int64_t row, int64_t strideElements) {
    // Worked example: offset 0, row 2 and stride 2048 give 2 × 2048 × 2 = 8192 bytes, the start of
    // the third FP16 row.
    int64_t bytes = 0, at = 0;
    MORVA_CHECK_MSG(!__builtin_mul_overflow(row, strideElements, &bytes) &&
                        !__builtin_mul_overflow(bytes, 2, &bytes) &&
                        !__builtin_add_overflow(offset, bytes, &at),
                    "row offset overflows");
    return at;
}

} // namespace

PrefillQKVEpilogue::PrefillQKVEpilogue(MetalContext& context)
    : pso(context.pipeline("prefill_qkv_epilogue_block")) {}

void PrefillQKVEpilogue::encode(CommandBuffer& cb, const ComputeBufferRef& q, int64_t qOffset,
                                const ComputeBufferRef& k, int64_t kOffset, const ComputeBufferRef& v,
                                int64_t vOffset, const ComputeBufferRef& qWeight, int64_t qWeightOffset,
                                const ComputeBufferRef& kWeight, int64_t kWeightOffset,
                                uint32_t startPosition, uint32_t queryCount, uint32_t headDim,
                                uint32_t numQHeads, uint32_t numKVHeads, uint32_t qTokenStrideElements,
                                uint32_t kvTokenStrideElements, float theta, uint32_t rotatedPairs,
                                float eps) const {
    MORVA_CHECK_MSG(rotatedPairs < (1u << 31), "rotated pairs exceed 2^31");
    // The products are widened to 64 bits here. The stride check that follows multiplies the same
    // values in 32 bits, so it is only meaningful once this check has passed.
    MORVA_CHECK_MSG(fitsU32(uint64_t{numQHeads} * headDim) && fitsU32(uint64_t{numKVHeads} * headDim),
                    "head sizes exceed 32 bits");
    MORVA_CHECK_MSG(kvTokenStrideElements >= numKVHeads * headDim &&
                        qTokenStrideElements >= numQHeads * headDim,
                    "epilogue strides too small");
    // A zero in any of these sizes would produce an empty dispatch, or a zero-width head for the
    // rotation check below.
    MORVA_CHECK_MSG(numKVHeads != 0 && numQHeads != 0 && queryCount != 0 && headDim != 0 && rotatedPairs != 0,
                    "epilogue shape is empty");
    // Example: headDim 256 allows up to 128 rotated pairs, while 129 pairs would fail. The upper
    // bound of 512 is the largest head the kernel accepts.
    MORVA_CHECK_MSG(headDim % 2 == 0 && 2ull * rotatedPairs <= headDim && headDim <= 512,
                    "rotated pairs exceed half the head");
    ComputeCommandEncoder* enc = cb.computeCommandEncoder();
    if (!enc)
        return;
    enc->setComputePipelineState(pso);
    enc->setBuffer(q, offsetOf(qOffset), 0);
    enc->setBuffer(k, offsetOf(kOffset), 1);
    enc->setBuffer(v, offsetOf(vOffset), 2);
    enc->setBuffer(qWeight, offsetOf(qWeightOffset), 3);
    enc->setBuffer(kWeight, offsetOf(kWeightOffset), 4);
    setValue<uint32_t>(*enc, startPosition, 5);
    setValue<uint32_t>(*enc, queryCount, 6);
    setValue<uint32_t>(*enc, headDim, 7);
    setValue<uint32_t>(*enc, numQHeads, 8);
    setValue<uint32_t>(*enc, numKVHeads, 9);
    setValue<uint32_t>(*enc, qTokenStrideElements, 10);
    setValue<uint32_t>(*enc, kvTokenStrideElements, 11);
    setValue<float>(*enc, theta, 12);
    setValue<uint32_t>(*enc, rotatedPairs, 13);
    setValue<float>(*enc, eps, 14);
    // Launches one threadgroup per query row, each with a single thread. The kernel loops over
    // that row's heads itself.
    enc->dispatchThreadgroups({queryCount, 1, 1}, {1, 1, 1});
    enc->endEncoding();
}

PrefillPostAttentionSetup::PrefillPostAttentionSetup(MetalContext& context)
    : pso(context.pipeline("prefill_post_attn_setup_block")) {}

void PrefillPostAttentionSetup::encode(CommandBuffer& cb, const PrefillPostAttentionRows& rows,
                                       const TensorView& postAttentionNorm,
                                       const TensorView& preFeedForwardNorm,
                                       const TensorView& preFeedForwardNorm2, uint32_t count,
                                       uint32_t hiddenSize, float eps) const {
    MORVA_CHECK_MSG(count != 0 && hiddenSize != 0 && hiddenSize <= 4096, "post-attention setup shape");
    ComputeCommandEncoder* enc = cb.computeCommandEncoder();
    if (!enc)
        return;
    enc->setComputePipelineState(pso);
    // The rows are bound at offset 0 and given a stride of hiddenSize. The five chunk buffers must
    // therefore hold densely packed rows that start at the front of each buffer.
    enc->setBuffer(rows.hidden, 0, 0);
    enc->setBuffer(rows.h1, 0, 1);
    enc->setBuffer(rows.denseX, 0, 2);
    enc->setBuffer(rows.routedX, 0, 3);
    enc->setBuffer(rows.routerX, 0, 4);
    enc->setBuffer(postAttentionNorm.buffer, postAttentionNorm.offset, 5);
    enc->setBuffer(preFeedForwardNorm.buffer, preFeedForwardNorm.offset, 6);
    enc->setBuffer(preFeedForwardNorm2.buffer, preFeedForwardNorm2.offset, 7);
    setValue<uint32_t>(*enc, count, 8);
    for (uint32_t i = 9; i <= 14; ++i) // the model dimension, then the five rows' strides
        setValue<uint32_t>(*enc, hiddenSize, i);
    setValue<float>(*enc, eps, 15);
    // Launches one threadgroup per row, with the width the helper derives from the pipeline.
    enc->dispatchThreadgroups({count, 1, 1}, {encoding::singleGroupWidth(pso), 1, 1});
    enc->endEncoding();
}

PrefillSharedExpert::PrefillSharedExpert(MetalContext& context, int weightBits)
    : shared(context, weightBits), pso(context.pipeline("prefill_shared_expert_block")) {}

void PrefillSharedExpert::encodeBlock(CommandBuffer& cb, const ComputeBufferRef& x, int64_t xOffset,
                                      const ComputeBufferRef& y, int64_t yOffset,
                                      const SharedExpertProjection& gate, const SharedExpertProjection& up,
                                      const SharedExpertProjection& down, const ComputeBufferRef&, int64_t,
                                      const ComputeBufferRef&, int64_t, const ComputeBufferRef&, int64_t,
                                      int64_t queryCount, int64_t d, int64_t intermediate,
                                      int64_t xStrideElements, int64_t yStrideElements) {
    // The checks on sign and stride come first, so the casts to uint64_t below never see a
    // negative value.
    MORVA_CHECK_MSG(queryCount >= 0 && d >= 1 && intermediate >= 1 && xStrideElements >= d &&
                        yStrideElements >= d && xOffset >= 0 && yOffset >= 0,
                    "shared expert block shape");
    MORVA_CHECK_MSG(fitsU32(static_cast<uint64_t>(d)) && fitsU32(static_cast<uint64_t>(intermediate)) &&
                        fitsU32(static_cast<uint64_t>(queryCount)) &&
                        fitsU32(static_cast<uint64_t>(xStrideElements)) &&
                        fitsU32(static_cast<uint64_t>(yStrideElements)),
                    "shared expert sizes exceed 32 bits");
    const auto rowsI = static_cast<uint32_t>(intermediate), colsD = static_cast<uint32_t>(d);
    // Gate and up map d to intermediate, and down maps intermediate back to d. Example: with d
    // 2048 and intermediate 704, gate and up must be (704, 2048) and down must be (2048, 704).
    if (gate.rows != rowsI || gate.cols != colsD || up.rows != rowsI || up.cols != colsD ||
        down.rows != colsD || down.cols != rowsI)
        throw SharedExpertInt8Error::dimensionMismatch(
            "expected gate/up=(" + std::to_string(intermediate) + "," + std::to_string(d) + ") down=(" +
            std::to_string(d) + "," + std::to_string(intermediate) + ")");
    // This check follows the shape throw, so a mismatched projection is reported as an exception
    // before any size rule stops the process.
    MORVA_CHECK_MSG(d % 64 == 0 && intermediate % 64 == 0, "shared expert sizes must be multiples of 64");
    // An empty chunk still passes every check above, and then encodes nothing.
    if (queryCount == 0)
        return;
    ComputeCommandEncoder* enc = cb.computeCommandEncoder();
    if (!enc)
        return;
    enc->setComputePipelineState(pso);
    uint64_t index = 0;
    // The nine windows are bound in order: gate at 0 to 2, up at 3 to 5, down at 6 to 8, each as
    // weights, scales, biases. The x and y indices that follow depend on this order.
    for (const SharedExpertProjection* p : {&gate, &up, &down}) {
        MORVA_CHECK_MSG(p->weightsOffset >= 0 && p->scalesOffset >= 0 && p->biasesOffset >= 0,
                        "shared expert offsets must not be negative");
        enc->setBuffer(p->weights, static_cast<uint64_t>(p->weightsOffset), index++);
        enc->setBuffer(p->scales, static_cast<uint64_t>(p->scalesOffset), index++);
        enc->setBuffer(p->biases, static_cast<uint64_t>(p->biasesOffset), index++);
    }
    enc->setBuffer(x, static_cast<uint64_t>(xOffset), 9);
    enc->setBuffer(y, static_cast<uint64_t>(yOffset), 10);
    setValue<uint32_t>(*enc, static_cast<uint32_t>(queryCount), 11);
    setValue<uint32_t>(*enc, colsD, 12);
    setValue<uint32_t>(*enc, rowsI, 13);
    // The weight width is sent as a value, so one pipeline serves both the 4-bit and 8-bit
    // weights.
    setValue<uint32_t>(*enc, static_cast<uint32_t>(shared.weightBits()), 14);
    setValue<uint32_t>(*enc, static_cast<uint32_t>(xStrideElements), 15);
    setValue<uint32_t>(*enc, static_cast<uint32_t>(yStrideElements), 16);
    // One 32-thread group covers 32 intermediate rows of one query. Example: intermediate 704
    // gives 22 groups per row, times queryCount rows on the second axis.
    enc->dispatchThreadgroups({encoding::ceilDiv(rowsI, 32), static_cast<uint64_t>(queryCount), 1},
                              {32, 1, 1});
    enc->endEncoding();
}

PrefillMoE::PrefillMoE(MetalContext& context)
    : reducePSO(context.pipeline("prefill_moe_reduce_token_major")) {}

void PrefillMoE::encodeReduce(CommandBuffer& cb, const ComputeBufferRef& routePartials,
                              const ComputeBufferRef& routeWeights, const ComputeBufferRef& h2,
                              uint32_t count, uint32_t topK, uint32_t hiddenSize) const {
    // With topK 0 there would be no partials to sum for a token.
    MORVA_CHECK_MSG(topK != 0, "routed combine needs at least one rank");
    ComputeCommandEncoder* enc = cb.computeCommandEncoder();
    if (!enc)
        return;
    enc->setComputePipelineState(reducePSO);
    enc->setBuffer(routePartials, 0, 0);
    enc->setBuffer(routeWeights, 0, 1);
    enc->setBuffer(h2, 0, 2);
    setValue<uint32_t>(*enc, count, 3);
    setValue<uint32_t>(*enc, topK, 4);
    setValue<uint32_t>(*enc, hiddenSize, 5);
    // One thread per hidden element of each token, in 16×16 groups over a grid of hiddenSize by
    // count.
    enc->dispatchThreads({hiddenSize, count, 1}, {16, 16, 1});
    enc->endEncoding();
}

PrefillLayerTail::PrefillLayerTail(MetalContext& context)
    : pso(context.pipeline("prefill_layer_tail_block")) {}

void PrefillLayerTail::encode(CommandBuffer& cb, const ComputeBufferRef& h2, const ComputeBufferRef& h1,
                              const ComputeBufferRef& hidden, const TensorView& postFeedForwardNorm2,
                              const TensorView& postFeedForwardNorm, uint32_t count, uint32_t hiddenSize,
                              float eps, float layerScalarValue) const {
    ComputeCommandEncoder* enc = cb.computeCommandEncoder();
    if (!enc)
        return;
    enc->setComputePipelineState(pso);
    enc->setBuffer(h2, 0, 0);
    enc->setBuffer(h1, 0, 1);
    enc->setBuffer(hidden, 0, 2);
    enc->setBuffer(postFeedForwardNorm2.buffer, postFeedForwardNorm2.offset, 3);
    enc->setBuffer(postFeedForwardNorm.buffer, postFeedForwardNorm.offset, 4);
    setValue<uint32_t>(*enc, count, 5);
    // The strides of h2, h1 and hidden all equal hiddenSize, so all three buffers hold dense rows
    // from offset 0.
    for (uint32_t i = 6; i <= 9; ++i) // the model dimension, then the three rows' strides
        setValue<uint32_t>(*enc, hiddenSize, i);
    setValue<float>(*enc, eps, 10);
    setValue<float>(*enc, layerScalarValue, 11);
    enc->dispatchThreadgroups({count, 1, 1}, {encoding::singleGroupWidth(pso), 1, 1});
    enc->endEncoding();
}

float PrefillLayerTail::layerScalar(const TensorView& scalar) {
    // Reading through contents() needs a CPU-visible buffer. The check also keeps the two bytes
    // read inside the buffer.
    MORVA_CHECK_MSG(scalar.buffer && scalar.buffer->contents() &&
                        scalar.offset + 2 <= scalar.buffer->length(),
                    "layer scalar view out of its buffer");
    uint16_t bits;
    // Copying with memcpy avoids an unaligned uint16_t read at an odd offset.
    std::memcpy(&bits, static_cast<const std::byte*>(scalar.buffer->contents()) + scalar.offset, 2);
    return bfloat16ToFloat(bits);
}

// The comma expression runs the width check before rms is constructed, so a zero width stops the
// process before any pipeline is built.
PrefillFinalRowHeadInt4::PrefillFinalRowHeadInt4(MetalContext& context, uint32_t maxDIn)
    : rms((MORVA_CHECK_MSG(maxDIn >= 1, "final-row head needs a width"), context)), int4(context),
      maxD(maxDIn) {
    // Holds one FP16 row of up to maxD values (2 bytes each). Private storage keeps it GPU-only,
    // between the norm and the GEMV.
    normed = context.device()->newBuffer(uint64_t{maxD} * 2, StorageMode::gpuPrivate);
    if (!normed)
        throw MetalError::noDevice();
}

void PrefillFinalRowHeadInt4::encode(CommandBuffer& cb, const ComputeBufferRef& hidden, uint32_t count,
                                     uint32_t hiddenSize, const TensorView& finalNorm,
                                     const TensorView& embedding, uint32_t vocabSize,
                                     const ComputeBufferRef& logits, float eps) {
    MORVA_CHECK_MSG(maxD >= hiddenSize && count >= 1, "final-row head wider than its buffer");
    MORVA_CHECK_MSG(embedding.offset % 2 == 0, "embedding weight offset must be even");
    // Finds the byte offset of the chunk's last row. Example: count 3 and hiddenSize 2048 give 2 ×
    // 2048 × 2 = 8192. The check count >= 1 above keeps count - 1 from becoming -1.
    const int64_t lastRow = rowOffset(0, int64_t{count} - 1, hiddenSize);
    // The norm writes `normed`, and the GEMV then reads it, so the two must be encoded in this
    // order on the same command buffer.
    rms.encodeBF16(cb, hidden, lastRow, finalNorm.buffer, static_cast<int64_t>(finalNorm.offset), normed, 0,
                   hiddenSize, eps);
    // The single embedding buffer supplies weights, scales and biases at their own offsets. The
    // product has vocabSize output rows over hiddenSize input columns and writes logits from
    // offset 0.
    int4.encode(cb, embedding.buffer, static_cast<int64_t>(embedding.offset), embedding.buffer,
                static_cast<int64_t>(embedding.scaleOffset), embedding.buffer,
                static_cast<int64_t>(embedding.biasOffset), normed, 0, logits, 0, vocabSize, hiddenSize);
}

} // namespace morva
