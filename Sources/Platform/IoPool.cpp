/*
 * Runs a parallel loop by queueing a Loop held on the caller's stack, waking up to count-1
 * workers, and having the caller take items from its own loop until none are left. The caller then
 * waits until every claimed item has finished. Workers claim from the oldest queued loop under the
 * pool mutex, and a counter shared by all pools brackets each item.
 */
#include "Platform/IoPool.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>

#include "Platform/Check.hpp"
#include "Platform/EngineThreads.hpp"

namespace morva {

IoPool::IoPool(unsigned threads) {
    MORVA_CHECK(threads >= 1);
    // The calling thread is the last of `threads`, so 4 threads start 3 workers.
    workers_.reserve(threads - 1);
    for (unsigned i = 1; i < threads; ++i)
        workers_.emplace_back([this] {
            pthread_setname_np(pthread_self(), "morva-io");
            workerLoop();
        });
}

IoPool::~IoPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_)
        worker.join();
}

IoPool& IoPool::shared() {
    // Never destroyed: workers may be busy at exit.
    static IoPool* pool = new IoPool(EngineThreads::process().io);
    return *pool;
}

namespace {
std::atomic<unsigned> busyThreads{0};
} // namespace

unsigned IoPool::busyThreadsInProcess() noexcept {
    return busyThreads.load(std::memory_order_relaxed);
}

void IoPool::runItem(Loop& loop, uint64_t index) noexcept {
    busyThreads.fetch_add(1, std::memory_order_relaxed);
    loop.fn(loop.context, index);
    busyThreads.fetch_sub(1, std::memory_order_relaxed);
}

bool IoPool::claim(Loop*& loop, uint64_t& index) {
    while (!loops_.empty()) {
        Loop* front = loops_.front();
        if (front->next < front->count) {
            loop = front;
            index = front->next++;
            // A loop leaves the queue as soon as its last item is claimed, under mutex_, so no
            // worker can reach it after its caller returns and its frame is gone.
            if (front->next == front->count)
                loops_.pop_front();
            return true;
        }
        // A loop with nothing left to claim is dropped, and the next one is tried.
        loops_.pop_front();
    }
    return false;
}

void IoPool::finishItem(Loop& loop) {
    // Notify under the lock: the caller may destroy the loop as soon as it sees the last item.
    std::lock_guard lock(loop.doneMutex);
    if (++loop.finished == loop.count)
        loop.done.notify_all();
}

void IoPool::run(uint64_t count, ItemFunction fn, void* context) noexcept {
    if (count == 0)
        return;
    Loop loop(fn, context, count);
    // With one item or no workers, the caller runs everything inline, without the queue or the
    // done counter.
    if (count == 1 || workers_.empty()) {
        for (uint64_t i = 0; i < count; ++i)
            runItem(loop, i);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        loops_.push_back(&loop);
    }
    // One helper fewer than items, since the caller takes items itself: 3 items on 8 workers wake
    // 2.
    uint64_t helpers = std::min<uint64_t>(count - 1, workers_.size());
    for (uint64_t i = 0; i < helpers; ++i)
        wake_.notify_one();

    // The caller works through its own loop only, so it never waits behind another caller's items.
    for (;;) {
        uint64_t index;
        {
            std::lock_guard lock(mutex_);
            if (loop.next >= loop.count)
                break;
            index = loop.next++;
            if (loop.next == loop.count) {
                // The caller claimed the last item, so its loop leaves the queue here, before the
                // caller's frame can go away.
                auto it = std::find(loops_.begin(), loops_.end(), &loop);
                if (it != loops_.end())
                    loops_.erase(it);
            }
        }
        runItem(loop, index);
        finishItem(loop);
    }
    std::unique_lock lock(loop.doneMutex);
    // Waits for items still running on workers. Because finished is counted and notified under
    // doneMutex, the wake cannot be missed.
    loop.done.wait(lock, [&] { return loop.finished == loop.count; });
}

void IoPool::workerLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        Loop* loop = nullptr;
        uint64_t index = 0;
        // The claim runs inside the predicate under mutex_, so a wake with nothing to claim sleeps
        // again. Once stopping_ is set, no claim is tried, loop stays null and the worker exits.
        wake_.wait(lock, [&] { return stopping_ || claim(loop, index); });
        if (!loop)
            return; // stopping, nothing claimed
        lock.unlock();
        runItem(*loop, index);
        finishItem(*loop);
        lock.lock();
    }
}

} // namespace morva
