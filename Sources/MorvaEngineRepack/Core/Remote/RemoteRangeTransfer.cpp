/*
 * Downloads one byte range over HTTP into a file or a caller's buffer, following redirects under a
 * policy and checking each final response against the expected range. receive drives the exchange
 * loop. Each hop gets a fresh TransferReceiver, which either proposes the next redirect through
 * the shared RemoteRedirectPolicy or validates the head and streams body chunks into a BodyStore
 * at their offsets. Errors raised inside the callbacks are kept on the receiver and rethrown after
 * send returns, ahead of any transport error. run writes to a newly created file and removes it on
 * failure; runInto fills a buffer sized exactly to the range.
 */
#include "MorvaEngineRepack/Core/Remote/RemoteRangeTransfer.hpp"

#include "MorvaEngineRepack/Core/System/Posix.hpp"
#include "MorvaEngineRepack/Core/Workflow/RepackError.hpp"
#include "Platform/Cancellation.hpp"
#include "Platform/Check.hpp"
#include "Platform/MonotonicClock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace morva {
namespace {

using E = RepackError;

// Splits at the first `separator`; both halves must be non-empty.
bool splitPair(std::string_view text, char separator, std::string_view& first, std::string_view& second) {
    // Example: "0-99" split at '-' yields "0" and "99"; "-5" and "5-" fail because one half is
    // empty.
    size_t at = text.find(separator);
    if (at == std::string_view::npos)
        return false;
    first = text.substr(0, at);
    second = text.substr(at + 1);
    return !first.empty() && !second.empty();
}

// Stores the body bytes that arrived at their offset in the range.
using BodyStore = std::function<void(uint64_t offset, std::span<const uint8_t> bytes)>;

// The receiving side of one transfer: validation of each hop's head, the body into the store.
class TransferReceiver final : public HttpExchangeHandler {
  public:
    // Holds references only, so the store, expectation, progress, policy and request must outlive
    // the receiver, as they do within receive.
    TransferReceiver(const BodyStore& store, const RemoteRangeExpectation& expectation,
                     const RemoteProgress& progress, RemoteRedirectPolicy& redirects,
                     const HttpRequest& current)
        : store_(store), expectation_(expectation), progress_(progress), redirects_(redirects),
          current_(current) {}

    std::optional<HttpRequest> next; // set when a redirect is to be followed
    std::exception_ptr rejection;    // the first error of the transfer
    bool responseAccepted = false;
    uint64_t receivedBytes = 0;

    // Returning false stops the exchange. A redirect records the next request and stops; an
    // accepted final response lets the body flow. Once an error is kept, every later call refuses,
    // so the first error is never replaced.
    bool onResponse(const HttpResponse& response) override {
        if (rejection)
            return false;
        try {
            if (isRedirectResponse(response)) {
                // The proposed request copies the current hop with the new URL. The policy then
                // rewrites method and headers and may throw, and that error becomes the rejection.
                HttpRequest proposed = current_;
                proposed.url = *response.redirectURL;
                next = redirects_.request(response, proposed);
                return false;
            }
            RemoteRangeTransfer::validate(response, expectation_);
            responseAccepted = true;
            return true;
        } catch (...) {
            reject(std::current_exception());
            return false;
        }
    }

    bool onBody(std::span<const uint8_t> chunk) override {
        if (!responseAccepted || rejection)
            return false;
        const uint64_t total = receivedBytes + chunk.size();
        // The length check runs before storing, so no byte past the expected length is ever
        // stored. Example: with length 100 and 90 received, a 20-byte chunk totals 110 and is
        // rejected.
        if (total > expectation_.length) {
            reject(std::make_exception_ptr(
                RepackError(E::RemoteBodyExceeded{expectation_.filename, expectation_.length, total})));
            return false;
        }
        try {
            // Each chunk is stored at the count received so far, so chunks land contiguously from
            // offset 0.
            store_(receivedBytes, chunk);
        } catch (...) {
            reject(std::current_exception());
            return false;
        }
        receivedBytes = total;
        const uint64_t now = monotonicRawNanos();
        // Progress is reported at most once per second (10^9 ns), and also on the first chunk and
        // on the final byte.
        if (total == expectation_.length || !lastProgress_ || now - *lastProgress_ >= 1000000000) {
            lastProgress_ = now;
            if (progress_)
                progress_(receivedBytes);
        }
        return true;
    }

    void reject(std::exception_ptr error) {
        if (!rejection)
            rejection = std::move(error);
    }

  private:
    const BodyStore& store_;
    const RemoteRangeExpectation& expectation_;
    const RemoteProgress& progress_;
    RemoteRedirectPolicy& redirects_;
    const HttpRequest& current_;
    std::optional<uint64_t> lastProgress_;
};

} // namespace

