// Dispatch overhead of the compute device.
//
//   build/bench_ComputeDispatch
//
// PoolForkJoin: one empty parallel loop on the compute pool (a chunk per thread, or four as a
// dispatch has), back to back, at 2 threads and at every processor: the fork/join cost every
// dispatch pays. PoolForkJoinFromParked:
// the same when the workers have parked first. DeviceEmptyDispatch: 560 empty dispatches (about one
// decode step) per command buffer, one buffer in flight while the next is encoded, per dispatch.
// IdleCpuAfterBurst: CPU the process uses in the half second after a burst of loops (the workers
// must park: about 0%). Baseline: ThreadPingPong, one round trip of a cache line between two
// threads, the floor of any fork/join on this machine at this moment (check the load average too).

#include <atomic>
#include <chrono>
#include <thread>

#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <sys/resource.h>

#include "MorvaEngine/Infrastructure/Compute/CommandQueue.hpp"
#include "MorvaEngine/Infrastructure/Compute/ComputeDevice.hpp"

namespace {

using namespace morva;

unsigned allThreads() {
    return ComputePool::availableProcessors();
}

void noopChunk(void*, uint64_t, uint64_t) {}

void BM_ThreadPingPong(benchmark::State& state) {
    std::atomic<uint64_t> ball{0};
    std::atomic<bool> stop{false};
    std::thread partner([&] {
        uint64_t seen = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            uint64_t v = ball.load(std::memory_order_acquire);
            if (v != seen && (v & 1)) {
                ball.store(v + 1, std::memory_order_release);
                seen = v + 1;
            } else {
                _mm_pause();
            }
        }
    });
    uint64_t v = 0;
    for (auto _ : state) {
        ball.store(v + 1, std::memory_order_release);
        while (ball.load(std::memory_order_acquire) != v + 2)
            _mm_pause();
        v += 2;
    }
    stop = true;
    partner.join();
}
BENCHMARK(BM_ThreadPingPong)->UseRealTime();

// Arguments: threads (0: every processor), empty chunks per thread (dispatches use about four).
void BM_PoolForkJoin(benchmark::State& state) {
    unsigned threads = state.range(0) == 0 ? allThreads() : static_cast<unsigned>(state.range(0));
    const uint64_t chunks = uint64_t{threads} * static_cast<uint64_t>(state.range(1));
    ComputePool pool(threads);
    for (auto _ : state)
        pool.run(chunks, 1, noopChunk, nullptr);
    state.counters["threads"] = threads;
}
BENCHMARK(BM_PoolForkJoin)->Args({2, 1})->Args({0, 1})->Args({0, 4})->UseRealTime();

void BM_PoolForkJoinFromParked(benchmark::State& state) {
    unsigned threads = state.range(0) == 0 ? allThreads() : static_cast<unsigned>(state.range(0));
    ComputePool pool(threads, std::chrono::microseconds(0));
    for (auto _ : state) {
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        state.ResumeTiming();
        pool.run(threads, 1, noopChunk, nullptr);
    }
    state.counters["threads"] = threads;
}
BENCHMARK(BM_PoolForkJoinFromParked)->Arg(2)->Arg(0)->UseRealTime()->Iterations(2000);

void emptyKernel(const DispatchArgs&, GroupRange) {}

void BM_DeviceEmptyDispatch(benchmark::State& state) {
    unsigned threads = state.range(0) == 0 ? allThreads() : static_cast<unsigned>(state.range(0));
    auto device = ComputeDevice::create({.threads = threads});
    auto queue = device->newCommandQueue();
    std::vector<KernelDescriptor> kernels;
    kernels.push_back({.name = "empty", .entry = {.scalar = emptyKernel}, .bindings = {bufferBinding(0)}});
    auto library = ComputeLibrary::fromKernels(std::move(kernels));
    auto pipeline = device->newComputePipelineState(library->newFunction("empty"));
    auto buffer = device->newBuffer(4096);
    constexpr int dispatchesPerStep = 560;
    auto start = std::chrono::steady_clock::now();
    std::shared_ptr<CommandBuffer> previous;
    for (auto _ : state) {
        auto cb = queue->commandBuffer();
        for (int i = 0; i < dispatchesPerStep; ++i) {
            auto* enc = cb->computeCommandEncoder();
            enc->setComputePipelineState(pipeline);
            enc->setBuffer(buffer, 0, 0);
            uint32_t n = 4;
            enc->setBytes(&n, sizeof n, 1);
            enc->dispatchThreadgroups({threads, 1, 1}, {256, 1, 1});
            enc->endEncoding();
        }
        cb->commit();
        // Keep one buffer in flight so the figure is the executor's cost, not wake-up latency.
        if (previous)
            previous->waitUntilCompleted();
        previous = std::move(cb);
    }
    previous->waitUntilCompleted();
    state.counters["threads"] = threads;
    double micros =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    state.counters["us_per_dispatch"] =
        micros / (static_cast<double>(state.iterations()) * dispatchesPerStep);
}
BENCHMARK(BM_DeviceEmptyDispatch)->Arg(1)->Arg(2)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

void BM_IdleCpuAfterBurst(benchmark::State& state) {
    ComputePool pool(allThreads());
    double idlePercent = 0;
    for (auto _ : state) {
        for (int i = 0; i < 20000; ++i)
            pool.run(allThreads(), 1, noopChunk, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // past the spin window
        double before = processCpuSeconds();
        auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        idlePercent = 100.0 * (processCpuSeconds() - before) / wall;
    }
    state.counters["threads"] = pool.threadCount();
    state.counters["idle_cpu_percent_of_one_core"] = idlePercent;
}
BENCHMARK(BM_IdleCpuAfterBurst)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
