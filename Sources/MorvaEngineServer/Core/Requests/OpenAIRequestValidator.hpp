#pragma once
// Turns a decoded chat request into what the model session works on: the tokenizer's messages
// and tool definitions, the stream flags and the run's generation settings. Every field the
// engine cannot honour is refused here, before the request is admitted; the first failing check
// is the one reported.

#include "MorvaEngine/Runtime/Generation/GenerationConfig.hpp"
#include "MorvaEngine/Tokenization/GFTokenizer.hpp"
#include "MorvaEngineServer/Core/Requests/OpenAIChatRequest.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace morva {

struct ValidatedChatRequest {
    std::vector<GFTokenizer::Message> messages;
    std::vector<GFTokenizer::FunctionDefinition> tools; // empty under tool_choice "none"
    bool stream = false;
    bool includeUsage = false; // stream_options.include_usage, whatever "stream" says
    GenerationConfig generationConfig;
    int64_t maximumCompletionTokens = 0; // equal to generationConfig.maxNewTokens
};

// True when the chat template the prompt will be rendered with can show this tool's
// declaration. A schema can be well-formed JSON Schema, pass the adapter and still break the
// template; asking before admission turns that into the client's error instead of a failed run.
using ToolDeclarationCheck = std::function<bool(const GFTokenizer::FunctionDefinition&)>;

class OpenAIRequestValidator {
  public:
    OpenAIRequestValidator() = delete;

    // Throws ServerRequestError (unknownModel or invalid, never queueFull), or JSONDecodingError
    // for historical tool-call arguments that are not JSON. Without a check, tool declarations
    // are not tried against a template.
    static ValidatedChatRequest validate(const OpenAIChatRequest& request, std::string_view modelID,
                                         const ToolDeclarationCheck& toolDeclarationCheck = {});
};

// Tool names: what the API accepts, and how a refused one is quoted back.
class OpenAIToolName {
  public:
    OpenAIToolName() = delete;

    // 1 to 64 bytes, each an ASCII letter, digit, "_" or "-".
    static bool isValid(std::string_view name);

    // 'tool name "..." must contain 1 to 64 ASCII letters, numbers, underscores, or hyphens', with
    // at most the first 64 characters of the name (then "...") written as an escaped literal.
    static std::string validationMessage(std::string_view name);
};

} // namespace morva
