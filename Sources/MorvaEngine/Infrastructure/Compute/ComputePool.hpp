#pragma once
// The one pool of threads that runs compute work. A parallel loop is split into fixed chunks of
// `grain` items whose boundaries depend only on the item count and the grain, never on the number
// of threads, so a body that computes each output inside one chunk gives identical results on any
// pool size. The calling thread always takes a share of the chunks.
//
// Each thread owns a slot of chunks, a run of consecutive ones (each thread then reads one stream
// of memory: measured 3-10 % faster than every thread-count-th chunk on the mid-sized dispatches of
// a decode step), and claims them on its own cache line; a thread that runs out takes what is left
// in the other slots, from their far ends, so that their owners' streams run on unbroken (measured
// 1-4 % faster on mid-sized dispatches than taking an owner's next chunk). A claim on a line shared
// by all threads costs a transfer between cores each time (about 250 ns here), which made short
// loops wait on their claims.
//
// Each worker stays on one processor of those the process may use, the first left to the calling
// thread. Left to the scheduler, workers moved between processors in the middle of loops, and a
// dispatch waits for its slowest thread: pinned, a sliding-window attention layer ran about 30 %
// faster, the logits head 4-15 % and the routed experts up to 12 %, with far less spread between
// runs.
//
// Workers spin briefly after each loop (back-to-back dispatches then cost no wake-up) and park on a
// futex after that, so an idle pool uses no CPU.
//
// The expert reads share the processors: while n threads of the I/O pools copy
// (IoPool::busyThreadsInProcess), the n highest workers sit out and the others take their chunks.
// A worker sitting out a running loop looks again every few microseconds (it does not spin) and
// takes the loop's remaining chunks once the copies are over, so a long loop that started under
// the reads does not stay on the few threads it started with. Chunk boundaries do not move, so
// results stay the same.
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

    template <class Body> void parallelFor(uint64_t count, uint64_t grain, Body&& body) noexcept {
        using B = std::remove_reference_t<Body>;
        run(
            count, grain, [](void* c, uint64_t b, uint64_t e) { (*static_cast<B*>(c))(b, e); },
            const_cast<void*>(static_cast<const void*>(&body)));
    }

    // Processors this process may run on.
    static unsigned availableProcessors() noexcept;

  private:
    void workerLoop(unsigned slot);
    // Runs the units left in `slot`, then in every other slot, of loop `epoch`; returns how many.
    uint64_t work(unsigned slot, uint64_t epoch) noexcept;
    void runUnit(uint64_t unit) noexcept;
    // Units of loop `epoch` the workers have reported.
    uint64_t finishedElsewhere(uint64_t epoch) const noexcept;
    static void runInline(uint64_t count, uint64_t grain, ChunkFunction fn, void* context) noexcept;

    // The loop being run; written by the caller only while no unit can be claimed.
    struct Job {
        ChunkFunction fn = nullptr;
        void* context = nullptr;
        uint64_t count = 0;
        uint64_t grain = 1;
        uint64_t unitChunks = 1; // consecutive chunks claimed as one unit (more only for huge loops)
        uint64_t units = 0;
    };
    // Slot t holds units [firstUnit(t), firstUnit(t + 1)). Its word is the epoch's low 32 bits |
    // next (16 bits) | end (16 bits), counted in the slot's own units; the owner claims `next` and
    // moves it up, others claim `end - 1` and move it down, each by a compare-and-swap that keeps
    // the epoch, so a thread still busy with an older loop never claims a unit of a newer one.
    // A worker reports the units it ran once per loop, the count and then the loop's epoch, on a
    // line of its own: the caller polls those lines while the owner claims on `claim`. Epochs are
    // 64-bit, so a report left from an old loop never matches a new one.
    struct alignas(64) Slot {
        std::atomic<uint64_t> claim{0};
        alignas(64) std::atomic<uint64_t> finishedCount{0};
        std::atomic<uint64_t> finishedEpoch{0};
    };
    Job job_;
    // The first unit of slot t: the units split into runs whose sizes differ by at most one.
    uint64_t firstUnit(uint64_t slot) const noexcept { return slot * job_.units / slots_.size(); }
    std::vector<Slot> slots_;
    alignas(64) std::atomic<uint64_t> published_{0}; // epoch of the current loop (0: none yet)
    alignas(64) std::atomic<uint32_t> wakeSeq_{0};
    std::atomic<uint32_t> sleepers_{0};
    std::atomic<bool> stopping_{false};
    std::atomic_flag busy_;
    uint64_t epoch_ = 0;
    std::chrono::microseconds spin_;
    std::vector<std::thread> workers_;
};

} // namespace morva
