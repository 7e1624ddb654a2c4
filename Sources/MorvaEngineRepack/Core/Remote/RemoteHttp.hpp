#pragma once
// The installer's view of HTTP: requests and response heads as plain values, a transport that
// performs one exchange without following redirects, and the small URL helpers the hub client
// needs. Redirects, response checks and retries are the installer's own code above this layer;
// the transport behind the interface is the only code that sees the HTTP library.

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morva {

struct HttpHeader {
    std::string name;
    std::string value;
    bool operator==(const HttpHeader&) const = default;
};
using HttpHeaders = std::vector<HttpHeader>;

// Header names compare without regard to ASCII letter case; the first match wins.
std::optional<std::string> headerValue(const HttpHeaders& headers, std::string_view name);
// Replaces every field of that name by one field with `value`, or adds it.
void setHeader(HttpHeaders& headers, std::string_view name, std::string value);
void removeHeader(HttpHeaders& headers, std::string_view name);

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;
    double timeoutSeconds = 60; // longest silence on the connection
};

// One response head.
struct HttpResponse {
    int64_t status = 0;
    std::string url; // the URL that answered
    HttpHeaders headers;
    // For a redirect status with a Location: that location resolved against `url`.
    std::optional<std::string> redirectURL;
};

// The value of the first header field named `name`, ignoring letter case.
std::optional<std::string> remoteHeader(const HttpResponse& response, std::string_view name);

// The transport failures the retry rule tells apart (the URL-loading error codes).
class RemoteTransportError : public std::exception {
  public:
    enum class Code {
        timedOut,
        networkConnectionLost,
        cannotConnectToHost,
        dnsLookupFailed,
        notConnectedToInternet,
        resourceUnavailable,
        secureConnectionFailed,
        unsupportedURL,
        badServerResponse,
        unknown,
    };

    RemoteTransportError(Code code, std::string detail);
    Code code() const noexcept { return code_; }
    const std::string& detail() const noexcept { return detail_; }
    const std::string& description() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }
    bool operator==(const RemoteTransportError& other) const {
        return code_ == other.code_ && detail_ == other.detail_;
    }

    static const char* codeName(Code code);

  private:
    Code code_;
    std::string detail_;
    std::string message_;
};

// Limits every exchange of a transport honours.
struct HttpExchangeLimits {
    double requestTimeoutSeconds = 300;     // longest silence when the request sets none
    double resourceTimeoutSeconds = 604800; // whole exchange
};

class HttpExchangeHandler {
  public:
    virtual ~HttpExchangeHandler() = default;
    // The final response head (interim 1xx heads are not reported). False ends the exchange
    // without reading the body.
    virtual bool onResponse(const HttpResponse& response) = 0;
    // One body chunk, in order. False ends the exchange.
    virtual bool onBody(std::span<const uint8_t> chunk) = 0;
};

class HttpTransport {
  public:
    virtual ~HttpTransport() = default;
    // Performs one exchange and follows no redirect. Returns when the body ended, when the
    // handler ended the exchange, or when the peer closed before the length it announced (the
    // handler counts what arrived). Throws RemoteTransportError for a failed exchange and
    // CancellationError once `stop` is requested.
    virtual void send(const HttpRequest& request, const HttpExchangeLimits& limits, std::stop_token stop,
                      HttpExchangeHandler& handler) = 0;
};

// The parts of an absolute URL the redirect and credential rules look at.
struct RemoteURLParts {
    std::string scheme;              // as written
    std::optional<std::string> host; // as written, without brackets or port
};
std::optional<RemoteURLParts> parseRemoteURL(std::string_view url);

// The host of an absolute URL as written, or nothing.
std::optional<std::string> remoteURLHost(std::string_view url);

// URL text safe for messages: query and fragment removed. "<unknown>" for no URL, "<redacted>"
// for text that is not a URL.
std::string redactRemoteURL(const std::optional<std::string>& url);

// `base` with `component` appended as one percent-encoded path segment.
std::string appendingPathComponent(std::string_view base, std::string_view component);

std::string asciiLowercase(std::string_view text);

// `text` without white space or line breaks at either end.
std::string_view trimWhitespace(std::string_view text);

// A header number: ASCII digits after at most one "+" or "-" sign, nothing else; a negative
// value or one beyond 64 bits is no number ("-0" is zero).
std::optional<uint64_t> parseHttpUnsigned(std::string_view text);

} // namespace morva
