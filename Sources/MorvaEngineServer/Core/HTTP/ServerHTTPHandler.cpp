/*
 * Handles one connection's requests on its event loop and runs chat completions on a task of their
 * own. The loop calls head, body and end. end checks the Host header and the body size, then
 * routes to health, the model list or a chat completion. A chat completion is validated on the
 * loop, and a ChatRequest then runs on a task started through childChannels. That task goes
 * through the coordinator's prepare, queue and generate steps and sends every write back with
 * context->execute. StreamState and StartCompletion make a streamed response write its head once,
 * let the task wait for that write, and drive the ping heartbeat.
 */
#include "MorvaEngineServer/Core/HTTP/ServerHTTPHandler.hpp"

#include "MorvaEngine/Tokenization/Jinja/JinjaValue.hpp"
#include "MorvaEngineServer/Core/Process/ServerLog.hpp"
#include "MorvaEngineServer/Core/Requests/ServerRequestError.hpp"
#include "Platform/Cancellation.hpp"
#include "Platform/Check.hpp"
#include "Platform/SecureRandom.hpp"
#include "Platform/Unicode.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <mutex>

namespace morva {

namespace {

using nlohmann::json;

// Only this fixed text reaches the client in a 500 answer; the real cause goes to the log in fail.
const char* const internalErrorMessage = "generation failed; see MorvaEngineServer stderr";

// The answers of failures that are the server's, not the client's.
OpenAIErrorEnvelope serverError(std::string message, std::string code) {
    return OpenAIErrorEnvelope(std::move(message), std::nullopt, std::move(code), "server_error");
}

OpenAIErrorEnvelope envelope(std::string message, std::string code) {
    return OpenAIErrorEnvelope(std::move(message), std::nullopt, std::move(code), "invalid_request_error");
}

// Writes straight to the connection, so it is called only from code already running on the loop.
void writeEnvelope(HTTPConnectionContext& context, int status, const OpenAIErrorEnvelope& error) {
    writeJSONResponse(context, status, encodeResponseJSON(error.toJSON()));
}

// Hands a JSON answer to the connection's loop.
void answer(const std::shared_ptr<HTTPConnectionContext>& context, int status, std::string bytes) {
    context->execute([context, status, bytes = std::move(bytes)]() mutable {
        writeJSONResponse(*context, status, std::move(bytes));
    });
}

void answer(const std::shared_ptr<HTTPConnectionContext>& context, int status,
            const OpenAIErrorEnvelope& error) {
    answer(context, status, encodeResponseJSON(error.toJSON()));
}

// "chatcmpl-" and the 32 hexadecimal digits of a random (version 4) UUID.
std::string newRequestID() {
    unsigned char bytes[16];
    fillSecureRandom(bytes);
    // Forces the version nibble to 4 and the variant bits to binary 10. For example, byte 6 of
    // 0xa7 becomes 0x47 and byte 8 of 0xff becomes 0xbf.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string id = "chatcmpl-";
    // Each byte gives two lowercase digits with the high nibble first, so 16 bytes give 32 digits.
    for (unsigned char b : bytes) {
        id += hex[b >> 4];
        id += hex[b & 0xf];
    }
    return id;
}

// Completion of the write of a stream's head and first chunk, which the request waits for.
class StartCompletion {
  public:
    // Called from the loop by the write's completion callback; an empty error_code means the head
    // and first chunk were written.
    void set(std::error_code result) {
        std::lock_guard lock(mutex_);
        result_ = result;
        changed_.notify_all();
    }
    // The write's error, if any; CancellationError when the request is cancelled first.
    std::error_code wait(const std::stop_token& stop) {
        std::unique_lock lock(mutex_);
        // The stop-token overload of wait returns false when a stop is requested before the
        // predicate holds.
        if (!changed_.wait(lock, stop, [this] { return result_.has_value(); }))
            throw CancellationError();
        return *result_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::optional<std::error_code> result_;
};

// Makes a stream begin exactly once, and runs its heartbeat.
class StreamState : public std::enable_shared_from_this<StreamState> {
  public:
    // True when this call began the stream. The caller then writes the head on the connection's
    // loop and starts the heartbeat there, right after it.
    bool start() {
        // beginStream may run twice for one request, first from onQueued and then again once the
        // slot is held; only the first call gets true.
        std::lock_guard lock(mutex_);
        if (started_)
            return false;
        started_ = true;
        stopped_ = false;
        startFuture_.reset();
        return true;
    }

