/*
 * Keeps one socket and one byte buffer per connection. fill appends whatever a single recv
 * returns, and readResponse and readUntil take bytes from the front of that buffer, so anything
 * that arrives after one response waits there for the next read. readResponse parses the status
 * line and headers, then picks how the body ends: no body for HEAD, Content-Length, chunked
 * transfer, or the server closing the connection. closedByServer reads through the same buffer, so
 * any bytes it drains stay available. httpRequest only builds the request bytes; send writes them
 * out.
 */
#include "Support/HTTPTestClient.hpp"

#include "Support/SanitizedBuild.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace morva::test {

namespace {
// How long a read waits for the server's next bytes: an answer can be a whole generation on a
// real model.
constexpr std::chrono::milliseconds responseWait = scaledWait(std::chrono::milliseconds(10000));
} // namespace

// A linear scan, so the first header with a matching name wins; the caller must pass the name in
// lower case, because names are lower-cased when they are stored.
std::optional<std::string> HTTPTestResponse::header(const std::string& lowerName) const {
    for (const auto& [name, value] : headers)
        if (name == lowerName)
            return value;
    return std::nullopt;
}

HTTPTestConnection::HTTPTestConnection(uint16_t port, int receiveBufferBytes)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // A failure of setsockopt is ignored. A socket that could not be created is caught by the
    // check below, which then skips connect.
    if (fd_ && receiveBufferBytes > 0)
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd_ || ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot connect to port " + std::to_string(port));
}

void HTTPTestConnection::send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL makes a write to a peer that has closed return an error instead of raising
        // SIGPIPE, which would kill the test process. The loop handles partial writes.
        const ssize_t n = ::send(fd_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            throw std::runtime_error("send failed");
        sent += static_cast<std::size_t>(n);
    }
}

bool HTTPTestConnection::fill(std::chrono::milliseconds timeout) {
    pollfd p{fd_.get(), POLLIN, 0};
    // poll returns 0 on timeout and a negative value on error; both throw, so a silent server
    // fails the test instead of hanging it. fill returns false only when recv yields 0 (an orderly
    // close) or an error.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
        throw std::runtime_error("timed out waiting for the server");
    // Reads at most 64 KiB per call; anything beyond that is left for the next fill.
    char chunk[65536];
    const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n <= 0)
        return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

HTTPTestResponse HTTPTestConnection::readResponse(bool headRequest) {
    const auto timeout = responseWait;
    std::size_t headEnd;
    // The head can arrive across several fills; the loop keeps going until the blank line that
    // ends it.
    while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos)
        if (!fill(timeout))
            throw std::runtime_error("closed before a response head");
    HTTPTestResponse response;
    const std::string head = buffer_.substr(0, headEnd);
    // Expects a status line of the form "HTTP/1.1 NNN": characters 9 to 11 are the code, so
    // "HTTP/1.1 200 OK" gives 200. std::stoi throws if they are not digits.
    response.status = std::stoi(head.substr(9, 3));
    // Walks each header line after the status line. The last header has no CRLF inside `head`,
    // because the head was cut before "\r\n\r\n", so `next` is npos there and the substr takes the
    // rest.
    for (std::size_t line = head.find("\r\n"); line != std::string::npos;) {
        const std::size_t next = head.find("\r\n", line + 2);
        const std::string text =
            head.substr(line + 2, next == std::string::npos ? std::string::npos : next - line - 2);
        const std::size_t colon = text.find(':');
        std::string name = text.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        // The value starts two characters after the colon, which assumes one space:
        // "Content-Length: 5" gives "5".
        response.headers.emplace_back(name, text.substr(colon + 2));
        line = next;
    }
    std::size_t at = headEnd + 4;
    // The answer to HEAD reads no body, even when a Content-Length header is present.
    if (headRequest) {
    } else if (auto length = response.header("content-length")) {
        const std::size_t size = std::stoul(*length);
        while (buffer_.size() < at + size)
            if (!fill(timeout))
                throw std::runtime_error("closed inside a body");
        response.body = buffer_.substr(at, size);
        at += size;
    } else if (response.header("transfer-encoding") == "chunked") {
        for (;;) {
            std::size_t lineEnd;
            while ((lineEnd = buffer_.find("\r\n", at)) == std::string::npos)
                if (!fill(timeout))
                    throw std::runtime_error("closed inside a chunk size");
            // The chunk size is hexadecimal, so "1a" gives 26. std::stoul stops at the first
            // character that is not hex, so "1a;x" also gives 26.
            const std::size_t size = std::stoul(buffer_.substr(at, lineEnd - at), nullptr, 16);
            // Waits for the chunk data and the CRLF that follows it.
            while (buffer_.size() < lineEnd + 2 + size + 2)
                if (!fill(timeout))
                    throw std::runtime_error("closed inside a chunk");
            response.body += buffer_.substr(lineEnd + 2, size);
            // Skips the CRLF after the data. For the final zero-size chunk ("0\r\n\r\n") this
            // consumes the blank line that ends the message.
            at = lineEnd + 2 + size + 2;
            if (size == 0)
                break;
        }
    } else if (response.status != 204 && response.status != 304 && response.status / 100 != 1) {
        // Neither a length nor chunks: the body ends where the server closes the connection.
        while (fill(timeout)) {
        }
        response.body = buffer_.substr(at);
        at = buffer_.size();
    }
    // `raw` holds exactly this response's bytes, chunk framing included; erasing them leaves any
    // pipelined bytes for the next read.
    response.raw = buffer_.substr(0, at);
    buffer_.erase(0, at);
    return response;
}

// The head is not parsed. Returns everything up to and including the first occurrence of `until`.
std::string HTTPTestConnection::readUntil(const std::string& until) {
    while (buffer_.find(until) == std::string::npos)
        if (!fill(responseWait))
            throw std::runtime_error("closed before the expected bytes");
    const std::size_t end = buffer_.find(until) + until.size();
    std::string text = buffer_.substr(0, end);
    buffer_.erase(0, end);
    return text;
}

// Loops until fill reports a close, recomputing the time left on each pass. A poll timeout throws
// inside fill and is caught here, which yields false. A recv error such as a reset also counts as
// closed, because fill returns false for it.
bool HTTPTestConnection::closedByServer(std::chrono::milliseconds timeout) {
    try {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline)
            if (!fill(std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())))
                return true;
    } catch (const std::runtime_error&) {
    }
    return false;
}

void HTTPTestConnection::reset() {
    // Linger on with zero seconds: closing discards unsent data and sends RST instead of FIN.
    const linger abort{1, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    fd_.reset();
}

std::string httpRequest(const std::string& method, const std::string& target, const std::string& body,
                        const std::string& contentType, const std::string& extraHeaders) {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders;
    if (method == "POST") {
        if (!contentType.empty())
            request += "Content-Type: " + contentType + "\r\n";
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return request + "\r\n" + body;
}

} // namespace morva::test
