// The prompt renderers: the hand-built turn markup and the template path against Python Jinja2's
// renderings of the Gemma 4 chat template, the continuation encodings, and their failures.

#include "MorvaEngine/Tokenization/GFTokenizer.hpp"
#include "MorvaEngine/Tokenization/GemmaToolCallParserError.hpp"
#include "Support/GemmaTestTokenizer.hpp"
#include "Support/GoldenCases.hpp"
#include "Support/SharedFixtures.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace morva {
namespace {

using nlohmann::json;
using Role = GFTokenizer::Role;
using Message = GFTokenizer::Message;
using Call = GFTokenizer::HistoricalToolCall;
using Tool = GFTokenizer::FunctionDefinition;

// Suffix the hand-built renderer appends after every conversation, including an empty one: it
// opens a model turn and closes an empty thought channel, so generation starts right after it.
const std::string generationPrompt = "<|turn>model\n<|channel>thought\n<channel|>";

// Returns nullopt when the shared fixture cannot be found, so the tests that need the real Gemma 4
// template skip instead of failing.
std::optional<std::string> gemma4Template() {
    auto path = test::sharedFixture("gemma4/chat_template.jinja");
    if (!path)
        return std::nullopt;
    return test::readTextFile(*path);
}

// Converts an nlohmann value to the engine's JSONValue by serializing it to text and parsing that
// text back.
JSONValue jsonValue(const json& j) {
    return JSONValue::parse(j.dump());
}

// Builds one Message from a golden JSON object; "toolCalls" may be absent and then counts as an
// empty list, and the role string goes through roleFromRawValue.
Message message(const json& m) {
    std::vector<Call> calls;
    for (const json& c : m.value("toolCalls", json::array()))
        calls.push_back({c["id"], c["name"], jsonValue(c["arguments"])});
    // A missing key and an explicit null both become nullopt, which keeps them apart from an empty
    // string.
    auto text = [&](const char* key) -> std::optional<std::string> {
        if (!m.contains(key) || m[key].is_null())
            return std::nullopt;
        return m[key].get<std::string>();
    };
    return Message(*GFTokenizer::roleFromRawValue(m["role"].get<std::string>()), text("content"),
                   std::move(calls), text("toolCallID"), text("name"));
}

std::vector<Message> messages(const json& list) {
    std::vector<Message> out;
    for (const json& m : list)
        out.push_back(message(m));
    return out;
}

std::vector<Tool> tools(const json& list) {
    std::vector<Tool> out;
    for (const json& t : list)
        out.push_back({t["name"], t["description"], jsonValue(t["parameters"])});
    return out;
}

// Assistant message with one call per name, each with id "call_" plus the name and empty-object
// arguments; for example {"s", "w"} gives call_s and call_w. The names are taken by value so they
// can be moved into the calls.
Message assistantCalling(std::vector<std::string> names, std::optional<std::string> content = std::nullopt) {
    std::vector<Call> calls;
    for (std::string& name : names)
        calls.push_back({"call_" + name, std::move(name), JSONValue::object({})});
    return Message(Role::assistant, std::move(content), std::move(calls), std::nullopt, std::nullopt);
}

// Tool-result message whose toolCallID is always "call", whatever call it answers, and which has
// no name.
Message toolResult(std::string content) {
    return Message(Role::tool, std::move(content), {}, std::string("call"), std::nullopt);
}

// Passes only if render throws a GFTokenizerError equal to invalidChatTemplate(detail) whose
// description is "invalid chat messages: " followed by detail. If render returns normally, a
// failure is recorded. Any other exception type escapes and fails the test.
void expectInvalid(const std::function<void()>& render, const std::string& detail) {
    try {
        render();
        ADD_FAILURE() << "rendered; expected: " << detail;
    } catch (const GFTokenizerError& e) {
        EXPECT_EQ(e, GFTokenizerError::invalidChatTemplate(detail));
        EXPECT_EQ(e.description(), "invalid chat messages: " + detail);
    }
}

// The text-only goldens compare the hand-built markup with the template text as plain strings,
// with no tokenizer involved.
TEST(PromptRendering, HandBuiltMarkupEqualsTheTemplateOnTextOnlyConversations) {
    for (const json& golden : test::goldenCases("prompt_goldens.json", "text")) {
        SCOPED_TRACE(golden["name"].get<std::string>());
        EXPECT_EQ(GFTokenizer::applyChatTemplate(messages(golden["messages"])),
                  golden["text"].get<std::string>());
    }
}

TEST(PromptRendering, HandBuiltMarkupRolesAndRefusals) {
    EXPECT_EQ(GFTokenizer::applyChatTemplate({}), "<bos>" + generationPrompt);
    // The developer content " b " is trimmed to "b", and the assistant turn is written with the
    // role name "model".
    EXPECT_EQ(GFTokenizer::applyChatTemplate({Message(Role::user, "a"), Message(Role::developer, " b "),
                                              Message(Role::tool, "c"), Message(Role::assistant, "d")}),
              "<bos><|turn>user\na<turn|>\n<|turn>developer\nb<turn|>\n<|turn>tool\nc<turn|>\n"
              "<|turn>model\nd<turn|>\n" +
                  generationPrompt);
    // A system message anywhere but first is rejected.
    expectInvalid(
        [] {
            GFTokenizer::applyChatTemplate({Message(Role::user, "a"), Message(Role::system, "b")});
        },
        "system message must be first");
    expectInvalid(
        [] {
            // An assistant message with tool calls and no content cannot go through the text-only
            // renderer.
            GFTokenizer::applyChatTemplate({Message(Role::user, "a"), assistantCalling({"f"})});
        },
        "text-only messages require content");
    // The content check comes first, message by message.
    expectInvalid(
        [] {
            // The first message fails the content check, so that error is reported even though the
            // second message also breaks the system-first rule.
            GFTokenizer::applyChatTemplate({assistantCalling({"f"}), Message(Role::system, std::nullopt, {},
                                                                             std::nullopt, std::nullopt)});
        },
        "text-only messages require content");
}

// The tool path is compared at the token level: encodeToolChat's ids against the same tokenizer's
// encoding of the Jinja2 text.
TEST(PromptRendering, ToolTemplatePathMatchesJinja2) {
    auto chatTemplate = gemma4Template();
    if (!chatTemplate)
        GTEST_SKIP() << "shared fixture gemma4/chat_template.jinja is absent; skipping";
    GFTokenizer t = test::gemmaTestTokenizer(chatTemplate);
    for (const json& golden : test::goldenCases("prompt_goldens.json", "tools")) {
        SCOPED_TRACE(golden["name"].get<std::string>());
        EXPECT_EQ(t.encodeToolChat(messages(golden["messages"]), tools(golden["tools"])),
                  t.encode(golden["text"].get<std::string>(), false));
    }
}

TEST(PromptRendering, ToolTemplateReceivesTheMessageAndToolMaps) {
    // Prints what the template is handed, as Python prints it.
    GFTokenizer t = test::gemmaTestTokenizer("{% for m in messages %}{{ m }}\n{% endfor %}{{ tools }}\n{{ "
                                             "enable_thinking }} {{ add_generation_prompt }}");
    std::vector<Message> chat = {
        Message(Role::user, "  Hi "),
        Message(Role::assistant, std::nullopt,
                {Call{"c1", "f",
                      JSONValue::object({{"b", JSONValue::integer(2)}, {"a", JSONValue::string("x")}})}},
                std::nullopt, std::nullopt),
        Message(Role::tool, std::string("r"), {}, std::string("c1"), std::string("f")),
    };
    std::vector<Tool> offered = {{"f", "does f", JSONValue::object({{"type", JSONValue::string("object")}})}};
    // Decoding the produced ids recovers the rendered text, so the string can be compared
    // directly.
    std::string rendered = t.decode(t.encodeToolChat(chat, offered), false);
    EXPECT_EQ(rendered,
              "{'role': 'user', 'content': '  Hi '}\n"
              "{'role': 'assistant', 'content': None, 'tool_calls': [{'id': 'c1', 'type': 'function', "
              "'function': {'name': 'f', 'arguments': {'a': 'x', 'b': 2}}}]}\n"
              "{'role': 'tool', 'content': 'r', 'tool_call_id': 'c1', 'name': 'f'}\n"
              "[{'type': 'function', 'function': {'name': 'f', 'description': 'does f', "
              "'parameters': {'type': 'object'}}}]\n"
              "False True");
    // The tool list is passed even when empty.
    EXPECT_EQ(t.decode(t.encodeToolChat({}, {}), false), "[]\nFalse True");
}

TEST(PromptRendering, ToolTemplateFailures) {
    // A tokenizer built with no chat template throws missingToolTemplate rather than falling back
    // to the hand-built markup.
    GFTokenizer noTemplate = test::gemmaTestTokenizer();
    try {
        noTemplate.encodeToolChat({Message(Role::user, "hi")}, {});
        ADD_FAILURE() << "rendered without a template";
    } catch (const GFTokenizerError& e) {
        EXPECT_EQ(e, GFTokenizerError::missingToolTemplate());
    }
    // An argument the template cannot hold (an integer past the signed range) stops the rendering.
    GFTokenizer t = test::gemmaTestTokenizer("{{ messages }}");
    // This failure surfaces as a GemmaToolCallParserError, not as a GFTokenizerError.
    Message call(Role::assistant, std::nullopt,
                 {Call{"c", "f", JSONValue::object({{"n", JSONValue::unsignedInteger(UINT64_MAX)}})}},
                 std::nullopt, std::nullopt);
    EXPECT_THROW(t.encodeToolChat({call}, {}), GemmaToolCallParserError);
    std::vector<Tool> badSchema = {
        {"f", "", JSONValue::object({{"max", JSONValue::unsignedInteger(UINT64_MAX)}})}};
    // The same limit applies to values inside a tool's parameter schema.
    EXPECT_THROW(t.encodeToolChat({Message(Role::user, "x")}, badSchema), GemmaToolCallParserError);
}

TEST(PromptRendering, TextContinuationFollowsTheUnrunEndOfTurn) {
    GFTokenizer t = test::gemmaTestTokenizer();
    struct Case {
        std::string content, body;
    } cases[] = {{"Hi", "Hi"}, {" \n\thi there \n", "hi there"}, {"  ", ""}};
    for (const Case& c : cases) {
        // The continuation begins with the end-of-turn id because the previous model turn's
        // end-of-turn has not been run yet. It then adds a newline, a user turn with trimmed
        // content and the generation prompt; for example "  " gives an empty body.
        std::vector<int32_t> expected{t.endOfTurnID()};
        for (int32_t id : t.encode("\n<|turn>user\n" + c.body + "<turn|>\n" + generationPrompt, false))
            expected.push_back(id);
        EXPECT_EQ(t.encodeTextContinuation(c.content), expected) << c.content;
    }
}

TEST(PromptRendering, SubsequenceStartIndices) {
    struct Case {
        std::vector<int32_t> list, pattern;
        std::vector<std::size_t> starts;
    } cases[] = {
        {{1, 1, 1}, {1, 1}, {0, 1}},
        {{1, 2, 3, 1, 2}, {1, 2}, {0, 3}},
        {{1, 2, 3}, {}, {}},
        {{1, 2}, {1, 2, 3}, {}},
        {{}, {1}, {}},
        {{4, 5, 6}, {4, 5, 6}, {0}},
        {{4, 5, 6}, {6}, {2}},
    };
    // Every start is reported, overlaps included: in {1, 1, 1}, the pattern {1, 1} matches at 0
    // and 1. An empty pattern, or one longer than the list, yields no starts.
    for (const Case& c : cases)
        EXPECT_EQ(
            subsequenceStartIndices(std::span<const int32_t>(c.list), std::span<const int32_t>(c.pattern)),
            c.starts);
}

TEST(PromptRendering, ToolResultContinuationCases) {
    // Uses the test support's continuation template, not the Gemma 4 one.
    GFTokenizer t = test::gemmaTestTokenizer(std::string(test::gemmaTestContinuationTemplate));
    const Message user(Role::user, "Q");
    const std::vector<Tool> none;
    struct Case {
        const char* name;
        std::vector<Message> cached;
        Message assistant;
        std::vector<Message> incoming;
        std::optional<std::string> continuation; // its text, or nothing when it fails
        std::string detail;
    };
    const Message one = assistantCalling({"w"});
    const Message two = assistantCalling({"s", "w"});
    const Message earlier = assistantCalling({"s"}, std::string("E"));
    const std::string missing = "cached assistant tool-call boundary is missing";
    const std::string ambiguous = "cached assistant tool-call boundary is ambiguous";
    const std::string boundary = "tool-result continuation does not begin at the KV boundary";
    // On success the continuation holds only the tool responses and the opening of the next model
    // turn. Per these cases, "ambiguous" means the cached assistant's block occurs twice or not at
    // all in the incoming conversation. "boundary" means no tool result follows that block.
    // "missing" means the assistant has no calls, or its content already holds "<|tool_call>".
    const Case cases[] = {
        {"one call",
         {user},
         one,
         {user, one, toolResult("R")},
         "<|tool_response>R<tool_response|><|turn>model\n",
         ""},
        {"two calls after an earlier call",
         {user, earlier, toolResult("A"), user},
         two,
         {user, earlier, toolResult("A"), user, two, toolResult("B"), toolResult("C")},
         "<|tool_response>B<tool_response|><|tool_response>C<tool_response|><|turn>model\n",
         ""},
        {"same call made earlier is ambiguous",
         {user, one, toolResult("A"), user},
         one,
         {user, one, toolResult("A"), user, one, toolResult("B")},
         std::nullopt,
         ambiguous},
        {"block absent from the new conversation",
         {user},
         one,
         {user, assistantCalling({"x"}), toolResult("R")},
         std::nullopt,
         ambiguous},
        {"block at the very end", {user}, one, {user, one}, std::nullopt, boundary},
        {"a user turn follows the block", {user}, one, {user, one, user}, std::nullopt, boundary},
        {"assistant without calls", {user}, Message(Role::assistant, "plain"), {user}, std::nullopt, missing},
        {"end marker before the chosen start",
         {user},
         assistantCalling({"w"}, std::string("<|tool_call>")),
         {user, one, toolResult("R")},
         std::nullopt,
         missing},
    };
    // Cases with an expected continuation compare token ids, and the rest must fail with their
    // detail.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.continuation) {
            EXPECT_EQ(t.encodeToolResultContinuation(c.cached, c.assistant, c.incoming, none),
                      t.encode(*c.continuation, false));
            continue;
        }
        expectInvalid([&] { t.encodeToolResultContinuation(c.cached, c.assistant, c.incoming, none); },
                      c.detail);
    }
}

