#include "Platform/SerialExecutor.hpp"

#include <pthread.h>

#include "Platform/Check.hpp"

namespace morva {
namespace {

// The innermost executor frame of this thread.
thread_local const void* innermostFrame = nullptr;

} // namespace

SerialExecutor::Frame::Frame(const State* running)
    : state(running), outer(static_cast<const Frame*>(innermostFrame)) {
    innermostFrame = this;
}

SerialExecutor::Frame::~Frame() {
    innermostFrame = outer;
}

SerialExecutor::InlineRun::InlineRun(SerialExecutor& executor) : state_(executor.state_) {
    std::lock_guard lock(state_->mutex);
    MORVA_CHECK(!state_->stopping);
    if (state_->busy || !state_->items.empty())
        return;
    state_->busy = true;
    frame_.emplace(state_.get());
}

SerialExecutor::InlineRun::~InlineRun() {
    if (!frame_)
        return;
    frame_.reset();
    std::lock_guard lock(state_->mutex);
    state_->busy = false;
    if (!state_->items.empty())
        state_->wake.notify_all(); // items queued meanwhile wait for the executor's thread
}

SerialExecutor::SerialExecutor(std::string label)
    : label_(std::move(label)), state_(std::make_shared<State>()) {}

SerialExecutor::~SerialExecutor() {
    std::deque<std::function<void()>> dropped;
    std::thread thread;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        dropped.swap(state_->items);
        thread = std::move(thread_);
    }
    state_->wake.notify_all();
    dropped.clear(); // outside the lock: what the items captured may take locks of its own
    if (thread.joinable()) {
        // An item that drops the last reference to the executor's owner destroys the executor on
        // its own thread, which cannot join itself; the thread ends after that item.
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else
            thread.join();
    }
}

bool SerialExecutor::isCurrent() const noexcept {
    for (auto* frame = static_cast<const Frame*>(innermostFrame); frame; frame = frame->outer)
        if (frame->state == state_.get())
            return true;
    return false;
}

void SerialExecutor::checkNotCurrent() const {
    MORVA_CHECK_MSG(!isCurrent(), "sync called from an item running on the same serial executor");
}

void SerialExecutor::async(std::function<void()> item) {
    enqueue([item = std::move(item)] {
        try {
            item();
        } catch (...) {
            MORVA_CHECK_MSG(false, "an asynchronous serial-executor item threw");
        }
    });
}

void SerialExecutor::enqueue(std::function<void()> item) {
    // The item may release the executor's owner as soon as it runs, so nothing of `this` is
    // touched once the lock is released: the state is held here and notified under the lock.
    std::shared_ptr<State> state = state_;
    std::lock_guard lock(state->mutex);
    MORVA_CHECK(!state->stopping);
    state->items.push_back(std::move(item));
    if (!thread_.joinable()) {
        thread_ = std::thread([state, name = label_.substr(0, 15)] {
            // Thread names hold at most 15 bytes; the start of the label is the useful part.
            pthread_setname_np(pthread_self(), name.c_str());
            run(state);
        });
    }
    state->wake.notify_one();
}

void SerialExecutor::run(const std::shared_ptr<State>& state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        state->wake.wait(lock, [&] { return state->stopping || (!state->busy && !state->items.empty()); });
        if (state->stopping)
            return;
        std::function<void()> item = std::move(state->items.front());
        state->items.pop_front();
        state->busy = true;
        lock.unlock();
        {
            const Frame frame(state.get());
            item();
            item = nullptr; // release what the item captured before taking the lock again
        }
        lock.lock();
        state->busy = false;
    }
}

} // namespace morva
