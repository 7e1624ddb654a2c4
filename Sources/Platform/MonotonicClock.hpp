#pragma once
// Nanoseconds of the raw monotonic clock (not slewed by time adjustments), for timing counters.

#include <time.h>

#include <cstdint>

namespace morva {

inline uint64_t monotonicRawNanos() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

} // namespace morva