    // On the connection's loop, once the head has been written: the first tick comes one
    // interval later, so no ping can precede the head. Nothing starts once the stream has stopped
    // (the request may have ended before the loop came to this).
    void startHeartbeat(HTTPConnectionContext& context, std::chrono::nanoseconds interval,
                        std::function<void()> ping) {
        std::lock_guard lock(mutex_);
        if (stopped_)
            return;
        // A weak pointer keeps the repeating timer from holding the StreamState alive; once that
        // is freed a tick does nothing.
        std::weak_ptr<StreamState> weak = weak_from_this();
        heartbeat_ = context.scheduleRepeating(interval, [weak, ping = std::move(ping)] {
            const std::shared_ptr<StreamState> state = weak.lock();
            if (!state)
                return;
            bool live;
            {
                // The flags are read under the state's own mutex, and ping runs after it is
                // released.
                std::lock_guard lock(state->mutex_);
                live = state->started_ && !state->stopped_;
            }
            if (live)
                ping();
        });
    }

    // Can be called more than once, as run and fail both do; later calls find heartbeat_ already
    // reset.
    void stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        if (heartbeat_) {
            heartbeat_->cancel();
            heartbeat_.reset();
        }
    }

    bool started() const {
        std::lock_guard lock(mutex_);
        return started_;
    }
    void setStartFuture(std::shared_ptr<StartCompletion> future) {
        std::lock_guard lock(mutex_);
        startFuture_ = std::move(future);
    }
    std::shared_ptr<StartCompletion> startFuture() const {
        std::lock_guard lock(mutex_);
        return startFuture_;
    }
    // Each tool call in a stream gets the next index (0, 1, 2, ...), and all fragments of one call
    // share it.
    int64_t takeToolIndex() {
        std::lock_guard lock(mutex_);
        return toolIndex_++;
    }

  private:
    mutable std::mutex mutex_;
    bool started_ = false;
    bool stopped_ = false;
    std::shared_ptr<RepeatingTask> heartbeat_;
    std::shared_ptr<StartCompletion> startFuture_;
    int64_t toolIndex_ = 0;
};

// One chat request from validation to its answer; runs on its request task.
class ChatRequest {
  public:
    // id_ and created_ are fixed here, so every chunk and the final answer of one request carry
    // the same values.
    ChatRequest(std::shared_ptr<const ServerHTTPShared> shared,
                std::shared_ptr<HTTPConnectionContext> context, ValidatedChatRequest request)
        : shared_(std::move(shared)), context_(std::move(context)), request_(std::move(request)),
          id_(newRequestID()), created_(static_cast<int64_t>(std::time(nullptr))),
          stream_(std::make_shared<StreamState>()) {}

    // The request's task could not be started (no thread to be had): the client is told to try
    // again and the connection goes on.
    void refuseUnstarted(const std::exception& error) {
        // Runs on the loop from handleCompletion, so it writes directly rather than through
        // execute.
        ServerLog::write("request " + id_ + " failed phase=accepted status=503 error=" + error.what());
        writeEnvelope(
            *context_, 503,
            serverError("the server cannot start the request now; try again later", "service_unavailable"));
    }

