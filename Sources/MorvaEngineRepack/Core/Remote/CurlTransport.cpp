/*
 * Performs one HTTP exchange per send call on a fresh libcurl easy handle and hands the response
 * head and body to an HttpExchangeHandler through libcurl's header, write and progress callbacks.
 * An Exchange value on send's stack is the state shared with those callbacks: header lines collect
 * into head until the blank line that ends a final head, then deliverHead calls onResponse once,
 * and body chunks go to onBody. Callbacks never throw; a handler's exception or false return ends
 * the transfer by returning 0. After curl_easy_perform, send rethrows a kept exception, reports
 * cancellation, or maps the libcurl result to a RemoteTransportError code.
 */
#include "MorvaEngineRepack/Core/Remote/CurlTransport.hpp"

#include "Platform/Cancellation.hpp"

#include <curl/curl.h>

#include <cmath>
#include <exception>
#include <memory>
#include <mutex>

namespace morva {
namespace {

using Code = RemoteTransportError::Code;

// Called from every constructor, so global setup precedes any handle; call_once lets constructors
// on several threads race without initializing twice.
void initializeCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

bool isRedirectStatus(int64_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The list is released before reset because, once the list exists, curl_slist_append returns the
// same head node, and reset on the owned pointer would free the node it is adopting; on failure
// the old list stays owned and intact.
void append(HeaderList& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr)
        throw std::bad_alloc();
    (void)list.release();
    list.reset(grown);
}

// Only spaces and tabs are stripped, the whitespace allowed around header values.
std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// `location` resolved against `base`; the location itself when it cannot be resolved.
std::string resolveLocation(const std::string& base, const std::string& location) {
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    char* text = nullptr;
    if (url && curl_url_set(url.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_set(url.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_get(url.get(), CURLUPART_URL, &text, 0) == CURLUE_OK) {
        std::string resolved(text);
        curl_free(text);
        return resolved;
    }
    return location;
}

// State of one exchange, shared with libcurl's callbacks. Nothing may be thrown through
// libcurl's frames: a handler's exception is kept and rethrown after the transfer.
struct Exchange {
    CURL* easy = nullptr;
    // Borrowed from send's frame, so valid only during curl_easy_perform.
    HttpExchangeHandler* handler = nullptr;
    const std::stop_token* stop = nullptr;
    HttpResponse head;
    // Guards onResponse to a single call per exchange, whether the head ends at a blank line or
    // the first body chunk comes first.
    bool headDelivered = false;
    // Tells send that a 0 returned to libcurl was the handler's choice, so the resulting
    // CURLE_WRITE_ERROR is a normal end.
    bool stoppedByHandler = false;
    bool cancelled = false;
    std::exception_ptr failure;

    // Redirect targets are read only for the five redirect statuses and resolved against the
    // effective URL, since redirects are never followed and the handler decides.
    bool deliverHead() {
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        char* effective = nullptr;
        curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
        head.status = status;
        if (effective != nullptr)
            head.url = effective;
        if (isRedirectStatus(status))
            if (auto location = headerValue(head.headers, "Location"))
                head.redirectURL = resolveLocation(head.url, *location);
        headDelivered = true;
        return call([&] { return handler->onResponse(head); });
    }

    // True only when f returns true; both a false return and an exception mark the exchange as
    // stopped by the handler.
    template <typename F> bool call(F&& f) {
        try {
            if (f())
                return true;
        } catch (...) {
            failure = std::current_exception();
        }
        stoppedByHandler = true;
        return false;
    }
};

// Called once per raw header line, status lines and the empty terminator included; returning fewer
// bytes than given makes libcurl abort the transfer.
size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    const size_t bytes = size * count;
    std::string_view line(data, bytes);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    // A status line starts a new head, so headers of an earlier interim 1xx head are dropped and
    // only the final head's remain.
    if (line.starts_with("HTTP/")) {
        x.head.headers.clear();
        return bytes;
    }
    if (line.empty()) {
        long status = 0;
        curl_easy_getinfo(x.easy, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 100 && status < 200)
            return bytes; // an interim head
        return x.deliverHead() ? bytes : 0;
    }
    // A line starting with a blank continues the previous header's value, joined with one space; a
    // leading blank with no header yet is parsed like any other line.
    if ((line.front() == ' ' || line.front() == '\t') && !x.head.headers.empty()) {
        x.head.headers.back().value += " ";
        x.head.headers.back().value += trimBlanks(line);
        return bytes;
    }
    size_t colon = line.find(':');
    // Lines without a colon are ignored instead of failing the exchange.
    if (colon == std::string_view::npos)
        return bytes;
    x.head.headers.push_back(
        {std::string(line.substr(0, colon)), std::string(trimBlanks(line.substr(colon + 1)))});
    return bytes;
}

size_t onBodyChunk(char* data, size_t size, size_t count, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    const size_t bytes = size * count;
    // Delivers the head first when no blank header line has yet delivered it.
    if (!x.headDelivered && !x.deliverHead())
        return 0;
    std::span<const uint8_t> chunk(reinterpret_cast<const uint8_t*>(data), bytes);
    return x.call([&] { return x.handler->onBody(chunk); }) ? bytes : 0;
}

// A nonzero return aborts the transfer; the flag lets send report a cancellation rather than a
// transport error.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& x = *static_cast<Exchange*>(user);
    if (x.stop->stop_requested()) {
        x.cancelled = true;
        return 1;
    }
    return 0;
}

// Unlisted codes, CURLE_WRITE_ERROR and CURLE_ABORTED_BY_CALLBACK included, map to unknown; send
// handles those cases before reaching here.
Code codeFor(CURLcode rc) {
    switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
        return Code::timedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return Code::dnsLookupFailed;
    case CURLE_COULDNT_CONNECT:
        return Code::cannotConnectToHost;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return Code::networkConnectionLost;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
        return Code::secureConnectionFailed;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
        return Code::unsupportedURL;
    case CURLE_WEIRD_SERVER_REPLY:
        return Code::badServerResponse;
    default:
        return Code::unknown;
    }
}

template <typename T> void setOption(CURL* easy, CURLoption option, T value) {
    if (curl_easy_setopt(easy, option, value) != CURLE_OK)
        throw RemoteTransportError(Code::unknown, "libcurl refused option " + std::to_string(option));
}

} // namespace

