#pragma once
// A raw-socket HTTP/1.1 client for server tests: sends exactly the bytes a test gives and reads
// responses back whole (content-length, chunked, or up to the server's close), keeping the raw
// bytes for byte-exact checks.

#include "Platform/UniqueFd.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morva::test {

struct HTTPTestResponse {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers; // names lower-cased
    std::string body;                                         // de-chunked
    std::string raw;                                          // every byte of the response

    std::optional<std::string> header(const std::string& lowerName) const;
};

class HTTPTestConnection {
  public:
    // Connects to 127.0.0.1:port; throws std::runtime_error on failure. A receive buffer size
    // (0: the system's, which grows as needed) is set before connecting: a small one keeps the
    // server's answers in its own send queue while the test does not read them.
    explicit HTTPTestConnection(uint16_t port, int receiveBufferBytes = 0);

    void send(const std::string& bytes);
    // Reads one response; `headRequest` for the answer to HEAD (no body whatever the headers
    // say). Throws std::runtime_error when the server closes first or 10 seconds pass (more in a
    // sanitized build: see SanitizedBuild.hpp).
    HTTPTestResponse readResponse(bool headRequest = false);
    // Reads the head and then body bytes until `until` appears in them (for open streams).
    std::string readUntil(const std::string& until);
    // True when the server closes the connection within `timeout` (bytes that arrive first
    // are kept for later reads).
    bool closedByServer(std::chrono::milliseconds timeout);
    void close() { fd_.reset(); }
    // Closes with a reset instead of an orderly end (linger of zero seconds).
    void reset();

  private:
    bool fill(std::chrono::milliseconds timeout);
    UniqueFd fd_;
    std::string buffer_;
};

// GET, HEAD and POST requests as an ordinary client writes them (Host 127.0.0.1).
std::string httpRequest(const std::string& method, const std::string& target, const std::string& body = "",
                        const std::string& contentType = "application/json",
                        const std::string& extraHeaders = "");

} // namespace morva::test