    // Runs on the request's task; stop is requested when the connection goes inactive.
    void run(std::stop_token stop) {
        const auto startInstant = std::chrono::steady_clock::now();
        ServerLog::accepted(id_, request_.stream);
        try {
            const ServerCompletion completion = shared_->coordinator->runPreparing(
                stop,
                [this] {
                    // This lambda runs under the coordinator's lock. beginStream only queues work
                    // on the loop and never calls the coordinator, so a streaming client gets its
                    // head and pings while it waits in the queue.
                    phase_.set("queued");
                    ServerLog::write("request " + id_ + " queued");
                    beginStream();
                },
                [&] {
                    // Runs before the slot is taken and outside the coordinator's lock, so several
                    // requests can prepare at once.
                    ServerPreparedRequest prepared = shared_->backend->prepare(request_, stop);
                    phase_.set("prepared");
                    ServerLog::prepared(id_, prepared.promptTokenCount());
                    return prepared;
                },
                [&](ServerPreparedRequest prepared) {
                    throwIfCancelled(stop);
                    // Does nothing if the stream began while queued; otherwise it begins here,
                    // when the slot was free at once.
                    beginStream();
                    // Generation waits until the head and first chunk are written, so a failed
                    // write stops the request before any tokens are made. The resulting
                    // system_error goes to fail, and because the stream has started it ends the
                    // stream rather than answering afresh.
                    if (const std::shared_ptr<StartCompletion> started = stream_->startFuture())
                        if (const std::error_code error = started->wait(stop))
                            throw std::system_error(error, "writing the stream's head");
                    throwIfCancelled(stop);
                    phase_.set("generating");
                    ServerLog::write("request " + id_ + " generating");
                    return shared_->backend->generate(
                        prepared, [this](const ServerInferenceEvent& event) { onEvent(event); }, stop);
                });
            ServerLog::completed(id_, std::chrono::steady_clock::now() - startInstant, completion);
            if (request_.stream) {
                // The heartbeat stops before the closing chunks are queued, so no ping comes after
                // the finish.
                stream_->stop();
                finishStream(completion);
            } else {
                writeCompletion(completion);
            }
        } catch (...) {
            // Every failure lands here: queue refusal, prepare, generate, a failed head write and
            // cancellation.
            fail(std::current_exception());
        }
        stream_->stop();
    }

  private:
    // finish_reason is JSON null in every chunk but the last.
    json chunk(json delta, std::optional<std::string> finishReason) const {
        return json{
            {"id", id_},
            {"object", "chat.completion.chunk"},
            {"created", created_},
            {"model", shared_->modelID},
            {"choices", json::array({json{{"index", 0},
                                          {"delta", std::move(delta)},
                                          {"finish_reason", finishReason ? json(*finishReason) : json()}}})}};
    }

    // A non-streamed request never begins a stream; its answer is written whole by
    // writeCompletion.
    void beginStream() {
        if (!request_.stream || !stream_->start())
            return;
        // Stored before the write is queued, so the task can find it in startFuture and wait on
        // it.
        auto completion = std::make_shared<StartCompletion>();
        stream_->setStartFuture(completion);
        std::string first =
            "data: " + encodeResponseJSON(chunk(json{{"role", "assistant"}}, std::nullopt)) + "\n\n";
        // Everything but `execute` belongs to the connection's loop, the heartbeat's timer too.
        context_->execute([context = context_, stream = stream_, interval = shared_->heartbeatInterval,
                           first = std::move(first), completion]() mutable {
            context->writeHead(200, {{"content-type", "text/event-stream"},
                                     {"cache-control", "no-cache"},
                                     {"connection", "keep-alive"}});
            context->writeBody(std::move(first),
                               [completion](std::error_code error) { completion->set(error); });
            // The heartbeat holds the connection only weakly, so it never keeps a closed
            // connection alive.
            std::weak_ptr<HTTPConnectionContext> weakContext = context;
            stream->startHeartbeat(*context, interval, [weakContext] {
                if (auto context = weakContext.lock())
                    context->writeBody(": ping\n\n");
            });
        });
    }

    void writeStreamChunk(const json& object) {
        context_->execute(
            [context = context_, text = "data: " + encodeResponseJSON(object) + "\n\n"]() mutable {
                context->writeBody(std::move(text));
            });
    }

