/*
 * Plans and encodes causal prefill attention on the GPU for a chunk of query rows. The constructor
 * builds a tiled kernel and, on apple10-family devices, an optional tensor-operation kernel. plan
 * validates the parameters and picks one of the two, falling back to the tiled kernel unless the
 * validity-v2 path is demanded. pipelineFor maps the chosen dispatch to its pipeline and
 * specializes the tiled kernel for a ring-buffered key/value cache. encodeCausal then binds query,
 * key, value, output and parameters at indices 0 to 4 and dispatches one thread group per query
 * row and head group.
 */
#include "MorvaEngine/Kernels/Attention/PrefillAttention.hpp"

#include "MorvaEngine/Kernels/Primitives/KernelEncoding.hpp"
#include "Platform/Check.hpp"

namespace morva {
namespace {

bool fitsU32(uint64_t value) {
    return value <= UINT32_MAX;
}

// The zero-head check comes first because the multiple check below divides by numKVHeads. The
// 32-bit fit checks come before the stride and kvLength checks, so those products and sums are
// known to fit in 32 bits.
void checkParams(const PrefillAttentionParams& p) {
    MORVA_CHECK_MSG(p.numKVHeads != 0, "prefill attention needs key/value heads");
    MORVA_CHECK_MSG(fitsU32(uint64_t{p.numQHeads} * p.headDim) && fitsU32(uint64_t{p.numKVHeads} * p.headDim),
                    "prefill attention head sizes exceed 32 bits");
    MORVA_CHECK_MSG(fitsU32(uint64_t{p.startPosition} + p.queryCount),
                    "prefill attention positions exceed 32 bits");
    MORVA_CHECK_MSG(p.headDim != 0 && p.queryCount != 0 && p.numQHeads != 0,
                    "prefill attention shape is empty");
    MORVA_CHECK_MSG(p.numQHeads % p.numKVHeads == 0, "query heads must be a multiple of key/value heads");
    MORVA_CHECK_MSG(p.qTokenStrideElements >= p.numQHeads * p.headDim &&
                        p.outTokenStrideElements >= p.numQHeads * p.headDim,
                    "prefill attention query or output stride too small");
    MORVA_CHECK_MSG(p.kvTokenStrideElements >= p.numKVHeads * p.headDim,
                    "prefill attention key/value stride too small");
    MORVA_CHECK_MSG(p.kvLength >= p.startPosition + p.queryCount,
                    "prefill attention kvLength below the chunk's end");
}

} // namespace

PrefillAttention::PrefillAttention(MetalContext& context) : context_(context) {
    psoCausalTiled_ = context.pipeline("attention_prefill_causal_tiled");
    if (context.device()->supportsFamily(GpuFamily::apple10))
        psoFullTensorOps2DValidityV2_ =
            encoding::optionalPipeline(context, "attention_prefill_full_tensorops_2d_validity_v2", {});
}

PrefillAttention::Dispatch PrefillAttention::plan(const PrefillAttentionParams& p, uint32_t kvRingCapacity,
                                                  RuntimePrefillAttentionPath path) {
    checkParams(p);
    const bool tensorPath = path == RuntimePrefillAttentionPath::fullTensorOps2DPreferred ||
                            path == RuntimePrefillAttentionPath::fullTensorOps2DValidityV2;
    // Only one shape can take the tensor-operation kernel: a non-ring cache, head dimension 512,
    // 16 query heads over 2 key/value heads, and unit scale.
    const bool eligible = tensorPath && kvRingCapacity == 0 && p.headDim == 512 && p.numQHeads == 16 &&
                          p.numKVHeads == 2 && p.scale == 1.0f;
    Dispatch d;
    if (eligible && psoFullTensorOps2DValidityV2_) {
        d.tensorOps = true;
        // Each thread group covers 8 query heads. With 16 query heads that gives 2 groups per
        // query row, and since 16 / 2 = 8 query heads share each key/value head, there is one
        // group per key/value head.
        d.threadgroups = {p.queryCount, p.numQHeads / 8, 1};
        d.threadsPerThreadgroup = {128, 1, 1};
        MORVA_CHECK_MSG(psoFullTensorOps2DValidityV2_->maxTotalThreadsPerThreadgroup() >= 128,
                        "prefill attention thread group exceeds the pipeline's limit");
        return d;
    }
    // This point is reached when the tensor kernel is ineligible or missing. The preferred path
    // then falls back to the tiled kernel, while an eligible request for the validity-v2 path
    // without its kernel stops the process.
    MORVA_CHECK_MSG(!(eligible && path == RuntimePrefillAttentionPath::fullTensorOps2DValidityV2),
                    "the validity-v2 prefill attention path needs the tensor-operation kernel");
    d.ringCapacity = kvRingCapacity;
    const ComputePipelineRef& pso = pipelineFor(d);
    const uint64_t width = std::max<uint64_t>(pso->threadExecutionWidth(), 1);
    // The tiled kernel gets one thread per head-dimension element, rounded up to whole execution
    // widths: headDim 80 at width 32 gives 3 x 32 = 96 threads, and a width of 0 is treated as 1.
    const uint64_t threads = std::max<uint64_t>(encoding::ceilDiv(p.headDim, width) * width, width);
    MORVA_CHECK_MSG(pso->maxTotalThreadsPerThreadgroup() >= threads,
                    "prefill attention thread group exceeds the pipeline's limit");
    d.threadgroups = {p.queryCount, p.numQHeads, 1};
    d.threadsPerThreadgroup = {threads, 1, 1};
    return d;
}

ComputePipelineRef PrefillAttention::pipelineFor(const Dispatch& d) {
    if (d.tensorOps)
        return psoFullTensorOps2DValidityV2_;
    if (d.ringCapacity == 0)
        return psoCausalTiled_;
    // A ring cache needs the tiled kernel specialized on its capacity. Any exception while
    // building it is turned into a check failure.
    try {
        return context_.pipeline("attention_prefill_causal_tiled", {encoding::uintValue(76, d.ringCapacity)});
    } catch (...) {
        MORVA_CHECK_MSG(false, "the ring-specialized prefill attention pipeline cannot be built");
    }
    return nullptr;
}

void PrefillAttention::encodeCausal(CommandBuffer& cb, const ComputeBufferRef& q, int64_t qOffset,
                                    const ComputeBufferRef& k, int64_t kOffset, const ComputeBufferRef& v,
                                    int64_t vOffset, const ComputeBufferRef& out, int64_t outOffset,
                                    const PrefillAttentionParams& params, uint32_t kvRingCapacity,
                                    RuntimePrefillAttentionPath path) {
    MORVA_CHECK_MSG(qOffset >= 0 && kOffset >= 0 && vOffset >= 0 && outOffset >= 0,
                    "prefill attention offsets must not be negative");
    const Dispatch d = plan(params, kvRingCapacity, path);
    const ComputePipelineRef pso = pipelineFor(d);
    ComputeCommandEncoder* enc = cb.computeCommandEncoder();
    // Without an encoder nothing is bound or dispatched, and the call returns without reporting
    // it.
    if (!enc)
        return;
    enc->setComputePipelineState(pso);
    enc->setBuffer(q, static_cast<uint64_t>(qOffset), 0);
    enc->setBuffer(k, static_cast<uint64_t>(kOffset), 1);
    enc->setBuffer(v, static_cast<uint64_t>(vOffset), 2);
    enc->setBuffer(out, static_cast<uint64_t>(outOffset), 3);
    // The parameter block is passed by value at index 4, after the four buffers.
    encoding::setValue(*enc, params, 4);
    enc->dispatchThreadgroups(d.threadgroups, d.threadsPerThreadgroup);
    enc->endEncoding();
}

} // namespace morva
