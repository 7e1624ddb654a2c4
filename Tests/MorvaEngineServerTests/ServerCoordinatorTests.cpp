/*
 * Exercises ServerCoordinator from several threads: one request holds the active slot, later ones
 * wait in a bounded queue, and a full queue, a cancelled stop token or shutdown ends a request
 * with an exception. Admission happens on other threads, so the tests poll the coordinator's
 * counters with eventually() instead of assuming timing. A Holder keeps the slot busy until its
 * promise is set, and the tests that use one release it only after they have checked the queue
 * state.
 */
#include "MorvaEngineServer/Core/HTTP/ServerCoordinator.hpp"
#include "MorvaEngineServer/Core/Requests/ServerRequestError.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace morva {
namespace {

using namespace std::chrono_literals;

// Polls up to 1000 times at 2 ms, about two seconds at most, then returns one last check, so a
// condition that turns true during the final sleep still counts.
template <class F> bool eventually(F condition) {
    for (int i = 0; i < 1000 && !condition(); ++i)
        std::this_thread::sleep_for(2ms);
    return condition();
}

// A request that holds the slot until `release` is set.
struct Holder {
    std::promise<void> release;
    std::future<void> done;
    // The work blocks on a shared future of release, so the request stays active until the test
    // sets the promise. The future held in done blocks in its destructor until the task ends, so a
    // Holder must be released before it leaves scope.
    Holder(ServerCoordinator& coordinator, std::stop_token stop = {}) {
        auto gate = release.get_future().share();
        done = std::async(std::launch::async, [&coordinator, gate, stop] {
            // The empty braces pass no queued callback, which is run's second argument.
            coordinator.run(stop, {}, [&] {
                gate.wait();
                return 0;
            });
        });
    }
};

// With a queue limit of 1, the first request is active, the second waits and gets its queued
// callback, and the third is refused at once, so the active request does not count against the
// limit.
TEST(ServerCoordinator, QueueLimitOneAdmitsTwoAndRefusesTheThird) {
    ServerCoordinator coordinator(1);
    Holder first(coordinator);
    ASSERT_TRUE(eventually([&] { return coordinator.isActive(); }));
    std::atomic<int> queued{0};
    std::promise<void> release;
    auto gate = release.get_future().share();
    auto second = std::async(std::launch::async, [&] {
        return coordinator.run(
            {}, [&] { ++queued; }, [&] { return 2; });
    });
    ASSERT_TRUE(eventually([&] { return coordinator.queuedCount() == 1; }));
    // Called on the test thread: the refusal must throw at once instead of blocking.
    EXPECT_THROW(coordinator.run({}, {}, [] { return 3; }), ServerRequestError);
    first.release.set_value();
    EXPECT_EQ(second.get(), 2);
    EXPECT_EQ(queued, 1);
    // Once both have finished, the coordinator is idle and holds no admissions.
    EXPECT_TRUE(eventually([&] { return !coordinator.isActive() && coordinator.admittedCount() == 0; }));
}

// Each waiter starts only after queuedCount confirms the previous one, which fixes the queue order
// a, b, c before b is cancelled.
TEST(ServerCoordinator, ACancelledWaiterLeavesAndTheOthersKeepTheirOrder) {
    ServerCoordinator coordinator(4);
    Holder holder(coordinator);
    ASSERT_TRUE(eventually([&] { return coordinator.isActive(); }));
    std::vector<int> order;
    std::mutex orderMutex;
    std::stop_source cancelB;
    auto waiter = [&](int name, std::stop_token stop) {
        return std::async(std::launch::async, [&, name, stop] {
            coordinator.run(stop, {}, [&] {
                std::lock_guard lock(orderMutex);
                order.push_back(name);
                return 0;
            });
        });
    };
    auto a = waiter(1, {});
    ASSERT_TRUE(eventually([&] { return coordinator.queuedCount() == 1; }));
    auto b = waiter(2, cancelB.get_token());
    ASSERT_TRUE(eventually([&] { return coordinator.queuedCount() == 2; }));
    auto c = waiter(3, {});
    ASSERT_TRUE(eventually([&] { return coordinator.queuedCount() == 3; }));
    cancelB.request_stop();
    // b leaves the queue while the slot is still held, so its work never runs and the queued count
    // drops to 2.
    EXPECT_THROW(b.get(), CancellationError);
    EXPECT_EQ(coordinator.queuedCount(), 2);
    holder.release.set_value();
    a.get();
    c.get();
    // The order vector is guarded by a mutex because each work closure runs on its own async
    // thread.
    EXPECT_EQ(order, (std::vector<int>{1, 3}));
}

// The preparation throws before any slot is taken, so the admission is given back and the slot is
// never marked active.
TEST(ServerCoordinator, FailedPreparationFreesItsAdmissionAndNeverTouchesTheSlot) {
    ServerCoordinator coordinator(1);
    EXPECT_THROW(coordinator.runPreparing(
                     {}, {}, []() -> int { throw std::runtime_error("prepare"); }, [](int) { return 0; }),
                 std::runtime_error);
    EXPECT_EQ(coordinator.admittedCount(), 0);
    EXPECT_FALSE(coordinator.isActive());
}

TEST(ServerCoordinator, ShutdownFailsWaitersAndRefusesNewRequestsWhileTheHolderFinishes) {
    ServerCoordinator coordinator(4);
    Holder holder(coordinator);
    ASSERT_TRUE(eventually([&] { return coordinator.isActive(); }));
    auto waiting = std::async(std::launch::async, [&] { return coordinator.run({}, {}, [] { return 1; }); });
    ASSERT_TRUE(eventually([&] { return coordinator.queuedCount() == 1; }));
    // shutdown fails the queued request and refuses new ones, but it does not interrupt the
    // holder, which stays active until its work returns.
    coordinator.shutdown();
    EXPECT_THROW(waiting.get(), CancellationError);
    EXPECT_EQ(coordinator.queuedCount(), 0);
    EXPECT_THROW(coordinator.run({}, {}, [] { return 1; }), CancellationError);
    EXPECT_TRUE(coordinator.isActive());
    holder.release.set_value();
    holder.done.get();
    EXPECT_FALSE(coordinator.isActive());
}

} // namespace
} // namespace morva