    // A non-streamed request ignores events and takes everything from the completion at the end.
    void onEvent(const ServerInferenceEvent& event) {
        if (!request_.stream)
            return;
        if (const auto* text = std::get_if<std::string>(&event.value)) {
            writeStreamChunk(chunk(json{{"content", *text}}, std::nullopt));
            return;
        }
        // The arguments go out in pieces of at most 1024 bytes cut at grapheme boundaries; only
        // the first piece carries the name, id and type. For example, 2500 bytes of ASCII
        // arguments make three chunks of 1024, 1024 and 452 bytes, all with the same index.
        const ParsedToolCall& call = std::get<ParsedToolCall>(event.value);
        const int64_t index = stream_->takeToolIndex();
        bool first = true;
        for (std::string& piece : ServerHTTPHandler::utf8Fragments(call.argumentsJSON, 1024)) {
            json function{{"arguments", std::move(piece)}};
            json toolCall{{"index", index}};
            if (first) {
                function["name"] = call.name;
                toolCall["id"] = call.id;
                toolCall["type"] = "function";
                first = false;
            }
            toolCall["function"] = std::move(function);
            writeStreamChunk(chunk(json{{"tool_calls", json::array({std::move(toolCall)})}}, std::nullopt));
        }
    }

    // Sends the closing chunk with an empty delta and the finish reason. With includeUsage it then
    // sends a usage chunk with an empty choices array. [DONE] and the end of the response are
    // written in one loop callback.
    void finishStream(const ServerCompletion& completion) {
        writeStreamChunk(chunk(json::object(), completion.finishReason));
        if (request_.includeUsage)
            writeStreamChunk(json{{"id", id_},
                                  {"object", "chat.completion.chunk"},
                                  {"created", created_},
                                  {"model", shared_->modelID},
                                  {"choices", json::array()},
                                  {"usage", completion.usage.toJSON()}});
        context_->execute([context = context_] {
            context->writeBody("data: [DONE]\n\n");
            context->writeEnd();
        });
    }

    // The status line has already gone out, so the error travels as a data event. It is skipped
    // when the connection is no longer active.
    void finishStreamWithError(const OpenAIErrorEnvelope& error) {
        std::string text = "data: " + encodeResponseJSON(error.toJSON()) + "\n\ndata: [DONE]\n\n";
        context_->execute([context = context_, text = std::move(text)]() mutable {
            if (!context->isActive())
                return;
            context->writeBody(std::move(text));
            context->writeEnd();
        });
    }

    void writeCompletion(const ServerCompletion& completion) {
        // content is null only when it is empty and there are tool calls. An empty content with no
        // tool calls stays "".
        json message{{"role", "assistant"},
                     {"content", completion.content.empty() && !completion.toolCalls.empty()
                                     ? json()
                                     : json(completion.content)}};
        if (!completion.toolCalls.empty()) {
            json calls = json::array();
            for (const ParsedToolCall& call : completion.toolCalls)
                calls.push_back({{"id", call.id},
                                 {"type", "function"},
                                 {"function", {{"name", call.name}, {"arguments", call.argumentsJSON}}}});
            message["tool_calls"] = std::move(calls);
        }
        const json document{{"id", id_},
                            {"object", "chat.completion"},
                            {"created", created_},
                            {"model", shared_->modelID},
                            {"choices", json::array({json{{"index", 0},
                                                          {"message", std::move(message)},
                                                          {"finish_reason", completion.finishReason}}})},
                            {"usage", completion.usage.toJSON()}};
        answer(context_, 200, encodeResponseJSON(document));
    }

