#include "MorvaEngineServer/Core/HTTP/ChildChannelRegistry.hpp"

#include <thread>
#include <vector>

namespace morva {

void RequestTask::wait() {
    std::unique_lock lock(mutex_);
    endedChanged_.wait(lock, [this] { return ended_; });
}

void ChildChannelRegistry::insert(const std::shared_ptr<RegisteredChannel>& channel) {
    {
        std::lock_guard lock(mutex_);
        if (!shuttingDown_) {
            channels_.emplace(channel.get(), channel);
            return;
        }
    }
    channel->closeSoon();
}

void ChildChannelRegistry::remove(const RegisteredChannel* channel) {
    std::lock_guard lock(mutex_);
    channels_.erase(channel);
}

std::shared_ptr<RequestTask> ChildChannelRegistry::startTask(std::function<void(std::stop_token)> operation) {
    auto task = std::make_shared<RequestTask>();
    std::lock_guard lock(mutex_);
    const uint64_t key = nextTask_++;
    // Created and recorded in one section: the task's own removal, which takes the same lock,
    // cannot come first.
    std::thread([this, key, task, operation = std::move(operation)]() mutable {
        operation(task->stop_.get_token());
        // What the operation holds (a request holds its connection, which needs the server's
        // loop) is released before anyone learns that the task ended and frees the server.
        operation = nullptr;
        {
            std::lock_guard registryLock(mutex_);
            tasks_.erase(key);
        }
        // The last touch of shared state: whoever waits may free the registry after this.
        std::lock_guard taskLock(task->mutex_);
        task->ended_ = true;
        task->endedChanged_.notify_all();
    }).detach();
    tasks_.emplace(key, task);
    if (shuttingDown_)
        task->cancel();
    return task;
}

void ChildChannelRegistry::closeAll() {
    std::vector<std::shared_ptr<RegisteredChannel>> channels;
    {
        std::lock_guard lock(mutex_);
        shuttingDown_ = true;
        for (const auto& entry : channels_)
            channels.push_back(entry.second);
    }
    for (const auto& channel : channels)
        channel->closeAndWait();
    std::vector<std::shared_ptr<RequestTask>> tasks;
    {
        std::lock_guard lock(mutex_);
        for (const auto& entry : tasks_)
            tasks.push_back(entry.second);
    }
    for (const auto& task : tasks)
        task->cancel();
    for (const auto& task : tasks)
        task->wait();
}

std::size_t ChildChannelRegistry::channelCount() const {
    std::lock_guard lock(mutex_);
    return channels_.size();
}

std::size_t ChildChannelRegistry::taskCount() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

} // namespace morva
