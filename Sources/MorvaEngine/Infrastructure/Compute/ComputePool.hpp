#pragma once
// The one pool of threads that runs compute work. A parallel loop is split into fixed chunks of
// `grain` items whose boundaries depend only on the item count and the grain, never on the number
// of threads, so a body that computes each output inside one chunk gives identical results on any
// pool size. The calling thread always takes a share of the chunks.
//
// Workers spin briefly after each loop (back-to-back dispatches then cost no wake-up) and park on a
// futex after that, so an idle pool uses no CPU.
//
// Safe from any thread: a loop started while the pool is busy with another caller's loop, or from
// inside one of its own chunks, runs entirely on the calling thread instead of waiting, so a worker
// that waits on its own pool cannot deadlock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <type_traits>
#include <vector>

namespace morva {

class ComputePool {
  public:
    using ChunkFunction = void (*)(void* context, uint64_t begin, uint64_t end);
    static constexpr std::chrono::microseconds defaultSpin{100};

    // `threads` counts the caller: a pool of 1 has no workers. 0 means every processor available.
    explicit ComputePool(unsigned threads = 0, std::chrono::microseconds spin = defaultSpin);
    ~ComputePool();
    ComputePool(const ComputePool&) = delete;
    ComputePool& operator=(const ComputePool&) = delete;

    unsigned threadCount() const noexcept { return static_cast<unsigned>(workers_.size()) + 1; }

    // Calls fn(context, begin, end) for every chunk [k x grain, min(count, (k + 1) x grain)) and
    // returns when all are done. The function must not throw.
    void run(uint64_t count, uint64_t grain, ChunkFunction fn, void* context) noexcept;

    template <class Body>
    void parallelFor(uint64_t count, uint64_t grain, Body&& body) noexcept {
        using B = std::remove_reference_t<Body>;
        run(count, grain, [](void* c, uint64_t b, uint64_t e) { (*static_cast<B*>(c))(b, e); },
            const_cast<void*>(static_cast<const void*>(&body)));
    }

    // Processors this process may run on.
    static unsigned availableProcessors() noexcept;

  private:
    void workerLoop();
    void runChunk(uint64_t k) noexcept;
    static void runInline(uint64_t count, uint64_t grain, ChunkFunction fn, void* context) noexcept;

    // The loop being run; written by the caller only while no chunk can be claimed.
    struct Job {
        ChunkFunction fn = nullptr;
        void* context = nullptr;
        uint64_t count = 0;
        uint64_t grain = 1;
    };
    Job job_;
    // Chunks are claimed from `control_`: epoch (high 32 bits) | next chunk (low 32 bits). A worker
    // claims with a compare-and-swap, so a stale view never claims a chunk of a later loop; between
    // loops the low half is `closed`, which no claim accepts.
    alignas(64) std::atomic<uint64_t> control_{0xFFFFFFFFu};
    alignas(64) std::atomic<uint64_t> chunks_{0};
    alignas(64) std::atomic<uint64_t> done_{0};
    alignas(64) std::atomic<uint32_t> wakeSeq_{0};
    std::atomic<uint32_t> sleepers_{0};
    std::atomic<bool> stopping_{false};
    std::atomic_flag busy_;
    uint32_t epoch_ = 0;
    std::chrono::microseconds spin_;
    std::vector<std::thread> workers_;
};

} // namespace morva
