#pragma once
// The request handler of one connection: collects a request's body (up to 1 MiB), routes it, and
// answers /health, /v1/models and /v1/chat/completions. A chat completion runs as a request task
// of its own through the admission queue and the inference backend, and is answered as one JSON
// document or as a server-sent event stream. Every callback runs on the connection's event loop;
// the request task writes only by handing work to that loop.

#include "MorvaEngineServer/Core/HTTP/ChildChannelRegistry.hpp"
#include "MorvaEngineServer/Core/HTTP/HTTPConnectionContext.hpp"
#include "MorvaEngineServer/Core/HTTP/ServerCoordinator.hpp"
#include "MorvaEngineServer/Core/Requests/OpenAIResponses.hpp"
#include "MorvaEngineServer/Core/Session/ServerInferenceBackend.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morva {

// What every handler of one server shares.
struct ServerHTTPShared {
    std::string modelID;
    std::shared_ptr<ServerInferenceBackend> backend;
    std::shared_ptr<ServerCoordinator> coordinator;
    std::chrono::nanoseconds heartbeatInterval;
    std::shared_ptr<ChildChannelRegistry> childChannels;
};

class ServerHTTPHandler {
  public:
    static constexpr uint64_t maximumBodyBytes = 1048576;

    // `context` is the connection that owns this handler, held weakly: a strong reference from
    // the handler back to its owner would keep every connection alive after it closes. `channel`
    // is the connection's entry in the registry, removed when the connection ends.
    ServerHTTPHandler(std::shared_ptr<const ServerHTTPShared> shared,
                      std::weak_ptr<HTTPConnectionContext> context, const RegisteredChannel* channel);

    // The parts of one request, in order. `end` answers the request and never throws: a failure
    // of its own is answered with a 500 and logged, and a request task that cannot be started
    // with a 503.
    void head(HTTPRequestHead head);
    void body(std::string_view chunk);
    void end();
    // The connection went away: its running request task is cancelled.
    void inactive();

    // Pieces of at most `maximumBytes` UTF-8 bytes that never split a character (a character
    // longer than that is a piece of its own); the empty text gives one empty piece.
    static std::vector<std::string> utf8Fragments(std::string_view text, std::size_t maximumBytes);

    // The JSON error envelope (413) that refuses a body over the limit.
    static std::string bodyTooLargeAnswer();

    // True when a Host header value names a loopback address or "localhost" (also written
    // "localhost."), with any port and any blanks around it.
    static bool isLoopbackHost(std::string_view host);

  private:
    void respond(const HTTPRequestHead& head, std::string body);
    void route(const HTTPRequestHead& head, std::string body);
    void handleCompletion(std::string body);
    // The owning connection, alive whenever one of the handler's callbacks runs.
    std::shared_ptr<HTTPConnectionContext> context() const;

    std::shared_ptr<const ServerHTTPShared> shared_;
    std::weak_ptr<HTTPConnectionContext> context_;
    const RegisteredChannel* channel_;
    std::optional<HTTPRequestHead> head_;
    std::string body_;
    bool oversized_ = false;
    std::shared_ptr<RequestTask> activeTask_;
};

// Writes `bytes` as a complete JSON response: content-type, content-length, the body.
void writeJSONResponse(HTTPConnectionContext& context, int status, std::string bytes);

} // namespace morva
