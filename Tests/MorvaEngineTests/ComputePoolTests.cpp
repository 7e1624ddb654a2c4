#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <sched.h>

#include <gtest/gtest.h>

#include "MorvaEngine/Infrastructure/Compute/ComputePool.hpp"
#include "Platform/IoPool.hpp"

namespace morva {
namespace {

TEST(ComputePool, EveryItemRunsOnceInFixedChunks) {
    for (unsigned threads : {1u, 2u, 5u}) {
        ComputePool pool(threads);
        EXPECT_EQ(pool.threadCount(), threads);
        for (uint64_t count : {0u, 1u, 2u, 63u, 64u, 1000u, 4097u}) {
            for (uint64_t grain : {1u, 3u, 64u, 5000u}) {
                std::vector<std::atomic<int>> hits(count);
                std::mutex mutex;
                std::set<std::pair<uint64_t, uint64_t>> chunks;
                pool.parallelFor(count, grain, [&](uint64_t begin, uint64_t end) {
                    {
                        std::lock_guard lock(mutex);
                        chunks.insert({begin, end});
                    }
                    for (uint64_t i = begin; i < end; ++i)
                        hits[i].fetch_add(1);
                });
                for (uint64_t i = 0; i < count; ++i)
                    ASSERT_EQ(hits[i].load(), 1) << count << " " << grain;
                // The split depends only on count and grain.
                std::set<std::pair<uint64_t, uint64_t>> expected;
                for (uint64_t b = 0; b < count; b += grain)
                    expected.insert({b, std::min(count, b + grain)});
                ASSERT_EQ(chunks, expected);
            }
        }
    }
}

// Far more chunks than one thread's claim word counts: runs of consecutive chunks are claimed
// together, and the chunks themselves stay the same.
TEST(ComputePool, HugeLoopsKeepTheirChunks) {
    ComputePool pool(2);
    const uint64_t count = 2 * 0xFFFFull * 2 + 5;
    std::vector<std::atomic<int>> hits(count);
    std::atomic<uint64_t> wrongChunks{0};
    pool.parallelFor(count, 1, [&](uint64_t begin, uint64_t end) {
        if (end != begin + 1)
            wrongChunks.fetch_add(1);
        for (uint64_t i = begin; i < end; ++i)
            hits[i].fetch_add(1);
    });
    EXPECT_EQ(wrongChunks.load(), 0u);
    for (uint64_t i = 0; i < count; ++i)
        ASSERT_EQ(hits[i].load(), 1) << i;
}

// Back-to-back loops of different sizes: a worker still leaving one loop must not claim or run
// chunks of the next one under the old loop's shape.
TEST(ComputePool, BackToBackLoopsOfChangingShapeEachRunOnce) {
    ComputePool pool(4);
    for (uint64_t round = 0; round < 3000; ++round) {
        const uint64_t count = 1 + (round * 7919) % 97, grain = 1 + round % 5;
        std::vector<std::atomic<int>> hits(count);
        pool.parallelFor(count, grain, [&](uint64_t begin, uint64_t end) {
            for (uint64_t i = begin; i < end; ++i)
                hits[i].fetch_add(1);
        });
        for (uint64_t i = 0; i < count; ++i)
            ASSERT_EQ(hits[i].load(), 1) << round << " " << i;
    }
}

// The caller owns chunks 0-3 and the worker 4-7. The worker is held in its first chunk while the
// caller runs its own and then takes the worker's: from the far end, so that the chunk the worker
// would read next stays its own as long as possible.
TEST(ComputePool, IdleThreadsTakeOtherChunksFromTheFarEnd) {
    ComputePool pool(2);
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> workerStarted{false}, callerDone{false};
    auto waitFor = [](const std::atomic<bool>& flag) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!flag.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
    };
    std::mutex mutex;
    std::vector<uint64_t> byWorker, byCaller;
    pool.parallelFor(8, 1, [&](uint64_t begin, uint64_t) {
        if (begin == 4) {
            workerStarted = true;
            waitFor(callerDone);
        }
        if (begin == 0)
            waitFor(workerStarted);
        {
            std::lock_guard lock(mutex);
            (std::this_thread::get_id() == caller ? byCaller : byWorker).push_back(begin);
        }
        if (begin == 5)
            callerDone = true; // the last chunk the caller takes
    });
    EXPECT_EQ(byCaller, (std::vector<uint64_t>{0, 1, 2, 3, 7, 6, 5}));
    EXPECT_EQ(byWorker, (std::vector<uint64_t>{4}));
}

TEST(ComputePool, NestedAndConcurrentLoopsDoNotDeadlock) {
    ComputePool pool(4);
    std::atomic<uint64_t> total{0};
    pool.parallelFor(16, 1, [&](uint64_t, uint64_t) {
        pool.parallelFor(100, 7, [&](uint64_t b, uint64_t e) { total.fetch_add(e - b); });
    });
    EXPECT_EQ(total.load(), 1600u);

    total = 0;
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&] {
            for (int r = 0; r < 200; ++r)
                pool.parallelFor(64, 4, [&](uint64_t b, uint64_t e) { total.fetch_add(e - b); });
        });
    for (auto& c : callers)
        c.join();
    EXPECT_EQ(total.load(), 4u * 200u * 64u);
}

