// The prefill's batched routed-expert kernels on one tile of eight experts of the model's shape
// (hidden 2816, intermediate 704), next to the same run's arithmetic probe.
//
//   build/bench_PrefillRoutedTiles --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// Each iteration (the printed time) is one tile encoded in microbatches of 32 pairs, committed and
// waited for. GFLOP/s counts 2 x pairs x 3 x 2816 x 704 (gate, up and down per pair); probeGFLOP/s
// is twice the f32 FMA rate of the arithmetic probe, measured right after the case on the same
// threads, and ratio the one over the other. Cases: the even spread of a 128-token chunk (8 pairs
// per expert, 64 in the tile), a tile of 32 pairs per expert, and the worst case (all 128 tokens on
// the tile's eight experts, 1,024 pairs). The "max" aggregate is the best round, "median" the median.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <vector>

#include "ArithmeticProbe.hpp"
#include "MorvaEngine/Infrastructure/Compute/CommandQueue.hpp"
#include "MorvaEngine/Infrastructure/Compute/ComputeDevice.hpp"
#include "MorvaEngine/Infrastructure/Compute/Float16.hpp"
#include "MorvaEngine/Infrastructure/Metal/MetalContext.hpp"
#include "MorvaEngine/Kernels/Prefill/MoE/PrefillGroupedRoutedMoE.hpp"
#include "Support/ComputeContexts.hpp"

namespace morva::bench {
namespace {

constexpr uint32_t kHidden = 2816, kInter = 704, kExperts = 8, kTopK = 8;

// One expert blob: gate | up | down, each codes then BF16 scales then biases (plausible values).
ComputeBufferRef makeExpert(ComputeDevice& device, MoEExpertOffsets& off, uint64_t seed) {
    const uint64_t codes = uint64_t{kInter} * kHidden / 2, groups = uint64_t{kInter} * kHidden / 64;
    const uint64_t part = codes + groups * 4;
    ComputeBufferRef blob = device.newBuffer(3 * part);
    auto* base = static_cast<uint8_t*>(blob->contents());
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (uint64_t p = 0; p < 3; ++p) {
        uint8_t* at = base + p * part;
        for (uint64_t i = 0; i < codes; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            at[i] = static_cast<uint8_t>(x);
        }
        auto* s = reinterpret_cast<uint16_t*>(at + codes);
        for (uint64_t g = 0; g < groups; ++g) {
            s[g] = floatToBfloat16(0.01f + 0.001f * static_cast<float>(g % 7));
            s[groups + g] = floatToBfloat16(-0.05f - 0.001f * static_cast<float>(g % 5));
        }
    }
    off = {0,
           uint32_t(codes),
           uint32_t(codes + groups * 2),
           uint32_t(part),
           uint32_t(part + codes),
           uint32_t(part + codes + groups * 2),
           uint32_t(2 * part),
           uint32_t(2 * part + codes),
           uint32_t(2 * part + codes + groups * 2)};
    return blob;
}

void routedTile(benchmark::State& state) {
    const auto pairsPerExpert = static_cast<uint32_t>(state.range(0));
    const auto threads = static_cast<unsigned>(state.range(1));
    MetalContext& ctx = test::computeContext(threads);
    ComputeDevice& device = *ctx.device();
    PrefillGroupedRoutedMoE moe(ctx);
    // Tokens 0..pairsPerExpert-1, each on all eight experts of the tile.
    std::vector<PrefillTokenExpertPair> pairs;
    for (uint32_t t = 0; t < pairsPerExpert; ++t)
        for (uint32_t r = 0; r < kTopK; ++r)
            pairs.push_back(PrefillTokenExpertPair::withWeight(t, r, r, 0.125f));
    const auto routes = PrefillMoEGrouping::groupTokenExpertPairs(pairs, pairsPerExpert, kTopK, kExperts, 8);
    MoEExpertOffsets offsets;
    std::vector<int64_t> ids;
    std::vector<TensorView> views;
    for (uint32_t e = 0; e < kExperts; ++e) {
        TensorView v;
        v.buffer = makeExpert(device, offsets, e + 1);
        v.length = v.buffer->length();
        views.push_back(v);
        ids.push_back(e);
    }
    const PrefillStreamedTileBinding binding(ids, views);
    const auto args = moe.makeStreamedArgumentBuffer(device, binding);
    const auto metadata = PrefillGroupedRoutedMoE::makeStreamedMetadataBuffers(device, routes);
    ComputeBufferRef hidden = device.newBuffer(2ull * pairsPerExpert * kHidden);
    auto* h = static_cast<uint16_t*>(hidden->contents());
    for (uint64_t i = 0; i < uint64_t{pairsPerExpert} * kHidden; ++i)
        h[i] = floatToHalf(static_cast<float>(i % 13) / 13.0f - 0.4f);
    ComputeBufferRef partials = device.newBuffer(4ull * pairsPerExpert * kTopK * kHidden);
    ComputeBufferRef gateUpAct = device.newBuffer(2ull * 32 * 3 * kInter);
    ComputeBufferRef down = device.newBuffer(2ull * 32 * kHidden);
    PrefillGroupedRoutedMoEStreamedParams params;
    params.pairStart = 0;
    params.pairCount = static_cast<uint32_t>(pairs.size());
    params.hiddenSize = kHidden;
    params.intermediateSize = kInter;
    params.topK = kTopK;
    params.rowStrideElements = kHidden;
    params.expertCount = kExperts;
    for (uint32_t e = 0; e < kExperts; ++e)
        params.expertIDs[e] = e;
    params.offsets = offsets;
    for (auto _ : state) {
        auto cb = ctx.queue()->commandBuffer();
        moe.encodeStreamedBatched(
            *cb, {{hidden, 0}, {metadata.sortedPairs, 0}, {partials, 0}, {gateUpAct, 0}, {down, 0}}, args,
            binding, params, 32);
        cb->commit();
        cb->waitUntilCompleted();
    }
    const double flops = 2.0 * pairs.size() * 3.0 * kHidden * kInter;
    state.counters["GFLOP/s"] =
        benchmark::Counter(flops / 1e9, benchmark::Counter::kIsIterationInvariantRate);
    const ArithmeticRate probe = measureArithmetic(3);
    const double probeGflops = 2.0 * (threads == 1 ? probe.oneThreadGMacs : probe.allThreadsGMacs);
    state.counters["probeGFLOP/s"] = probeGflops;
    state.counters["ratio"] =
        benchmark::Counter(flops / 1e9 / probeGflops, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(routedTile)
    ->ArgNames({"pairsPerExpert", "threads"})
    ->Args({8, 8})
    ->Args({32, 8})
    ->Args({128, 8})
    ->Args({128, 4})
    ->Args({128, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
} // namespace morva::bench

BENCHMARK_MAIN();
