/*
 * Plans and encodes split-KV decode attention. plan() takes the chunk split from
 * kmath::attentionSplit and chooses a partial and a combine pipeline by shape, chunk count, query
 * grouping and ring capacity. The constructor builds the fixed pipelines and three scratch buffers
 * up front. encode() plans, fetches the partial pipeline (building the ring-specialized one on
 * demand) and dispatches the partial pass and then the combine pass, with the scratch buffers
 * carrying the per-chunk results from one pass to the next. Every encode call on one object writes
 * the same scratch buffers.
 */
#include "MorvaEngine/Kernels/Attention/Attention.hpp"

#include "MorvaEngine/Infrastructure/Metal/MetalError.hpp"
#include "MorvaEngine/Kernels/Attention/DecodeAttentionMath.hpp"
#include "MorvaEngine/Kernels/Primitives/KernelEncoding.hpp"
#include "Platform/Check.hpp"

namespace morva {
namespace {

using encoding::boolValue;
using encoding::uintValue;

// Sized for the largest split attentionSplit allows: at most 16 query heads times at most 64
// chunks, giving 16 x 64 x 4 = 4096 bytes.
constexpr uint64_t kPartialEntryBytes = 16 * 64 * 4;           // one f32 per (query head, chunk)
// Each entry adds a head vector of up to 512 floats (the head dimension cap): 16 x 64 x 512 x 4
// bytes = 2 MiB.
constexpr uint64_t kPartialOutputBytes = 16ull * 64 * 512 * 4; // one head vector per (query head, chunk)

std::vector<MetalFunctionConstant> shapeConstants(uint32_t headDim, uint32_t qHeads, uint32_t kvHeads) {
    // Constants 60 to 62 carry the shape, and every shape-specialized pipeline also sets constant
    // 63 to true.
    return {uintValue(60, headDim), uintValue(61, qHeads), uintValue(62, kvHeads), boolValue(63, true)};
}
// Takes the vector by value, so the shared base list (sliding or full) stays unchanged for the
// next pipeline built from it.
std::vector<MetalFunctionConstant> with(std::vector<MetalFunctionConstant> c, MetalFunctionConstant extra) {
    c.push_back(extra);
    return c;
}

// Only this shape and the full shape below have specialized pipelines; any other shape takes the
// generic ones.
bool isSlidingShape(const Attention::Shape& s) {
    return s.headDim == 256 && s.numQHeads == 16 && s.numKVHeads == 8;
}
bool isFullShape(const Attention::Shape& s) {
    return s.headDim == 512 && s.numQHeads == 16 && s.numKVHeads == 2;
}

// The non-grouped partial pipelines by shape and chunk count.
Attention::PartialPipeline ungroupedPartial(const Attention::Shape& s, uint32_t chunks) {
    if (isFullShape(s))
        return chunks == 16 ? Attention::PartialPipeline::partialFullChunks16
                            : Attention::PartialPipeline::partialFull;
    if (isSlidingShape(s))
        return Attention::PartialPipeline::partialSWA;
    return Attention::PartialPipeline::partial;
}

Attention::CombinePipeline combineFor(const Attention::Shape& s, uint32_t chunks) {
    if (isSlidingShape(s))
        return chunks == 16 ? Attention::CombinePipeline::combineSWAChunks16
                            : Attention::CombinePipeline::combineSWA;
    if (isFullShape(s))
        return chunks == 16 ? Attention::CombinePipeline::combineFullChunks16
                            : Attention::CombinePipeline::combineFull;
    return Attention::CombinePipeline::combine;
}

} // namespace

Attention::Plan Attention::plan(const Shape& s) {
    const kmath::AttentionSplit split = kmath::attentionSplit(s.fullAttention, s.slidingWindow, s.length,
                                                              s.numQHeads, s.numKVHeads, s.headDim);
    Plan p;
    p.chunks = split.chunks;
    p.tokensPerChunk = split.tokensPerChunk;
    p.windowStart = split.windowStart;
    // Sliding layers whose query group is under 3 take the grouped kernel, one group per (key/value
    // head, chunk).
    p.groupedKernel = !s.fullAttention && s.numQHeads / s.numKVHeads < 3;
    // For example, a sliding 256/16/8 shape with length 1000 and window 512 gives windowStart 488,
    // n 512, c 8 and group 2, so 16 chunks of 32 tokens; it then takes gqaPartialSWAChunks16 with
    // 8 x 16 = 128 groups.
    if (p.groupedKernel) {
        p.partial = isSlidingShape(s) ? (p.chunks == 16 ? PartialPipeline::gqaPartialSWAChunks16
                                                        : PartialPipeline::gqaPartialSWA)
                                      : PartialPipeline::gqaPartial;
        p.partialGroups = uint64_t{s.numKVHeads} * p.chunks;
    } else {
        p.partial = ungroupedPartial(s, p.chunks);
        p.partialGroups = uint64_t{s.numQHeads} * p.chunks;
    }
    // The ring pipeline replaces only the partial choice, and groupedKernel and partialGroups stay
    // as chosen above. It applies only once positions have wrapped (capacity below length), and
    // the cast is exact because the capacity is then below a uint32_t length.
    if (!s.fullAttention && s.ringCapacity > 0 && s.ringCapacity < s.length) {
        p.partial = PartialPipeline::ringSpecialized;
        p.ringCapacity = static_cast<uint32_t>(s.ringCapacity);
    }
    p.combine = combineFor(s, p.chunks);
    return p;
}

// Every fixed pipeline and scratch buffer is built here, so encode() allocates nothing except a
// ring-specialized pipeline.
Attention::Attention(MetalContext& context) : ctx_(context) {
    const auto sliding = shapeConstants(256, 16, 8);
    const auto full = shapeConstants(512, 16, 2);
    const auto chunks16 = uintValue(65, 16);
    psoPartial_ = ctx_.pipeline("attention_decode_partial");
    psoGQAPartial_ = ctx_.pipeline("attention_decode_gqa_swa_partial");
    psoCombine_ = ctx_.pipeline("attention_decode_combine");
    psoPartialSWA_ = ctx_.pipeline("attention_decode_partial", sliding);
    psoPartialFull_ = ctx_.pipeline("attention_decode_partial", full);
    psoGQAPartialSWA_ = ctx_.pipeline("attention_decode_gqa_swa_partial", sliding);
    psoGQAPartialSWAChunks16_ = ctx_.pipeline("attention_decode_gqa_swa_partial", with(sliding, chunks16));
    psoPartialFullChunks16_ = ctx_.pipeline("attention_decode_partial", with(full, chunks16));
    psoCombineSWA_ = ctx_.pipeline("attention_decode_combine", sliding);
    psoCombineFull_ = ctx_.pipeline("attention_decode_combine", full);
    psoCombineSWAChunks16_ = ctx_.pipeline("attention_decode_combine", with(sliding, chunks16));
    psoCombineFullChunks16_ = ctx_.pipeline("attention_decode_combine", with(full, chunks16));
    ComputeDevice& device = *ctx_.device();
    mPartial_ = device.newBuffer(kPartialEntryBytes);
    dPartial_ = device.newBuffer(kPartialEntryBytes);
    oPartial_ = device.newBuffer(kPartialOutputBytes);
    // Any failed allocation throws, so a constructed object always holds all three scratch
    // buffers.
    if (!mPartial_ || !dPartial_ || !oPartial_)
        throw MetalError::missingFunction("attention split-KV scratch");
}

// Fixed choices return a prebuilt pipeline. The ring case asks the context on every call for a
// pipeline keyed by the shape constants, the chunks-16 constant when there are 16 chunks, and
// constant 69 set to the ring capacity.
ComputePipelineRef Attention::partialPipeline(const Plan& plan, const Shape& s) {
    switch (plan.partial) {
    case PartialPipeline::partial:
        return psoPartial_;
    case PartialPipeline::gqaPartial:
        return psoGQAPartial_;
    case PartialPipeline::partialSWA:
        return psoPartialSWA_;
    case PartialPipeline::partialFull:
        return psoPartialFull_;
    case PartialPipeline::gqaPartialSWA:
        return psoGQAPartialSWA_;
    case PartialPipeline::gqaPartialSWAChunks16:
        return psoGQAPartialSWAChunks16_;
    case PartialPipeline::partialFullChunks16:
        return psoPartialFullChunks16_;
    case PartialPipeline::ringSpecialized:
        break;
    }
    auto constants = shapeConstants(s.headDim, s.numQHeads, s.numKVHeads);
    if (plan.chunks == 16)
        constants.push_back(uintValue(65, 16));
    constants.push_back(uintValue(69, plan.ringCapacity));
    const char* name = plan.groupedKernel ? "attention_decode_gqa_swa_partial" : "attention_decode_partial";
    // A build failure becomes a checked process stop with a message; the rethrow only keeps the
    // function from ending without a return.
    try {
        return ctx_.pipeline(name, std::move(constants));
    } catch (...) {
        MORVA_CHECK_MSG(false, "the ring-specialized attention pipeline cannot be built");
        throw;
    }
}

// Shapes without a specialized combine fall back to the generic psoCombine_.
ComputePipelineRef Attention::combinePipeline(CombinePipeline which) const {
    switch (which) {
    case CombinePipeline::combineSWA:
        return psoCombineSWA_;
    case CombinePipeline::combineFull:
        return psoCombineFull_;
    case CombinePipeline::combineSWAChunks16:
        return psoCombineSWAChunks16_;
    case CombinePipeline::combineFullChunks16:
        return psoCombineFullChunks16_;
    case CombinePipeline::combine:
        break;
    }
    return psoCombine_;
}

void Attention::encode(CommandBuffer& commandBuffer, const ComputeBufferRef& qScratch,
                       const ComputeBufferRef& attnOut, const ComputeBufferRef& keyCache,
                       const ComputeBufferRef& valueCache, const Shape& shape) {
    // The plan is recomputed on every call, since it depends on the current length.
    const Plan p = plan(shape);
    const ComputePipelineRef partial = partialPipeline(p, shape);
    ComputeCommandEncoder* enc = commandBuffer.computeCommandEncoder();
    // With no encoder available, the call returns having encoded nothing.
    if (!enc)
        return;
    enc->setComputePipelineState(partial);
    enc->setBuffer(qScratch, 0, 0);
    enc->setBuffer(keyCache, 0, 1);
    enc->setBuffer(valueCache, 0, 2);
    // The partial pass writes the per-chunk results into the three scratch buffers, and the
    // combine pass below reads them back in the same binding order.
    enc->setBuffer(mPartial_, 0, 3);
    enc->setBuffer(dPartial_, 0, 4);
    enc->setBuffer(oPartial_, 0, 5);
    encoding::setValue<uint32_t>(*enc, shape.headDim, 6);
    encoding::setValue<uint32_t>(*enc, shape.numQHeads, 7);
    encoding::setValue<uint32_t>(*enc, shape.numKVHeads, 8);
    encoding::setValue<uint32_t>(*enc, shape.length, 9);
    encoding::setValue<uint32_t>(*enc, p.windowStart, 10);
    encoding::setValue<uint32_t>(*enc, p.tokensPerChunk, 11);
    encoding::setValue<uint32_t>(*enc, p.chunks, 12);
    encoding::setValue<float>(*enc, 1.0f, 13);
    // One threadgroup per partial group: per query head and chunk, or per key/value head and chunk
    // for the grouped kernel.
    enc->dispatchThreadgroups({p.partialGroups, 1, 1}, {encoding::singleGroupWidth(partial), 1, 1});
    enc->endEncoding();

    const ComputePipelineRef combine = combinePipeline(p.combine);
    enc = commandBuffer.computeCommandEncoder();
    if (!enc)
        return;
    enc->setComputePipelineState(combine);
    enc->setBuffer(mPartial_, 0, 0);
    enc->setBuffer(dPartial_, 0, 1);
    enc->setBuffer(oPartial_, 0, 2);
    enc->setBuffer(attnOut, 0, 3);
    encoding::setValue<uint32_t>(*enc, shape.headDim, 4);
    encoding::setValue<uint32_t>(*enc, p.chunks, 5);
    // One threadgroup per query head merges that head's chunks into attnOut.
    enc->dispatchThreadgroups({shape.numQHeads, 1, 1}, {encoding::singleGroupWidth(combine), 1, 1});
    enc->endEncoding();
}

} // namespace morva
