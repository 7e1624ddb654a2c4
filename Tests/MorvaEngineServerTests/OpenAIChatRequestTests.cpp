/*
 * Checks how chat-completion request bodies are decoded from JSON text into OpenAIChatRequest, how
 * message content is flattened to text, and how error envelopes, usage records and model lists are
 * encoded. Each decode test builds a body with the helper below, calls OpenAIChatRequest::decode
 * and compares the typed fields. Wrong shapes, wrong types and malformed text fail with
 * JSONDecodingError. Content that cannot be turned into text fails later, in textValue, with a
 * ServerRequestError. Encoder output is compared as exact strings, so key order and escaping are
 * part of what is checked.
 */
#include "MorvaEngineServer/Core/Requests/OpenAIChatRequest.hpp"
#include "MorvaEngineServer/Core/Requests/ServerRequestError.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace morva {
namespace {

using Content = OpenAIMessageContent;

// A request body with the two required keys and `extra` members spliced in.
std::string body(const std::string& extra = "",
                 const std::string& messages = R"([{"role":"user","content":"hi"}])") {
    // The extras go after the messages member, with a leading comma only when there are any. So
    // body() gives {"model":"m","messages":[...]} and body("\"n\":1") gives
    // {"model":"m","messages":[...],"n":1}. Extras must therefore be bare key-value pairs without
    // surrounding braces.
    return R"({"model":"m","messages":)" + messages + (extra.empty() ? "" : "," + extra) + "}";
}

// All modelled fields are set at once, mixed with keys whose values are never checked here, such
// as metadata, response_format, top_logprobs and an extra stream_options member. Decoding must
// succeed and skip those keys.
TEST(OpenAIChatRequest, DecodesEveryFieldAndIgnoresUnknownKeys) {
    const OpenAIChatRequest request = OpenAIChatRequest::decode(body(
        R"("stream":true,"stream_options":{"include_usage":true,"other":1},"temperature":0.5,"top_p":1,)"
        R"("max_tokens":10,"max_completion_tokens":20,"stop":["a",""],"seed":18446744073709551615,)"
        R"("tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object"}}}],)"
        R"("tool_choice":{"type":"function"},"parallel_tool_calls":true,"top_k":5,"repetition_penalty":1.5,)"
        R"("n":1,"logprobs":false,"presence_penalty":0,"frequency_penalty":-0.0,)"
        R"("user":"someone","metadata":{"x":[1,2]},"response_format":{"type":"text"},"top_logprobs":3)"));
    EXPECT_EQ(request.model, "m");
    ASSERT_EQ(request.messages.size(), 1u);
    EXPECT_EQ(request.messages[0].role, "user");
    EXPECT_EQ(request.messages[0].content, Content{"hi"});
    EXPECT_EQ(request.stream, true);
    EXPECT_EQ(request.streamOptions, OpenAIStreamOptions{true});
    EXPECT_EQ(request.temperature, 0.5f);
    EXPECT_EQ(request.topP, 1.0f);
    EXPECT_EQ(request.maxTokens, 10);
    EXPECT_EQ(request.maxCompletionTokens, 20);
    // An empty string inside the stop list is kept as its own element, not dropped.
    EXPECT_EQ(request.stop, (OpenAIStop{std::vector<std::string>{"a", ""}}));
    // 18446744073709551615 is the largest uint64, so seed must be read as an unsigned 64-bit value
    // with all bits kept exactly.
    EXPECT_EQ(request.seed, UINT64_MAX);
    ASSERT_TRUE(request.tools);
    EXPECT_EQ((*request.tools)[0].function.name, "f");
    // A function with no description key decodes to nullopt, which is distinct from an empty
    // string.
    EXPECT_EQ((*request.tools)[0].function.description, std::nullopt);
    // tool_choice is kept as a raw JSON value, so the object form is compared structurally.
    EXPECT_EQ(request.toolChoice, JSONValue::object({{"type", JSONValue::string("function")}}));
    EXPECT_EQ(request.parallelToolCalls, true);
    EXPECT_EQ(request.topK, 5);
    EXPECT_EQ(request.repetitionPenalty, 1.5f);
    EXPECT_EQ(request.n, 1);
    EXPECT_EQ(request.logprobs, false);
    EXPECT_EQ(request.presencePenalty, 0.0f);
    // The body sent -0.0. This passes because -0.0f == 0.0f, so the sign of zero is not checked.
    EXPECT_EQ(request.frequencyPenalty, 0.0f);
}

// An explicit JSON null counts as absent for every optional field, at the request level and inside
// a message alike.
TEST(OpenAIChatRequest, NullIsAbsentForOptionalFields) {
    const OpenAIChatRequest request = OpenAIChatRequest::decode(
        body(R"("stream":null,"tools":null,"tool_choice":null,"stop":null,"seed":null,"temperature":null)",
             R"([{"role":"assistant","content":null,"tool_calls":null,"tool_call_id":null,"name":null}])"));
    EXPECT_EQ(request.stream, std::nullopt);
    EXPECT_EQ(request.tools, std::nullopt);
    EXPECT_EQ(request.toolChoice, std::nullopt);
    EXPECT_EQ(request.stop, std::nullopt);
    EXPECT_EQ(request.seed, std::nullopt);
    EXPECT_EQ(request.temperature, std::nullopt);
    EXPECT_EQ(request.messages[0].content, std::nullopt);
    EXPECT_EQ(request.messages[0].toolCalls, std::nullopt);
}

// Message content may be a string or a list of typed parts, and stop may be a single string or a
// list. Each lambda decodes one shape and returns only the field under test.
TEST(OpenAIChatRequest, ContentAndStopShapes) {
    auto contentOf = [](const std::string& content) {
        return OpenAIChatRequest::decode(body("", R"([{"role":"user","content":)" + content + "}]"))
            .messages[0]
            .content;
    };
    EXPECT_EQ(contentOf(R"("")"), Content{""});
    // An empty part list stays a Parts value and is not collapsed into an empty string, so the two
    // shapes stay distinguishable.
    EXPECT_EQ(contentOf(R"([])"), Content{Content::Parts{}});
    EXPECT_EQ(contentOf(R"([{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"x"}}])"),
              (Content{Content::Parts{{"text", "a"}, {"image_url", std::nullopt}}}));

    auto stopOf = [](const std::string& stop) {
        return OpenAIChatRequest::decode(body(R"("stop":)" + stop)).stop;
    };
    EXPECT_EQ(stopOf(R"("END")"), OpenAIStop{"END"});
    EXPECT_EQ(stopOf(R"([])"), OpenAIStop{std::vector<std::string>{}});
    // Duplicate and empty stop strings are kept, in their original order.
    EXPECT_EQ(stopOf(R"(["x","x",""])"), (OpenAIStop{std::vector<std::string>{"x", "x", ""}}));
}

TEST(OpenAIChatRequest, TextValueJoinsTextPartsAndRefusesOthers) {
    EXPECT_EQ(Content{""}.textValue(), "");
    EXPECT_EQ(Content{"plain"}.textValue(), "plain");
    EXPECT_EQ(Content{Content::Parts{}}.textValue(), "");
    // Text parts are concatenated with no separator, so "one" and "two" give "onetwo".
    EXPECT_EQ((Content{Content::Parts{{"text", "one"}, {"text", "two"}}}.textValue()), "onetwo");
    // Every refused shape must throw exactly this error. Equality therefore covers the message,
    // the param "messages" and the code unsupported_content.
    const ServerRequestError refusal = ServerRequestError::invalid("only text content parts are supported",
                                                                   "messages", "unsupported_content");
    for (const Content& content :
         {Content{Content::Parts{{"text", "a"}, {"image_url", std::nullopt}}},
          Content{Content::Parts{{"text", std::nullopt}}}, Content{Content::Parts{{"Text", "a"}}}}) {
        try {
            (void)content.textValue();
            // Reached only if textValue returned normally, which counts as a failure.
            ADD_FAILURE() << "no refusal";
        } catch (const ServerRequestError& error) {
            EXPECT_EQ(error, refusal);
        }
    }
}

// The same JSON number converts according to the field's C++ type. Float fields round to the
// nearest float. Integer fields take any spelling of a whole number.
TEST(OpenAIChatRequest, NumbersConvertByTheFieldsType) {
    auto request = [](const std::string& extra) { return OpenAIChatRequest::decode(body(extra)); };
    EXPECT_EQ(request(R"("temperature":0.2)").temperature, 0.2f);
    // 2.0000001 is not representable as a float and rounds to exactly 2.0f, so a later 0 to 2
    // range check sees the upper bound itself.
    EXPECT_EQ(request(R"("temperature":2.0000001)").temperature, 2.0f); // nearest float
    EXPECT_EQ(request(R"("temperature":1e-50)").temperature, 0.0f);     // below the float range: zero
    EXPECT_EQ(request(R"("temperature":3)").temperature, 3.0f);
    EXPECT_EQ(request(R"("max_tokens":-5)").maxTokens, -5);
    EXPECT_EQ(request(R"("max_tokens":1e2)").maxTokens, 100); // a whole number in another spelling
    // INT64_MIN is accepted for max_tokens. The positive value one past INT64_MAX,
    // 9223372036854775808, is refused in MalformedBodiesFailToDecode.
    EXPECT_EQ(request(R"("max_tokens":-9223372036854775808)").maxTokens, INT64_MIN);
    EXPECT_EQ(request(R"("seed":0)").seed, 0u);
}

TEST(OpenAIChatRequest, MalformedBodiesFailToDecode) {
    // Each case must throw JSONDecodingError specifically. The cases cover syntax, missing
    // required keys, type mismatches, per-type numeric overflow, fractions in integer fields and
    // wrong shapes for content, parts, tools and calls. UTF-8 validity and the nesting limit are
    // enforced even under a key the decoder otherwise ignores, so those checks apply to the whole
    // body. Note that 1.5 is refused for max_tokens while 1e2 is accepted above.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "empty body"},
        {"[]", "not an object"},
        {R"({"model":"m","messages":[]})"
         "x",
         "trailing text"},
        {R"({"messages":[]})", "no model"},
        {R"({"model":null,"messages":[]})", "null model"},
        {R"({"model":"m"})", "no messages"},
        {R"({"model":"m","messages":{}})", "messages not a list"},
        {body(R"("temperature":"0.5")"), "string temperature"},
        {body(R"("temperature":1e39)"), "temperature past the float range"},
        {body(R"("max_tokens":1.5)"), "fractional max_tokens"},
        {body(R"("max_tokens":9223372036854775808)"), "max_tokens past int64"},
        {body(R"("seed":-1)"), "negative seed"},
        {body(R"("seed":18446744073709551616)"), "seed past uint64"},
        {body(R"("stream":"true")"), "string stream"},
        {body(R"("stream":1)"), "number stream"},
        {body(R"("stop":["a",1])"), "number in stop list"},
        {body(R"("stop":{})"), "object stop"},
        {body(R"("stream_options":true)"), "stream_options not an object"},
        {body(R"("tools":{})"), "tools not a list"},
        {body(R"("tools":[{"type":"function","function":{"name":"f"}}])"), "tool without parameters"},
        {body(R"("tools":[{"type":"function"}])"), "tool without function"},
        {body("", R"([{"role":"user","content":3}])"), "number content"},
        {body("", R"([{"role":"user","content":true}])"), "boolean content"},
        {body("", R"([{"role":"user","content":{"type":"text"}}])"), "object content"},
        {body("", R"([{"role":"user","content":[{"text":"a"}]}])"), "part without type"},
        {body("", R"([{"role":"user","content":["a"]}])"), "string part"},
        {body("", R"([{"content":"hi"}])"), "message without role"},
        {body("", R"([{"role":"assistant","tool_calls":[{"id":"c","type":"function",)"
                  R"("function":{"name":"f","arguments":{"a":1}}}]}])"),
         "object arguments"},
        {body("", R"([{"role":"assistant","tool_calls":[{"id":"c","type":"function"}]}])"),
         "call without function"},
        {R"({"model":"m","messages":[{"role":"user","content":"\u00e9)"
         "\xff"
         R"("}]})",
         "invalid UTF-8 in a string"},
        {R"({"model":"m","messages":[],"x":")"
         "\xc3\x28"
         R"("})",
         "invalid UTF-8 under an ignored key"},
        {R"({"model":"m","messages":[],"x":)" + std::string(600, '[') + std::string(600, ']') + "}",
         "nesting past the depth limit under an ignored key"},
    };
    // Each case's label is streamed into the failure message so that a failing case can be
    // identified.
    for (const auto& [text, what] : cases)
        EXPECT_THROW((void)OpenAIChatRequest::decode(text), JSONDecodingError) << what;
}

