#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/IoPool.hpp"

namespace morva {
namespace {

TEST(IoPool, EveryItemRunsExactlyOnce) {
    for (unsigned threads : {1u, 2u, 4u}) {
        IoPool pool(threads);
        EXPECT_EQ(pool.threadCount(), threads);
        for (uint64_t count : {0u, 1u, 2u, 3u, 8u, 100u}) {
            std::vector<std::atomic<int>> hits(count);
            pool.parallelFor(count, [&](uint64_t i) { hits[i].fetch_add(1); });
            for (uint64_t i = 0; i < count; ++i)
                EXPECT_EQ(hits[i].load(), 1) << threads << " " << count;
        }
    }
}

TEST(IoPool, ItemsOfOneLoopRunOnSeveralThreads) {
    IoPool pool(4);
    std::mutex mutex;
    std::set<std::thread::id> ids;
    std::atomic<int> inside{0};
    std::atomic<int> peak{0};
    pool.parallelFor(4, [&](uint64_t) {
        int now = inside.fetch_add(1) + 1;
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        // Blocking items (like reads) overlap: wait until two items have run at once. The bound is
        // wall time, not a number of yields: on a loaded machine the other threads may take long
        // to be scheduled, and a pool that ran the items one after another fails either way.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (peak.load() < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        {
            std::lock_guard lock(mutex);
            ids.insert(std::this_thread::get_id());
        }
        inside.fetch_sub(1);
    });
    EXPECT_GE(peak.load(), 2);
    EXPECT_GE(ids.size(), 2u);
}

TEST(IoPool, ConcurrentAndNestedLoopsFinish) {
    IoPool pool(3);
    std::atomic<uint64_t> total{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&] {
            for (int round = 0; round < 50; ++round)
                pool.parallelFor(
                    5, [&](uint64_t) { pool.parallelFor(3, [&](uint64_t) { total.fetch_add(1); }); });
        });
    for (auto& caller : callers)
        caller.join();
    EXPECT_EQ(total.load(), 4u * 50u * 5u * 3u);
}

} // namespace
} // namespace morva
