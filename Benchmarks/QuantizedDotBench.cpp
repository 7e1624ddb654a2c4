// Compute ceiling of the quantized dot products, on one thread and on every processor at once: rows
// that stay in the L2 cache, per SIMD path, in GB/s of weights (codes, scales and
// biases). A GEMV whose ceiling is not well above the memory bandwidth of the same threads cannot
// keep memory busy there.
//
//   build/bench_QuantizedDotBench --benchmark_repetitions=9 --benchmark_report_aggregates_only=true
//
// Use the "max" aggregate (the best round) on a busy machine. The all-threads cases sum the rates
// of the threads.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "MorvaEngine/Kernels/Quant/QuantizedDot.hpp"

namespace {

using namespace morva::kmath;

struct Rows {
    static constexpr std::uint32_t count = 64, n = 2816, groups = n / kQuantGroupSize;
    std::vector<std::uint8_t> codes;
    std::vector<std::uint16_t> scales, biases, x;
    QuantVector prepared;

    explicit Rows(unsigned bits) {
        std::mt19937 rng(1);
        codes.resize(std::size_t{count} * n * bits / 8);
        for (auto& c : codes)
            c = static_cast<std::uint8_t>(rng());
        scales.assign(std::size_t{count} * groups, floatToBF16(0.01f));
        biases.assign(std::size_t{count} * groups, floatToBF16(-0.05f));
        std::normal_distribution<float> d(0.0f, 1.0f);
        for (std::uint32_t i = 0; i < n; ++i)
            x.push_back(floatToHalf(d(rng)));
        if (bits == 4)
            prepared.prepareInt4(x.data(), n);
        else
            prepared.prepareInt8(x.data(), n);
    }
    double bytes() const { return static_cast<double>(codes.size() + 4 * scales.size()); }
};

double best(const std::vector<double>& v) {
    return *std::max_element(v.begin(), v.end());
}

// arg 0: SIMD path.
void Int4Dot(benchmark::State& state) {
    const auto path = static_cast<SimdPath>(state.range(0));
    if (path == SimdPath::avx512 && !cpuHasAvx512())
        return state.SkipWithError("no AVX-512");
    static Rows rows(4);
    const std::uint64_t rowBytes = Rows::n / 2;
    for (auto _ : state) {
        for (std::uint32_t r = 0; r < Rows::count; ++r) {
            float out = dotInt4Row(rows.codes.data() + r * rowBytes, rows.scales.data() + r * Rows::groups,
                                   rows.biases.data() + r * Rows::groups, rows.prepared, path);
            benchmark::DoNotOptimize(out);
        }
    }
    // The library adds up every thread's counter and its iterations both; averaging over the
    // threads leaves the summed rate.
    state.counters["GB/s"] = benchmark::Counter(
        rows.bytes() / 1e9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kAvgThreads);
}

// arg 0: SIMD path.
void Int8Dot(benchmark::State& state) {
    const auto path = static_cast<SimdPath>(state.range(0));
    if (path == SimdPath::avx512 && !cpuHasAvx512())
        return state.SkipWithError("no AVX-512");
    static Rows rows(8);
    for (auto _ : state) {
        for (std::uint32_t r = 0; r < Rows::count; ++r) {
            float out = dotInt8Row(rows.codes.data() + r * Rows::n, rows.scales.data() + r * Rows::groups,
                                   rows.biases.data() + r * Rows::groups, rows.prepared, path);
            benchmark::DoNotOptimize(out);
        }
    }
    state.counters["GB/s"] =
        benchmark::Counter(rows.bytes() / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

} // namespace

BENCHMARK(Int4Dot)
    ->ArgNames({"path"})
    ->Arg(static_cast<int>(SimdPath::avx2))
    ->Arg(static_cast<int>(SimdPath::avx512))
    ->ComputeStatistics("max", best);
// All processors at once, each thread on the same cache-resident rows (read-only, so each core
// keeps its own copy): the ceiling of a GEMV whose threads all compute, summed over the threads.
// Set against the all-threads memory bandwidth, it tells whether the parallel GEMV is bound by
// arithmetic or by memory.
BENCHMARK(Int4Dot)
    ->ArgNames({"path"})
    ->Arg(static_cast<int>(SimdPath::avx512))
    ->Threads(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())))
    ->UseRealTime()
    ->ComputeStatistics("max", best);
BENCHMARK(Int8Dot)
    ->ArgNames({"path"})
    ->Arg(static_cast<int>(SimdPath::avx2))
    ->Arg(static_cast<int>(SimdPath::avx512))
    ->ComputeStatistics("max", best);

BENCHMARK_MAIN();
