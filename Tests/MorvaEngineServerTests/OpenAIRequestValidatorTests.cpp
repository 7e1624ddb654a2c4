/*
 * Checks OpenAIRequestValidator::validate, which turns a decoded OpenAIChatRequest into a
 * ValidatedChatRequest for the served model id passed as its second argument. It checks the model
 * name, sampling settings, tools and conversation in a fixed order and fills in generation
 * defaults. It also converts messages into tokenizer messages and adapts tool schemas. The helpers
 * build bodies, tool calls, assistant messages and tool results as JSON text, then decode and
 * validate them, so each test goes through both stages. Refusals are ServerRequestError values
 * whose message, param, code and kind are compared exactly. Historical arguments that are not JSON
 * fail with JSONDecodingError instead.
 */
#include "MorvaEngineServer/Core/Requests/OpenAIRequestValidator.hpp"
#include "MorvaEngineServer/Core/Requests/ServerRequestError.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace morva {
namespace {

using Role = GFTokenizer::Role;

// One plain user message, used as the default conversation and as the opening of longer ones.
const std::string user = R"({"role":"user","content":"hi"})";
// A valid function tool with a description and an object schema with one required string property.
const std::string weatherTool =
    R"({"type":"function","function":{"name":"get_weather","description":"Get weather",)"
    R"("parameters":{"type":"object","properties":{"city":{"type":"string"}},"required":["city"]}}})";

// Unlike the decoding tests' helper, extra has no default. The model is the same id that
// validate() serves, so the model check passes unless a body overrides it.
std::string body(const std::string& extra, const std::string& messages = "[" + user + "]") {
    return R"({"model":"gemma","messages":)" + messages + (extra.empty() ? "" : "," + extra) + "}";
}

// Decodes and validates in one step. The default ToolDeclarationCheck is empty, and the tests that
// pass tools with it expect every schema to be accepted.
ValidatedChatRequest validate(const std::string& text, const ToolDeclarationCheck& check = {}) {
    return OpenAIRequestValidator::validate(OpenAIChatRequest::decode(text), "gemma", check);
}

// Returns the ServerRequestError the body is refused with, or nullopt if validation succeeds.
// Other exception types, including JSONDecodingError, propagate to the test.
std::optional<ServerRequestError> refusal(const std::string& text) {
    try {
        (void)validate(text);
    } catch (const ServerRequestError& error) {
        return error;
    }
    return std::nullopt;
}

// Builds one historical tool call. arguments is spliced inside a JSON string, so its quotes must
// already be escaped, as in the default {\"city\":\"Paris\"}. The validator later parses that
// decoded string as JSON.
std::string call(const std::string& id, const std::string& arguments = R"({\"city\":\"Paris\"})",
                 const std::string& name = "get_weather", const std::string& type = "function") {
    return R"({"id":")" + id + R"(","type":")" + type + R"(","function":{"name":")" + name +
           R"(","arguments":")" + arguments + R"("}})";
}

// content is raw JSON and defaults to the literal null, so the assistant message carries only its
// tool calls.
std::string assistantCalling(const std::string& calls, const std::string& content = "null") {
    return R"({"role":"assistant","content":)" + content + R"(,"tool_calls":[)" + calls + "]}";
}

// content is raw JSON. Passing "null" gives a tool result with no content.
std::string toolResult(const std::string& id, const std::string& content = R"("sunny")") {
    return R"({"role":"tool","tool_call_id":")" + id + R"(","content":)" + content + "}";
}

// One expected refusal: a label for failure output, the request body, and the exact message, param
// and code.
struct Refusal {
    std::string what;
    std::string body;
    std::string message;
    std::optional<std::string> param;
    std::string code;
};

