#pragma once
// What one round of read-ahead advice for routed experts did, so callers can watch its cost.

#include <cstdint>
#include <optional>

namespace morva {

struct ExpertIOAdviceResult {
    int64_t requested = 0;     // experts the advice was for
    int64_t failed = 0;        // advice calls that failed
    int64_t calls = 0;         // advice calls made
    uint64_t bytes = 0;        // bytes advised
    int64_t skipped = 0;       // experts not advised
    uint64_t maxCallNanos = 0; // longest single call

    ExpertIOAdviceResult() = default;
    // `calls` defaults to `requested`.
    ExpertIOAdviceResult(int64_t requested, int64_t failed, std::optional<int64_t> calls, uint64_t bytes,
                         int64_t skipped, uint64_t maxCallNanos)
        : requested(requested), failed(failed), calls(calls.value_or(requested)), bytes(bytes),
          skipped(skipped), maxCallNanos(maxCallNanos) {}

    // Advice that was not given: every expert skipped, `bytes` kept as the caller's estimate.
    static ExpertIOAdviceResult skippedAdvice(int64_t requested, uint64_t bytes) {
        return ExpertIOAdviceResult(requested, 0, 0, bytes, requested, 0);
    }

    friend bool operator==(const ExpertIOAdviceResult&, const ExpertIOAdviceResult&) = default;
};

} // namespace morva
