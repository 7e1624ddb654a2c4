#pragma once
// Every open connection and every running request task of the server, so that the shutdown can
// close the connections and cancel and await the tasks, and nothing new starts once it has
// begun. Also the phase word of one chat request, for its failure line in the log.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

namespace morva {

// A connection as the registry needs it.
class RegisteredChannel {
  public:
    virtual ~RegisteredChannel() = default;
    // Closes both directions; the first waits until the connection is closed.
    virtual void closeAndWait() = 0;
    virtual void closeSoon() = 0;
};

// A task started through the registry: its own thread, a stop source, and a way to wait for it.
class RequestTask {
  public:
    void cancel() { stop_.request_stop(); }
    void wait();
    bool isCancelled() const { return stop_.stop_requested(); }

  private:
    friend class ChildChannelRegistry;
    std::stop_source stop_;
    std::mutex mutex_;
    std::condition_variable endedChanged_;
    bool ended_ = false;
};

class ChildChannelRegistry {
  public:
    ChildChannelRegistry() = default;
    ChildChannelRegistry(const ChildChannelRegistry&) = delete;
    ChildChannelRegistry& operator=(const ChildChannelRegistry&) = delete;

    // Records a new connection; once the shutdown has begun, closes it instead.
    void insert(const std::shared_ptr<RegisteredChannel>& channel);
    // Forgets a connection; an unknown one is ignored.
    void remove(const RegisteredChannel* channel);
    // Starts `operation` on a thread of its own and records it until it ends; once the shutdown
    // has begun, the task still runs but is cancelled at once. The operation must not throw.
    // Throws std::system_error when no thread can be started; nothing is recorded then.
    std::shared_ptr<RequestTask> startTask(std::function<void(std::stop_token)> operation);
    // Closes every recorded connection, then cancels every recorded task and waits for each.
    void closeAll();

    std::size_t channelCount() const;
    std::size_t taskCount() const;

  private:
    mutable std::mutex mutex_;
    std::map<const RegisteredChannel*, std::shared_ptr<RegisteredChannel>> channels_;
    std::map<uint64_t, std::shared_ptr<RequestTask>> tasks_;
    uint64_t nextTask_ = 0;
    bool shuttingDown_ = false;
};

// How far one chat request got: "accepted", "prepared", "queued", "generating".
class RequestPhaseState {
  public:
    void set(std::string phase) {
        std::lock_guard lock(mutex_);
        state_ = std::move(phase);
    }
    std::string get() const {
        std::lock_guard lock(mutex_);
        return state_;
    }

  private:
    mutable std::mutex mutex_;
    std::string state_ = "accepted";
};

} // namespace morva
