#pragma once
// The one retry loop of every remote operation: transient failures only, a doubling backoff
// with jitter, a server's Retry-After honoured up to a cap, one audit record per retry, and an
// immediate end on cancellation.

#include "MorvaEngineRepack/Core/Verification/RepackAudit.hpp"
#include "MorvaEngineRepack/Core/Workflow/RepackError.hpp"
#include "Platform/Cancellation.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <stop_token>
#include <string>

namespace morva {

struct RemoteRetryPolicy {
    int64_t attempts = 4;                      // the first included; below 1 counts as 1
    uint64_t baseDelayNs = 1000000000;         // backoff before the second attempt
    uint64_t maxDelayNs = 16000000000;         // cap of the doubling backoff
    uint64_t maxServerDelayNs = 3600000000000; // cap of every wait and of a server's Retry-After

    bool operator==(const RemoteRetryPolicy&) const = default;

    // True for the transient failures: connection-level transport errors, HTTP 408, 429, 500,
    // 502, 503 and 504, and a truncated body.
    static bool isRetryable(const std::exception_ptr& error);

    // The wait before the next attempt: the local wait capped by maxServerDelayNs, or a larger
    // Retry-After of the server. Throws when that Retry-After is unreadable or over the cap.
    uint64_t retryDelayNs(const std::exception_ptr& error, uint64_t localDelayNs,
                          std::chrono::system_clock::time_point now) const;
};

// Nanoseconds to wait for a Retry-After value: decimal seconds or an HTTP date.
uint64_t parseRetryAfterNs(const std::string& value, std::chrono::system_clock::time_point now);

// The clock, randomness and sleep of the loop; tests substitute their own.
struct RemoteRetryClock {
    std::function<std::chrono::system_clock::time_point()> now;
    std::function<uint64_t()> jitter; // uniform in [0, 250 ms)
    // Waits, or throws CancellationError when `stop` is requested meanwhile.
    std::function<void(uint64_t nanoseconds, std::stop_token stop)> sleeper;

    static RemoteRetryClock system();
};

// The description of an error as the audit records it.
std::string remoteErrorDescription(const std::exception_ptr& error);

// Runs `op` until it succeeds or a failure is final, as described above.
template <typename Op>
auto withRemoteRetries(const RemoteRetryPolicy& policy, const std::string& label, RepackAudit* audit,
                       const RemoteRetryClock& clock, const std::stop_token& stop, Op&& op)
    -> decltype(op()) {
    const int64_t limit = policy.attempts < 1 ? 1 : policy.attempts;
    uint64_t backoff = policy.baseDelayNs;
    throwIfCancelled(stop);
    for (int64_t attempt = 1;; ++attempt) {
        std::exception_ptr error;
        try {
            return op();
        } catch (...) {
            error = std::current_exception();
        }
        if (attempt == limit || !RemoteRetryPolicy::isRetryable(error))
            std::rethrow_exception(error);
        uint64_t local = 0;
        if (backoff != 0) {
            uint64_t jitter = clock.jitter();
            local = __builtin_add_overflow(backoff, jitter, &local) ? std::numeric_limits<uint64_t>::max()
                                                                    : backoff + jitter;
        }
        const uint64_t wait = policy.retryDelayNs(error, local, clock.now());
        if (audit != nullptr)
            audit->recordRemoteRetry(label, attempt, remoteErrorDescription(error));
        if (wait != 0)
            clock.sleeper(wait, stop);
        throwIfCancelled(stop);
        if (backoff >= (uint64_t{1} << 63) || backoff * 2 > policy.maxDelayNs)
            backoff = policy.maxDelayNs;
        else
            backoff *= 2;
    }
}

} // namespace morva
