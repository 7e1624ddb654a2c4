/*
 * Implements the scripted backend. generate takes the text of the latest user message and plays a
 * fixed script of content and tool-call events. Each event is added to the returned completion and
 * passed to onEvent as it happens. Every call logs its text under mutex_ and counts itself in
 * running_ until it returns or throws. pause checks the stop token so that cancellable scripts
 * throw CancellationError, which is counted and rethrown.
 */
#include "Support/FakeInferenceBackend.hpp"

#include "MorvaEngineServer/Core/Session/StructuredOutputFailure.hpp"
#include "Platform/Cancellation.hpp"

#include <stdexcept>
#include <thread>

namespace morva::test {

namespace {

// Scanning backwards makes the latest user turn win. A user turn without content, or no user turn
// at all, gives "", which is echoed as empty content.
std::string lastUserText(const ValidatedChatRequest& request) {
    for (auto it = request.messages.rbegin(); it != request.messages.rend(); ++it)
        if (it->role == GFTokenizer::Role::user)
            return it->content.value_or("");
    return "";
}

// Keeps both the parsed arguments and their raw JSON text.
ParsedToolCall call(std::string id, std::string name, std::string argumentsJSON) {
    return ParsedToolCall{std::move(id), std::move(name), JSONValue::parse(argumentsJSON), argumentsJSON};
}

// Sleeps up to `milliseconds`, ending early with CancellationError.
void pause(int milliseconds, const std::stop_token& stop) {
    // Sleeps in 5 ms steps with a stop check before each and one more at the end, so cancellation
    // is seen within about 5 ms. "sleep:12" runs steps at 0, 5 and 10 and sleeps 15 ms; "sleep:0"
    // only checks once.
    for (int slept = 0; slept < milliseconds; slept += 5) {
        throwIfCancelled(stop);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    throwIfCancelled(stop);
}

} // namespace

// The stop token is ignored, and every request gets the same three token ids.
ServerPreparedRequest FakeInferenceBackend::prepare(const ValidatedChatRequest& request, std::stop_token) {
    return ServerPreparedRequest{request, std::vector<int32_t>{1, 2, 3}};
}

ServerCompletion FakeInferenceBackend::generate(const ValidatedChatRequest& request,
                                                const EventHandler& onEvent, std::stop_token stop) {
    const std::string text = lastUserText(request);
    {
        std::lock_guard lock(mutex_);
        generated_.push_back(text);
    }
    // Scoped counter, so running_ drops on a normal return, on cancellation and on any other
    // exception.
    struct Running {
        std::atomic<int>& count;
        explicit Running(std::atomic<int>& c) : count(c) { ++count; }
        ~Running() { --count; }
    } running(running_);

    ServerCompletion completion;
    completion.finishReason = "stop";
    completion.usage = OpenAIUsage(3, 2, 5, 1);
    // The piece is added to the completion before the event is sent, so the completion already
    // includes every piece that has been sent as an event.
    auto content = [&](const std::string& piece) {
        completion.content += piece;
        onEvent(ServerInferenceEvent::content(piece));
    };
    // Any tool call switches the finish reason to "tool_calls".
    auto tool = [&](ParsedToolCall parsed) {
        completion.toolCalls.push_back(parsed);
        completion.finishReason = "tool_calls";
        onEvent(ServerInferenceEvent::toolCall(std::move(parsed)));
    };
    try {
        if (text == "hello") {
            content("Hello");
            content(" world");
        } else if (text == "tool") {
            tool(call("call_000000000000000000000001", "get_weather", R"({"city":"Paris"})"));
        } else if (text == "two-tools") {
            tool(call("call_000000000000000000000001", "get_weather", R"({"city":"Paris"})"));
            tool(call("call_000000000000000000000002", "get_time", R"({"zone":"UTC"})"));
        } else if (text == "long-tool") {
            // The 2489 'x' characters plus the 11 characters of JSON wrapping make 2500 bytes of
            // arguments.
            tool(call("call_000000000000000000000003", "echo",
                      R"({"text":")" + std::string(2489, 'x') + "\"}"));
        } else if (text == "wait") {
            // This loop ends only by pause throwing CancellationError.
            for (;;)
                pause(5, stop);
        } else if (text.starts_with("sleep:")) {
            // std::stoi throws on a non-numeric suffix, and that error is not counted as a
            // cancellation.
            pause(std::stoi(text.substr(6)), stop);
            content("ok");
        } else if (text.starts_with("stream:")) {
            const int count = std::stoi(text.substr(7));
            for (int i = 0; i < count; ++i) {
                pause(10, stop);
                content("t");
            }
        } else if (text == "structured-failure") {
            content("partial");
            throw StructuredOutputFailure(StructuredOutputFailureKind::decoderConsume,
                                          StructuredOutputFailureCause::malformed, {});
        } else if (text == "fail") {
            content("partial");
            throw std::runtime_error("scripted failure");
        } else {
            content(text);
        }
    } catch (const CancellationError&) {
        ++cancellations_;
        throw;
    }
    return completion;
}

std::vector<std::string> FakeInferenceBackend::generated() const {
    std::lock_guard lock(mutex_);
    return generated_;
}

} // namespace morva::test
