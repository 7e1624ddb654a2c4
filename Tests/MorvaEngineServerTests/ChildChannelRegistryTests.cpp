#include "MorvaEngineServer/Core/HTTP/ChildChannelRegistry.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

namespace morva {
namespace {

// What a task's operation holds is released before the task is reported ended: a waiter may
// free whatever those references need (the server's loop, for a request's connection) as soon
// as its wait returns.
TEST(ChildChannelRegistry, ATasksOperationIsReleasedBeforeItsWaitersWake) {
    ChildChannelRegistry registry;
    struct Held {
        ChildChannelRegistry& registry;
        std::promise<std::size_t>& tasksAtRelease;
        ~Held() { tasksAtRelease.set_value(registry.taskCount()); }
    };
    std::promise<std::size_t> tasksAtRelease;
    std::future<std::size_t> released = tasksAtRelease.get_future();
    registry.startTask(
        [held = std::shared_ptr<Held>(new Held{registry, tasksAtRelease})](std::stop_token stop) {
            while (!stop.stop_requested())
                std::this_thread::yield();
        });
    registry.closeAll(); // cancels the task and waits for it
    EXPECT_EQ(released.get(), 1u) << "released after the task had been forgotten";
    EXPECT_EQ(registry.taskCount(), 0u);
}

} // namespace
} // namespace morva
