#pragma once
// The read-bandwidth baseline the kernel benchmarks compare against: a sum over a 4 GiB buffer,
// on every processor and on one thread, measured in the same run as the kernels.
//
// The sum is the fastest plain read found on this kind of machine, so that a ratio against it is
// not flattered. On every processor it runs on a compute pool like the kernels' (workers pinned,
// each owning one far-apart part of the buffer in 1 MiB chunks and, when done, taking what is left
// of the others' parts from their far ends). That measured 8-14 % faster (medians of 16 alternating
// passes, four runs; 215 against 189 GB/s in one) than threads claiming the next 1 MiB chunk in
// address order, and about a third faster than far-apart parts without the taking over, where the
// slowest thread sets the time. Each loop also touches the page 32 KiB ahead with a plain load (a
// prefetch whose page translation is missing is dropped, so without huge pages the hardware
// prefetcher stalls at every 4 KiB page otherwise).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <immintrin.h>

#include "MorvaEngine/Infrastructure/Compute/ComputePool.hpp"
#include "Platform/PageMemory.hpp"

namespace morva::bench {

struct BandwidthProbe {
    double allThreadsGBps = 0;
    double oneThreadGBps = 0;
    unsigned threads = 0;
};

namespace detail {

constexpr uint64_t kPageWords = 4096 / 8;
constexpr uint64_t kTouchAheadWords = 8 * kPageWords;
constexpr uint64_t kChunkWords = (1u << 20) / 8;

inline uint64_t touch(const uint64_t* p) {
    return *static_cast<const volatile uint64_t*>(p);
}

__attribute__((target("avx512f"))) inline uint64_t sumAvx512(const uint64_t* p, uint64_t words) {
    __m512i a0 = _mm512_setzero_si512(), a1 = a0, a2 = a0, a3 = a0;
    uint64_t i = 0, touched = 0;
    for (; i + 32 <= words; i += 32) {
        if (i % kPageWords == 0 && i + kTouchAheadWords < words)
            touched += touch(p + i + kTouchAheadWords);
        a0 = _mm512_add_epi64(a0, _mm512_load_si512(p + i));
        a1 = _mm512_add_epi64(a1, _mm512_load_si512(p + i + 8));
        a2 = _mm512_add_epi64(a2, _mm512_load_si512(p + i + 16));
        a3 = _mm512_add_epi64(a3, _mm512_load_si512(p + i + 24));
    }
    alignas(64) uint64_t lanes[8];
    _mm512_store_si512(lanes, _mm512_add_epi64(_mm512_add_epi64(a0, a1), _mm512_add_epi64(a2, a3)));
    uint64_t s = touched;
    for (uint64_t lane : lanes)
        s += lane;
    for (; i < words; ++i)
        s += p[i];
    return s;
}

inline uint64_t sumAvx2(const uint64_t* p, uint64_t words) {
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
    uint64_t i = 0, touched = 0;
    for (; i + 16 <= words; i += 16) {
        if (i % kPageWords == 0 && i + kTouchAheadWords < words)
            touched += touch(p + i + kTouchAheadWords);
        a0 = _mm256_add_epi64(a0, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i)));
        a1 = _mm256_add_epi64(a1, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 4)));
        a2 = _mm256_add_epi64(a2, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 8)));
        a3 = _mm256_add_epi64(a3, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 12)));
    }
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes),
                       _mm256_add_epi64(_mm256_add_epi64(a0, a1), _mm256_add_epi64(a2, a3)));
    uint64_t s = touched + lanes[0] + lanes[1] + lanes[2] + lanes[3];
    for (; i < words; ++i)
        s += p[i];
    return s;
}

inline uint64_t sum(const uint64_t* p, uint64_t words) {
    return __builtin_cpu_supports("avx512f") ? sumAvx512(p, words) : sumAvx2(p, words);
}

// GB/s of one pass over `words` words, its chunks spread over `pool`.
inline double pass(ComputePool& pool, const uint64_t* data, uint64_t words, uint64_t& sink) {
    std::atomic<uint64_t> total{0};
    const auto start = std::chrono::steady_clock::now();
    pool.parallelFor(words, kChunkWords, [&](uint64_t begin, uint64_t end) {
        total.fetch_add(sum(data + begin, end - begin), std::memory_order_relaxed);
    });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sink += total.load(std::memory_order_relaxed);
    return static_cast<double>(words) * 8 / seconds / 1e9;
}

} // namespace detail

// A 4 GiB buffer filled once, then measured as often as wanted: the best of `passes` passes for
// each thread count (the machine may be busy during some of them).
class ReadBandwidthProbe {
  public:
    ReadBandwidthProbe() {
        // Memory of the same kind as the kernels' buffers (huge pages where the system has them),
        // so the probe is as fast as reading can be here.
        memory_ = mapZeroedPages(kBytes);
        if (!memory_) {
            std::fprintf(stderr, "bandwidth probe: cannot map 4 GiB\n");
            return;
        }
        // Touch every page with data, in parallel.
        allThreads_.parallelFor(kBytes, detail::kChunkWords * 8, [this](uint64_t begin, uint64_t end) {
            std::memset(static_cast<char*>(memory_) + begin, static_cast<int>(begin >> 20 & 0xFF) | 1,
                        end - begin);
        });
    }
    ~ReadBandwidthProbe() { unmapZeroedPages(memory_, kBytes); }
    ReadBandwidthProbe(const ReadBandwidthProbe&) = delete;
    ReadBandwidthProbe& operator=(const ReadBandwidthProbe&) = delete;

    BandwidthProbe measure(int passes) {
        BandwidthProbe probe;
        probe.threads = allThreads_.threadCount();
        if (!memory_)
            return probe;
        const auto* data = static_cast<const uint64_t*>(memory_);
        for (int i = 0; i < passes; ++i) {
            probe.allThreadsGBps =
                std::max(probe.allThreadsGBps, detail::pass(allThreads_, data, kBytes / 8, sink_));
            probe.oneThreadGBps =
                std::max(probe.oneThreadGBps, detail::pass(oneThread_, data, kBytes / 8, sink_));
        }
        return probe;
    }

  private:
    static constexpr uint64_t kBytes = 4ull << 30;
    void* memory_ = nullptr;
    uint64_t sink_ = 0;
    // Every processor this process may use, as the kernels' device pool has.
    ComputePool allThreads_{0}, oneThread_{1};
};

} // namespace morva::bench
