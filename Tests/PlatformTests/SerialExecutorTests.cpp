#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/SerialExecutor.hpp"

namespace morva {
namespace {

TEST(SerialExecutor, RunsItemsOneAtATimeInSubmissionOrder) {
    SerialExecutor executor("test.serial");
    EXPECT_EQ(executor.label(), "test.serial");
    std::vector<int> order; // touched only on the executor
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    for (int i = 0; i < 50; ++i) {
        executor.async([&, i] {
            if (running.fetch_add(1) != 0)
                overlapped = true;
            order.push_back(i);
            running.fetch_sub(1);
        });
    }
    // A sync item runs after everything queued before it.
    std::vector<int> seen = executor.sync([&] { return order; });
    ASSERT_EQ(seen.size(), 50u);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(seen[i], i);
    EXPECT_FALSE(overlapped.load());
}

TEST(SerialExecutor, SyncReturnsValuesAndRethrows) {
    SerialExecutor executor("test.serial");
    EXPECT_FALSE(executor.isCurrent());
    EXPECT_TRUE(executor.sync([&] { return executor.isCurrent(); }));
    // Idle, it runs the item on the calling thread.
    EXPECT_EQ(executor.sync([] { return std::this_thread::get_id(); }), std::this_thread::get_id());
    executor.sync([] {}); // void result
    EXPECT_THROW(executor.sync([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
    EXPECT_EQ(executor.sync([] { return 7; }), 7); // still usable after an exception
}

TEST(SerialExecutor, SyncWaitsBehindQueuedAndRunningItems) {
    SerialExecutor executor("test.serial");
    std::promise<void> started, release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<int> order; // touched only as the executor
    executor.async([&] {
        started.set_value();
        released.wait();
        order.push_back(1);
    });
    executor.async([&] { order.push_back(2); });
    started.get_future().wait();
    // Busy: the item goes behind the queued one, on the executor's thread.
    std::thread caller([&] {
        executor.sync([&] {
            EXPECT_TRUE(executor.isCurrent());
            order.push_back(3);
        });
    });
    release.set_value();
    caller.join();
    // Idle again: inline, as the executor, and an item queued from inside waits for it to end.
    // Nothing signals that the woken executor thread has left the item alone, so the rounds give
    // a thread that would take it early many chances to show in the order; ThreadSanitizer
    // reports any round where it did as unordered writes to `order`.
    std::vector<int> expected{1, 2, 3};
    for (int round = 0; round < 1000; ++round) {
        executor.sync([&] {
            EXPECT_TRUE(executor.isCurrent());
            executor.async([&] { order.push_back(5); });
            order.push_back(4);
        });
        expected.insert(expected.end(), {4, 5});
    }
    EXPECT_EQ(executor.sync([&] { return order; }), expected);
    EXPECT_FALSE(executor.isCurrent());
}

TEST(SerialExecutor, AnInlineItemKeepsTheIdentityOfEveryExecutorItRunsAs) {
    SerialExecutor outer("test.outer"), inner("test.inner");
    outer.sync([&] {
        inner.sync([&] {
            EXPECT_TRUE(inner.isCurrent());
            EXPECT_TRUE(outer.isCurrent());
        });
        EXPECT_FALSE(inner.isCurrent());
    });
    EXPECT_FALSE(outer.isCurrent());
    EXPECT_DEATH(outer.sync([&] { inner.sync([&] { outer.sync([] {}); }); }), "same serial executor");
}

TEST(SerialExecutor, SyncFromManyThreadsIsSerialized) {
    SerialExecutor executor("test.serial");
    int counter = 0; // only the executor touches it
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                executor.sync([&] { ++counter; });
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(executor.sync([&] { return counter; }), 800);
}

TEST(SerialExecutor, DestructionDropsItemsNotStartedAndWaitsForTheRunningOne) {
    std::atomic<int> ran{0};
    std::promise<void> started, release;
    std::future<void> released = release.get_future();
    {
        SerialExecutor executor("test.serial");
        executor.async([&] {
            started.set_value();
            released.wait();
            ran.fetch_add(1);
        });
        // The waiting items share one token; the last of them to go, dropped by the executor's
        // destruction, lets the running item end, so the destruction is under way by then.
        auto token =
            std::shared_ptr<std::promise<void>>(&release, [](std::promise<void>* p) { p->set_value(); });
        for (int i = 0; i < 10; ++i)
            executor.async([&ran, token] { ran.fetch_add(100); });
        token.reset();
        started.get_future().wait();
    } // waits for the running item, which waits for the waiting items to be dropped
    EXPECT_EQ(ran.load(), 1);
}

TEST(SerialExecutor, AnItemMayDestroyItsOwnExecutor) {
    auto executor = std::make_shared<SerialExecutor>("test.serial");
    std::promise<void> done;
    auto* raw = executor.get();
    raw->async([owner = std::move(executor), &done]() mutable {
        owner.reset(); // last reference: the executor is destroyed on its own thread
        done.set_value();
    });
    done.get_future().wait();
}

} // namespace
} // namespace morva
