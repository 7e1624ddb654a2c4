#pragma once
// What the HTTP front end asks of the model: prepare a validated request (render and tokenize
// its prompt), then generate it, receiving visible text and tool calls as events and at the end
// the whole content, the tool calls, the finish reason and the usage counts.
//
// Cancellation reaches a backend through the stop token; it ends the call with
// CancellationError (Platform/Cancellation.hpp) at its next checkpoint.

#include "MorvaEngine/Tokenization/ParsedToolCall.hpp"
#include "MorvaEngineServer/Core/Requests/OpenAIRequestValidator.hpp"
#include "MorvaEngineServer/Core/Requests/OpenAIResponses.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

namespace morva {

struct ServerPreparedRequest {
    ValidatedChatRequest request;
    std::optional<std::vector<int32_t>> promptIDs; // absent when the backend renders the prompt itself

    std::optional<int64_t> promptTokenCount() const {
        if (!promptIDs)
            return std::nullopt;
        return static_cast<int64_t>(promptIDs->size());
    }
};

// One piece of output: visible text (never empty) or one complete tool call.
struct ServerInferenceEvent {
    std::variant<std::string, ParsedToolCall> value;

    static ServerInferenceEvent content(std::string text) { return {std::move(text)}; }
    static ServerInferenceEvent toolCall(ParsedToolCall call) { return {std::move(call)}; }

    friend bool operator==(const ServerInferenceEvent&, const ServerInferenceEvent&) = default;
};

struct ServerCompletion {
    std::string content;                   // every content event's text, in order
    std::vector<ParsedToolCall> toolCalls; // in emission order
    std::string finishReason;              // "tool_calls", "length" or "stop"
    OpenAIUsage usage;

    friend bool operator==(const ServerCompletion&, const ServerCompletion&) = default;
};

class ServerInferenceBackend {
  public:
    // Called one event at a time, in output order, from the generating thread; it must not block
    // for long, because it delays the next decoding step.
    using EventHandler = std::function<void(const ServerInferenceEvent&)>;

    virtual ~ServerInferenceBackend() = default;

    // By default the request goes on without prompt ids (the log then says "backend-managed").
    virtual ServerPreparedRequest prepare(const ValidatedChatRequest& request, std::stop_token stop);

    virtual ServerCompletion generate(const ValidatedChatRequest& request, const EventHandler& onEvent,
                                      std::stop_token stop) = 0;

    // By default generates the prepared request's `request`.
    virtual ServerCompletion generate(const ServerPreparedRequest& prepared, const EventHandler& onEvent,
                                      std::stop_token stop);

    // Whether the prompt renderer can show this tool's declaration; asked by the validator, on the
    // event loop, so it must be quick. By default every tool can.
    virtual bool canRenderToolDeclaration(const GFTokenizer::FunctionDefinition& tool) const;
};

} // namespace morva