// Each body has one problem, except the cases that check precedence. For example, an unknown model
// with n=2 must report the model, and n=2 with temperature 5 must report n, because the earlier
// check wins.
TEST(OpenAIRequestValidator, RefusesTheFirstFailingCheck) {
    // 65 letters is one over the 64-character limit named in the rule text.
    const std::string longName(65, 'a');
    const std::string nameRule = " must contain 1 to 64 ASCII letters, numbers, underscores, or hyphens";
    // Builds a one-element tools member with the given type, name and raw JSON parameters.
    auto tool = [](const std::string& type, const std::string& name, const std::string& parameters) {
        return R"("tools":[{"type":")" + type + R"(","function":{"name":")" + name + R"(","parameters":)" +
               parameters + "}}]";
    };
    const std::string objectSchema = R"({"type":"object"})";
    // The model is compared exactly, so "Gemma" is refused before anything else, even with an
    // empty message list. max_completion_tokens takes precedence over max_tokens and is the param
    // reported. Any tool_choice other than auto, none or required gets the named-choice message. A
    // long name is cut to 64 characters plus "..."; quotes, backslashes and control characters are
    // escaped, while é is shown as is. Parameter names are checked wherever a properties key
    // appears, even inside default. An id reused after it was answered is still a duplicate. The
    // last case shows tools are checked before messages.
    const std::vector<Refusal> cases = {
        {"another model, before anything else", R"({"model":"Gemma","messages":[],"n":2})",
         "requested model is not available", "model", "model_not_found"},
        {"n before temperature", body(R"("n":2,"temperature":5)"), "only n=1 is supported", "n",
         "unsupported_value"},
        {"logprobs", body(R"("logprobs":true)"), "logprobs are not supported", "logprobs",
         "unsupported_value"},
        {"presence_penalty", body(R"("presence_penalty":0.1)"), "presence_penalty must be zero",
         "presence_penalty", "unsupported_value"},
        {"frequency_penalty", body(R"("frequency_penalty":-1)"), "frequency_penalty must be zero",
         "frequency_penalty", "unsupported_value"},
        {"parallel_tool_calls false", body(R"("parallel_tool_calls":false)"),
         "parallel_tool_calls=false is not supported", "parallel_tool_calls", "unsupported_value"},
        {"temperature above 2", body(R"("temperature":2.01)"), "temperature must be between 0 and 2",
         "temperature", "invalid_value"},
        {"negative temperature", body(R"("temperature":-0.1)"), "temperature must be between 0 and 2",
         "temperature", "invalid_value"},
        {"top_p 0", body(R"("top_p":0)"), "top_p must be greater than 0 and at most 1", "top_p",
         "invalid_value"},
        {"top_p above 1", body(R"("top_p":1.01)"), "top_p must be greater than 0 and at most 1", "top_p",
         "invalid_value"},
        {"top_k 0", body(R"("top_k":0)"), "top_k must be between 1 and 256", "top_k", "invalid_value"},
        {"top_k 257", body(R"("top_k":257)"), "top_k must be between 1 and 256", "top_k", "invalid_value"},
        {"repetition_penalty 0", body(R"("repetition_penalty":0)"), "repetition_penalty must be positive",
         "repetition_penalty", "invalid_value"},
        {"max_tokens 0", body(R"("max_tokens":0)"), "maximum completion tokens must be positive",
         "max_tokens", "invalid_value"},
        {"max_completion_tokens wins", body(R"("max_completion_tokens":0,"max_tokens":10)"),
         "maximum completion tokens must be positive", "max_completion_tokens", "invalid_value"},
        {"tool_choice required", body(R"("tool_choice":"required")"), "tool_choice=required is not supported",
         "tool_choice", "unsupported_value"},
        {"named tool choice", body(R"("tool_choice":{"type":"function","function":{"name":"f"}})"),
         "named tool choices are not supported", "tool_choice", "unsupported_value"},
        {"other tool_choice string", body(R"("tool_choice":"Auto")"), "named tool choices are not supported",
         "tool_choice", "unsupported_value"},
        {"tool_choice number", body(R"("tool_choice":1)"), "named tool choices are not supported",
         "tool_choice", "unsupported_value"},
        {"non-function tool", body(tool("retrieval", "f", objectSchema)), "only function tools are supported",
         "tools", "unsupported_tool"},
        {"65-letter tool name", body(tool("function", longName, objectSchema)),
         "tool name \"" + std::string(64, 'a') + "...\"" + nameRule, "tools", "invalid_tool_name"},
        {"tool name with a dot", body(tool("function", "a.b", objectSchema)), "tool name \"a.b\"" + nameRule,
         "tools", "invalid_tool_name"},
        {"tool name with a space", body(tool("function", "a b", objectSchema)),
         "tool name \"a b\"" + nameRule, "tools", "invalid_tool_name"},
        {"empty tool name", body(tool("function", "", objectSchema)), "tool name \"\"" + nameRule, "tools",
         "invalid_tool_name"},
        {"escaped tool name",
         body(tool("function", R"(a\"b'c\\d\u0000\t\n\r\u001b\u007f\u00e9)", objectSchema)),
         "tool name \"a\\\"b\\'c\\\\d\\0\\t\\n\\r\\u{1b}\\u{7f}\xC3\xA9\"" + nameRule, "tools",
         "invalid_tool_name"},
        {"null parameters", body(tool("function", "f", "null")), "tool parameters must be an object schema",
         "tools", "invalid_tool_schema"},
        {"list parameters", body(tool("function", "f", "[]")), "tool parameters must be an object schema",
         "tools", "invalid_tool_schema"},
        {"properties a list", body(tool("function", "f", R"({"type":"object","properties":[]})")),
         "tool schema properties must be an object", "tools", "invalid_tool_schema"},
        {"parameter name with a space",
         body(tool("function", "f", R"({"type":"object","properties":{"a b":{}}})")),
         "tool parameter names may contain only letters, numbers, _, -, ., and $", "tools",
         "invalid_tool_schema"},
        {"properties inside an annotation",
         body(tool("function", "f", R"({"type":"object","default":{"properties":{"a b":1}}})")),
         "tool parameter names may contain only letters, numbers, _, -, ., and $", "tools",
         "invalid_tool_schema"},
        {"adapter refusal",
         body(tool("function", "f", R"({"type":"object","properties":{"u":{"type":"str"}}})")),
         "tool f schema at parameters.properties.u: unknown JSON Schema type str", "tools",
         "invalid_tool_schema"},
        {"inexact number in a schema",
         body(tool("function", "f", R"({"type":"object","default":0.1000000000000000055})")),
         "tool schema contains a number that cannot be represented exactly", "tools", "invalid_tool_schema"},
        {"no messages", body("", "[]"), "messages must not be empty", "messages", "invalid_message"},
        {"unknown role", body("", R"([{"role":"User","content":"x"}])"), "unsupported message role User",
         "messages", "invalid_message"},
        {"system after user", body("", "[" + user + R"(,{"role":"system","content":"x"}])"),
         "system or developer guidance must precede the conversation", "messages", "invalid_message"},
        {"developer after assistant",
         body("", R"([{"role":"assistant","content":"x"},{"role":"developer","content":"x"}])"),
         "system or developer guidance must precede the conversation", "messages", "invalid_message"},
        {"image part", body("", R"([{"role":"user","content":[{"type":"image_url"}]}])"),
         "only text content parts are supported", "messages", "unsupported_content"},
        {"call on a user message",
         body("", R"([{"role":"user","content":"x","tool_calls":[)" + call("c1") + "]}]"),
         "invalid or duplicate historical tool call", "messages", "invalid_tool_call"},
        {"call of another type",
         body("", "[" + user + "," + assistantCalling(call("c1", "{}", "f", "retrieval")) + "]"),
         "invalid or duplicate historical tool call", "messages", "invalid_tool_call"},
        {"empty call id", body("", "[" + user + "," + assistantCalling(call("")) + "]"),
         "invalid or duplicate historical tool call", "messages", "invalid_tool_call"},
        {"same id twice in one message",
         body("", "[" + user + "," + assistantCalling(call("c1") + "," + call("c1")) + "]"),
         "invalid or duplicate historical tool call", "messages", "invalid_tool_call"},
        {"same id in two messages, answered",
         body("", "[" + user + "," + assistantCalling(call("c1")) + "," + toolResult("c1") + "," +
                      assistantCalling(call("c1")) + "]"),
         "invalid or duplicate historical tool call", "messages", "invalid_tool_call"},
        {"call with a bad name",
         body("", "[" + user + "," + assistantCalling(call("c1", "{}", "get weather")) + "]"),
         "tool name \"get weather\"" + nameRule, "messages", "invalid_tool_call"},
        {"list arguments", body("", "[" + user + "," + assistantCalling(call("c1", "[1]")) + "]"),
         "historical tool arguments must be a JSON object", "messages", "invalid_tool_arguments"},
        {"arguments with a key the model cannot write",
         body("", "[" + user + "," + assistantCalling(call("c1", R"({\"a b\":1})")) + "]"),
         "historical tool arguments cannot be represented exactly", "messages", "invalid_tool_arguments"},
        {"arguments past the signed range",
         body("", "[" + user + "," + assistantCalling(call("c1", R"({\"a\":18446744073709551615})")) + "]"),
         "historical tool arguments cannot be represented exactly", "messages", "invalid_tool_arguments"},
        {"tool message before any call", body("", "[" + user + "," + toolResult("c1") + "]"),
         "tool result must reference one unresolved call", "messages", "invalid_tool_result"},
        {"tool message without an id",
         body("", "[" + user + "," + assistantCalling(call("c1")) + R"(,{"role":"tool","content":"x"}])"),
         "tool result must reference one unresolved call", "messages", "invalid_tool_result"},
        {"call answered twice",
         body("", "[" + user + "," + assistantCalling(call("c1")) + "," + toolResult("c1") + "," +
                      toolResult("c1") + "]"),
         "tool result must reference one unresolved call", "messages", "invalid_tool_result"},
        {"tool result without content",
         body("", "[" + user + "," + assistantCalling(call("c1")) + "," + toolResult("c1", "null") + "]"),
         "tool result content is required", "messages", "invalid_tool_result"},
        {"assistant with neither", body("", "[" + user + R"(,{"role":"assistant"}])"),
         "message content is required", "messages", "invalid_message"},
        {"tools are checked before messages", body(tool("function", "", objectSchema), "[]"),
         "tool name \"\"" + nameRule, "tools", "invalid_tool_name"},
    };
    // ASSERT stops this case if nothing was thrown, so the field comparisons below never read an
    // empty optional.
    for (const Refusal& c : cases) {
        const std::optional<ServerRequestError> error = refusal(c.body);
        ASSERT_TRUE(error) << c.what;
        EXPECT_EQ(error->message(), c.message) << c.what;
        EXPECT_EQ(error->param(), c.param) << c.what;
        EXPECT_EQ(error->code(), c.code) << c.what;
        // kind is unknownModel only for model_not_found. Every other refusal here is
        // Case::invalid.
        EXPECT_EQ(error->kind(), c.code == "model_not_found" ? ServerRequestError::Case::unknownModel
                                                             : ServerRequestError::Case::invalid)
            << c.what;
    }
}

