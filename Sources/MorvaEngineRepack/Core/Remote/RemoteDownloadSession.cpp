/*
 * Builds the session around a caller's transport, which it wraps in a layer that waits for an
 * unreachable host when the policy asks for it. Metadata requests follow redirects here under a
 * same-host, HTTPS-only rule, while range transfers go to RemoteRangeTransfer with the same
 * transport, limits and redirect cap. AnswerWatch lets the waiting layer tell a host that never
 * answered from one that did. Each response() call builds its own redirect policy and receivers,
 * so no redirect count or header carries over from one request to the next.
 */
#include "MorvaEngineRepack/Core/Remote/RemoteDownloadSession.hpp"

#include "MorvaEngineRepack/Core/Remote/RemoteRetry.hpp"
#include "Platform/Cancellation.hpp"
#include "Platform/Check.hpp"

#include <algorithm>
#include <chrono>

namespace morva {
namespace {

using Code = RemoteTransportError::Code;

// Passes an exchange on and notes whether the host answered at all.
class AnswerWatch final : public HttpExchangeHandler {
  public:
    explicit AnswerWatch(HttpExchangeHandler& inner) : inner_(inner) {}
    bool answered = false;

    bool onResponse(const HttpResponse& response) override {
        // Set before the inner handler runs, so a head counts as an answer even if the inner
        // handler then throws or ends the exchange.
        answered = true;
        return inner_.onResponse(response);
    }
    bool onBody(std::span<const uint8_t> chunk) override { return inner_.onBody(chunk); }

  private:
    HttpExchangeHandler& inner_;
};

// A transport that waits for an unreachable host instead of failing at once: an exchange whose
// host could not be resolved or connected to (nothing was sent, nothing answered) is tried again
// after a pause, until the exchange's whole-resource time bound has passed. Only then does the
// failure reach the retry loop and count against its attempts.
class ConnectivityWaitingTransport final : public HttpTransport {
  public:
    ConnectivityWaitingTransport(std::shared_ptr<HttpTransport> inner, RemoteWaitingNotice notice)
        : inner_(std::move(inner)), notice_(std::move(notice)) {}

    void send(const HttpRequest& request, const HttpExchangeLimits& limits, std::stop_token stop,
              HttpExchangeHandler& handler) override {
        using Clock = std::chrono::steady_clock;
        // The deadline is fixed once for all attempts. A negative resource timeout is clamped to
        // zero, which makes the deadline now, so the first unreachable failure is rethrown at
        // once.
        const auto deadline =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(std::max(0.0, limits.resourceTimeoutSeconds)));
        // The pause doubles after each failed attempt, 250, 500, 1000, 2000 ms, then stays at the
        // 4 s cap set at the loop's end.
        auto pause = std::chrono::milliseconds(250);
        bool announced = false;
        for (;;) {
            // A fresh watch for each attempt, so `answered` reflects only that attempt.
            AnswerWatch watch(handler);
            try {
                inner_->send(request, limits, stop, watch);
                return;
            } catch (const RemoteTransportError& e) {
                // Rethrows once the host has answered, because the handler has already seen a head
                // and a resend would give it a second one. It also rethrows for codes other than
                // the three unreachable ones, and when the next pause would reach the deadline.
                if (watch.answered || !unreachable(e.code()) || Clock::now() + pause >= deadline)
                    throw;
                // Only the first waiting round of this send produces a notice; later rounds stay
                // silent.
                if (!announced && notice_)
                    notice_("waiting for the network to reach " +
                            remoteURLHost(request.url).value_or("the hub") + " (" + e.description() + ")");
                announced = true;
            }
            // The wait uses the system clock, since this transport keeps no clock of its own.
            RemoteRetryClock::system().sleeper(static_cast<uint64_t>(std::chrono::nanoseconds(pause).count()),
                                               stop);
            pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::seconds(4));
        }
    }

  private:
    static bool unreachable(Code code) {
        return code == Code::dnsLookupFailed || code == Code::cannotConnectToHost ||
               code == Code::notConnectedToInternet;
    }

