/*
 * Keeps the admission count and the single generation slot behind one mutex. A Ticket counts a
 * request in when it is built and out when it is destroyed. Its acquire either takes a free slot
 * at once or parks a Waiter that lives on the caller's stack at the back of waiters_, then sleeps
 * on resumed_ until releaseLocked grants it, cancelWaiter removes it, or shutdown fails it. The
 * slot goes from holder to waiter directly, so active_ stays true across the handover.
 */
#include "MorvaEngineServer/Core/HTTP/ServerCoordinator.hpp"

#include "MorvaEngineServer/Core/Requests/ServerRequestError.hpp"

#include <algorithm>

namespace morva {

ServerCoordinator::ServerCoordinator(int64_t queueLimit) : queueLimit_(queueLimit) {}

// A refusal throws before the count is raised, and the destructor never runs for a Ticket whose
// constructor threw, so nothing needs undoing.
ServerCoordinator::Ticket::Ticket(ServerCoordinator& owner, std::stop_token stop)
    : owner_(owner), stop_(std::move(stop)) {
    std::lock_guard lock(owner_.mutex_);
    if (stop_.stop_requested() || owner_.shuttingDown_)
        throw CancellationError();
    // With the default limit 4, five requests may be in at once: one generating, four others.
    if (owner_.admittedCount_ > owner_.queueLimit_)
        throw ServerRequestError::queueFull();
    ++owner_.admittedCount_;
}

// Giving back the slot and the admission in one locked section means queuedCount and admittedCount
// never show a state between the two.
ServerCoordinator::Ticket::~Ticket() {
    std::lock_guard lock(owner_.mutex_);
    if (holdsSlot_)
        owner_.releaseLocked();
    --owner_.admittedCount_;
}

void ServerCoordinator::Ticket::acquire(const std::function<void()>& onQueued) {
    std::unique_lock lock(owner_.mutex_);
    if (stop_.stop_requested() || owner_.shuttingDown_)
        throw CancellationError();
    if (!owner_.active_) {
        owner_.active_ = true;
        holdsSlot_ = true;
        return;
    }
    // Checked only when the slot is busy, so with queueLimit 4 and four waiters a fifth request
    // that finds the slot taken is refused.
    if (static_cast<int64_t>(owner_.waiters_.size()) >= owner_.queueLimit_)
        throw ServerRequestError::queueFull();
    if (onQueued)
        onQueued();
    // The Waiter's address stays valid while it is listed, because the stop_callback's destructor
    // waits for a callback already running on another thread before this frame goes on.
    Waiter waiter;
    owner_.waiters_.push_back(&waiter);
    lock.unlock();
    {
        // Registered outside the lock: a token already stopped runs the callback right here.
        std::stop_callback onStop(stop_, [this, &waiter] { owner_.cancelWaiter(&waiter); });
        lock.lock();
        owner_.resumed_.wait(lock, [&] { return waiter.state != Waiter::State::waiting; });
        lock.unlock();
    }
    // holdsSlot_ stays false on both throws below, so the Ticket's destructor does not release the
    // slot a second time.
    lock.lock();
    if (waiter.state == Waiter::State::cancelled)
        throw CancellationError();
    if (stop_.stop_requested()) {
        // Handed the slot just as the request was cancelled: pass it on at once.
        owner_.releaseLocked();
        throw CancellationError();
    }
    holdsSlot_ = true;
}

// Must be called with mutex_ held.
void ServerCoordinator::releaseLocked() {
    if (waiters_.empty()) {
        active_ = false;
        return;
    }
    // notify_all wakes every waiter, but only the one whose state changed leaves its wait.
    waiters_.front()->state = Waiter::State::granted;
    waiters_.pop_front();
    resumed_.notify_all();
}

void ServerCoordinator::cancelWaiter(Waiter* waiter) {
    std::lock_guard lock(mutex_);
    auto found = std::find(waiters_.begin(), waiters_.end(), waiter);
    if (found == waiters_.end())
        return; // already handed the slot, or failed by the shutdown
    waiters_.erase(found);
    waiter->state = Waiter::State::cancelled;
    resumed_.notify_all();
}

// active_ is left as it is, so the current holder still releases normally.
void ServerCoordinator::shutdown() {
    std::lock_guard lock(mutex_);
    shuttingDown_ = true;
    for (Waiter* waiter : waiters_)
        waiter->state = Waiter::State::cancelled;
    waiters_.clear();
    resumed_.notify_all();
}

int64_t ServerCoordinator::queuedCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<int64_t>(waiters_.size());
}

bool ServerCoordinator::isActive() const {
    std::lock_guard lock(mutex_);
    return active_;
}

int64_t ServerCoordinator::admittedCount() const {
    std::lock_guard lock(mutex_);
    return admittedCount_;
}

} // namespace morva
