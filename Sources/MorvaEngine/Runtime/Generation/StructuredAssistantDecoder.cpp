/*
 * Turns a stream of generated tokens into events, one token per `consume` call. Marker ids from
 * the tokenizer switch `channel_` or open and close a tool-call block. Ids inside a block are kept
 * raw and are decoded and parsed only at the closing marker. Any other delta becomes text in the
 * visible channel, is dropped in the thought channel, and feeds the label reader in the label
 * channel. `fail` sets `failed_` before it throws, so every later `consume` and `finish` throws
 * `malformed`.
 */
#include "MorvaEngine/Runtime/Generation/StructuredAssistantDecoder.hpp"

#include "Platform/Unicode.hpp"

#include <algorithm>

namespace morva {

StructuredAssistantDecoder::StructuredAssistantDecoder(GFTokenizer tokenizer,
                                                       const std::set<std::string>& allowedTools,
                                                       std::function<std::string()> idGenerator)
    : tokenizer_(std::move(tokenizer)), allowedTools_(allowedTools.begin(), allowedTools.end()),
      idGenerator_(std::move(idGenerator)) {}

void StructuredAssistantDecoder::fail(const GemmaToolCallParserError& error) {
    failed_ = true;
    throw error;
}

std::optional<StructuredAssistantEvent> StructuredAssistantDecoder::consume(int32_t tokenID,
                                                                            std::string_view delta) {
    if (failed_)
        throw GemmaToolCallParserError::malformed();
    if (tokenID == tokenizer_.channelStartID()) {
        label_.clear();
        channel_ = Channel::label;
        return std::nullopt;
    }
    if (tokenID == tokenizer_.channelEndID()) {
        channel_ = Channel::visible;
        return std::nullopt;
    }
    if (tokenID == tokenizer_.toolCallStartID()) {
        // A start marker while a block is already open would nest blocks, which is malformed.
        if (toolTokens_)
            fail(GemmaToolCallParserError::malformed());
        toolTokens_.emplace();
        return std::nullopt;
    }
    if (tokenID == tokenizer_.toolCallEndID())
        return closeBlock();
    if (tokenID == tokenizer_.toolResponseID() || tokenID == tokenizer_.toolResponseEndID()) {
        // Tool-response markers are accepted only after at least one call was emitted and outside
        // a block, and they yield no event.
        if (emittedCalls_ < 1 || toolTokens_)
            fail(GemmaToolCallParserError::malformed());
        return std::nullopt;
    }
    if (toolTokens_) {
        // The check comes before the push, so a block holds at most `maximumBlockTokens` ids and
        // the 65537th id throws `oversized`.
        if (toolTokens_->size() >= maximumBlockTokens)
            fail(GemmaToolCallParserError::oversized());
        toolTokens_->push_back(tokenID);
        return std::nullopt;
    }
    switch (channel_) {
    case Channel::thought:
        return std::nullopt;
    case Channel::visible:
        if (delta.empty())
            return std::nullopt;
        return StructuredAssistantEvent::text(std::string(delta));
    case Channel::label:
        return readLabel(delta);
    }
    return std::nullopt;
}

std::optional<StructuredAssistantEvent> StructuredAssistantDecoder::closeBlock() {
    if (!toolTokens_)
        fail(GemmaToolCallParserError::malformed());
    // The block is taken and closed before parsing, so it no longer counts as open whether or not
    // the parse succeeds.
    const std::vector<int32_t> ids = std::move(*toolTokens_);
    toolTokens_.reset();
    // Special tokens inside the block (the quote marker) keep their text.
    const std::string text = tokenizer_.decode(ids, false);
    // The id is generated before parsing, so one is used up even when the block fails to parse.
    std::string id = idGenerator_();
    try {
        ParsedToolCall call = GemmaToolCallParser().parse(text, allowedTools_, std::move(id));
        ++emittedCalls_;
        return StructuredAssistantEvent::call(std::move(call));
    } catch (const GemmaToolCallParserError& error) {
        // `fail` never returns, so the function has no path that ends without a return.
        fail(error);
    }
}

std::optional<StructuredAssistantEvent> StructuredAssistantDecoder::readLabel(std::string_view delta) {
    label_ += delta;
    if (label_.find('\n') == std::string::npos) // no line feed byte: certainly no lone line feed
        return std::nullopt;
    // A line feed ends the label only as a character of its own (not inside "\r\n").
    std::size_t lineEnd = std::string::npos;
    // "\r\n" is a single grapheme cluster and never equals "\n", so only a lone line feed ends the
    // label.
    for (std::string_view character : unicode::graphemeClusters(label_))
        if (character == "\n") {
            lineEnd = static_cast<std::size_t>(character.data() - label_.data());
            break;
        }
    if (lineEnd == std::string::npos)
        return std::nullopt;
    const std::string name =
        unicode::lowercased(unicode::trimmingWhiteSpace(std::string_view(label_).substr(0, lineEnd)));
    std::string rest = label_.substr(lineEnd + 1);
    label_.clear();
    // Any other name, including an empty one, selects the thought channel. Text after the line
    // feed is then dropped.
    channel_ = name == "final" || name == "answer" ? Channel::visible : Channel::thought;
    if (channel_ == Channel::visible && !rest.empty())
        return StructuredAssistantEvent::text(std::move(rest));
    return std::nullopt;
}

void StructuredAssistantDecoder::finish() const {
    if (failed_ || toolTokens_)
        throw GemmaToolCallParserError::malformed();
}

} // namespace morva