// Argument strings that do not parse fail with JSONDecodingError rather than a ServerRequestError
// refusal. These include empty text, nesting past the depth limit, and an object followed by a NUL
// and trailing bytes.
TEST(OpenAIRequestValidator, HistoricalArgumentsThatAreNotJSONFailAsMalformed) {
    for (const std::string& arguments :
         {std::string("not json"), std::string(""), std::string(600, '[') + std::string(600, ']'),
          // An escaped NUL that the decoded arguments hold before trailing bytes.
          std::string(R"({\"city\":\"Paris\"}\u0000garbage{)")})
        EXPECT_THROW(
            (void)validate(body("", "[" + user + "," + assistantCalling(call("c1", arguments)) + "]")),
            JSONDecodingError)
            << arguments.substr(0, 10);
}

// A body with only the model and one user message shows the defaults: not streaming, no usage, no
// tools, no seed, and no stop strings or extra stop tokens.
TEST(OpenAIRequestValidator, FillsTheDefaults) {
    const ValidatedChatRequest request = validate(body(""));
    EXPECT_FALSE(request.stream);
    EXPECT_FALSE(request.includeUsage);
    EXPECT_TRUE(request.tools.empty());
    const GenerationConfig& config = request.generationConfig;
    EXPECT_EQ(config.maxNewTokens, 4096);
    // maximumCompletionTokens is kept alongside generationConfig.maxNewTokens, and both default to
    // 4096.
    EXPECT_EQ(request.maximumCompletionTokens, 4096);
    EXPECT_EQ(config.temperature, 0.2f);
    EXPECT_EQ(config.topK, 64);
    EXPECT_EQ(config.topP, 0.95f);
    // A repetition penalty of 1.0 is the neutral default.
    EXPECT_EQ(config.repetitionPenalty, 1.0f);
    EXPECT_EQ(config.seed, std::nullopt);
    EXPECT_TRUE(config.stopStrings.empty());
    EXPECT_TRUE(config.extraStopTokens.empty());
    ASSERT_EQ(request.messages.size(), 1u);
    // Plain string content becomes a tokenizer Message with the user role and the same text.
    EXPECT_EQ(request.messages[0], GFTokenizer::Message(Role::user, "hi"));
}

