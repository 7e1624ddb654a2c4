/*
 * Encodes the last GPU passes of a decode step: a greedy head and three samplers. The greedy head
 * normalizes the hidden vector into its own scratch buffer, has a row pass write one summary per 8
 * vocabulary rows, then reduces those summaries to a token id. The top-64 sampler sizes its
 * scratch from the vocabulary once, at construction. Its encode then records three passes in
 * order, each reading the previous pass's buffers. The softmax and general sampler bind their
 * inputs at offset 0 and run as one thread group each.
 */
#include "MorvaEngine/Kernels/Sampling/SamplingKernels.hpp"

#include <algorithm>

#include "MorvaEngine/Infrastructure/Metal/MetalError.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/Quantization.hpp"
#include "MorvaEngine/Kernels/Primitives/KernelEncoding.hpp"
#include "Platform/Check.hpp"

namespace morva {

using encoding::boolValue;
using encoding::uintValue;

// The scratch buffers are sized for the maxima here and reused by every call, so calls that
// overlap on one instance share them.
LMHeadChainInt4::LMHeadChainInt4(MetalContext& context, uint32_t maxDIn, uint32_t maxVocabIn)
    : rms(context), maxD(maxDIn), maxVocab(maxVocabIn) {
    rowGreedy = context.pipeline("lm_head_greedy_int4_rows_chunk_raw");
    rowGreedySpecialized =
        context.pipeline("lm_head_greedy_int4_rows_chunk_raw",
                         {uintValue(10, 2816), uintValue(11, 262144), boolValue(13, true)});
    rowReducer = context.pipeline("lm_head_greedy_int4_rows_reduce");
    ComputeDevice& device = *context.device();
    // Two bytes per element of the normalized vector. The max with 1 keeps a zero maxD from asking
    // for an empty buffer.
    xNormedBuffer = device.newBuffer(uint64_t{std::max<uint32_t>(maxD, 1)} * 2, StorageMode::gpuPrivate);
    // Eight bytes per summary, one summary per 8 rows: maxVocab = 262144 gives 32768 summaries, or
    // 262144 bytes.
    rowSummariesBuffer =
        device.newBuffer(std::max<uint64_t>(encoding::ceilDiv(maxVocab, 8), 1) * 8, StorageMode::gpuPrivate);
    if (!xNormedBuffer || !rowSummariesBuffer)
        throw MetalError::noDevice();
}

void LMHeadChainInt4::encodeGreedyDecode(CommandBuffer& cb, const ComputeBufferRef& hidden,
                                         int64_t hiddenOffset, const ComputeBufferRef& normWeight,
                                         int64_t normOffset, const ComputeBufferRef& weights,
                                         int64_t weightsOffset, const ComputeBufferRef& scales,
                                         int64_t scalesOffset, const ComputeBufferRef& biases,
                                         int64_t biasesOffset, const ComputeBufferRef& outToken, uint32_t d,
                                         uint32_t vocab, float rmsEps) const {
    // These checks keep d and vocab within what the constructor sized the scratch buffers for.
    MORVA_CHECK_MSG(d <= maxD && d % Quantization::groupSize == 0, "greedy head width out of range");
    MORVA_CHECK_MSG(vocab <= maxVocab, "greedy head vocabulary out of range");
    MORVA_CHECK_MSG(weightsOffset % 2 == 0 && hiddenOffset >= 0, "greedy head offsets invalid");
    MORVA_CHECK_MSG(normOffset >= 0 && weightsOffset >= 0 && scalesOffset >= 0 && biasesOffset >= 0,
                    "greedy head offsets must not be negative");
    // The norm runs first because the row pass below reads xNormedBuffer as its input vector.
    rms.encodeBF16(cb, hidden, hiddenOffset, normWeight, normOffset, xNormedBuffer, 0, d, rmsEps);
    // For example, vocab = 262144 gives 32768 summaries, and vocab = 10 gives 2.
    const uint64_t summaries = encoding::ceilDiv(vocab, 8);
    // The specialized pipeline matches the constants it was built with only for exactly d = 2816
    // and vocab = 262144; every other pair takes the generic one.
    const ComputePipelineRef& rows = vocab == 262144 && d == 2816 ? rowGreedySpecialized : rowGreedy;
    if (ComputeCommandEncoder* enc = cb.computeCommandEncoder()) {
        enc->setComputePipelineState(rows);
        enc->setBuffer(xNormedBuffer, 0, 0);
        enc->setBuffer(weights, static_cast<uint64_t>(weightsOffset), 1);
        enc->setBuffer(scales, static_cast<uint64_t>(scalesOffset), 2);
        enc->setBuffer(biases, static_cast<uint64_t>(biasesOffset), 3);
        enc->setBuffer(rowSummariesBuffer, 0, 4);
        encoding::setValue<uint32_t>(*enc, d, 5);
        encoding::setValue<uint32_t>(*enc, vocab, 6);
        // One group of 256 threads per summary.
        enc->dispatchThreadgroups({summaries, 1, 1}, {256, 1, 1});
        enc->endEncoding();
    }
    if (ComputeCommandEncoder* enc = cb.computeCommandEncoder()) {
        enc->setComputePipelineState(rowReducer);
        enc->setBuffer(rowSummariesBuffer, 0, 0);
        enc->setBuffer(outToken, 0, 1);
        // The cast is exact because summaries is at most ceil(UINT32_MAX / 8).
        encoding::setValue<uint32_t>(*enc, static_cast<uint32_t>(summaries), 2);
        // A single group of 256 threads reduces the summaries, whatever their count.
        enc->dispatchThreads({256, 1, 1}, {256, 1, 1});
        enc->endEncoding();
    }
}

LogitSoftcapSoftmax::LogitSoftcapSoftmax(MetalContext& context)
    : pso(context.pipeline("logit_softcap_softmax")) {}

void LogitSoftcapSoftmax::encode(CommandBuffer& cb, const ComputeBufferRef& logits,
                                 const ComputeBufferRef& probs, uint32_t vocab, float softcap) const {
    ComputeCommandEncoder* enc = cb.computeCommandEncoder();
    if (!enc)
        return;
    enc->setComputePipelineState(pso);
    enc->setBuffer(logits, 0, 0);
    enc->setBuffer(probs, 0, 1);
    encoding::setValue<uint32_t>(*enc, vocab, 2);
    encoding::setValue<float>(*enc, softcap, 3);
    // The softmax covers the whole vocabulary from one thread group sized by the pipeline.
    encoding::dispatchSingleGroup(*enc, pso);
    enc->endEncoding();
}

Sample::Sample(MetalContext& context) : pso(context.pipeline("sample")) {}

void Sample::encode(CommandBuffer& cb, const ComputeBufferRef& probs, const ComputeBufferRef& outToken,
                    uint32_t vocab, float temperature, uint32_t topK, float topP, uint64_t seed,
                    uint32_t position) const {
    ComputeCommandEncoder* enc = cb.computeCommandEncoder();
    if (!enc)
        return;
    enc->setComputePipelineState(pso);
    enc->setBuffer(probs, 0, 0);
    enc->setBuffer(outToken, 0, 1);
    encoding::setValue<uint32_t>(*enc, vocab, 2);
    encoding::setValue<float>(*enc, temperature, 3);
    encoding::setValue<uint32_t>(*enc, topK, 4);
    encoding::setValue<float>(*enc, topP, 5);
    encoding::setValue<uint64_t>(*enc, seed, 6);
    // The position is bound next to the seed as its own argument; this function does not combine
    // them.
    encoding::setValue<uint32_t>(*enc, position, 7);
    encoding::dispatchSingleGroup(*enc, pso);
    enc->endEncoding();
}

SampleTopK64Error::SampleTopK64Error(Case c, int64_t vocab) : case_(c), vocab_(vocab) {
    // The message is built once, so what() can return a pointer that stays valid for as long as
    // the exception object lives. For example, vocab 300000 gives "unsupportedVocabulary(300000)".
    message_ = c == Case::unsupportedVocabulary ? "unsupportedVocabulary(" + std::to_string(vocab) + ")"
                                                : "scratchAllocationFailed";
}
std::string SampleTopK64Error::description() const {
    return message_;
}
const char* SampleTopK64Error::what() const noexcept {
    return message_.c_str();
}

SampleTopK64::SampleTopK64(MetalContext& context, int64_t vocabIn) {
    // The range is checked before any pipeline or buffer is created, so an unsupported vocabulary
    // costs nothing.
    if (vocabIn < 1 || vocabIn > 262144)
        throw SampleTopK64Error::unsupportedVocabulary(vocabIn);
    vocab = static_cast<uint32_t>(vocabIn);
    stage1PSO = context.pipeline("sample_topk64_stage1");
    reducePSO = context.pipeline("sample_topk64_reduce");
    finalPSO = context.pipeline("sample_topk64_final");
    // Each stage-1 group covers 1024 entries and keeps 64 of them. For vocab = 262144 this gives
    // 256 groups and stage1Count = 16384, which the reduce shrinks to 16 groups and stage2Count =
    // 1024. For vocab = 1 it gives 1 and 1 groups with 64 entries each.
    stage1Groups = static_cast<uint32_t>(encoding::ceilDiv(vocab, 1024));
    stage2Groups = static_cast<uint32_t>(encoding::ceilDiv(uint64_t{stage1Groups} * 64, 1024));
    stage1Count = stage1Groups * 64;
    stage2Count = stage2Groups * 64;
    ComputeDevice& device = *context.device();
    // 256 bytes per group holds 64 four-byte entries for each of the values and indices buffers.
    stage1Values = device.newBuffer(uint64_t{stage1Groups} * 256, StorageMode::gpuPrivate);
    stage1Indices = device.newBuffer(uint64_t{stage1Groups} * 256, StorageMode::gpuPrivate);
    stage2Values = device.newBuffer(uint64_t{stage2Groups} * 256, StorageMode::gpuPrivate);
    stage2Indices = device.newBuffer(uint64_t{stage2Groups} * 256, StorageMode::gpuPrivate);
    if (!stage1Values || !stage1Indices || !stage2Values || !stage2Indices)
        throw SampleTopK64Error::scratchAllocationFailed();
    // 512 bytes per group counts both buffers of a stage. The full vocabulary gives (256 + 16) ×
    // 512 = 139264 bytes.
    scratchBytes = (uint64_t{stage1Groups} + stage2Groups) * 512;
}

void SampleTopK64::encode(CommandBuffer& cb, const ComputeBufferRef& probs, const ComputeBufferRef& outToken,
                          float temperature, float topP, uint64_t seed) const {
    // If an encoder cannot be made, that pass is skipped, but the later passes are still
    // attempted.
    if (ComputeCommandEncoder* enc = cb.computeCommandEncoder()) {
        enc->setComputePipelineState(stage1PSO);
        enc->setBuffer(probs, 0, 0);
        enc->setBuffer(stage1Values, 0, 1);
        enc->setBuffer(stage1Indices, 0, 2);
        encoding::setValue<uint32_t>(*enc, vocab, 3);
        enc->dispatchThreadgroups({stage1Groups, 1, 1}, {256, 1, 1});
        enc->endEncoding();
    }
    if (ComputeCommandEncoder* enc = cb.computeCommandEncoder()) {
        enc->setComputePipelineState(reducePSO);
        enc->setBuffer(stage1Values, 0, 0);
        enc->setBuffer(stage1Indices, 0, 1);
        enc->setBuffer(stage2Values, 0, 2);
        enc->setBuffer(stage2Indices, 0, 3);
        // The reduce reads every candidate from stage 1, including the unused slots of partial
        // groups.
        encoding::setValue<uint32_t>(*enc, stage1Count, 4);
        enc->dispatchThreadgroups({stage2Groups, 1, 1}, {256, 1, 1});
        enc->endEncoding();
    }
    if (ComputeCommandEncoder* enc = cb.computeCommandEncoder()) {
        enc->setComputePipelineState(finalPSO);
        enc->setBuffer(stage2Values, 0, 0);
        enc->setBuffer(stage2Indices, 0, 1);
        enc->setBuffer(outToken, 0, 2);
        encoding::setValue<uint32_t>(*enc, stage2Count, 3);
        encoding::setValue<float>(*enc, temperature, 4);
        encoding::setValue<float>(*enc, topP, 5);
        encoding::setValue<uint64_t>(*enc, seed, 6);
        // The final draw runs in one group of 256 threads over the stage2Count candidates.
        enc->dispatchThreadgroups({1, 1, 1}, {256, 1, 1});
        enc->endEncoding();
    }
}

} // namespace morva
