#pragma once
// A serial queue of work items: one thread runs them one at a time, in submission order.
// `sync` runs a function there and hands its result (or exception) back to the caller;
// `async` queues it and returns at once. The thread starts with the first submission.
//
// Destruction drops items that have not started, waits for the running one and joins, so an
// item may refer to objects declared before the executor in the same owner. Calling `sync` from
// an item already running on this executor would wait for itself: it stops the process.

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace morva {

class SerialExecutor {
  public:
    explicit SerialExecutor(std::string label);
    ~SerialExecutor();
    SerialExecutor(const SerialExecutor&) = delete;
    SerialExecutor& operator=(const SerialExecutor&) = delete;

    const std::string& label() const noexcept { return label_; }

    // True on the executor's own thread (inside one of its items).
    bool isCurrent() const noexcept;

    // Queues `item`; an exception escaping it stops the process.
    void async(std::function<void()> item);

    // Runs `fn` on the executor after every item queued before it and returns its result,
    // rethrowing what it throws.
    template <class F> std::invoke_result_t<F&> sync(F&& fn) {
        using R = std::invoke_result_t<F&>;
        checkNotCurrent();
        std::packaged_task<R()> task(std::forward<F>(fn));
        std::future<R> result = task.get_future();
        enqueue([&task] { task(); });
        return result.get();
    }

  private:
    // Shared with the thread, which may outlive the executor by the end of its current item.
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> items;
        bool stopping = false;
        std::thread::id threadId;
    };

    void checkNotCurrent() const;
    void enqueue(std::function<void()> item);
    static void run(const std::shared_ptr<State>& state);

    std::string label_;
    std::shared_ptr<State> state_;
    std::thread thread_; // guarded by state_->mutex
};

} // namespace morva
