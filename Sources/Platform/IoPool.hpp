#pragma once
// Threads for blocking I/O (positioned reads of many megabytes each). A parallel loop hands its
// items one at a time to the pool's workers and to the calling thread, which always takes items
// itself and therefore finishes its loop even when every worker is busy with other callers' loops.
// Loops from several threads, and loops started inside another loop's item, are safe.
//
// Reading from the page cache is a copy that keeps a processor busy, so the compute pool steps
// aside: while a thread of any I/O pool runs an item, one of the compute pool's workers sits its
// loops out (busyThreadsInProcess), so reads and compute together never ask for more processors
// than the process has. The pool's size is the process's plan (EngineThreads).

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace morva {

class IoPool {
  public:
    using ItemFunction = void (*)(void* context, uint64_t index);

    // `threads` counts the caller: a pool of 1 has no workers (at least 1).
    explicit IoPool(unsigned threads);
    ~IoPool();
    IoPool(const IoPool&) = delete;
    IoPool& operator=(const IoPool&) = delete;

    // The process-wide pool, of the process's I/O thread count (EngineThreads), made on first use
    // and never destroyed before exit.
    static IoPool& shared();

    unsigned threadCount() const noexcept { return static_cast<unsigned>(workers_.size()) + 1; }

    // Threads of all I/O pools of the process running an item at this moment.
    static unsigned busyThreadsInProcess() noexcept;

    // Calls fn(context, i) once for every i in [0, count) and returns when all are done.
    // The function must not throw.
    void run(uint64_t count, ItemFunction fn, void* context) noexcept;

    template <class Body> void parallelFor(uint64_t count, Body&& body) noexcept {
        using B = std::remove_reference_t<Body>;
        run(
            count, [](void* c, uint64_t i) { (*static_cast<B*>(c))(i); },
            const_cast<void*>(static_cast<const void*>(&body)));
    }

  private:
    struct Loop {
        Loop(ItemFunction fn, void* context, uint64_t count) : fn(fn), context(context), count(count) {}
        ItemFunction fn;
        void* context;
        uint64_t count;
        uint64_t next = 0;     // guarded by the pool's mutex
        uint64_t finished = 0; // guarded by doneMutex
        std::mutex doneMutex;
        std::condition_variable done;
    };

    // Under mutex_: the next item of the oldest loop with items left, or false.
    bool claim(Loop*& loop, uint64_t& index);
    static void runItem(Loop& loop, uint64_t index) noexcept;
    static void finishItem(Loop& loop);
    void workerLoop();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Loop*> loops_; // loops with unclaimed items
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

} // namespace morva
