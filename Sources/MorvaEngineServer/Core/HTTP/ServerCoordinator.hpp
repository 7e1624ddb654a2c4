#pragma once
// The admission queue and the single generation slot. At most queueLimit + 1 requests are in the
// server at once (admitted): each prepares its prompt without holding anything, then waits for
// the slot; the slot passes from holder to the oldest waiter, so requests generate in the order
// in which they finished preparing. Refusals (queue full) come before any work is done for the
// request; cancellation and shutdown give back whatever the request held before
// CancellationError reaches the caller.
//
// Requests call in from their own threads and block; the coordinator's state sits behind one
// mutex that no caller holds while preparing, waiting or generating.

#include "Platform/Cancellation.hpp"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <utility>

namespace morva {

class ServerCoordinator {
  public:
    explicit ServerCoordinator(int64_t queueLimit);
    ServerCoordinator(const ServerCoordinator&) = delete;
    ServerCoordinator& operator=(const ServerCoordinator&) = delete;

    // Admits the request, runs `prepare`, waits for the slot (calling `onQueued` once, under the
    // coordinator's lock, when it has to wait: it must be quick and must not call back in), runs
    // `operation` holding the slot, and gives everything back. Throws ServerRequestError
    // (queueFull), CancellationError, or what `prepare` or `operation` throw.
    template <class Prepare, class Operation>
    auto runPreparing(std::stop_token stop, const std::function<void()>& onQueued, Prepare&& prepare,
                      Operation&& operation) {
        Ticket ticket(*this, stop);
        auto prepared = prepare();
        throwIfCancelled(stop);
        ticket.acquire(onQueued);
        return operation(std::move(prepared));
    }

    // The same without a preparation step.
    template <class Operation>
    auto run(std::stop_token stop, const std::function<void()>& onQueued, Operation&& operation) {
        Ticket ticket(*this, stop);
        ticket.acquire(onQueued);
        return operation();
    }

    // Fails every waiter with CancellationError and refuses every later request. The holder of
    // the slot runs on until its operation ends.
    void shutdown();

    int64_t queuedCount() const;
    bool isActive() const;
    int64_t admittedCount() const;

  private:
    struct Waiter {
        enum class State { waiting, granted, cancelled };
        State state = State::waiting;
    };

    // One request's admission and, once acquired, the slot. Both are given back together, in one
    // section under the lock, so nobody sees the slot handed on while the admission still counts.
    class Ticket {
      public:
        Ticket(ServerCoordinator& owner, std::stop_token stop);
        ~Ticket();
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        void acquire(const std::function<void()>& onQueued);

      private:
        ServerCoordinator& owner_;
        std::stop_token stop_;
        bool holdsSlot_ = false;
    };

    void releaseLocked();
    void cancelWaiter(Waiter* waiter);

    const int64_t queueLimit_;
    mutable std::mutex mutex_;
    std::condition_variable resumed_;
    int64_t admittedCount_ = 0;
    bool active_ = false;
    std::list<Waiter*> waiters_; // oldest first; an entry leaves the list when it is resumed
    bool shuttingDown_ = false;
};

} // namespace morva
