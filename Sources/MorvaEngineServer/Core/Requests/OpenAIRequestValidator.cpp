/*
 * Checks a decoded OpenAIChatRequest against what this server supports and turns it into a
 * ValidatedChatRequest of tokenizer messages, tool definitions and a generation config. validate
 * runs its checks in a fixed order: model id, unsupported options, sampling ranges with defaults
 * filled in, tool_choice, tools, messages, then stop strings, so the first failing rule is the one
 * reported. Each refusal is a ServerRequestError naming a parameter and a code. validateMessages
 * threads one CallTable through historicalToolCall, so each tool result must answer an earlier
 * assistant call that no other result has answered. OpenAIToolName holds the tool name rule and
 * builds its escaped error message.
 */
#include "MorvaEngineServer/Core/Requests/OpenAIRequestValidator.hpp"

#include "MorvaEngine/Tokenization/GemmaToolCallParser.hpp"
#include "MorvaEngine/Tokenization/GemmaToolCallParserError.hpp"
#include "MorvaEngineServer/Core/Requests/GemmaToolSchema.hpp"
#include "MorvaEngineServer/Core/Requests/ServerRequestError.hpp"
#include "Platform/Unicode.hpp"

#include <map>

namespace morva {

namespace {

// Used when the request omits a value; the defaults pass through the same range checks as client
// values.
constexpr float defaultTemperature = 0.2f;
constexpr float defaultTopP = 0.95f;
constexpr int64_t defaultTopK = 64;
constexpr float defaultRepetitionPenalty = 1.0f;
constexpr int64_t defaultCompletionTokens = 4096;

ServerRequestError invalid(std::string message, std::string param, std::string code) {
    return ServerRequestError::invalid(std::move(message), std::move(param), std::move(code));
}

ServerRequestError invalidTool(std::string message, std::string code) {
    return invalid(std::move(message), "tools", std::move(code));
}

ServerRequestError invalidMessage(std::string message, std::string code) {
    return invalid(std::move(message), "messages", std::move(code));
}

// Walks the whole parameter schema before adaptation, annotation values included, holding every
// "properties" object to names the model can write.
void validateSchemaKeys(const JSONValue& value) {
    // Arrays are walked element by element, and scalars end the walk.
    if (value.kind() == JSONValue::Kind::array) {
        for (const JSONValue& element : value.asArray())
            validateSchemaKeys(element);
        return;
    }
    const JSONValue::Object* members = value.objectValue();
    if (!members)
        return;
    for (const auto& [key, member] : *members) {
        // Under any key but "properties" the value is walked as it stands, so a "properties" key
        // nested at any depth is found.
        if (key != "properties") {
            validateSchemaKeys(member);
            continue;
        }
        const JSONValue::Object* properties = member.objectValue();
        if (!properties)
            throw invalidTool("tool schema properties must be an object", "invalid_tool_schema");
        for (const auto& [name, schema] : *properties) {
            // A property name must pass GemmaToolCallParser::isRepresentableObjectKey. The
            // property's own schema is then walked for deeper properties.
            if (!GemmaToolCallParser::isRepresentableObjectKey(name))
                throw invalidTool("tool parameter names may contain only letters, numbers, _, -, ., and $",
                                  "invalid_tool_schema");
            validateSchemaKeys(schema);
        }
    }
}

// Order matters: the raw parameters are checked for object kind and key names first, then adapted,
// then checked for exact numbers, and only last handed to the caller's check, which sees the final
// definition. A missing description becomes the empty string.
GFTokenizer::FunctionDefinition validateTool(const OpenAITool& tool, const ToolDeclarationCheck& check) {
    if (tool.type != "function")
        throw invalidTool("only function tools are supported", "unsupported_tool");
    const std::string& name = tool.function.name;
    if (!OpenAIToolName::isValid(name))
        throw invalidTool(OpenAIToolName::validationMessage(name), "invalid_tool_name");
    if (tool.function.parameters.kind() != JSONValue::Kind::object)
        throw invalidTool("tool parameters must be an object schema", "invalid_tool_schema");
    validateSchemaKeys(tool.function.parameters);
    // adapted throws its own invalid_tool_schema error naming the tool and the place in the
    // schema.
    JSONValue parameters = GemmaToolSchema::adapted(tool.function.parameters, name);
    // jinjaSendableValue is called only for its throw. A GemmaToolCallParserError there means a
    // number in the adapted schema cannot be passed on exactly, and it is reported as a tools
    // error.
    try {
        (void)parameters.jinjaSendableValue();
    } catch (const GemmaToolCallParserError&) {
        throw invalidTool("tool schema contains a number that cannot be represented exactly",
                          "invalid_tool_schema");
    }
    GFTokenizer::FunctionDefinition definition{name, tool.function.description.value_or(""),
                                               std::move(parameters)};
    // The check runs only when one is supplied; a false result refuses the tool by name.
    if (check && !check(definition))
        throw invalidTool("tool " + name + " schema cannot be rendered by the model's chat template",
                          "invalid_tool_schema");
    return definition;
}

// One entry per historical call id: the function name, and whether a tool message has answered it
// yet.
struct CallRecord {
    std::string name;
    bool resolved = false;
};
using CallTable = std::map<std::string, CallRecord, unicode::CanonicalLess>;

GFTokenizer::HistoricalToolCall historicalToolCall(const OpenAIToolCall& call, GFTokenizer::Role role,
                                                   CallTable& calls) {
    // Only assistant messages may carry calls. The id must be non-empty and new across the whole
    // conversation, and ids equal under unicode::CanonicalLess count as duplicates.
    if (role != GFTokenizer::Role::assistant || call.type != "function" || call.id.empty() ||
        calls.contains(call.id))
        throw invalidMessage("invalid or duplicate historical tool call", "invalid_tool_call");
    if (!OpenAIToolName::isValid(call.function.name))
        throw invalidMessage(OpenAIToolName::validationMessage(call.function.name), "invalid_tool_call");
    // Not JSON at all: the decoder's failure goes on unchanged (a malformed request).
    JSONValue arguments = JSONValue::parse(call.function.arguments);
    // Arguments must parse to a JSON object: "[1]" or "3" fail here, while "{}" passes.
    if (arguments.kind() != JSONValue::Kind::object)
        throw invalidMessage("historical tool arguments must be a JSON object", "invalid_tool_arguments");
    // Both conversions run only for their throws, showing the arguments can be rendered back into
    // the prompt exactly.
    try {
        (void)arguments.gemmaToolArgumentBody();
        (void)arguments.jinjaSendableValue();
    } catch (const GemmaToolCallParserError&) {
        throw invalidMessage("historical tool arguments cannot be represented exactly",
                             "invalid_tool_arguments");
    }
    // Recorded only after every check passes, so a refused call leaves no entry.
    calls.emplace(call.id, CallRecord{call.function.name, false});
    return GFTokenizer::HistoricalToolCall{call.id, call.function.name, std::move(arguments)};
}

std::vector<GFTokenizer::Message> validateMessages(const std::vector<OpenAIChatMessage>& messages) {
    if (messages.empty())
        throw invalidMessage("messages must not be empty", "invalid_message");
    std::vector<GFTokenizer::Message> converted;
    converted.reserve(messages.size());
    CallTable calls;
    bool conversationStarted = false;
    for (const OpenAIChatMessage& message : messages) {
        const std::optional<GFTokenizer::Role> role = GFTokenizer::roleFromRawValue(message.role);
        if (!role)
            throw invalidMessage("unsupported message role " + message.role, "invalid_message");
        // system and developer messages may only lead: [system, user, developer] fails at the
        // developer message, while [system, developer, user] passes.
        const bool guidance = *role == GFTokenizer::Role::system || *role == GFTokenizer::Role::developer;
        if (guidance && conversationStarted)
            throw invalidMessage("system or developer guidance must precede the conversation",
                                 "invalid_message");
        if (!guidance)
            conversationStarted = true;

        std::optional<std::string> content;
        // textValue throws unsupported_content when a part is not text.
        if (message.content)
            content = message.content->textValue();

        std::vector<GFTokenizer::HistoricalToolCall> toolCalls;
        // Calls are converted in order, and each is checked against and added to the shared table.
        if (message.toolCalls)
            for (const OpenAIToolCall& call : *message.toolCalls)
                toolCalls.push_back(historicalToolCall(call, *role, calls));

        // A tool message must name a recorded call whose result is still open; an unknown id, a
        // missing tool_call_id or a second result for the same id all fail. A tool message that
        // carries tool_calls has already failed in historicalToolCall.
        if (*role == GFTokenizer::Role::tool) {
            auto answered = message.toolCallID ? calls.find(*message.toolCallID) : calls.end();
            if (answered == calls.end() || answered->second.resolved)
                throw invalidMessage("tool result must reference one unresolved call", "invalid_tool_result");
            answered->second.resolved = true;
            if (!content)
                throw invalidMessage("tool result content is required", "invalid_tool_result");
        } else if (!content && toolCalls.empty()) {
            // Other roles need content unless they carry tool calls, so an assistant message with
            // only tool_calls is accepted.
            throw invalidMessage("message content is required", "invalid_message");
        }

        converted.emplace_back(*role, std::move(content), std::move(toolCalls), message.toolCallID,
                               message.name);
    }
    return converted;
}

} // namespace

ValidatedChatRequest OpenAIRequestValidator::validate(const OpenAIChatRequest& request,
                                                      std::string_view modelID,
                                                      const ToolDeclarationCheck& toolDeclarationCheck) {
    // The model name must match modelID exactly.
    if (request.model != modelID)
        throw ServerRequestError::unknownModel();
    if (request.n && *request.n != 1)
        throw invalid("only n=1 is supported", "n", "unsupported_value");
    // Comparing an optional with true or false fires only for an explicit value: absent logprobs
    // passes, and parallel_tool_calls fails only when sent as false.
    if (request.logprobs == true)
        throw invalid("logprobs are not supported", "logprobs", "unsupported_value");
    if (request.presencePenalty && *request.presencePenalty != 0)
        throw invalid("presence_penalty must be zero", "presence_penalty", "unsupported_value");
    if (request.frequencyPenalty && *request.frequencyPenalty != 0)
        throw invalid("frequency_penalty must be zero", "frequency_penalty", "unsupported_value");
    if (request.parallelToolCalls == false)
        throw invalid("parallel_tool_calls=false is not supported", "parallel_tool_calls",
                      "unsupported_value");

    const float temperature = request.temperature.value_or(defaultTemperature);
    // The range test is negated so that NaN, which fails every comparison, is refused too.
    if (!(temperature >= 0 && temperature <= 2))
        throw invalid("temperature must be between 0 and 2", "temperature", "invalid_value");
    const float topP = request.topP.value_or(defaultTopP);
    if (!(topP > 0 && topP <= 1))
        throw invalid("top_p must be greater than 0 and at most 1", "top_p", "invalid_value");
    const int64_t topK = request.topK.value_or(defaultTopK);
    if (topK < 1 || topK > 256)
        throw invalid("top_k must be between 1 and 256", "top_k", "invalid_value");
    const float repetitionPenalty = request.repetitionPenalty.value_or(defaultRepetitionPenalty);
    if (!(repetitionPenalty > 0))
        throw invalid("repetition_penalty must be positive", "repetition_penalty", "invalid_value");
    // max_completion_tokens wins over max_tokens, which wins over the default 4096. With
    // max_tokens 100 and max_completion_tokens 0 the budget is 0, and the error names
    // max_completion_tokens.
    const int64_t budget =
        request.maxCompletionTokens.value_or(request.maxTokens.value_or(defaultCompletionTokens));
    if (budget < 1)
        throw invalid("maximum completion tokens must be positive",
                      request.maxCompletionTokens ? "max_completion_tokens" : "max_tokens", "invalid_value");

    bool toolsOffered = true;
    // Only the strings "auto" and "none" pass; an object or any other string is refused as a named
    // choice. "none" leaves toolsOffered false.
    if (request.toolChoice) {
        const JSONValue& choice = *request.toolChoice;
        const bool isString = choice.kind() == JSONValue::Kind::string;
        if (isString && choice.asString() == "required")
            throw invalid("tool_choice=required is not supported", "tool_choice", "unsupported_value");
        if (!isString || (choice.asString() != "auto" && choice.asString() != "none"))
            throw invalid("named tool choices are not supported", "tool_choice", "unsupported_value");
        toolsOffered = choice.asString() == "auto";
    }

    ValidatedChatRequest validated;
    // With tool_choice "none" the tools list is skipped entirely, so its definitions are neither
    // checked nor passed on. Tools are validated before messages, so a tool error is reported
    // first.
    if (toolsOffered && request.tools) {
        validated.tools.reserve(request.tools->size());
        for (const OpenAITool& tool : *request.tools)
            validated.tools.push_back(validateTool(tool, toolDeclarationCheck));
    }
    validated.messages = validateMessages(request.messages);

    std::vector<std::string> stopStrings;
    if (request.stop) {
        // A single stop string becomes a one-element list.
        if (const auto* one = std::get_if<std::string>(&request.stop->value))
            stopStrings.push_back(*one);
        else
            stopStrings = std::get<std::vector<std::string>>(request.stop->value);
    }

    // stream and include_usage are true only when sent as true; include_usage counts as false
    // without stream_options.
    validated.stream = request.stream == true;
    validated.includeUsage = request.streamOptions && request.streamOptions->includeUsage == true;
    validated.generationConfig.maxNewTokens = budget;
    validated.generationConfig.temperature = temperature;
    validated.generationConfig.topK = topK;
    validated.generationConfig.topP = topP;
    validated.generationConfig.repetitionPenalty = repetitionPenalty;
    validated.generationConfig.seed = request.seed;
    validated.generationConfig.stopStrings = std::move(stopStrings);
    // extraStopTokens is set to empty, and the one budget goes both to the config and to
    // maximumCompletionTokens.
    validated.generationConfig.extraStopTokens = {};
    validated.maximumCompletionTokens = budget;
    return validated;
}

// Checks bytes, not characters: 1 to 64 of A-Z, a-z, 0-9, _ and -, so any non-ASCII byte fails.
bool OpenAIToolName::isValid(std::string_view name) {
    if (name.empty() || name.size() > 64)
        return false;
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-'))
            return false;
    return true;
}

std::string OpenAIToolName::validationMessage(std::string_view name) {
    // Truncation counts grapheme clusters, so a long name is cut after 64 visible characters
    // without splitting one, then marked with "...".
    constexpr std::size_t shownCharacters = 64;
    const std::vector<std::string_view> characters = unicode::graphemeClusters(name);
    std::string shown;
    for (std::size_t i = 0; i < characters.size() && i < shownCharacters; ++i)
        shown += characters[i];
    if (characters.size() > shownCharacters)
        shown += "...";

    static constexpr char hex[] = "0123456789abcdef";
    std::string message = "tool name \"";
    for (char c : shown) {
        switch (c) {
        case '"':
        case '\'':
        case '\\':
            message += '\\';
            message += c;
            break;
        case '\0':
            message += "\\0";
            break;
        case '\t':
            message += "\\t";
            break;
        case '\n':
            message += "\\n";
            break;
        case '\r':
            message += "\\r";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                const auto code = static_cast<unsigned char>(c);
                message += "\\u{";
                if (code >= 0x10)
                    message += hex[code >> 4];
                message += hex[code & 0xf];
                message += '}';
            } else {
                message += c;
            }
        }
    }
    message += "\" must contain 1 to 64 ASCII letters, numbers, underscores, or hyphens";
    return message;
}

} // namespace morva
