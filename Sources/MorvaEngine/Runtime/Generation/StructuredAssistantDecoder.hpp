#pragma once
// Reads the model's output under the tool template one token at a time and turns it into visible
// text and parsed tool calls. "<|channel>" starts a label line that picks the next channel
// ("final" or "answer" are visible, anything else is hidden reasoning), "<channel|>" returns to
// visible text, and "<|tool_call>" ... "<tool_call|>" enclose one call in the model's own syntax.
// Marker tokens never reach the text, and neither do the tokens of a call. The first failure is
// final: every later call throws.

#include "MorvaEngine/Tokenization/GFTokenizer.hpp"
#include "MorvaEngine/Tokenization/GemmaToolCallParser.hpp"
#include "MorvaEngine/Tokenization/ParsedToolCall.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace morva {

struct StructuredAssistantEvent {
    enum class Kind { content, toolCall };

    Kind kind = Kind::content;
    std::string content;     // `content`: visible text to append
    ParsedToolCall toolCall; // `toolCall`: one complete, parsed call

    static StructuredAssistantEvent text(std::string content) {
        return {Kind::content, std::move(content), {}};
    }
    static StructuredAssistantEvent call(ParsedToolCall toolCall) {
        return {Kind::toolCall, {}, std::move(toolCall)};
    }

    friend bool operator==(const StructuredAssistantEvent& a, const StructuredAssistantEvent& b) {
        return a.kind == b.kind &&
               (a.kind == Kind::content ? a.content == b.content : a.toolCall == b.toolCall);
    }
};

class StructuredAssistantDecoder {
  public:
    enum class Channel { thought, visible, label };

    // The most ids one tool-call block may hold.
    static constexpr std::size_t maximumBlockTokens = 65536;

    // `idGenerator` makes the id of each tool call; it may be called from any thread.
    StructuredAssistantDecoder(GFTokenizer tokenizer, const std::set<std::string>& allowedTools,
                               std::function<std::string()> idGenerator);

    // One generated token and the text the detokenizer released for it (possibly empty). Returns at
    // most one event. Throws GemmaToolCallParserError: `malformed` for misplaced markers and after
    // any earlier failure, `oversized` for a block past `maximumBlockTokens`, and the parser's
    // error for a block that is not one call of an offered tool.
    std::optional<StructuredAssistantEvent> consume(int32_t tokenID, std::string_view delta);

    // Throws GemmaToolCallParserError::malformed after a failure or with a block still open.
    void finish() const;

    bool hasToolCalls() const noexcept { return emittedCalls_ > 0; }
    Channel channel() const noexcept { return channel_; }

  private:
    [[noreturn]] void fail(const GemmaToolCallParserError& error);
    std::optional<StructuredAssistantEvent> closeBlock();
    std::optional<StructuredAssistantEvent> readLabel(std::string_view delta);

    GFTokenizer tokenizer_;
    std::vector<std::string> allowedTools_;
    std::function<std::string()> idGenerator_;
    Channel channel_ = Channel::visible;
    std::string label_;
    std::optional<std::vector<int32_t>> toolTokens_;
    int64_t emittedCalls_ = 0;
    bool failed_ = false;
};

} // namespace morva