    // The status, the client's envelope and the log text of a failed request; the log text is
    // absent for a cancellation, which is not logged. The error's own text never reaches the
    // client in a 500 answer, and no text that can carry request content reaches the log.
    void fail(std::exception_ptr failure) {
        // started is read after the heartbeat stops. It decides whether a head was already
        // written: if so, the status can no longer change and the error goes inside the stream.
        stream_->stop();
        const std::string phase = phase_.get();
        const bool started = stream_->started();
        int status = 500;
        OpenAIErrorEnvelope error(internalErrorMessage, std::nullopt, "internal_error", "server_error");
        std::optional<std::string> logText;
        try {
            std::rethrow_exception(failure);
        } catch (const ServerRequestError& requestError) {
            // queueFull gives 429, unknownModel gives 404, and any other refusal gives 400.
            status = requestError.kind() == ServerRequestError::Case::queueFull      ? 429
                     : requestError.kind() == ServerRequestError::Case::unknownModel ? 404
                                                                                     : 400;
            error = requestError.envelope();
            // A refusal that wraps a lower error (the chat template's) logs what it wraps.
            const auto* cause = dynamic_cast<const std::nested_exception*>(&requestError);
            logText = cause && cause->nested_ptr() ? logTextOf(cause->nested_ptr()) : debugText(requestError);
        } catch (const CancellationError&) {
        } catch (...) {
            logText = logTextOf(failure);
        }
        if (logText)
            ServerLog::write("request " + id_ + " failed phase=" + phase +
                             " status=" + std::to_string(status) + " error=" + *logText);
        if (started)
            finishStreamWithError(error);
        else
            answer(context_, status, error);
    }

    // Maps a failure to the text logged for it: a template error gets fixed text, other exceptions
    // their what(), and anything else "unknown error".
    static std::string logTextOf(const std::exception_ptr& failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const jinja::TemplateError&) {
            // Its message may quote what the template was rendering.
            return "chat template failed to render";
        } catch (const std::exception& other) {
            return other.what();
        } catch (...) {
            return "unknown error";
        }
    }

    // queueFull and unknownModel log their bare names. invalid logs as invalid(message: "...",
    // param: "..." or nil, code: "...").
    static std::string debugText(const ServerRequestError& error) {
        switch (error.kind()) {
        case ServerRequestError::Case::queueFull:
            return "queueFull";
        case ServerRequestError::Case::unknownModel:
            return "unknownModel";
        case ServerRequestError::Case::invalid:
            break;
        }
        return "invalid(message: \"" + error.message() +
               "\", param: " + (error.param() ? "\"" + *error.param() + "\"" : std::string("nil")) +
               ", code: \"" + error.code() + "\")";
    }

