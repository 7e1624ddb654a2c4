#include "MorvaEngineRepack/Core/Remote/RemoteDownloadSession.hpp"

#include "Platform/Cancellation.hpp"
#include "Platform/Check.hpp"

namespace morva {
namespace {

// Collects the head and body of one metadata exchange; a redirect answer ends it at the head.
class MetadataReceiver final : public HttpExchangeHandler {
  public:
    HttpResponse head;
    std::vector<uint8_t> body;

    bool onResponse(const HttpResponse& response) override {
        head = response;
        return !isRedirectResponse(response);
    }
    bool onBody(std::span<const uint8_t> chunk) override {
        body.insert(body.end(), chunk.begin(), chunk.end());
        return true;
    }
};

} // namespace

RemoteMetadataRedirectPolicy::RemoteMetadataRedirectPolicy(const HttpRequest& originalRequest,
                                                           int64_t maximumRedirects)
    : originalMethod(originalRequest.method),
      originalAuthorization(headerValue(originalRequest.headers, "Authorization")),
      maximumRedirects(maximumRedirects) {
    if (auto host = remoteURLHost(originalRequest.url))
        sourceHost = asciiLowercase(*host);
}

std::optional<HttpRequest> RemoteMetadataRedirectPolicy::request(const HttpRequest& proposed) {
    redirectCount += 1;
    if (redirectCount > maximumRedirects)
        return std::nullopt;
    auto parts = parseRemoteURL(proposed.url);
    if (!parts || asciiLowercase(parts->scheme) != "https")
        return std::nullopt;
    if (parts->host ? (!sourceHost || asciiLowercase(*parts->host) != *sourceHost) : sourceHost.has_value())
        return std::nullopt;
    HttpRequest next = proposed;
    if (originalMethod)
        next.method = *originalMethod;
    setHeader(next.headers, "Accept-Encoding", "identity");
    if (originalAuthorization)
        setHeader(next.headers, "Authorization", *originalAuthorization);
    else
        removeHeader(next.headers, "Authorization");
    return next;
}

RemoteDownloadSession::RemoteDownloadSession(RemoteDownloadSessionPolicy policy,
                                             std::shared_ptr<HttpTransport> transport)
    : policy_(policy), transport_(std::move(transport)) {
    MORVA_CHECK_MSG(transport_ != nullptr, "a download session needs a transport");
}

HttpExchangeLimits RemoteDownloadSession::limits() const {
    return {policy_.requestTimeoutSeconds, policy_.resourceTimeoutSeconds};
}

RemoteMetadataResponse RemoteDownloadSession::response(const HttpRequest& request,
                                                       std::stop_token stop) const {
    RemoteMetadataRedirectPolicy redirects(request, policy_.maximumRedirects);
    HttpRequest current = request;
    for (;;) {
        throwIfCancelled(stop);
        MetadataReceiver receiver;
        transport_->send(current, limits(), stop, receiver);
        if (isRedirectResponse(receiver.head)) {
            HttpRequest proposed = current;
            proposed.url = *receiver.head.redirectURL;
            if (auto next = redirects.request(proposed)) {
                current = std::move(*next);
                continue;
            }
        }
        return {std::move(receiver.body), std::move(receiver.head)};
    }
}

RemoteRangeTransferResult RemoteDownloadSession::transfer(const HttpRequest& request,
                                                          const std::string& targetPath,
                                                          const RemoteRangeExpectation& expectation,
                                                          const RemoteProgress& progress,
                                                          std::stop_token stop) const {
    return RemoteRangeTransfer::run(*transport_, limits(), request, targetPath, expectation,
                                    policy_.maximumRedirects, progress, stop);
}

} // namespace morva