TEST(PromptRendering, Gemma4ToolTurnIsNoContinuationSoTheCallerPrefillsEverything) {
    auto chatTemplate = gemma4Template();
    if (!chatTemplate)
        GTEST_SKIP() << "shared fixture gemma4/chat_template.jinja is absent; skipping";
    GFTokenizer t = test::gemmaTestTokenizer(chatTemplate);
    const json cases = test::goldenCases("prompt_goldens.json", "tools");
    ASSERT_GT(cases.size(), 2u);
    // Uses the third tools golden; the name assertion guards against the golden file being
    // reordered.
    const json& golden = cases[2];
    ASSERT_EQ(golden["name"], "tool call and tool result");
    const std::vector<Message> incoming = messages(golden["messages"]);
    const std::vector<Tool> offered = tools(golden["tools"]);
    // The cache holds just the first message, and incoming[1] is the assistant turn whose results
    // follow.
    const std::vector<Message> cached(incoming.begin(), incoming.begin() + 1);
    // The template writes the result as a "tool" turn after "<turn|>", not as "<|tool_response>".
    expectInvalid([&] { t.encodeToolResultContinuation(cached, incoming[1], incoming, offered); },
                  "tool-result continuation does not begin at the KV boundary");
    // The fallback: the whole conversation rendered for a full prefill.
    EXPECT_EQ(t.encodeToolChat(incoming, offered), t.encode(golden["text"].get<std::string>(), false));
}

} // namespace
} // namespace morva
