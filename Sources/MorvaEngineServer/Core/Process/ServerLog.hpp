#pragma once
// The server's operational log: one line per event on standard error, "[2026-03-04T05:06:07Z] "
// and the message. Each line is assembled by its caller and handed to the descriptor in one
// write, so lines written at once by several threads never mix inside a line. There is no lock,
// no buffer, no level and no file.
//
// Request lines carry the request id and counts, never what the client sent or the model wrote.

#include "MorvaEngineServer/Core/Session/ServerInferenceBackend.hpp"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace morva {

class ServerLog {
  public:
    ServerLog() = delete;

    // The message, time-stamped now. A line that cannot be written (standard error closed, its
    // reader gone) is dropped: the log never stops the server and reports nothing to its caller.
    static void write(std::string_view message);
    // The text as it is (no time stamp; the caller ends it with a line feed), in one write.
    static void writeUnstamped(std::string_view text);

    // "request <id> accepted streaming=true|false"
    static void accepted(std::string_view id, bool streaming);
    // "request <id> prepared prompt=<count>", or "backend-managed" without a count
    static void prepared(std::string_view id, std::optional<int64_t> promptTokens);
    // "request <id> completed in 1.234s prompt=P cached=C completion=N finish=R"
    static void completed(std::string_view id, std::chrono::nanoseconds duration,
                          const ServerCompletion& completion);

    // The messages of those lines, without the time stamp.
    static std::string acceptedMessage(std::string_view id, bool streaming);
    static std::string preparedMessage(std::string_view id, std::optional<int64_t> promptTokens);
    static std::string completedMessage(std::string_view id, std::chrono::nanoseconds duration,
                                        const ServerCompletion& completion);

    // "[" + the UTC time in whole seconds + "] " + message + "\n".
    static std::string line(std::string_view message, std::time_t now);

    // Where lines go and which clock stamps them: standard error and the wall clock, unless a
    // test puts its own in place for the guard's lifetime (one guard at a time).
    struct Output {
        int fd = 2;
        std::time_t (*now)() = nullptr; // nullptr: the wall clock
    };
    class ScopedOutput {
      public:
        explicit ScopedOutput(Output output);
        ~ScopedOutput();
        ScopedOutput(const ScopedOutput&) = delete;
        ScopedOutput& operator=(const ScopedOutput&) = delete;

      private:
        Output previous_;
    };
};

} // namespace morva
