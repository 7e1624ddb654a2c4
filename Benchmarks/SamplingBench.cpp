// The general sampler over a vocabulary of 262,144 FP16 probabilities, next to a same-run
// baseline: one std::sort of as many (value, index) pairs, the cost of ordering the whole
// vocabulary.
//
//   build/bench_SamplingBench
//
// Flat: every probability equal, so the top-p nucleus is most of the vocabulary (the worst case).
// Peaked: a few hundred likely tokens and a long tail (the usual case).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "MorvaEngine/Infrastructure/Compute/Float16.hpp"
#include "MorvaEngine/Kernels/Sampling/SamplingMath.hpp"

namespace {

using namespace morva::kmath;
using morva::floatToHalf;
using morva::halfToFloat;

constexpr std::uint32_t kVocab = 262144;

std::vector<std::uint16_t> distribution(bool flat) {
    std::vector<float> p(kVocab);
    std::mt19937 rng(3);
    std::exponential_distribution<float> tail(1.0f);
    for (std::uint32_t i = 0; i < kVocab; ++i)
        p[i] = flat ? 1.0f : (i % 1024 == 0 ? 200.0f : 0.001f) * tail(rng);
    float total = 0.0f;
    for (float v : p)
        total += v;
    std::vector<std::uint16_t> h(kVocab);
    for (std::uint32_t i = 0; i < kVocab; ++i)
        h[i] = floatToHalf(p[i] / total);
    return h;
}

// args: flat (0/1), top-k, top-p x 100.
void Sampler(benchmark::State& state) {
    const auto probs = distribution(state.range(0) != 0);
    const auto topK = static_cast<std::uint32_t>(state.range(1));
    const float topP = static_cast<float>(state.range(2)) / 100.0f;
    std::uint64_t seed = 1;
    for (auto _ : state)
        benchmark::DoNotOptimize(sampleProbabilities(probs.data(), kVocab, 0.8f, topK, topP, seed++));
}

void SortWholeVocabularyBaseline(benchmark::State& state) {
    const auto probs = distribution(false);
    std::vector<Candidate> candidates(kVocab);
    for (auto _ : state) {
        for (std::uint32_t i = 0; i < kVocab; ++i)
            candidates[i] = {halfToFloat(probs[i]), i};
        std::sort(candidates.begin(), candidates.end(), candidateBefore);
        benchmark::DoNotOptimize(candidates.data());
    }
}

} // namespace

BENCHMARK(SortWholeVocabularyBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(Sampler)
    ->ArgNames({"flat", "topK", "topP%"})
    ->Args({1, 0, 90})
    ->Args({0, 0, 90})
    ->Args({1, 0, 100})
    ->Args({0, 40, 95})
    ->Args({0, 200, 95})
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
