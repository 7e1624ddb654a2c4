#pragma once
// The installer's one HTTP transport object: the session policy, the metadata request with its
// redirect rule, and the entry to the range transfer. Each request is its own exchange chain;
// nothing is kept between requests.

#include "MorvaEngineRepack/Core/Remote/RemoteHttp.hpp"
#include "MorvaEngineRepack/Core/Remote/RemoteRangeTransfer.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace morva {

struct RemoteDownloadSessionPolicy {
    double requestTimeoutSeconds = 300;
    double resourceTimeoutSeconds = 604800;
    // An exchange that cannot reach its host (name lookup or connection failed, no network)
    // waits for it and tries again, within resourceTimeoutSeconds, before failing.
    bool waitsForConnectivity = true;
    int64_t maximumConnectionsPerHost = 1;
    int64_t maximumRedirects = 5;

    bool operator==(const RemoteDownloadSessionPolicy&) const = default;
};

// The redirect state of one metadata request: same host, HTTPS only, the method and the
// credential of the first request on every hop.
struct RemoteMetadataRedirectPolicy {
    std::optional<std::string> sourceHost; // lower-cased
    std::optional<std::string> originalMethod;
    std::optional<std::string> originalAuthorization;
    int64_t maximumRedirects = 0;
    int64_t redirectCount = 0;

    RemoteMetadataRedirectPolicy(const HttpRequest& originalRequest, int64_t maximumRedirects);

    // The request to follow, or nothing to refuse the redirect (its answer then stands).
    std::optional<HttpRequest> request(const HttpRequest& proposed);
};

struct RemoteMetadataResponse {
    std::vector<uint8_t> body;
    HttpResponse response;
};

// Told once per exchange that starts waiting for its host, with a line saying so.
using RemoteWaitingNotice = std::function<void(const std::string& line)>;

class RemoteDownloadSession {
  public:
    RemoteDownloadSession(RemoteDownloadSessionPolicy policy, std::shared_ptr<HttpTransport> transport,
                          RemoteWaitingNotice waitingNotice = {});

    const RemoteDownloadSessionPolicy& policy() const noexcept { return policy_; }

    // One metadata request. Checks nothing about status or headers; a refused redirect returns
    // the redirect answer itself. Transport errors pass through unchanged.
    RemoteMetadataResponse response(const HttpRequest& request, std::stop_token stop = {}) const;

    // One ranged GET into `targetPath`, under the range transfer's checks and redirect rule.
    RemoteRangeTransferResult transfer(const HttpRequest& request, const std::string& targetPath,
                                       const RemoteRangeExpectation& expectation,
                                       const RemoteProgress& progress, std::stop_token stop = {}) const;
    // The same into memory: `buffer` holds exactly the expected range.
    uint64_t transferInto(const HttpRequest& request, std::span<uint8_t> buffer,
                          const RemoteRangeExpectation& expectation, const RemoteProgress& progress,
                          std::stop_token stop = {}) const;

  private:
    HttpExchangeLimits limits() const;

    RemoteDownloadSessionPolicy policy_;
    std::shared_ptr<HttpTransport> transport_;
};

} // namespace morva
