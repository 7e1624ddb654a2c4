// Time per draw of the sampler on the full 262,144-entry vocabulary, as the generation loop runs
// it: one command buffer per token (soft-capped softmax, then the general kernel or the top-64
// stages), committed and waited for, with the token read back. Next to it, the same run's baseline:
// one plain pass over the logits (FP16 to f32 and a sum), the least any draw must do.
//
//   build/bench_Sampler --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// Read "median" (and "min" for the best round). Logits are random with a few hundred likely tokens,
// like a model's; the draws are seeded by position.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "MorvaEngine/Infrastructure/Compute/CommandQueue.hpp"
#include "MorvaEngine/Infrastructure/Compute/ComputeDevice.hpp"
#include "MorvaEngine/Infrastructure/Compute/Float16.hpp"
#include "MorvaEngine/Infrastructure/Metal/MetalContext.hpp"
#include "MorvaEngine/Runtime/Generation/Sampler.hpp"

namespace morva::bench {
namespace {

constexpr uint32_t kVocab = 262144;

std::vector<uint16_t> modelLikeLogits() {
    std::mt19937 rng(9);
    std::normal_distribution<float> body(0.0f, 2.0f);
    std::vector<uint16_t> logits(kVocab);
    for (uint32_t i = 0; i < kVocab; ++i)
        logits[i] = floatToHalf(body(rng) + (i % 997 == 0 ? 12.0f : 0.0f));
    return logits;
}

struct Fixture {
    Fixture()
        : context(ComputeDevice::create({}), ResourceBundle::module()), sampler(context, kVocab, 30.0f),
          host(modelLikeLogits()) {
        ComputeDevice& device = *context.device();
        logits = device.newBuffer(host.data(), uint64_t{kVocab} * 2);
        probs = device.newBuffer(uint64_t{kVocab} * 2);
        out = device.newBuffer(4);
    }
    MetalContext context;
    Sampler sampler;
    std::vector<uint16_t> host;
    ComputeBufferRef logits, probs, out;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

GenerationConfig setting(int index) {
    GenerationConfig c;
    c.seed = 1;
    switch (index) {
    case 0: // greedy
        c.temperature = 0.0f;
        break;
    case 1: // top-k 64 (the request defaults: temperature 0.2, top-p 0.95)
        c.temperature = 0.2f;
        c.topK = 64;
        c.topP = 0.95f;
        break;
    case 2: // top-k 256 with top-p 0.95
        c.temperature = 0.8f;
        c.topK = 256;
        c.topP = 0.95f;
        break;
    case 3: // the whole vocabulary at temperature 1
        c.temperature = 1.0f;
        break;
    case 4: // the hottest accepted temperature over the whole vocabulary, with a penalty
        c.temperature = 2.0f;
        c.repetitionPenalty = 1.1f;
        break;
    }
    return c;
}

void Draw(benchmark::State& state) {
    Fixture& f = fixture();
    const GenerationConfig config = setting(static_cast<int>(state.range(0)));
    std::vector<int32_t> history(512);
    for (std::size_t i = 0; i < history.size(); ++i)
        history[i] = static_cast<int32_t>(i * 509 % kVocab);
    int64_t position = 0;
    for (auto _ : state) {
        std::shared_ptr<CommandBuffer> cb = f.context.queue()->commandBuffer();
        f.sampler.sample(*cb, f.logits, f.probs, history, config, position++ % 4096, f.out);
        cb->commit();
        cb->waitUntilCompleted();
        benchmark::DoNotOptimize(*static_cast<const uint32_t*>(f.out->contents()));
    }
}

void PlainLogitPass(benchmark::State& state) {
    Fixture& f = fixture();
    const auto* logits = static_cast<const uint16_t*>(f.logits->contents());
    std::vector<float> row(4096);
    for (auto _ : state) {
        float sum = 0.0f;
        for (uint32_t begin = 0; begin < kVocab; begin += 4096) {
            halfToFloat(logits + begin, row.data(), 4096);
            for (float v : row)
                sum += v;
        }
        benchmark::DoNotOptimize(sum);
    }
}

} // namespace
} // namespace morva::bench

BENCHMARK(morva::bench::PlainLogitPass)->Unit(benchmark::kMillisecond);
BENCHMARK(morva::bench::Draw)
    ->ArgName("greedy0_topk64_1_topk256p95_2_full3_hotPenalty4")
    ->DenseRange(0, 4)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