// For parameters, null is a present value, unlike null on the optional request fields. The tool
// keeps a JSON null and decodes, while a missing parameters key is a decode failure.
TEST(OpenAIChatRequest, ParametersNullIsAValue) {
    const OpenAIChatRequest request = OpenAIChatRequest::decode(
        body(R"("tools":[{"type":"function","function":{"name":"f","parameters":null}}])"));
    EXPECT_TRUE((*request.tools)[0].function.parameters.isNull());
}

TEST(OpenAIResponses, EnvelopesAndRecordsEncode) {
    // Both sides are parsed, so key order and "/" escaping are not checked here. The param is
    // nullopt, so the envelope has no param key.
    EXPECT_EQ(
        nlohmann::json::parse(encodeResponseJSON(
            ServerRequestError::invalid("bad / worse", std::nullopt, "invalid_value").envelope().toJSON())),
        nlohmann::json::parse(R"({"error":{"message":"bad / worse","type":"invalid_request_error",)"
                              R"("code":"invalid_value"}})"));
    // An exact string: keys come out sorted (code, message, param, type). The factory errors
    // supply their own message, param and code.
    EXPECT_EQ(encodeResponseJSON(ServerRequestError::unknownModel().envelope().toJSON()),
              R"({"error":{"code":"model_not_found","message":"requested model is not available",)"
              R"("param":"model","type":"invalid_request_error"}})");
    // queueFull has no param, so that key is omitted entirely rather than written as null.
    EXPECT_EQ(
        encodeResponseJSON(ServerRequestError::queueFull().envelope().toJSON()),
        R"({"error":{"code":"queue_full","message":"generation queue is full","type":"invalid_request_error"}})");
    // "/" is escaped as the platform's encoder does by default.
    EXPECT_EQ(encodeResponseJSON(OpenAIErrorEnvelope("a/b", "p", "c", "server_error").toJSON()),
              R"({"error":{"code":"c","message":"a\/b","param":"p","type":"server_error"}})");
    // Read against the expected output, the arguments map as prompt 3, completion 4, total 7 and
    // cached 1. The cached count is nested under prompt_tokens_details.
    EXPECT_EQ(
        encodeResponseJSON(OpenAIUsage(3, 4, 7, 1).toJSON()),
        R"({"completion_tokens":4,"prompt_tokens":3,"prompt_tokens_details":{"cached_tokens":1},"total_tokens":7})");
    // A model entry is built from id, object, created and owned_by, and created 0 is written as a
    // bare number.
    EXPECT_EQ(
        encodeResponseJSON(OpenAIModelList{"list", {{"gemma", "model", 0, "morvaengine"}}}.toJSON()),
        R"({"data":[{"created":0,"id":"gemma","object":"model","owned_by":"morvaengine"}],"object":"list"})");
}

} // namespace
} // namespace morva
