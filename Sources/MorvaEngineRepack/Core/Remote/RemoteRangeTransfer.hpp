#pragma once
// One HTTP range GET streamed straight into a new file or into the caller's memory. The response
// is checked against what the caller expects before a byte is stored, redirects follow the range
// redirect rule, and a failed transfer into a file leaves no file behind.

#include "MorvaEngineRepack/Core/Remote/RemoteHttp.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

namespace morva {

struct RemoteRangeExpectation {
    std::string filename;               // the repository file, for messages
    uint64_t offset = 0;                // first byte of the range in the remote file
    uint64_t length = 0;                // exact body length
    uint64_t totalSize = 0;             // the whole file, as Content-Range must repeat it
    std::optional<std::string> xetHash; // when present, the strong ETag must equal it

    bool operator==(const RemoteRangeExpectation&) const = default;
};

struct RemoteRangeTransferResult {
    std::string path;
    uint64_t byteCount = 0;

    bool operator==(const RemoteRangeTransferResult&) const = default;
};

// Which headers travel along a range request's redirects: the range always, the credential
// only while every hop stayed on the first request's host.
struct RemoteRedirectPolicy {
    std::optional<std::string> originalRange;
    std::optional<std::string> originalAuthorization;
    std::optional<std::string> sourceHost; // lower-cased
    int64_t maximumRedirects = 0;
    int64_t redirectCount = 0;
    bool authorizationMayBeForwarded = true;

    RemoteRedirectPolicy(const HttpRequest& originalRequest, int64_t maximumRedirects);

    // The request to follow for a proposed redirect (a copy of the current request with the
    // target URL). Throws remoteRedirectRejected past the limit or off HTTPS.
    HttpRequest request(const HttpResponse& response, const HttpRequest& proposed);
};

// The validator with whitespace trimmed, surrounding quotes dropped and lower-cased; nothing
// for an absent, empty or weak ("W/") one.
std::optional<std::string> normalizedStrongETag(const std::optional<std::string>& etag);

// Called with the bytes written so far: the first chunk, the last, and at most once a second
// in between.
using RemoteProgress = std::function<void(uint64_t)>;

class RemoteRangeTransfer {
  public:
    RemoteRangeTransfer() = delete;

    // Creates `targetPath` (which must not exist) and fills it with exactly the expected bytes.
    static RemoteRangeTransferResult run(HttpTransport& transport, const HttpExchangeLimits& limits,
                                         const HttpRequest& request, const std::string& targetPath,
                                         const RemoteRangeExpectation& expectation, int64_t maximumRedirects,
                                         const RemoteProgress& progress, std::stop_token stop);

    // Fills `buffer` (exactly the expected length) with the expected bytes; returns their count.
    // After a failure the buffer holds whatever arrived.
    static uint64_t runInto(HttpTransport& transport, const HttpExchangeLimits& limits,
                            const HttpRequest& request, std::span<uint8_t> buffer,
                            const RemoteRangeExpectation& expectation, int64_t maximumRedirects,
                            const RemoteProgress& progress, std::stop_token stop);

    // The response checks, in order; throws the first failure.
    static void validate(const HttpResponse& response, const RemoteRangeExpectation& expectation);
};

// Whether the status is one a client follows through its Location.
bool isRedirectResponse(const HttpResponse& response);

} // namespace morva