    std::shared_ptr<const ServerHTTPShared> shared_;
    std::shared_ptr<HTTPConnectionContext> context_;
    ValidatedChatRequest request_;
    std::string id_;
    int64_t created_;
    RequestPhaseState phase_;
    std::shared_ptr<StreamState> stream_;
};

bool isDecimal(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

// content-length is the byte size of the body, and the head, body and end are written in one call.
void writeJSONResponse(HTTPConnectionContext& context, int status, std::string bytes) {
    context.writeHead(
        status, {{"content-type", "application/json"}, {"content-length", std::to_string(bytes.size())}});
    context.writeBody(std::move(bytes));
    context.writeEnd();
}

ServerHTTPHandler::ServerHTTPHandler(std::shared_ptr<const ServerHTTPShared> shared,
                                     std::weak_ptr<HTTPConnectionContext> context,
                                     const RegisteredChannel* channel)
    : shared_(std::move(shared)), context_(std::move(context)), channel_(channel) {}

// Every handler method runs while its connection lives; the check turns a broken ordering into a
// checked failure rather than a null dereference.
std::shared_ptr<HTTPConnectionContext> ServerHTTPHandler::context() const {
    std::shared_ptr<HTTPConnectionContext> context = context_.lock();
    MORVA_CHECK_MSG(context, "a connection's handler outlived the connection");
    return context;
}

// A kept-alive connection reuses the handler, so each new head clears the previous body and
// oversize flag.
void ServerHTTPHandler::head(HTTPRequestHead head) {
    head_ = std::move(head);
    body_.clear();
    oversized_ = false;
}

// Chunks that arrive with no head are dropped. For a limit L, a body already holding L - 10 bytes
// plus a 20-byte chunk sets oversized_ and frees the buffer.
void ServerHTTPHandler::body(std::string_view chunk) {
    if (!head_ || oversized_)
        return;
    if (chunk.size() + body_.size() > maximumBodyBytes) {
        // Refused whatever later chunks bring; they are read and dropped.
        oversized_ = true;
        body_.clear();
        body_.shrink_to_fit();
        return;
    }
    body_.append(chunk);
}

void ServerHTTPHandler::end() {
    if (!head_)
        return;
    // The head is taken out and reset so that stray body chunks before the next head are ignored.
    HTTPRequestHead head = std::move(*head_);
    head_.reset();
    std::string body = std::move(body_);
    body_.clear();
    // Nothing thrown here may leave the event loop, whose thread serves every connection. Each
    // answer is built whole before its first byte is written, so a failure leaves this response
    // unwritten and the 500 takes its place.
    std::string failure;
    try {
        respond(head, std::move(body));
        return;
    } catch (const std::exception& error) {
        failure = error.what();
    } catch (...) {
        failure = "unknown error";
    }
    ServerLog::write("request failed on the event loop status=500 error=" + failure);
    writeEnvelope(*context(), 500,
                  serverError("request failed; see MorvaEngineServer stderr", "internal_error"));
}

void ServerHTTPHandler::respond(const HTTPRequestHead& head, std::string body) {
    // A page whose host name was rebound to this address must not reach the API: a browser
    // names that host in the Host header, which every HTTP/1.1 request carries. HTTP/1.0 makes
    // the header optional and no browser sends a request without it, so its absence there is
    // no such risk.
    const std::optional<std::string_view> host = head.firstHeader("host");
    const bool http10 = head.versionMajor == 1 && head.versionMinor == 0;
    // With a Host header the host must be loopback; without one, only an HTTP/1.0 request passes.
    if (host ? !isLoopbackHost(*host) : !http10) {
        writeEnvelope(*context(), 403, envelope("request host is not allowed", "forbidden_host"));
        return;
    }
    // Tested after the host check, so a forbidden host gets 403 even when its body is too large.
    if (oversized_) {
        writeJSONResponse(*context(), 413, bodyTooLargeAnswer());
        return;
    }
    route(head, std::move(body));
}

// Called when the connection stops. It cancels the running request's task and removes the
// connection's channel from the registry.
void ServerHTTPHandler::inactive() {
    if (activeTask_)
        activeTask_->cancel();
    activeTask_.reset();
    shared_->childChannels->remove(channel_);
}

void ServerHTTPHandler::route(const HTTPRequestHead& head, std::string body) {
    const std::string_view uri = head.uri;
    // The query is dropped before matching, so "/health?x=1" matches "/health".
    const std::string_view path = uri.substr(0, uri.find('?'));
    if (head.method == "POST" && path == "/v1/chat/completions") {
        const std::optional<std::string_view> type = head.firstHeader("content-type");
        // Case is ignored and only the prefix is compared, so "Application/JSON; charset=utf-8" is
        // accepted.
        if (type && unicode::lowercased(*type).starts_with("application/json"))
            handleCompletion(std::move(body));
        else
            writeEnvelope(*context(), 415,
                          envelope("content-type must be application/json", "unsupported_media_type"));
        return;
    }
    if (head.method == "GET" && path == "/health") {
        writeJSONResponse(*context(), 200, R"({"status":"ok"})");
        return;
    }
    if (head.method == "GET" && path == "/v1/models") {
        const OpenAIModelList list{"list", {{shared_->modelID, "model", 0, "morvaengine"}}};
        writeJSONResponse(*context(), 200, encodeResponseJSON(list.toJSON()));
        return;
    }
    // A known path with the wrong method gets 405; any other path gets 404.
    if (path == "/health" || path == "/v1/models" || path == "/v1/chat/completions")
        writeEnvelope(*context(), 405, envelope("method not allowed", "method_not_allowed"));
    else
        writeEnvelope(*context(), 404, envelope("route not found", "not_found"));
}

void ServerHTTPHandler::handleCompletion(std::string body) {
    // Validation runs on the loop. A ServerRequestError maps to 404 or 400, and any other
    // exception from decoding is answered as malformed JSON.
    ValidatedChatRequest validated;
    try {
        const ServerInferenceBackend& backend = *shared_->backend;
        validated = OpenAIRequestValidator::validate(OpenAIChatRequest::decode(body), shared_->modelID,
                                                     [&backend](const GFTokenizer::FunctionDefinition& tool) {
                                                         return backend.canRenderToolDeclaration(tool);
                                                     });
    } catch (const ServerRequestError& error) {
        writeEnvelope(*context(), error.kind() == ServerRequestError::Case::unknownModel ? 404 : 400,
                      error.envelope());
        return;
    } catch (const std::exception&) {
        writeEnvelope(*context(), 400, envelope("malformed JSON request", "invalid_json"));
        return;
    }
    // The task's lambda shares ownership of the request, so it lives as long as the task runs.
    auto request = std::make_shared<ChatRequest>(shared_, context(), std::move(validated));
    try {
        // activeTask_ is the handle that inactive cancels.
        activeTask_ =
            shared_->childChannels->startTask([request](std::stop_token stop) { request->run(stop); });
    } catch (const std::system_error& error) {
        request->refuseUnstarted(error);
    }
}

// An empty text gives one empty piece, so a tool call with empty arguments still sends the chunk
// that carries its name. A cluster larger than maximumBytes stays whole in a piece of its own.
// With a maximum of 4, "aébc" (é is 2 bytes) gives "aéb" and "c".
std::vector<std::string> ServerHTTPHandler::utf8Fragments(std::string_view text, std::size_t maximumBytes) {
    if (text.empty())
        return {std::string()};
    std::vector<std::string> pieces;
    std::string current;
    for (std::string_view character : unicode::graphemeClusters(text)) {
        if (!current.empty() && current.size() + character.size() > maximumBytes)
            pieces.push_back(std::exchange(current, std::string()));
        current += character;
    }
    if (!current.empty())
        pieces.push_back(std::move(current));
    return pieces;
}

std::string ServerHTTPHandler::bodyTooLargeAnswer() {
    return encodeResponseJSON(envelope("request body is too large", "request_too_large").toJSON());
}

bool ServerHTTPHandler::isLoopbackHost(std::string_view host) {
    // inet_pton reads its text up to a NUL byte: "127.0.0.1\0.example" would pass as 127.0.0.1.
    if (host.find('\0') != std::string_view::npos)
        return false;
    std::string_view name = withoutSurroundingBlanks(host);
    if (!name.empty() && name.front() == '[') {
        const std::size_t close = name.find(']');
        if (close == std::string_view::npos)
            return false;
        const std::string_view rest = name.substr(close + 1);
        // After the bracket only nothing or ":" followed by digits may follow.
        if (!rest.empty() && !(rest.front() == ':' && isDecimal(rest.substr(1))))
            return false;
        const std::string address(name.substr(1, close - 1));
        in6_addr v6{};
        return ::inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
    }
    // The last colon is taken as a port separator, so an unbracketed "::1" leaves ":" as the name
    // and fails the IPv4 parse below.
    if (const std::size_t colon = name.rfind(':'); colon != std::string_view::npos) {
        if (!isDecimal(name.substr(colon + 1)))
            return false;
        name = name.substr(0, colon);
    }
    // "localhost." is the same name written fully qualified.
    if (equalsIgnoringCase(name, "localhost") || equalsIgnoringCase(name, "localhost."))
        return true;
    const std::string address(name);
    in_addr v4{};
    // inet_pton takes only the strict dotted-quad form, so "127.1" or "0x7f.0.0.1" never pass.
    return ::inet_pton(AF_INET, address.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

} // namespace morva
