#pragma once
// The arithmetic baseline for kernels bound by their multiply-adds (decode attention on a full
// layer does 4 of them per byte of keys and values it reads): f32 multiply-adds per second on
// every processor at once and on one thread, measured in the same run as the kernels.
//
// Each thread runs 24 independent chains of vector FMAs (more than the pipes' latency times their
// count, so none waits on another) from a common start until a common stop. The processors of a
// virtual machine need not be equal: another guest on a sibling of the same core takes its share,
// so the slowest and the fastest thread are kept too.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <immintrin.h>
#include <thread>
#include <vector>

namespace morva::bench {

struct ArithmeticRate {
    double allThreadsGMacs = 0; // sum over the threads, in 10^9 f32 multiply-adds per second
    double slowestThreadGMacs = 0;
    double fastestThreadGMacs = 0;
    double oneThreadGMacs = 0;
    unsigned threads = 0;
};

namespace detail {

constexpr int kChains = 24;
constexpr uint64_t kStepsPerCheck = 4096;

// Runs steps of kChains FMAs until `stop`; returns the multiply-adds done.
__attribute__((target("avx512f"))) inline uint64_t fmaAvx512(const std::atomic<bool>& stop, float& sink) {
    __m512 acc[kChains];
    for (int c = 0; c < kChains; ++c)
        acc[c] = _mm512_set1_ps(0.001f * static_cast<float>(c));
    const __m512 a = _mm512_set1_ps(0.999f), b = _mm512_set1_ps(1e-4f);
    uint64_t steps = 0;
    while (!stop.load(std::memory_order_relaxed)) {
        for (uint64_t s = 0; s < kStepsPerCheck; ++s) {
#pragma GCC unroll 24
            for (int c = 0; c < kChains; ++c)
                acc[c] = _mm512_fmadd_ps(acc[c], a, b);
        }
        steps += kStepsPerCheck;
    }
    alignas(64) float lanes[16];
    __m512 total = acc[0];
    for (int c = 1; c < kChains; ++c)
        total = _mm512_add_ps(total, acc[c]);
    _mm512_store_ps(lanes, total);
    for (float lane : lanes)
        sink += lane;
    return steps * kChains * 16;
}

__attribute__((target("avx2,fma"))) inline uint64_t fmaAvx2(const std::atomic<bool>& stop, float& sink) {
    __m256 acc[kChains / 2];
    for (int c = 0; c < kChains / 2; ++c)
        acc[c] = _mm256_set1_ps(0.001f * static_cast<float>(c));
    const __m256 a = _mm256_set1_ps(0.999f), b = _mm256_set1_ps(1e-4f);
    uint64_t steps = 0;
    while (!stop.load(std::memory_order_relaxed)) {
        for (uint64_t s = 0; s < kStepsPerCheck; ++s) {
#pragma GCC unroll 12
            for (int c = 0; c < kChains / 2; ++c)
                acc[c] = _mm256_fmadd_ps(acc[c], a, b);
        }
        steps += kStepsPerCheck;
    }
    alignas(32) float lanes[8];
    __m256 total = acc[0];
    for (int c = 1; c < kChains / 2; ++c)
        total = _mm256_add_ps(total, acc[c]);
    _mm256_store_ps(lanes, total);
    for (float lane : lanes)
        sink += lane;
    return steps * (kChains / 2) * 8;
}

// Runs steps of kChains 8-bit dot products (four u8 x s8 products into each 32-bit lane) until
// `stop`; returns the multiply-adds done.
__attribute__((target("avx512f,avx512bw,avx512vnni"))) inline uint64_t
dotAvx512Vnni(const std::atomic<bool>& stop, float& sink) {
    __m512i acc[kChains];
    for (int c = 0; c < kChains; ++c)
        acc[c] = _mm512_set1_epi32(c);
    __m512i a = _mm512_set1_epi8(3);
    const __m512i b = _mm512_set1_epi8(-5);
    uint64_t steps = 0;
    while (!stop.load(std::memory_order_relaxed)) {
        for (uint64_t s = 0; s < kStepsPerCheck; ++s) {
#pragma GCC unroll 24
            for (int c = 0; c < kChains; ++c)
                acc[c] = _mm512_dpbusd_epi32(acc[c], a, b);
            asm volatile("" : "+v"(a));
        }
        steps += kStepsPerCheck;
    }
    __m512i total = acc[0];
    for (int c = 1; c < kChains; ++c)
        total = _mm512_add_epi32(total, acc[c]);
    alignas(64) int32_t lanes[16];
    _mm512_store_si512(lanes, total);
    for (int32_t lane : lanes)
        sink += static_cast<float>(lane);
    return steps * kChains * 64;
}

enum class ProbeKind { f32Fma, int8Dot };

// Per-thread multiply-adds per second (10^9) of `threads` threads running together for `period`.
inline std::vector<double> fmaPass(unsigned threads, std::chrono::milliseconds period, float& sink,
                                   ProbeKind kind = ProbeKind::f32Fma) {
    const bool wide = __builtin_cpu_supports("avx512f");
    std::atomic<unsigned> ready{0};
    std::atomic<bool> go{false}, stop{false};
    std::vector<double> rates(threads);
    std::vector<float> sinks(threads);
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire))
                _mm_pause();
            const auto start = std::chrono::steady_clock::now();
            const uint64_t macs = kind == ProbeKind::int8Dot ? dotAvx512Vnni(stop, sinks[t])
                                  : wide                     ? fmaAvx512(stop, sinks[t])
                                                             : fmaAvx2(stop, sinks[t]);
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            rates[t] = static_cast<double>(macs) / seconds / 1e9;
        });
    while (ready.load() != threads)
        std::this_thread::yield();
    go.store(true, std::memory_order_release);
    std::this_thread::sleep_for(period);
    stop.store(true, std::memory_order_relaxed);
    for (auto& w : workers)
        w.join();
    for (float s : sinks)
        sink += s;
    return rates;
}

} // namespace detail

// The best of `passes` passes of 20 ms for each thread count (the machine may be busy during some
// of them); the slowest and fastest thread are those of the best all-threads pass. The 8-bit dot
// product probe (u8 x s8 multiply-adds, the integer matrix kernels' instruction) needs AVX-512 VNNI.
inline ArithmeticRate measureArithmetic(int passes, detail::ProbeKind kind = detail::ProbeKind::f32Fma) {
    ArithmeticRate rate;
    rate.threads = std::max(1u, std::thread::hardware_concurrency());
    float sink = 0;
    for (int i = 0; i < passes; ++i) {
        const std::vector<double> all =
            detail::fmaPass(rate.threads, std::chrono::milliseconds(20), sink, kind);
        double sum = 0;
        for (double r : all)
            sum += r;
        if (sum > rate.allThreadsGMacs) {
            rate.allThreadsGMacs = sum;
            rate.slowestThreadGMacs = *std::min_element(all.begin(), all.end());
            rate.fastestThreadGMacs = *std::max_element(all.begin(), all.end());
        }
        rate.oneThreadGMacs = std::max(rate.oneThreadGMacs,
                                       detail::fmaPass(1, std::chrono::milliseconds(20), sink, kind).front());
    }
    // Keeps the chains from being optimized away; never true for these inputs.
    if (sink < -1e30f)
        rate.oneThreadGMacs = 0;
    return rate;
}

} // namespace morva::bench
