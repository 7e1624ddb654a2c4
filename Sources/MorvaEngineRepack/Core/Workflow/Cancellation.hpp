#pragma once
// Cancellation of an install. The install runs as one chain of blocking calls; whoever started
// it holds a std::stop_source, and the chain checks its token at fixed points and ends with
// CancellationError, which passes through every layer unchanged.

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
