// Kernel module "prefill": prefill block kernels.
// Kernel source for the CPU compute device, compiled as C++ (see
// Infrastructure/Compute/KernelSource.hpp for how a kernel is written and registered).
// The ten main modules form one unit in a fixed order, so this one may use what earlier ones declare.

// ---- Chunk attention, embedding, norms, projections, epilogues and the logit head ----
// (block kernels go here)

// end of the block kernels

// ---- Chunk router, token-expert pairs and the routed-expert tiles ----

#include "MorvaEngine/Kernels/MoE/RouterMath.hpp"
#include "MorvaEngine/Kernels/Prefill/MoE/PrefillGroupedRoutedMoEStreamedParams.hpp"
#include "MorvaEngine/Kernels/Prefill/MoE/PrefillRoutedPairMath.hpp"

namespace morva::kernels {

// The router of a chunk, one thread group per token row: the decode router's logits (8-bit GEMV
// of the row scaled by the effective scale) and top-k selection for that row. Buffers 0-2 the
// router tensor, 3 hidden rows (FP16), 4 effective scale (BF16), 5 per-expert scale (BF16),
// 6 ids (u32) and 7 weights (FP16), topK per row; bytes 8 rows, 9 experts, 10 d, 11 top-k,
// 12 row stride.
template <SimdPath P> static void prefillRouterGemma4Block(const DispatchArgs& args, GroupRange groups) {
    const uint32_t rows = args.bytes<uint32_t>(8), experts = args.bytes<uint32_t>(9);
    const uint32_t d = args.bytes<uint32_t>(10), topK = args.bytes<uint32_t>(11);
    const uint32_t stride = args.bytes<uint32_t>(12);
    MORVA_CHECK_MSG(experts <= 256 && d % kmath::kQuantGroupSize == 0 && stride >= d,
                    "router shape out of range");
    MORVA_CHECK_MSG(topK >= 1 && topK <= std::min(experts, kmath::kRouterMaxTopK),
                    "router top-k out of range");
    const uint64_t gpr = d / kmath::kQuantGroupSize;
    auto w = args.buffer<const uint8_t>(0, uint64_t{experts} * d);
    auto s = args.buffer<const uint16_t>(1, experts * gpr);
    auto b = args.buffer<const uint16_t>(2, experts * gpr);
    auto x = args.buffer<const uint16_t>(3, uint64_t{rows - 1} * stride + d);
    auto scale = args.buffer<const uint16_t>(4, d);
    auto perExpert = args.buffer<const uint16_t>(5, experts);
    auto ids = args.buffer<uint32_t>(6, uint64_t{rows} * topK);
    auto weights = args.buffer<uint16_t>(7, uint64_t{rows} * topK);
    thread_local std::vector<float> scaled;
    thread_local kmath::QuantVector prepared;
    float logits[256];
    scaled.resize(d);
    for (uint64_t t = groups.begin; t < std::min<uint64_t>(groups.end, rows); ++t) {
        const uint16_t* row = x.data() + t * stride;
        for (uint32_t i = 0; i < d; ++i)
            scaled[i] = kmath::halfToFloat(row[i]) * kmath::bf16ToFloat(scale[i]);
        prepared.prepareInt8(scaled.data(), d);
        for (uint32_t e = 0; e < experts; ++e)
            logits[e] = int8RowDot(w.data(), s.data(), b.data(), e, prepared, P);
        kmath::routerSelectTopK(logits, experts, perExpert.data(), topK, ids.data() + t * topK,
                                weights.data() + t * topK);
    }
}

MORVA_KERNEL(prefill_router_gemma4_block,
             .entry = {.scalar = prefillRouterGemma4Block<SimdPath::scalar>,
                       .avx2 = prefillRouterGemma4Block<SimdPath::avx2>,
                       .avx512 = prefillRouterGemma4Block<SimdPath::avx512>},
             .bindings = {bufferBinding(0), bufferBinding(1), bufferBinding(2), bufferBinding(3),
                          bufferBinding(4), bufferBinding(5), bufferBinding(6), bufferBinding(7),
                          bytesBinding<uint32_t>(8), bytesBinding<uint32_t>(9), bytesBinding<uint32_t>(10),
                          bytesBinding<uint32_t>(11), bytesBinding<uint32_t>(12)});

// The tile's pairs of one microbatch as the batched kernels see them (bytes 10: the parameter
// block; buffer 1 the sorted pairs; 9 the tile's argument buffer of 16 blobs).
static kmath::RoutedPairBatch routedPairBatch(const DispatchArgs& args) {
    const auto params = args.bytes<PrefillGroupedRoutedMoEStreamedParams>(10);
    MORVA_CHECK_MSG(params.expertCount <= PrefillGroupedRoutedMoEStreamedParams::maxExperts,
                    "a tile binds at most 16 experts");
    const uint64_t end = uint64_t{params.pairStart} + params.pairCount;
    auto pairs = args.buffer<const PrefillTokenExpertPair>(1, end);
    kmath::RoutedPairBatch batch;
    batch.pairs = pairs.data() + params.pairStart;
    batch.count = params.pairCount;
    batch.experts = args.arguments(9, params.expertCount).data();
    std::copy(std::begin(params.expertIDs), std::end(params.expertIDs), batch.expertIDs.begin());
    batch.expertCount = params.expertCount;
    batch.offsets = params.offsets;
    batch.hidden = params.hiddenSize;
    batch.inter = params.intermediateSize;
    batch.topK = params.topK;
    batch.rowStride = params.rowStrideElements;
    MORVA_CHECK_MSG(batch.rowStride >= batch.hidden, "routed row stride is shorter than a row");
    return batch;
}

// Largest token and (token, rank) row the batch names, for the bounds of the row buffers.
static uint64_t routedRowsSpanned(const kmath::RoutedPairBatch& b, bool byRank) {
    uint64_t rows = 0;
    for (uint32_t i = 0; i < b.count; ++i) {
        const PrefillTokenExpertPair& p = b.pairs[i];
        MORVA_CHECK_MSG(p.rank < b.topK, "routed pair rank out of range");
        rows = std::max(rows, (byRank ? uint64_t{p.token} * b.topK + p.rank : uint64_t{p.token}) + 1);
    }
    return rows;
}

// Phase one over a microbatch of pairs (grid intermediate x pairs, whole grid at once): buffers
// 0 input rows (FP16), 1 sorted pairs, 7 gate/up/activation rows (FP16, 3 x intermediate per pair),
// 9 argument buffer; bytes 10 the parameter block.
template <SimdPath P> static void prefillGroupedRoutedPhase1(const DispatchArgs& args, GroupRange) {
    const kmath::RoutedPairBatch b = routedPairBatch(args);
    if (b.count == 0)
        return;
    const uint64_t rows = routedRowsSpanned(b, false);
    auto hidden = args.buffer<const uint16_t>(0, (rows - 1) * b.rowStride + b.hidden);
    auto scratch = args.buffer<uint16_t>(7, 3ull * b.inter * b.count);
    kmath::routedGateUpActBatch(b, hidden.data(), scratch.data(), args.pool, P);
}

// Down over the same microbatch (grid hidden x pairs): buffers 1 sorted pairs, 5 route partials
// (FP16, row token x topK + rank), 7 the phase-one rows, 8 down staging rows (FP16, hidden per
// pair), 9 argument buffer; bytes 10 the parameter block.
template <SimdPath P> static void prefillGroupedRoutedDown(const DispatchArgs& args, GroupRange) {
    const kmath::RoutedPairBatch b = routedPairBatch(args);
    if (b.count == 0)
        return;
    const uint64_t rows = routedRowsSpanned(b, true);
    auto partials = args.buffer<uint16_t>(5, (rows - 1) * b.rowStride + b.hidden);
    auto scratch = args.buffer<const uint16_t>(7, 3ull * b.inter * b.count);
    auto staging = args.buffer<uint16_t>(8, uint64_t{b.hidden} * b.count);
    kmath::routedDownBatch(b, scratch.data(), staging.data(), partials.data(), args.pool, P);
}

#define MORVA_ROUTED_ENTRY(fn)                                                                               \
    { .scalar = fn<SimdPath::scalar>, .avx2 = fn<SimdPath::avx2>, .avx512 = fn<SimdPath::avx512> }

MORVA_KERNEL(prefill_grouped_routed_moe_batched_phase1,
             .entry = MORVA_ROUTED_ENTRY(prefillGroupedRoutedPhase1),
             .bindings = {bufferBinding(0), bufferBinding(1), bufferBinding(7), argumentBufferBinding(9, 16),
                          bytesBinding<PrefillGroupedRoutedMoEStreamedParams>(10)},
             .splitsGrid = true);
MORVA_KERNEL(prefill_grouped_routed_moe_batched_down, .entry = MORVA_ROUTED_ENTRY(prefillGroupedRoutedDown),
             .bindings = {bufferBinding(1), bufferBinding(5), bufferBinding(7), bufferBinding(8),
                          argumentBufferBinding(9, 16),
                          bytesBinding<PrefillGroupedRoutedMoEStreamedParams>(10)},
             .splitsGrid = true);

#undef MORVA_ROUTED_ENTRY

} // namespace morva::kernels

// end of the routed path