TEST(OpenAIRequestValidator, AcceptsTheBoundsAndTakesTheRequestsSettings) {
    // Accepted bounds are inclusive: temperature 0 and 2, top_p 1, and top_k 1 and 256. 2.0000001
    // passes because decoding rounds it to 2.0f. Zero and negative-zero penalties pass, and
    // max_tokens 0 is ignored when max_completion_tokens is set.
    for (const char* extra :
         {R"("temperature":0)", R"("temperature":2)", R"("temperature":2.0000001)", R"("top_p":1)",
          R"("top_k":256)", R"("top_k":1)", R"("presence_penalty":-0.0)", R"("frequency_penalty":0)",
          R"("n":1)", R"("logprobs":false)", R"("parallel_tool_calls":true)", R"("tool_choice":"auto")",
          R"("max_tokens":0,"max_completion_tokens":10)"})
        EXPECT_NO_THROW((void)validate(body(extra))) << extra;

    // max_completion_tokens 10 wins over max_tokens 99. include_usage is taken even though stream
    // is not set.
    const ValidatedChatRequest request = validate(
        body(R"("temperature":0.7,"top_p":0.5,"top_k":3,"repetition_penalty":1.3,"seed":42,)"
             R"("max_completion_tokens":10,"max_tokens":99,"stream_options":{"include_usage":true})"));
    EXPECT_FALSE(request.stream);
    EXPECT_TRUE(request.includeUsage);
    EXPECT_EQ(request.generationConfig.temperature, 0.7f);
    EXPECT_EQ(request.generationConfig.topP, 0.5f);
    EXPECT_EQ(request.generationConfig.topK, 3);
    EXPECT_EQ(request.generationConfig.repetitionPenalty, 1.3f);
    EXPECT_EQ(request.generationConfig.seed, 42u);
    EXPECT_EQ(request.generationConfig.maxNewTokens, 10);
    EXPECT_EQ(request.maximumCompletionTokens, 10);
    // max_tokens alone is used when max_completion_tokens is absent.
    EXPECT_EQ(validate(body(R"("max_tokens":7)")).maximumCompletionTokens, 7);
    EXPECT_TRUE(validate(body(R"("stream":true)")).stream);
    // An empty stream_options object leaves includeUsage false.
    EXPECT_FALSE(validate(body(R"("stream":true,"stream_options":{})")).includeUsage);
}