// A redirect status without a location does not count as a redirect, so it reaches validate and
// fails as a non-206 response.
bool isRedirectResponse(const HttpResponse& response) {
    const int64_t s = response.status;
    return (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && response.redirectURL.has_value();
}

// Captures the original Range and Authorization headers and the lowercased source host; every
// later hop is compared against these.
RemoteRedirectPolicy::RemoteRedirectPolicy(const HttpRequest& originalRequest, int64_t maximumRedirects)
    : originalRange(headerValue(originalRequest.headers, "Range")),
      originalAuthorization(headerValue(originalRequest.headers, "Authorization")),
      maximumRedirects(maximumRedirects) {
    if (auto host = remoteURLHost(originalRequest.url))
        sourceHost = asciiLowercase(*host);
}

HttpRequest RemoteRedirectPolicy::request(const HttpResponse& response, const HttpRequest& proposed) {
    // The count spans the whole chain: with a maximum of 5, the sixth redirect throws.
    redirectCount += 1;
    if (redirectCount > maximumRedirects)
        throw RepackError(E::RemoteRedirectRejected{
            redactRemoteURL(response.url), "more than " + std::to_string(maximumRedirects) + " redirects"});
    auto parts = parseRemoteURL(proposed.url);
    if (!parts || asciiLowercase(parts->scheme) != "https")
        throw RepackError(
            E::RemoteRedirectRejected{redactRemoteURL(proposed.url), "only HTTPS redirects are allowed"});
    std::optional<std::string> target;
    if (parts->host)
        target = asciiLowercase(*parts->host);
    // Once any hop leaves the source host, forwarding stays disabled for the rest of the chain,
    // even if a later hop returns to that host.
    if (target != sourceHost)
        authorizationMayBeForwarded = false;

    // Each hop becomes a GET carrying the original range, or no range if the original had none. It
    // also asks for an unencoded body, which validate then insists on.
    HttpRequest next = proposed;
    next.method = "GET";
    if (originalRange)
        setHeader(next.headers, "Range", *originalRange);
    else
        removeHeader(next.headers, "Range");
    setHeader(next.headers, "Accept-Encoding", "identity");
    // Authorization is attached only when the original had one, no hop has left the source host,
    // and this target is the source host. Otherwise any inherited header is removed.
    if (originalAuthorization && authorizationMayBeForwarded && target == sourceHost)
        setHeader(next.headers, "Authorization", *originalAuthorization);
    else
        removeHeader(next.headers, "Authorization");
    return next;
}

// Weak validators yield nullopt. Whitespace and surrounding quotes are removed and the result is
// lowercased, so ' "ABC" ' gives "abc" and W/"abc" gives nullopt.
std::optional<std::string> normalizedStrongETag(const std::optional<std::string>& etag) {
    if (!etag)
        return std::nullopt;
    std::string_view text = trimWhitespace(*etag);
    if (text.empty())
        return std::nullopt;
    if (asciiLowercase(text.substr(0, 2)) == "w/")
        return std::nullopt;
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
        text = text.substr(1, text.size() - 2);
    return asciiLowercase(text);
}

void RemoteRangeTransfer::validate(const HttpResponse& response, const RemoteRangeExpectation& x) {
    // Any status but 206, including 200 for a full body, is reported together with the Retry-After
    // header.
    if (response.status != 206)
        throw RepackError(E::RemoteHTTPResponse{redactRemoteURL(response.url), response.status,
                                                remoteHeader(response, "Retry-After")});
    auto invalid = [](std::string detail) {
        return RepackError(E::RemoteProtocolInvalid{std::move(detail)});
    };
    if (asciiLowercase(remoteHeader(response, "Content-Encoding").value_or("identity")) != "identity")
        throw invalid("compressed range response for " + x.filename);
    auto contentLength = remoteHeader(response, "Content-Length");
    auto length = contentLength ? parseHttpUnsigned(*contentLength) : std::nullopt;
    if (!length || *length != x.length)
        throw invalid("wrong Content-Length for " + x.filename);
    auto contentRange = remoteHeader(response, "Content-Range");
    if (!contentRange)
        throw invalid("missing Content-Range for " + x.filename);
    // end is the last byte's offset. Offset 100 and length 50 give end 149, so the header must
    // read "bytes 100-149/" followed by totalSize.
    uint64_t end = 0;
    MORVA_CHECK_MSG(x.length > 0 && !__builtin_add_overflow(x.offset, x.length - 1, &end),
                    "range expectation must name at least one byte within 64 bits");
    if (!contentRange->starts_with("bytes "))
        throw invalid("malformed Content-Range " + *contentRange);
    std::string_view span, total, first, last;
    // Skips the six characters of "bytes ".
    const std::string_view rest = std::string_view(*contentRange).substr(6);
    bool parsed = splitPair(rest, '/', span, total) && splitPair(span, '-', first, last);
    auto a = parsed ? parseHttpUnsigned(first) : std::nullopt;
    auto b = parsed ? parseHttpUnsigned(last) : std::nullopt;
    auto t = parsed ? parseHttpUnsigned(total) : std::nullopt;
    if (!a || !b || !t || *a != x.offset || *b != end || *t != x.totalSize)
        throw invalid("wrong Content-Range " + *contentRange);
    // When a xet hash is expected, the strong ETag must equal it ignoring case; a weak or missing
    // ETag fails.
    if (x.xetHash) {
        auto etag = normalizedStrongETag(remoteHeader(response, "ETag"));
        if (!etag || *etag != asciiLowercase(*x.xetHash))
            throw invalid("final ranged validator differs for " + x.filename);
    }
}

namespace {

// The exchanges of one transfer, redirects followed, until the whole expected body is stored.
uint64_t receive(HttpTransport& transport, const HttpExchangeLimits& limits, const HttpRequest& request,
                 const BodyStore& store, const RemoteRangeExpectation& expectation, int64_t maximumRedirects,
                 const RemoteProgress& progress, std::stop_token stop) {
    // One policy serves every hop, so the redirect count and the authorization state carry across
    // iterations.
    RemoteRedirectPolicy redirects(request, maximumRedirects);
    HttpRequest current = request;
    for (;;) {
        TransferReceiver receiver(store, expectation, progress, redirects, current);
        std::exception_ptr transportError;
        try {
            throwIfCancelled(stop);
            transport.send(current, limits, stop, receiver);
        } catch (...) {
            transportError = std::current_exception();
        }
        // The receiver's error is rethrown before the transport's. A rejection from validation or
        // the store is then what the caller sees, even if send also threw.
        if (receiver.rejection)
            std::rethrow_exception(receiver.rejection);
        if (transportError)
            std::rethrow_exception(transportError);
        if (receiver.next) {
            current = std::move(*receiver.next);
            continue;
        }
        // Ending with neither a redirect nor an accepted head is an error, and so is receiving
        // fewer bytes than expected; neither yields a short result.
        if (!receiver.responseAccepted)
            throw RepackError(E::RemoteProtocolInvalid{"range " + expectation.filename +
                                                       " completed without an accepted response"});
        if (receiver.receivedBytes != expectation.length)
            throw RepackError(
                E::RemoteBodyTruncated{expectation.filename, expectation.length, receiver.receivedBytes});
        return receiver.receivedBytes;
    }
}

} // namespace

RemoteRangeTransferResult RemoteRangeTransfer::run(HttpTransport& transport, const HttpExchangeLimits& limits,
                                                   const HttpRequest& request, const std::string& targetPath,
                                                   const RemoteRangeExpectation& expectation,
                                                   int64_t maximumRedirects, const RemoteProgress& progress,
                                                   std::stop_token stop) {
    Posix::mkdirP(std::filesystem::path(targetPath).parent_path().string());
    // Model mode: the tokenizer files are moved into the model as they were downloaded.
    int raw = ::open(targetPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     Posix::modelFileMode);
    // O_EXCL makes an existing target fail here with its errno, so nothing is overwritten, and
    // O_NOFOLLOW refuses a symlink at the final path component.
    if (raw < 0)
        throw RepackError(E::FileOpenFailed{targetPath, errno});
    UniqueFd fd(raw);
    const BodyStore store = [&](uint64_t offset, std::span<const uint8_t> bytes) {
        Posix::pwriteAll(fd.get(), targetPath, bytes.data(), static_cast<int64_t>(bytes.size()), offset);
    };
    std::exception_ptr failure;
    uint64_t received = 0;
    try {
        received = receive(transport, limits, request, store, expectation, maximumRedirects, progress, stop);
    } catch (...) {
        failure = std::current_exception();
    }
    // The descriptor is closed before any removal. On failure the partial file is deleted,
    // ignoring removal errors, and the original error is rethrown.
    fd.reset();
    if (failure) {
        std::error_code ignored;
        std::filesystem::remove(targetPath, ignored);
        std::rethrow_exception(failure);
    }
    return {targetPath, received};
}

uint64_t RemoteRangeTransfer::runInto(HttpTransport& transport, const HttpExchangeLimits& limits,
                                      const HttpRequest& request, std::span<uint8_t> buffer,
                                      const RemoteRangeExpectation& expectation, int64_t maximumRedirects,
                                      const RemoteProgress& progress, std::stop_token stop) {
    // Checked up front because the store writes at offsets up to the range length without bounds
    // checks of its own.
    MORVA_CHECK_MSG(buffer.size() == expectation.length, "the buffer must hold exactly the range");
    // The receiver never lets a body run past the expected length, so every store fits.
    const BodyStore store = [&](uint64_t offset, std::span<const uint8_t> bytes) {
        std::memcpy(buffer.data() + offset, bytes.data(), bytes.size());
    };
    return receive(transport, limits, request, store, expectation, maximumRedirects, progress, stop);
}

} // namespace morva
