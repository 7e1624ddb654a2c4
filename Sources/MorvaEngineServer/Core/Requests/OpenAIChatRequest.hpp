#pragma once
// The body of POST /v1/chat/completions as the server reads it.
//
// Reading follows one set of rules: keys no record lists are ignored; an optional field is
// absent when its key is missing or null; a missing required field, or any field of the wrong
// JSON type, fails the whole body with JSONDecodingError. What the fields mean for generation is
// the validator's business.

#include "MorvaEngine/Tokenization/JSONValue.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace morva {

struct OpenAITextPart {
    std::string type; // any word is read; only "text" has a text value
    std::optional<std::string> text;
    friend bool operator==(const OpenAITextPart&, const OpenAITextPart&) = default;
};

// A message's content: one string, or a list of parts.
struct OpenAIMessageContent {
    using Parts = std::vector<OpenAITextPart>;
    std::variant<std::string, Parts> value;

    // The content as one text: the string, or the parts' texts joined with nothing between them.
    // Throws ServerRequestError (unsupported_content) at the first part that is not a text part.
    std::string textValue() const;

    friend bool operator==(const OpenAIMessageContent&, const OpenAIMessageContent&) = default;
};

struct OpenAIFunctionCall {
    std::string name;
    std::string arguments; // JSON text, as the OpenAI format carries it
    friend bool operator==(const OpenAIFunctionCall&, const OpenAIFunctionCall&) = default;
};

struct OpenAIToolCall {
    std::string id;
    std::string type;
    OpenAIFunctionCall function;
    friend bool operator==(const OpenAIToolCall&, const OpenAIToolCall&) = default;
};

struct OpenAIChatMessage {
    std::string role;
    std::optional<OpenAIMessageContent> content;
    std::optional<std::vector<OpenAIToolCall>> toolCalls;
    std::optional<std::string> toolCallID;
    std::optional<std::string> name;
    friend bool operator==(const OpenAIChatMessage&, const OpenAIChatMessage&) = default;
};

struct OpenAIFunctionDefinition {
    std::string name;
    std::optional<std::string> description;
    JSONValue parameters; // required key; null is read as the null value
    friend bool operator==(const OpenAIFunctionDefinition&, const OpenAIFunctionDefinition&) = default;
};

struct OpenAITool {
    std::string type;
    OpenAIFunctionDefinition function;
    friend bool operator==(const OpenAITool&, const OpenAITool&) = default;
};

// "stop": one string, or a list of strings.
struct OpenAIStop {
    std::variant<std::string, std::vector<std::string>> value;
    friend bool operator==(const OpenAIStop&, const OpenAIStop&) = default;
};

struct OpenAIStreamOptions {
    std::optional<bool> includeUsage;
    friend bool operator==(const OpenAIStreamOptions&, const OpenAIStreamOptions&) = default;
};

struct OpenAIChatRequest {
    std::string model;
    std::vector<OpenAIChatMessage> messages;
    std::optional<bool> stream;
    std::optional<OpenAIStreamOptions> streamOptions;
    std::optional<float> temperature;
    std::optional<float> topP;
    std::optional<int64_t> maxTokens;
    std::optional<int64_t> maxCompletionTokens;
    std::optional<OpenAIStop> stop;
    std::optional<uint64_t> seed;
    std::optional<std::vector<OpenAITool>> tools;
    std::optional<JSONValue> toolChoice;
    std::optional<bool> parallelToolCalls;
    std::optional<int64_t> topK;
    std::optional<float> repetitionPenalty;
    std::optional<int64_t> n;
    std::optional<bool> logprobs;
    std::optional<float> presencePenalty;
    std::optional<float> frequencyPenalty;

    // Reads a request body: one JSON value (nesting and numbers as JSONValue reads them, so
    // invalid UTF-8 and nesting past JSONValue::maximumDepth fail too) that must be an object
    // holding a request. Throws JSONDecodingError.
    static OpenAIChatRequest decode(std::string_view body);
    static OpenAIChatRequest fromJSON(const JSONValue& value);

    friend bool operator==(const OpenAIChatRequest&, const OpenAIChatRequest&) = default;
};

} // namespace morva
