#pragma once
// A serial queue of work items, run one at a time in submission order. `async` queues an item
// for the executor's thread and returns at once (the thread starts with the first one). `sync`
// runs a function after every item queued before it and hands its result (or exception) back:
// when the executor is idle it runs on the calling thread, which saves two thread hand-offs,
// and otherwise on the executor's thread. Either way it runs as the executor: `isCurrent` is
// true inside it and nothing else of the executor runs at the same time.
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
#include <optional>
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

    // True inside one of the executor's items (on its thread, or inline in `sync`).
    bool isCurrent() const noexcept;

    // Queues `item`; an exception escaping it stops the process.
    void async(std::function<void()> item);

    // Runs `fn` as the executor after every item queued before it and returns its result,
    // rethrowing what it throws.
    template <class F> std::invoke_result_t<F&> sync(F&& fn) {
        using R = std::invoke_result_t<F&>;
        checkNotCurrent();
        if (InlineRun run(*this); run.started())
            return fn();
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
        bool busy = false; // an item runs, on the executor's thread or inline in `sync`
        bool stopping = false;
    };

    // The executors a thread is running items of, innermost first (an item may call `sync` on
    // another idle executor, which then runs inline on the same thread).
    struct Frame {
        const State* state = nullptr;
        const Frame* outer = nullptr;
        explicit Frame(const State* running);
        ~Frame();
        Frame(const Frame&) = delete;
        Frame& operator=(const Frame&) = delete;
    };

    // Claims an idle executor with nothing queued for the calling thread, until destroyed.
    class InlineRun {
      public:
        explicit InlineRun(SerialExecutor& executor);
        ~InlineRun();
        InlineRun(const InlineRun&) = delete;
        InlineRun& operator=(const InlineRun&) = delete;
        bool started() const noexcept { return frame_.has_value(); }

      private:
        std::shared_ptr<State> state_; // kept: the item may destroy the executor
        std::optional<Frame> frame_;
    };

    void checkNotCurrent() const;
    void enqueue(std::function<void()> item);
    static void run(const std::shared_ptr<State>& state);

    std::string label_;
    std::shared_ptr<State> state_;
    std::thread thread_; // guarded by state_->mutex
};

} // namespace morva