TEST(OpenAIRequestValidator, StopStrings) {
    // Stop strings pass through unchanged. A single string becomes a one-element list, and empty
    // and duplicate entries keep their places.
    auto stops = [](const std::string& extra) { return validate(body(extra)).generationConfig.stopStrings; };
    EXPECT_EQ(stops(""), std::vector<std::string>{});
    EXPECT_EQ(stops(R"("stop":"END")"), std::vector<std::string>{"END"});
    EXPECT_EQ(stops(R"("stop":[])"), std::vector<std::string>{});
    EXPECT_EQ(stops(R"("stop":["a","","a"])"), (std::vector<std::string>{"a", "", "a"}));
}

TEST(OpenAIRequestValidator, ToolsAreCheckedAdaptedOrDropped) {
    const std::string badTool = R"({"type":"retrieval","function":{"name":"x","parameters":{}}})";
    // With tool_choice none the tools are dropped without being checked, so even a non-function
    // tool is not refused.
    const ValidatedChatRequest none = validate(body(R"("tool_choice":"none","tools":[)" + badTool + "]"));
    EXPECT_TRUE(none.tools.empty());

    // The second tool has no description, which becomes an empty string. Its type list
    // ["string","null"] is adapted into type string with nullable true.
    const ValidatedChatRequest offered =
        validate(body(R"("tools":[)" + weatherTool +
                      R"(,{"type":"function","function":{"name":"get_weather",)"
                      R"("parameters":{"type":"object","properties":{"u":{"type":["string","null"]}}}}}])"));
    ASSERT_EQ(offered.tools.size(), 2u); // the same name twice: both kept
    EXPECT_EQ(offered.tools[0].name, "get_weather");
    EXPECT_EQ(offered.tools[0].description, "Get weather");
    EXPECT_EQ(offered.tools[1].description, "");
    EXPECT_EQ(offered.tools[1].parameters,
              JSONValue::parse(R"({"type":"object","properties":{"u":{"type":"string","nullable":true}}})"));

    // 64 characters is the longest accepted tool name. Parameter names may use letters, digits,
    // ".", "-", "_" and "$".
    const std::string longest(64, 'z');
    EXPECT_NO_THROW((void)validate(
        body(R"("tools":[{"type":"function","function":{"name":")" + longest +
             R"(","parameters":{"type":"object","properties":{"a.b-c_$9":{"type":"string"}}}}}])")));
}

