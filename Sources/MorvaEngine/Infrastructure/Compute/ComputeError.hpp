#pragma once
// The compute device's own error: a failed compile, function or pipeline, or a command buffer that
// completed with an error. Callers rethrow it unchanged.

#include <stdexcept>
#include <string>

namespace morva {

class ComputeError : public std::runtime_error {
  public:
    enum class Code { compileFailed, functionFailed, commandBufferFailed, encoderUnavailable };

    ComputeError(Code code, const std::string& message) : std::runtime_error(message), code_(code) {}
    Code code() const noexcept { return code_; }
    std::string description() const { return what(); }

    friend bool operator==(const ComputeError& a, const ComputeError& b) {
        return a.code_ == b.code_ && std::string(a.what()) == b.what();
    }

  private:
    Code code_;
};

} // namespace morva
