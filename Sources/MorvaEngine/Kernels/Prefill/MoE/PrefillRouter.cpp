/*
 * Checks the router's shape limits, encodes its single dispatch, and turns the router's read-back
 * id and weight arrays into token-expert pairs. encodeGemma4Block binds eight buffer slices at
 * indices 0 to 7 and five 32-bit scalars at 8 to 12, then launches one thread group per query row.
 * makeTokenExpertPairs walks the two token-major arrays in the same (token, rank) order the kernel
 * wrote them.
 */
#include "MorvaEngine/Kernels/Prefill/MoE/PrefillRouter.hpp"

#include <algorithm>

#include "MorvaEngine/Kernels/Primitives/KernelEncoding.hpp"
#include "Platform/Check.hpp"

namespace morva {

PrefillRouter::PrefillRouter(MetalContext& context) : pso(context.pipeline("prefill_router_gemma4_block")) {}

void PrefillRouter::encodeGemma4Block(CommandBuffer& commandBuffer, const Gemma4BlockBindings& b,
                                      uint32_t queryCount, uint32_t numExperts, uint32_t d, uint32_t topK,
                                      uint32_t hiddenStrideElements) const {
    // All shape checks run before an encoder is created, so a failing one stops the process with
    // no encoder left open.
    MORVA_CHECK_MSG(hiddenStrideElements >= d, "router row stride is shorter than a row");
    MORVA_CHECK_MSG(d % 64 == 0, "router width must be a multiple of 64");
    MORVA_CHECK_MSG(queryCount >= 1, "the router needs at least one row");
    MORVA_CHECK_MSG(numExperts <= 256, "the router takes at most 256 experts");
    MORVA_CHECK_MSG(topK >= 1 && topK <= 64, "router top-k must be in 1...64");
    // More choices than experts would repeat ids or name experts that do not exist.
    MORVA_CHECK_MSG(topK <= numExperts, "router top-k exceeds the expert count");
    ComputeCommandEncoder* enc = commandBuffer.computeCommandEncoder();
    // Nothing is bound yet, so returning here leaves the command buffer without this dispatch.
    if (!enc)
        return;
    auto bind = [&](const BufferSlice& slice, uint32_t index) {
        // The offset is checked before the cast to uint64_t, where a negative value would become a
        // huge offset.
        MORVA_CHECK_MSG(slice.offset >= 0, "negative buffer offset");
        enc->setBuffer(slice.buffer, static_cast<uint64_t>(slice.offset), index);
    };
    enc->setComputePipelineState(pso);
    bind(b.weights, 0);
    bind(b.scales, 1);
    bind(b.biases, 2);
    bind(b.hidden, 3);
    bind(b.effectiveScale, 4);
    bind(b.perExpertScale, 5);
    bind(b.outIndices, 6);
    bind(b.outWeights, 7);
    encoding::setValue<uint32_t>(*enc, queryCount, 8);
    encoding::setValue<uint32_t>(*enc, numExperts, 9);
    encoding::setValue<uint32_t>(*enc, d, 10);
    encoding::setValue<uint32_t>(*enc, topK, 11);
    encoding::setValue<uint32_t>(*enc, hiddenStrideElements, 12);
    // Threads per group are at least 32 and at least numExperts, capped by the pipeline's limit.
    // For example, 8 experts give 32 threads, and 128 experts give 128 when the pipeline allows
    // it.
    const uint64_t threads =
        std::min<uint64_t>(pso->maxTotalThreadsPerThreadgroup(), std::max(numExperts, 32u));
    enc->dispatchThreadgroups({queryCount, 1, 1}, {threads, 1, 1});
    enc->endEncoding();
}

std::vector<PrefillTokenExpertPair> PrefillRouter::makeTokenExpertPairs(std::span<const uint32_t> indices,
                                                                        std::span<const uint16_t> weights,
                                                                        int64_t queryCount, int64_t topK) {
    MORVA_CHECK_MSG(queryCount >= 0 && topK >= 0, "token and rank counts must be non-negative");
    uint64_t count = 0;
    // The product is formed in 64 bits with an overflow check, so a wrapped count can never match
    // a short span below.
    MORVA_CHECK_MSG(
        !__builtin_mul_overflow(static_cast<uint64_t>(queryCount), static_cast<uint64_t>(topK), &count),
        "pair count overflows");
    MORVA_CHECK_MSG(indices.size() == count && weights.size() == count,
                    "router outputs must hold queryCount x topK entries");
    // The largest index cast below is queryCount - 1 (or topK - 1), so a bound of UINT32_MAX + 1
    // keeps every cast to uint32_t exact.
    MORVA_CHECK_MSG(queryCount <= int64_t{UINT32_MAX} + 1 && topK <= int64_t{UINT32_MAX} + 1,
                    "token and rank must fit in 32 bits");
    std::vector<PrefillTokenExpertPair> pairs;
    pairs.reserve(indices.size());
    for (uint64_t t = 0; t < static_cast<uint64_t>(queryCount); ++t)
        for (uint64_t r = 0; r < static_cast<uint64_t>(topK); ++r) {
            // Row-major index: with topK 4, token 2 at rank 1 reads entry 9.
            const uint64_t i = t * static_cast<uint64_t>(topK) + r;
            pairs.push_back(PrefillTokenExpertPair::withWeightBits(static_cast<uint32_t>(t), indices[i],
                                                                   static_cast<uint32_t>(r), weights[i]));
        }
    return pairs;
}

} // namespace morva