TEST(ComputePool, WorkersShareTheWorkAndComeBackAfterParking) {
    ComputePool pool(4, std::chrono::microseconds(0));
    for (int round = 0; round < 3; ++round) {
        std::mutex mutex;
        std::set<std::thread::id> ids;
        pool.parallelFor(64, 1, [&](uint64_t, uint64_t) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::lock_guard lock(mutex);
            ids.insert(std::this_thread::get_id());
        });
        EXPECT_GT(ids.size(), 1u);
        std::this_thread::sleep_for(std::chrono::milliseconds(5)); // workers park in between
    }
}

// While two I/O threads copy, two workers of a pool of four sit the loops out: every chunk still
// runs once, on at most two threads; once the reads are done the others take part again.
TEST(ComputePool, WorkersSitOutWhileIoThreadsCopy) {
    ComputePool pool(4);
    IoPool readers(2);
    std::atomic<bool> release{false};
    std::atomic<int> copying{0};
    std::thread reads([&] {
        readers.parallelFor(2, [&](uint64_t) {
            copying.fetch_add(1);
            while (!release.load())
                std::this_thread::yield();
        });
    });
    while (copying.load() < 2)
        std::this_thread::yield();
    auto loopThreads = [&] {
        std::mutex mutex;
        std::set<std::thread::id> threads;
        for (int loop = 0; loop < 50; ++loop) {
            std::vector<std::atomic<int>> hits(512);
            pool.parallelFor(512, 1, [&](uint64_t begin, uint64_t end) {
                for (uint64_t i = begin; i < end; ++i)
                    hits[i].fetch_add(1);
                std::lock_guard lock(mutex);
                threads.insert(std::this_thread::get_id());
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            });
            for (const std::atomic<int>& hit : hits)
                EXPECT_EQ(hit.load(), 1);
        }
        return threads.size();
    };
    EXPECT_LE(loopThreads(), 2u);
    release = true;
    reads.join();
    EXPECT_GT(loopThreads(), 2u);
}

// A loop that starts while the I/O threads copy runs on the threads left to it; once the copies
// are over, the workers that sat out take part in its remaining chunks instead of waiting for the
// next loop. Each chunk after the copies waits until a third thread has joined (or a generous
// deadline passes), so the loop cannot end on the two threads it started with.
TEST(ComputePool, WorkersThatSatOutJoinARunningLoopOnceTheCopiesEnd) {
    ComputePool pool(4);
    IoPool readers(2);
    std::atomic<bool> release{false};
    std::atomic<int> copying{0};
    std::thread reads([&] {
        readers.parallelFor(2, [&](uint64_t) {
            copying.fetch_add(1);
            while (!release.load())
                std::this_thread::yield();
        });
    });
    while (copying.load() < 2)
        std::this_thread::yield();
    std::mutex mutex;
    std::set<std::thread::id> during, after;
    std::atomic<size_t> joinedAfter{0};
    std::atomic<int> chunks{0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    pool.parallelFor(4096, 1, [&](uint64_t, uint64_t) {
        // The copies end some milliseconds into the loop, long after every worker has seen it.
        if (chunks.fetch_add(1) == 1024)
            release = true;
        if (!release.load()) {
            {
                std::lock_guard lock(mutex);
                during.insert(std::this_thread::get_id());
            }
            std::this_thread::sleep_for(std::chrono::microseconds(20));
            return;
        }
        {
            std::lock_guard lock(mutex);
            after.insert(std::this_thread::get_id());
            joinedAfter = after.size();
        }
        while (joinedAfter.load() < 3 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    });
    reads.join();
    EXPECT_LE(during.size(), 2u);
    EXPECT_GE(after.size(), 3u) << "the workers that sat out never joined the running loop";
}

TEST(ComputePool, EachWorkerStaysOnItsOwnProcessor) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set))
            cpus.push_back(cpu);
    if (cpus.size() < 2)
        GTEST_SKIP() << "one processor: the pool has no workers";
    const unsigned threads = std::min<unsigned>(static_cast<unsigned>(cpus.size()), 4);
    ComputePool pool(threads);
    std::mutex mutex;
    std::map<std::thread::id, std::set<int>> seen;
    const auto caller = std::this_thread::get_id();
    for (int round = 0; round < 3; ++round)
        pool.parallelFor(64, 1, [&](uint64_t, uint64_t) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::lock_guard lock(mutex);
            seen[std::this_thread::get_id()].insert(sched_getcpu());
        });
    std::set<int> workerCpus;
    for (const auto& [id, where] : seen) {
        if (id == caller)
            continue;
        ASSERT_EQ(where.size(), 1u) << "a worker moved between processors";
        EXPECT_TRUE(workerCpus.insert(*where.begin()).second) << "two workers on one processor";
    }
    EXPECT_FALSE(workerCpus.empty());
    // The workers' processors are the allowed ones past the first.
    for (int cpu : workerCpus)
        EXPECT_NE(std::find(cpus.begin() + 1, cpus.begin() + threads, cpu), cpus.begin() + threads) << cpu;
}

} // namespace
} // namespace morva