    std::shared_ptr<HttpTransport> inner_;
    RemoteWaitingNotice notice_;
};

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

// Keeps the first request's method and Authorization for every hop. A URL without a host leaves
// sourceHost empty.
RemoteMetadataRedirectPolicy::RemoteMetadataRedirectPolicy(const HttpRequest& originalRequest,
                                                           int64_t maximumRedirects)
    : originalMethod(originalRequest.method),
      originalAuthorization(headerValue(originalRequest.headers, "Authorization")),
      maximumRedirects(maximumRedirects) {
    if (auto host = remoteURLHost(originalRequest.url))
        sourceHost = asciiLowercase(*host);
}

std::optional<HttpRequest> RemoteMetadataRedirectPolicy::request(const HttpRequest& proposed) {
    // The count rises before the check. With a cap of 5, the sixth redirect is refused, and with a
    // cap of 0 every redirect is.
    redirectCount += 1;
    if (redirectCount > maximumRedirects)
        return std::nullopt;
    auto parts = parseRemoteURL(proposed.url);
    if (!parts || asciiLowercase(parts->scheme) != "https")
        return std::nullopt;
    // A redirect that names a host must match the source host ignoring case. A hostless redirect
    // passes only when the source had no host either.
    if (parts->host ? (!sourceHost || asciiLowercase(*parts->host) != *sourceHost) : sourceHost.has_value())
        return std::nullopt;
    HttpRequest next = proposed;
    if (originalMethod)
        next.method = *originalMethod;
    setHeader(next.headers, "Accept-Encoding", "identity");
    // Restores the original credential or removes one that was added on the way, so no hop carries
    // an Authorization the first request did not.
    if (originalAuthorization)
        setHeader(next.headers, "Authorization", *originalAuthorization);
    else
        removeHeader(next.headers, "Authorization");
    return next;
}

RemoteDownloadSession::RemoteDownloadSession(RemoteDownloadSessionPolicy policy,
                                             std::shared_ptr<HttpTransport> transport,
                                             RemoteWaitingNotice waitingNotice)
    : policy_(policy), transport_(std::move(transport)) {
    MORVA_CHECK_MSG(transport_ != nullptr, "a download session needs a transport");
    // The notice is moved into the wrapper only when waiting is enabled; otherwise it is dropped.
    if (policy_.waitsForConnectivity)
        transport_ =
            std::make_shared<ConnectivityWaitingTransport>(std::move(transport_), std::move(waitingNotice));
}

HttpExchangeLimits RemoteDownloadSession::limits() const {
    return {policy_.requestTimeoutSeconds, policy_.resourceTimeoutSeconds};
}

RemoteMetadataResponse RemoteDownloadSession::response(const HttpRequest& request,
                                                       std::stop_token stop) const {
    RemoteMetadataRedirectPolicy redirects(request, policy_.maximumRedirects);
    HttpRequest current = request;
    for (;;) {
        // Cancellation is checked before every hop, not just the first.
        throwIfCancelled(stop);
        MetadataReceiver receiver;
        transport_->send(current, limits(), stop, receiver);
        // A refused redirect falls through and returns the redirect head itself. Its body is
        // empty, because the receiver ended that exchange at the head.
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
    // Redirects during range transfers are handled inside RemoteRangeTransfer, which gets only the
    // cap from the policy.
    return RemoteRangeTransfer::run(*transport_, limits(), request, targetPath, expectation,
                                    policy_.maximumRedirects, progress, stop);
}

uint64_t RemoteDownloadSession::transferInto(const HttpRequest& request, std::span<uint8_t> buffer,
                                             const RemoteRangeExpectation& expectation,
                                             const RemoteProgress& progress, std::stop_token stop) const {
    return RemoteRangeTransfer::runInto(*transport_, limits(), request, buffer, expectation,
                                        policy_.maximumRedirects, progress, stop);
}

} // namespace morva