TEST(OpenAIRequestValidator, ConvertsTheConversation) {
    // Three guidance messages in a row may precede the conversation. A user message may have empty
    // content and a name. An assistant message may carry two calls with null content.
    const ValidatedChatRequest request = validate(body(
        "",
        R"([{"role":"system","content":"s"},{"role":"system","content":"t"},{"role":"developer","content":"d"},)"
        R"({"role":"user","content":"","name":"me"},)" +
            assistantCalling(call("c1") + "," + call("c2", "{}")) + "," + toolResult("c1") +
            R"(,{"role":"assistant","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}])"));
    // Seven messages in give seven out, so consecutive system messages are not merged.
    ASSERT_EQ(request.messages.size(), 7u);
    EXPECT_EQ(request.messages[2], GFTokenizer::Message(Role::developer, "d"));
    // Empty string content stays an empty string rather than becoming absent, and the name "me" is
    // carried into the message's last field.
    EXPECT_EQ(request.messages[3], GFTokenizer::Message(Role::user, std::string(), {}, std::nullopt, "me"));
    const GFTokenizer::Message& assistant = request.messages[4];
    EXPECT_EQ(assistant.role, Role::assistant);
    // Null content on an assistant message with calls stays nullopt.
    EXPECT_EQ(assistant.content, std::nullopt);
    ASSERT_EQ(assistant.toolCalls.size(), 2u);
    // The escaped arguments string is parsed into a JSON value.
    EXPECT_EQ(assistant.toolCalls[0], (GFTokenizer::HistoricalToolCall{
                                          "c1", "get_weather", JSONValue::parse(R"({"city":"Paris"})")}));
    EXPECT_EQ(assistant.toolCalls[1].arguments, JSONValue::parse("{}"));
    // The tool result keeps its tool_call_id. c2 is never answered, and the validator accepts
    // that.
    EXPECT_EQ(request.messages[5], GFTokenizer::Message(Role::tool, "sunny", {}, "c1", std::nullopt));
    // The assistant's two text parts are joined into "ab".
    EXPECT_EQ(request.messages[6], GFTokenizer::Message(Role::assistant, "ab"));
}

TEST(OpenAIRequestValidator, ToolDeclarationCheckRefusesNamingTheTool) {
    // Counts how often the callback runs, to show it is asked once per kept tool.
    int asked = 0;
    const ToolDeclarationCheck refuseAll = [&](const GFTokenizer::FunctionDefinition& tool) {
        ++asked;
        EXPECT_EQ(tool.name, "get_weather");
        return false;
    };
    try {
        (void)validate(body(R"("tools":[)" + weatherTool + "]"), refuseAll);
        ADD_FAILURE() << "no refusal";
    } catch (const ServerRequestError& error) {
        // The refusal names the tool in its message and uses param tools with code
        // invalid_tool_schema.
        EXPECT_EQ(error, ServerRequestError::invalid(
                             "tool get_weather schema cannot be rendered by the model's chat template",
                             "tools", "invalid_tool_schema"));
    }
    EXPECT_EQ(asked, 1);
    // Dropped tools are not asked about.
    EXPECT_NO_THROW((void)validate(body(R"("tool_choice":"none","tools":[)" + weatherTool + "]"), refuseAll));
    // Still 1, because tool_choice none dropped the tool before the check could be asked.
    EXPECT_EQ(asked, 1);
}

} // namespace
} // namespace morva
