#pragma once
// Cancellation of a long chain of blocking calls (a generation run, an install). Whoever starts
// the chain holds a std::stop_source; the chain checks its token at fixed checkpoints and ends
// with CancellationError, which passes through every layer unchanged. Work already under way at a
// checkpoint finishes first.

#include <exception>
#include <stop_token>

namespace morva {

class CancellationError : public std::exception {
  public:
    const char* what() const noexcept override { return "the operation was cancelled"; }
    bool operator==(const CancellationError&) const { return true; }
};

inline void throwIfCancelled(const std::stop_token& stop) {
    if (stop.stop_requested())
        throw CancellationError();
}

} // namespace morva