CurlTransport::CurlTransport() : CurlTransport(Options{}) {}

CurlTransport::CurlTransport(Options options) : options_(std::move(options)) {
    initializeCurlOnce();
}

void CurlTransport::send(const HttpRequest& request, const HttpExchangeLimits& limits, std::stop_token stop,
                         HttpExchangeHandler& handler) {
    throwIfCancelled(stop);
    EasyHandle easy(curl_easy_init());
    if (!easy)
        throw RemoteTransportError(Code::unknown, "could not create a transfer handle");
    CURL* e = easy.get();
    Exchange x;
    x.easy = e;
    x.handler = &handler;
    x.stop = &stop;
    char errorText[CURL_ERROR_SIZE] = {};

    HeaderList headers;
    // libcurl sends "Name;" as a header with an empty value, whereas "Name:" would remove the
    // header instead.
    for (const auto& h : request.headers)
        append(headers, h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    HeaderList resolve;
    for (const auto& entry : options_.resolveEntries)
        append(resolve, entry);

    // A positive per-request timeout overrides the limit; e.g. 2.5 s gives a 2500 ms connect
    // timeout and a 3 s stall window below 1 byte per second.
    const double idleSeconds =
        request.timeoutSeconds > 0 ? request.timeoutSeconds : limits.requestTimeoutSeconds;
    setOption(e, CURLOPT_URL, request.url.c_str());
    if (request.method == "HEAD")
        setOption(e, CURLOPT_NOBODY, 1L);
    else if (request.method == "GET")
        setOption(e, CURLOPT_HTTPGET, 1L);
    else
        setOption(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    setOption(e, CURLOPT_HTTPHEADER, headers.get());
    // Redirects surface to the handler as head.redirectURL instead of being followed.
    setOption(e, CURLOPT_FOLLOWLOCATION, 0L);
    setOption(e, CURLOPT_PROTOCOLS_STR, "https");
    // Keeps libcurl from using signals for timeouts, which is unsafe with other threads running.
    setOption(e, CURLOPT_NOSIGNAL, 1L);
    setOption(e, CURLOPT_MAXCONNECTS, 1L);
    setOption(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(idleSeconds * 1000));
    setOption(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    setOption(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::ceil(idleSeconds)));
    // Bounds the whole exchange, independent of the idle and connect bounds above.
    setOption(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.resourceTimeoutSeconds * 1000));
    setOption(e, CURLOPT_BUFFERSIZE, 524288L);
    // errorText lives in this frame, so it stays valid through curl_easy_perform.
    setOption(e, CURLOPT_ERRORBUFFER, errorText);
    setOption(e, CURLOPT_HEADERFUNCTION, &onHeaderLine);
    setOption(e, CURLOPT_HEADERDATA, &x);
    setOption(e, CURLOPT_WRITEFUNCTION, &onBodyChunk);
    setOption(e, CURLOPT_WRITEDATA, &x);
    // Progress reporting must be on for onProgress, and so stop checks, to run during the
    // transfer.
    setOption(e, CURLOPT_NOPROGRESS, 0L);
    setOption(e, CURLOPT_XFERINFOFUNCTION, &onProgress);
    setOption(e, CURLOPT_XFERINFODATA, &x);
    if (!options_.caFile.empty())
        setOption(e, CURLOPT_CAINFO, options_.caFile.c_str());
    if (resolve) {
        setOption(e, CURLOPT_RESOLVE, resolve.get());
        // Pinned addresses are reached directly, never through a proxy from the environment.
        setOption(e, CURLOPT_PROXY, "");
    }

    CURLcode rc = curl_easy_perform(e);
    // A handler's exception takes precedence over every libcurl result, success included.
    if (x.failure)
        std::rethrow_exception(x.failure);
    if (rc == CURLE_OK)
        return;
    if (x.cancelled || stop.stop_requested())
        throw CancellationError();
    if (x.stoppedByHandler && rc == CURLE_WRITE_ERROR)
        return;
    // CURLE_PARTIAL_FILE after a delivered head means the handler already saw each byte that
    // arrived; before a head it maps to a lost connection.
    if (rc == CURLE_PARTIAL_FILE && x.headDelivered)
        return; // the peer closed early; the handler saw every byte that came
    std::string detail = errorText[0] != '\0' ? errorText : curl_easy_strerror(rc);
    Code code = codeFor(rc);
    // A timeout before any connection was made is a host that cannot be reached, not a stall.
    curl_off_t connected = 0;
    // A connect time of 0 means the timeout struck before any connection was made.
    if (code == Code::timedOut && curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connected) == CURLE_OK &&
        connected == 0)
        code = Code::cannotConnectToHost;
    throw RemoteTransportError(code, detail);
}

} // namespace morva
