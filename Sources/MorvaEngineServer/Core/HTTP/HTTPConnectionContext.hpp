#pragma once
// One HTTP connection as the request handler sees it: the parsed request head it receives, and
// the outbound side it writes responses through. The socket-free form lets routes be tested
// without a network.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace morva {

using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

// ASCII letters compared without regard to case, as header names and tokens are.
bool equalsIgnoringCase(std::string_view a, std::string_view b);
// Without the blanks (spaces and tabs) around it, which are no part of a header value.
std::string_view withoutSurroundingBlanks(std::string_view text);

struct HTTPRequestHead {
    std::string method; // as sent, e.g. "GET"
    std::string uri;    // the request target, query included
    HTTPHeaders headers;
    int versionMajor = 1;
    int versionMinor = 1;

    // The value of the first header of that name (names compare without regard to case).
    std::optional<std::string_view> firstHeader(std::string_view name) const;
};

// A repeating task on a connection's event loop; cancelling it from any thread stops later runs.
class RepeatingTask {
  public:
    virtual ~RepeatingTask() = default;
    virtual void cancel() = 0;
};

// The outbound side of one connection. `execute` may be called from any thread: the work runs on
// the connection's event loop, one piece at a time, in the order handed over. Everything else is
// called only on that loop.
class HTTPConnectionContext {
  public:
    virtual ~HTTPConnectionContext() = default;

    virtual void execute(std::function<void()> work) = 0;

    // Whether the connection is still open.
    virtual bool isActive() const = 0;
    // A response head. Without a "content-length" header the body goes out in chunked coding.
    virtual void writeHead(int status, HTTPHeaders headers) = 0;
    // One body part, sent at once. `written`, when given, is called on the loop once the bytes
    // are handed to the socket, or with the error that kept them from it (also when the
    // connection is already closed).
    virtual void writeBody(std::string bytes, std::function<void(std::error_code)> written = {}) = 0;
    // The end of the response; the connection reads the next request after it.
    virtual void writeEnd() = 0;
    // Runs `tick` on the loop every `interval`, the first time one interval from now, until
    // cancelled or the connection closes.
    virtual std::shared_ptr<RepeatingTask> scheduleRepeating(std::chrono::nanoseconds interval,
                                                             std::function<void()> tick) = 0;
};

} // namespace morva
