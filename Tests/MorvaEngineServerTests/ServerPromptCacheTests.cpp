/*
 * Tests the server's single-entry prompt cache. storableEntry decides whether a finished decode
 * run may be kept as a ServerPromptCacheEntry, and match decides whether a later request can
 * resume on that entry's KV rows. Helpers build a fixed domain, requests, rendered prompts and
 * synthetic RawDecodeResult values. Most tests spoil one field of a good entry or request to show
 * which check turns a hit into a miss. Two routes are covered: the prefix route, where the
 * rendered prompt strictly extends the cached rows, and the continuation route, where the new
 * messages are the cached turn followed by one user message or by the tool results.
 */
#include "MorvaEngineServer/Core/Session/ServerPromptCache.hpp"

#include "Support/GemmaTestTokenizer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace morva {
namespace {

using Message = GFTokenizer::Message;
using Role = GFTokenizer::Role;
using Call = GFTokenizer::HistoricalToolCall;
using Tool = GFTokenizer::FunctionDefinition;
using Ids = std::vector<int32_t>;

// One tokenizer is built from the continuation template on first use and shared by every test; a
// function-local static is initialised only once, so later calls return the same object.
const GFTokenizer& tokenizer() {
    static const GFTokenizer t = test::gemmaTestTokenizer(std::string(test::gemmaTestContinuationTemplate));
    return t;
}

// Every test domain is built from this runtime configuration. Its profile text is pinned in
// RuntimeProfileAndDigests, so changing an argument here changes what that test expects.
RuntimeConfiguration sessionConfiguration() {
    return RuntimeConfiguration(16, RuntimeExpertCachePolicy::lfu, RDAdvicePolicyMode::off, true, 128,
                                RuntimePrefillAttentionPath::fullTensorOps2DPreferred, true);
}

// The defaults give the domain that entries are stored under. Each parameter can be varied alone
// to get a domain that must not match, as the equality checks at the end of the file do.
ServerPromptCacheDomain domain(int64_t maxContext = 4096,
                               std::string_view templateBytes = test::gemmaTestContinuationTemplate,
                               std::string modelID = "gemma",
                               std::optional<std::string> snapshot = std::string("abc")) {
    return ServerPromptCacheDomain::make(std::move(modelID), std::move(snapshot), sessionConfiguration(),
                                         maxContext, templateBytes);
}

// Wraps messages and tools in a ValidatedChatRequest; every other field keeps its default.
ValidatedChatRequest request(std::vector<Message> messages, std::vector<Tool> tools = {}) {
    ValidatedChatRequest r;
    r.messages = std::move(messages);
    r.tools = std::move(tools);
    return r;
}

// Joins the parts in order; for example {{1,2},{3}} gives {1,2,3}.
Ids concat(std::initializer_list<Ids> parts) {
    Ids out;
    for (const Ids& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

Ids encode(const std::string& text) {
    return tokenizer().encode(text, false);
}

// The plain rendering; a conversation that has none (a message without content) gets a prompt
// that does not extend any cached rows, so only the continuation route can hit.
Ids plainPrompt(const std::vector<Message>& messages) {
    try {
        return encode(GFTokenizer::applyChatTemplate(messages));
    } catch (const GFTokenizerError&) {
        // {2} is a single token, shorter than any entry's rows in these tests, so it can neither
        // equal nor extend them and the prefix route cannot hit.
        return {2};
    }
}

// The tool template's rendering, or likewise a prompt that extends nothing.
Ids toolPrompt(const std::vector<Message>& messages, const std::vector<Tool>& tools) {
    try {
        return tokenizer().encodeToolChat(messages, tools);
    } catch (const std::exception&) {
        // Any exception from the tool rendering becomes the same one-token prompt, so a request
        // the template refuses is still passed to match.
        return {2};
    }
}

// A run that prefilled `prompt`, ran `generated` through the model and sampled `boundary` last.
RawDecodeResult run(const Ids& prompt, const Ids& generated, Ids boundary, StopReason reason) {
    RawDecodeResult result;
    result.prefillTokens = static_cast<int64_t>(prompt.size());
    // Every prompt token counts as computed, as if none had been reused from a cache.
    result.computedPrefillTokens = result.prefillTokens;
    // newTokens counts the boundary because it was sampled, but the boundary is not among the
    // rows. With prompt {2,3,4}, generated {20} and boundary {4}: prefillTokens is 3, newTokens is
    // 2, the rows are {2,3,4,20} and kvPosition is 4.
    result.newTokens = static_cast<int64_t>(generated.size() + boundary.size());
    result.reason = reason;
    result.kvBackedTokenIDs = concat({prompt, generated});
    // The cursor equals the row count, the state a usable entry needs; tests decrement it to model
    // a cursor behind the rows.
    result.kvPosition = static_cast<int64_t>(result.kvBackedTokenIDs.size());
    result.uncommittedBoundaryTokenIDs = std::move(boundary);
    return result;
}

// A parsed call as the decoder reports it, carrying both the arguments object and its raw JSON
// text.
ParsedToolCall parsedCall(std::string id, std::string name) {
    return {std::move(id), std::move(name), JSONValue::object({{"city", JSONValue::string("Paris")}}),
            R"({"city":"Paris"})"};
}

// The same call as a client sends it back in history, without the raw text; assistantMatches
// compares this form against the stored turn.
Call historical(std::string id, std::string name) {
    return {std::move(id), std::move(name), JSONValue::object({{"city", JSONValue::string("Paris")}})};
}

Message assistant(std::optional<std::string> content, std::vector<Call> calls = {}) {
    // The positional arguments are content and tool calls, with the tool call id and name left
    // absent.
    return Message(Role::assistant, std::move(content), std::move(calls), std::nullopt, std::nullopt);
}

Message toolMessage(std::optional<std::string> id, std::optional<std::string> content,
                    std::optional<std::string> name = std::nullopt) {
    // A tool-role result: id is the tool call id it answers and name is the tool it claims to come
    // from.
    return Message(Role::tool, std::move(content), {}, std::move(id), std::move(name));
}

// The opening user message shared by the text tests; every textCache entry holds exactly this one
// input message.
const Message firstUser(Role::user, "hi");

// A plain conversation whose one turn answered "hi" and stopped the given way.
ServerPromptCache textCache(StopReason reason = StopReason::endOfTurn, std::string visible = "hi",
                            Ids boundary = {tokenizer().endOfTurnID()}) {
    // The rows are always this rendered prompt followed by the encoded "hi", whatever visible text
    // is passed, so tests can vary the reply the client sees while the rows stay fixed.
    const Ids prompt = plainPrompt({firstUser});
    ServerPromptCache cache;
    // storableEntry returns an optional entry; a run it refuses leaves entry empty, which callers
    // check with ASSERT_TRUE.
    cache.entry =
        ServerPromptCache::storableEntry(domain(), request({firstUser}), visible, {},
                                         run(prompt, encode("hi"), std::move(boundary), reason), false);
    return cache;
}

TEST(ServerPromptCache, TextConversationLookups) {
    const GFTokenizer& t = tokenizer();
    const ServerPromptCache cache = textCache();
    ASSERT_TRUE(cache.entry);
    const Ids rows = cache.entry->kvBackedTokenIDs;
    // Every hit reports the full row count as cached, whether the continuation route or the prefix
    // route produced it.
    const auto P = static_cast<int64_t>(rows.size());
    const Message followUp(Role::user, "us");
    const std::vector<Tool> oneTool{{"get_weather", "Weather", JSONValue::object({})}};
    struct Case {
        const char* name;
        std::vector<Message> messages;
        std::optional<Ids> rendered; // the plain rendering of the messages when absent
        std::optional<Ids> hit;      // the ids to run, or nothing for a miss
        std::vector<Tool> tools = {};
        ServerPromptCacheDomain domain = morva::domain();
    };
    // The expected continuation prompt is the stored rows followed by the encoding of the new user
    // text. Here the run stopped at the end of turn, so no boundary token is added separately,
    // unlike the token-limit test below.
    const Ids continuation = concat({rows, t.encodeTextContinuation("us")});
    // Continuation rule: the cached input messages unchanged, then one assistant message equal to
    // the stored reply (with no name), then exactly one user message that has content and no tool
    // call id. The user's name is ignored, while the tools and the domain must equal the entry's.
    // The identical request misses because its rendering lacks the generated "hi" and so is
    // shorter than the rows. Prefix cases pass an explicit rendering and hit only when it is the
    // rows plus at least one token.
    const Case cases[] = {
        {"identical request", {firstUser}, std::nullopt, std::nullopt},
        {"follow-up with the reply as returned",
         {firstUser, assistant("hi"), followUp},
         std::nullopt,
         continuation},
        {"reply changed by one character",
         {firstUser, assistant("ho"), followUp},
         std::nullopt,
         std::nullopt},
        {"reply absent", {firstUser, assistant(std::nullopt), followUp}, std::nullopt, std::nullopt},
        {"reply sent with a name",
         {firstUser, Message(Role::assistant, "hi", {}, std::nullopt, std::string("bot")), followUp},
         std::nullopt,
         std::nullopt},
        {"first message changed",
         {Message(Role::user, "hu"), assistant("hi"), followUp},
         std::nullopt,
         std::nullopt},
        {"a system message in front",
         {Message(Role::system, "s"), firstUser, assistant("hi"), followUp},
         std::nullopt,
         std::nullopt},
        {"no new message", {firstUser, assistant("hi")}, std::nullopt, std::nullopt},
        {"two new user messages",
         {firstUser, assistant("hi"), followUp, followUp},
         std::nullopt,
         std::nullopt},
        {"new message from the system",
         {firstUser, assistant("hi"), Message(Role::system, "s")},
         std::nullopt,
         std::nullopt},
        {"new user message with a tool call id",
         {firstUser, assistant("hi"), Message(Role::user, "us", {}, std::string("call_1"), std::nullopt)},
         std::nullopt,
         std::nullopt},
        {"new user message without content",
         {firstUser, assistant("hi"), Message(Role::user, std::nullopt, {}, std::nullopt, std::nullopt)},
         std::nullopt,
         std::nullopt},
        {"new user message with a name (not examined)",
         {firstUser, assistant("hi"), Message(Role::user, "us", {}, std::nullopt, std::string("me"))},
         std::nullopt,
         continuation},
        {"tool added", {firstUser, assistant("hi"), followUp}, std::nullopt, std::nullopt, oneTool},
        {"other context size",
         {firstUser, assistant("hi"), followUp},
         std::nullopt,
         std::nullopt,
         {},
         domain(8192)},
        {"prefix route: one more token", {firstUser}, concat({rows, {42}}), concat({rows, {42}})},
        {"prefix route: exactly the rows", {firstUser}, rows, std::nullopt},
        {"prefix route: last row differs",
         {firstUser},
         concat({Ids(rows.begin(), rows.end() - 1), {42, 42}}),
         std::nullopt},
        {"prefix route wins over a continuation",
         {firstUser, assistant("hi"), followUp},
         concat({rows, {7}}),
         concat({rows, {7}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases without an explicit rendering use the plain template rendering. The prefix route
        // can hit there only if that rendering happens to extend the rows.
        const Ids rendered = c.rendered ? *c.rendered : plainPrompt(c.messages);
        const ServerPromptCacheMatch match = cache.match(c.domain, request(c.messages, c.tools), rendered, t);
        // For a miss, the test checks nothing beyond the absence of a match.
        if (!c.hit) {
            EXPECT_FALSE(match);
            continue;
        }
        ASSERT_TRUE(match);
        EXPECT_EQ(match->promptIDs, *c.hit);
        EXPECT_EQ(match->cachedPromptTokens, P);
    }
}

TEST(ServerPromptCache, EmptyCacheAndUnusableEntriesMiss) {
    const GFTokenizer& t = tokenizer();
    const std::vector<Message> messages{firstUser, assistant("hi"), Message(Role::user, "us")};
    // A default-constructed cache holds no entry and misses.
    EXPECT_FALSE(ServerPromptCache{}.match(domain(), request(messages), plainPrompt(messages), t));

    const ServerPromptCache good = textCache();
    // The untouched entry hits, so each spoiled copy below differs from a hit by one field alone.
    ASSERT_TRUE(good.match(domain(), request(messages), plainPrompt(messages), t));
    struct Case {
        const char* name;
        void (*spoil)(ServerPromptCacheEntry&);
    } cases[] = {
        {"cursor behind the rows", [](ServerPromptCacheEntry& e) { --e.kvPosition; }},
        {"cursor at zero",
         [](ServerPromptCacheEntry& e) {
             // Clearing the rows as well keeps the cursor and the row count in agreement, so this
             // miss comes from an empty entry rather than from a mismatch between the two.
             e.kvPosition = 0;
             e.kvBackedTokenIDs.clear();
         }},
        {"two boundary tokens",
         [](ServerPromptCacheEntry& e) { e.uncommittedBoundaryTokenIDs.push_back(4); }},
        {"no boundary token", [](ServerPromptCacheEntry& e) { e.uncommittedBoundaryTokenIDs.clear(); }},
        {"boundary is not the end of turn",
         [](ServerPromptCacheEntry& e) { e.uncommittedBoundaryTokenIDs = {1}; }},
        {"stopped at the end of sequence",
         [](ServerPromptCacheEntry& e) { e.assistantTurn.rawStopReason = StopReason::eos; }},
        {"stopped on a stop string",
         [](ServerPromptCacheEntry& e) { e.assistantTurn.rawStopReason = StopReason::stopString; }},
        {"stopped at a tool response without calls",
         [](ServerPromptCacheEntry& e) { e.assistantTurn.rawStopReason = StopReason::toolCalls; }},
        {"other model", [](ServerPromptCacheEntry& e) { e.domain.modelID = "other"; }},
        {"snapshot absent", [](ServerPromptCacheEntry& e) { e.domain.sourceSnapshotHash.reset(); }},
        {"other runtime profile", [](ServerPromptCacheEntry& e) { e.domain.runtimeProfileHash[0] = 'x'; }},
        {"other template", [](ServerPromptCacheEntry& e) { e.domain.templateSHA256[0] = 'x'; }},
        {"rows kept in another form", [](ServerPromptCacheEntry& e) { e.domain.fp16RingEnabled = false; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case spoils its own copy of the good cache, so one spoil does not carry into the
        // next case.
        ServerPromptCache cache = good;
        c.spoil(*cache.entry);
        // The continuation request misses under every spoil in the table.
        EXPECT_FALSE(cache.match(domain(), request(messages), plainPrompt(messages), t));
        // The prefix route needs the same sound entry.
        const Ids longer = concat({cache.entry->kvBackedTokenIDs, {42}});
        // The stop reason and the identity of the boundary matter only to the continuation route,
        // so with those spoiled the prefix route still hits. Domain changes, a cursor off the row
        // count and a wrong boundary count make both routes miss.
        if (std::string_view(c.name).starts_with("stopped") ||
            std::string_view(c.name).starts_with("boundary is"))
            EXPECT_TRUE(cache.match(domain(), request({firstUser}), longer, t));
        else
            EXPECT_FALSE(cache.match(domain(), request({firstUser}), longer, t));
    }
}

TEST(ServerPromptCache, TokenLimitStopRunsTheUnrunTokenBeforeTheNewTurn) {
    const GFTokenizer& t = tokenizer();
    // The first id of "u" serves as the token a token-limit stop sampled but never ran.
    const int32_t lastShown = encode("u").front();
    // The visible text "hiu" includes that token while the rows hold only "hi", so the reply
    // matches what the client saw even though one shown token has no row.
    const ServerPromptCache cache = textCache(StopReason::maxTokens, "hiu", {lastShown});
    const std::vector<Message> messages{firstUser, assistant("hiu"), Message(Role::user, "us")};
    const ServerPromptCacheMatch match = cache.match(domain(), request(messages), plainPrompt(messages), t);
    ASSERT_TRUE(match);
    // The unrun boundary token is run right after the rows and before the new turn.
    // cachedPromptTokens is still only kvPosition, because the boundary has no row yet.
    EXPECT_EQ(match->promptIDs,
              concat({cache.entry->kvBackedTokenIDs, {lastShown}, t.encodeTextContinuation("us")}));
    EXPECT_EQ(match->cachedPromptTokens, cache.entry->kvPosition);
}

TEST(ServerPromptCache, AbsentContentIsNotEmptyContent) {
    const GFTokenizer& t = tokenizer();
    // An entry stored with empty visible text keeps its content as an empty string, not as absent.
    const ServerPromptCache cache = textCache(StopReason::endOfTurn, "");
    ASSERT_EQ(cache.entry->assistantTurn.message.content, std::optional<std::string>(""));
    const Message followUp(Role::user, "us");
    for (const auto& [sent, hits] :
         {std::pair{assistant(std::nullopt), false}, std::pair{assistant(""), true}}) {
        const std::vector<Message> messages{firstUser, sent, followUp};
        EXPECT_EQ(cache.match(domain(), request(messages), plainPrompt(messages), t).has_value(), hits);
    }
}

TEST(ServerPromptCache, AssistantMatchesRules) {
    const Message cachedText = assistant("hi");
    const Message cachedCalls = assistant(std::nullopt, {historical("call_1", "get_weather")});
    // An assistant message that carries a tool call id.
    const Message withID(Role::assistant, "hi", {}, std::string("x"), std::nullopt);
    struct Case {
        const char* name;
        Message sent;
        const Message& cached;
        bool matches;
    } cases[] = {
        {"same text", assistant("hi"), cachedText, true},
        {"different text", assistant("hi "), cachedText, false},
        {"user role", Message(Role::user, "hi"), cachedText, false},
        {"extra tool call id", withID, cachedText, false},
        {"both with the same tool call id", withID, withID, true},
        {"calls with absent content", assistant(std::nullopt, {historical("call_1", "get_weather")}),
         cachedCalls, true},
        {"calls with empty content", assistant("", {historical("call_1", "get_weather")}), cachedCalls, true},
        {"calls with text", assistant("x", {historical("call_1", "get_weather")}), cachedCalls, false},
        {"calls dropped", assistant(std::nullopt), cachedCalls, false},
        {"other call id", assistant(std::nullopt, {historical("call_2", "get_weather")}), cachedCalls, false},
        {"other arguments", assistant(std::nullopt, {Call{"call_1", "get_weather", JSONValue::object({})}}),
         cachedCalls, false},
        {"one call more",
         assistant(std::nullopt, {historical("call_1", "get_weather"), historical("call_2", "get_weather")}),
         cachedCalls, false},
    };
    // Role, text and tool call id must be equal. With calls, the ids, names, arguments and count
    // must be equal, and the content may be absent or empty but not text.
    for (const Case& c : cases)
        EXPECT_EQ(ServerPromptCache::assistantMatches(c.sent, c.cached), c.matches) << c.name;
    // "é" precomposed and decomposed are the same text.
    EXPECT_TRUE(ServerPromptCache::assistantMatches(assistant("caf\u00e9"), assistant("cafe\u0301")));
}

TEST(ServerPromptCache, ToolResultContinuations) {
    const GFTokenizer& t = tokenizer();
    const std::vector<Tool> tools{{"get_weather", "Weather", JSONValue::object({})},
                                  {"get_time", "Time", JSONValue::object({})}};
    const Message question(Role::user, "Q");
    // The prompt is rendered with both tools, offered in this order.
    const Ids prompt = t.encodeToolChat({question}, tools);
    // The hidden channel in front of the calls is not reproduced by the rendering, so the rows
    // are no prefix of the rendered follow-up and only the continuation route can hit.
    const Ids generated = encode("<|channel>thought\n<channel|><|tool_call>call:get_weather{}<tool_call|><|"
                                 "tool_call>call:get_time{}<tool_call|>");
    const std::vector<ParsedToolCall> calls{parsedCall("call_1", "get_weather"),
                                            parsedCall("call_2", "get_time")};
    ServerPromptCache cache;
    // Empty visible text, a toolCalls stop and the tool response token as the boundary: the state
    // that permits a tool-result continuation.
    cache.entry = ServerPromptCache::storableEntry(
        domain(), request({question}, tools), "", calls,
        run(prompt, generated, {t.toolResponseID()}, StopReason::toolCalls), false);
    ASSERT_TRUE(cache.entry);
    const Ids& rows = cache.entry->kvBackedTokenIDs;

    const Message sentBack =
        assistant(std::nullopt, {historical("call_1", "get_weather"), historical("call_2", "get_time")});
    const Message result1 = toolMessage("call_1", "sunny");
    const Message result2 = toolMessage("call_2", "noon", "get_time");
    // The expected prompt for results sent in call order: the rows, then each result's content in
    // its own tool response markup, then the opening of the next model turn.
    const Ids answered = concat(
        {rows,
         encode("<|tool_response>sunny<tool_response|><|tool_response>noon<tool_response|><|turn>model\n")});
    struct Case {
        const char* name;
        std::vector<Message> messages;
        bool hits;
        std::vector<Tool> tools;
    };
    // Results must answer the calls one for one and in call order, each with the call's id and
    // with content, though empty content is fine. A result may name its tool only if that name
    // equals the call's; result2 names get_time correctly. Nothing may follow the results, the
    // assistant turn must be resent without text, and the tools must equal the stored list in the
    // same order.
    const Case cases[] = {
        {"one result per call", {question, sentBack, result1, result2}, true, tools},
        {"empty result content", {question, sentBack, result1, toolMessage("call_2", "")}, true, tools},
        {"results out of order", {question, sentBack, result2, result1}, false, tools},
        {"one result missing", {question, sentBack, result1}, false, tools},
        {"a user message after the results",
         {question, sentBack, result1, result2, Message(Role::user, "more")},
         false,
         tools},
        {"result without a tool call id",
         {question, sentBack, toolMessage(std::nullopt, "sunny"), result2},
         false,
         tools},
        {"result naming another tool",
         {question, sentBack, toolMessage("call_1", "sunny", "get_time"), result2},
         false,
         tools},
        {"result without content",
         {question, sentBack, result1, toolMessage("call_2", std::nullopt)},
         false,
         tools},
        {"result as a user message",
         {question, sentBack, result1, Message(Role::user, "noon")},
         false,
         tools},
        {"assistant resent with text",
         {question, assistant("x", sentBack.toolCalls), result1, result2},
         false,
         tools},
        {"tools reordered", {question, sentBack, result1, result2}, false, {tools[1], tools[0]}},
        {"tool removed", {question, sentBack, result1, result2}, false, {tools[0]}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rendered with the case's own tools; a rendering the template refuses becomes the
        // one-token prompt.
        const Ids rendered = toolPrompt(c.messages, c.tools);
        const ServerPromptCacheMatch match = cache.match(domain(), request(c.messages, c.tools), rendered, t);
        ASSERT_EQ(match.has_value(), c.hits);
        if (!c.hits)
            continue;
        // Only the rows count as cached; the boundary and the results are newly run.
        EXPECT_EQ(match->cachedPromptTokens, static_cast<int64_t>(rows.size()));
        if (std::string_view(c.name) == "one result per call") {
            EXPECT_EQ(match->promptIDs, answered);
        }
        // Every hit, not only the first case, starts with the rows followed by the tool response
        // token, which was sampled but not yet run.
        EXPECT_EQ(Ids(match->promptIDs.begin(),
                      match->promptIDs.begin() + static_cast<std::ptrdiff_t>(rows.size())),
                  rows);
        EXPECT_EQ(match->promptIDs[rows.size()], t.toolResponseID());
    }

    const std::vector<Message> answeredMessages{question, sentBack, result1, result2};
    const Ids rendered = t.encodeToolChat(answeredMessages, tools);
    struct Spoil {
        const char* name;
        void (*spoil)(ServerPromptCacheEntry&);
    } spoils[] = {
        {"the turn ended at the end of turn",
         [](ServerPromptCacheEntry& e) { e.assistantTurn.rawStopReason = StopReason::endOfTurn; }},
        {"the boundary is not the tool response",
         [](ServerPromptCacheEntry& e) { e.uncommittedBoundaryTokenIDs = {tokenizer().endOfTurnID()}; }},
    };
    // A tool-result continuation also needs a toolCalls stop and the tool response token as its
    // boundary. Spoiling either one turns the hit into a miss.
    for (const Spoil& s : spoils) {
        ServerPromptCache spoiled = cache;
        s.spoil(*spoiled.entry);
        EXPECT_FALSE(spoiled.match(domain(), request(answeredMessages, tools), rendered, t)) << s.name;
    }
}

TEST(ServerPromptCache, FailingContinuationEncodingIsAMiss) {
    // Without a chat template the tool-result continuation cannot be encoded at all.
    const GFTokenizer noTemplate = test::gemmaTestTokenizer();
    const Message question(Role::user, "Q");
    ServerPromptCache cache;
    cache.entry = ServerPromptCache::storableEntry(
        domain(), request({question}), "", std::vector<ParsedToolCall>{parsedCall("call_1", "get_weather")},
        run({2, 3}, {5, 6}, {noTemplate.toolResponseID()}, StopReason::toolCalls), false);
    ASSERT_TRUE(cache.entry);
    const std::vector<Message> messages{question,
                                        assistant(std::nullopt, {historical("call_1", "get_weather")}),
                                        toolMessage("call_1", "sunny")};
    // {9,9,9} neither equals nor extends those rows, so only the continuation route is in play.
    // Its failure to encode shows up as a miss returned by match.
    EXPECT_FALSE(cache.match(domain(), request(messages), Ids{9, 9, 9}, noTemplate));
}

TEST(ServerPromptCache, StoreRule) {
    const Ids prompt{2, 3, 4};
    struct Case {
        const char* name;
        RawDecodeResult result;
        bool stopStringMatched;
        bool stored;
    };
    // Four rows are held with the cursor at 3.
    RawDecodeResult behind = run(prompt, {20}, {4}, StopReason::endOfTurn);
    --behind.kvPosition;
    // No prompt and no generation: empty rows with the cursor at 0.
    RawDecodeResult empty = run({}, {}, {4}, StopReason::endOfTurn);
    // A run is kept only for an end-of-turn, token-limit or tool-call stop, with exactly one
    // boundary token, a cursor equal to a nonempty row count, and no stop string matched by the
    // session. The store checks how many boundary tokens there are, not which token: {7} under
    // toolCalls and {21} under maxTokens are both kept, and match judges the token later.
    const Case cases[] = {
        {"end of turn", run(prompt, {20}, {4}, StopReason::endOfTurn), false, true},
        {"token limit", run(prompt, {20}, {21}, StopReason::maxTokens), false, true},
        {"tool calls", run(prompt, {20}, {7}, StopReason::toolCalls), false, true},
        {"end of sequence", run(prompt, {20}, {1}, StopReason::eos), false, false},
        {"stop string", run(prompt, {20}, {21}, StopReason::stopString), false, false},
        {"stop string matched by the session", run(prompt, {20}, {4}, StopReason::endOfTurn), true, false},
        {"no boundary token", run(prompt, {20}, {}, StopReason::endOfTurn), false, false},
        {"two boundary tokens", run(prompt, {20}, {4, 4}, StopReason::endOfTurn), false, false},
        {"cursor behind the rows", behind, false, false},
        {"nothing held", empty, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto entry = ServerPromptCache::storableEntry(domain(), request({firstUser}), "hi", {},
                                                            c.result, c.stopStringMatched);
        ASSERT_EQ(entry.has_value(), c.stored);
        if (!entry)
            continue;
        // A kept entry carries the run's rows, boundary, cursor and stop reason unchanged.
        EXPECT_EQ(entry->kvBackedTokenIDs, c.result.kvBackedTokenIDs);
        EXPECT_EQ(entry->uncommittedBoundaryTokenIDs, c.result.uncommittedBoundaryTokenIDs);
        EXPECT_EQ(entry->kvPosition, c.result.kvPosition);
        EXPECT_EQ(entry->assistantTurn.rawStopReason, c.result.reason);
    }
}

TEST(ServerPromptCache, StoredTurnIsTheMessageTheClientSendsBack) {
    const std::vector<Tool> tools{{"get_weather", "Weather", JSONValue::object({})}};
    // The ids are arbitrary; this test examines only what the entry records.
    const RawDecodeResult result = run({2, 3}, {5}, {7}, StopReason::toolCalls);

    // With calls, the visible text "thinking aloud" is dropped and the content is left absent. The
    // calls are kept in parsed order with their ids and arguments, but without the raw argument
    // text.
    const auto withCalls = ServerPromptCache::storableEntry(
        domain(), request({firstUser}, tools), "thinking aloud",
        std::vector<ParsedToolCall>{parsedCall("call_a", "get_weather"), parsedCall("call_b", "get_weather")},
        result, false);
    ASSERT_TRUE(withCalls);
    // The entry records the domain, the input messages and the tools of the request it answered.
    EXPECT_EQ(withCalls->domain, domain());
    EXPECT_EQ(withCalls->inputMessages, std::vector<Message>{firstUser});
    EXPECT_EQ(withCalls->tools, tools);
    EXPECT_EQ(
        withCalls->assistantTurn.message,
        assistant(std::nullopt, {historical("call_a", "get_weather"), historical("call_b", "get_weather")}));

    const auto withText = ServerPromptCache::storableEntry(
        domain(), request({firstUser}), "answer", {}, run({2, 3}, {5}, {4}, StopReason::endOfTurn), false);
    ASSERT_TRUE(withText);
    // A text reply stores the visible text as its content, with no tool call id and no name.
    EXPECT_EQ(withText->assistantTurn.message, assistant("answer"));
    EXPECT_FALSE(withText->assistantTurn.message.toolCallID);
    EXPECT_FALSE(withText->assistantTurn.message.name);
}

TEST(ServerPromptCacheDomain, RuntimeProfileAndDigests) {
    // The fields are joined with colons. otherPath differs from the session configuration only in
    // the prefill attention path and gives the same text, so that path alone does not change the
    // profile here.
    EXPECT_EQ(ServerPromptCacheDomain::runtimeProfileText(sessionConfiguration()),
              "16:lfu:off:chunked:128:logits");
    // 29 characters: "16:lfu:off:chunked" is 18 and ":128:logits" is 11.
    EXPECT_EQ(ServerPromptCacheDomain::runtimeProfileText(sessionConfiguration()).size(), 29u);
    const RuntimeConfiguration other(32, RuntimeExpertCachePolicy::lru, RDAdvicePolicyMode::adaptive, false,
                                     64, RuntimePrefillAttentionPath::causalTiled, false);
    // With both booleans false, the fourth and sixth fields read off and fused-rows.
    EXPECT_EQ(ServerPromptCacheDomain::runtimeProfileText(other), "32:lru:adaptive:off:64:fused-rows");
    const RuntimeConfiguration otherPath(16, RuntimeExpertCachePolicy::lfu, RDAdvicePolicyMode::off, true,
                                         128, RuntimePrefillAttentionPath::causalTiled, true);
    EXPECT_EQ(ServerPromptCacheDomain::runtimeProfileText(otherPath), "16:lfu:off:chunked:128:logits");

    // Built from a literal template and no snapshot, so the digests below depend only on fixed
    // inputs.
    const ServerPromptCacheDomain d = domain(4096, "template bytes", "model", std::nullopt);
    // The profile and the template are kept as hex digests, so a change to either one makes
    // entries stored under the old domain miss, as the spoil cases earlier show.
    EXPECT_EQ(d.runtimeProfileHash, "410bc564ecef2b2abd75645837618de313a6cf7154cd1130075eb4a57d80986b");
    // printf 'template bytes' | sha256sum
    EXPECT_EQ(d.templateSHA256, "af87c13fd1284f11c7b98712bd965e247b84c534e81aa1c8a15296bf68ee89b7");
    EXPECT_EQ(d.modelID, "model");
    EXPECT_EQ(d.maximumContext, 4096);
    // The storage fields come from ServerPromptCacheDomain::make, not from any parameter of the
    // helper.
    EXPECT_EQ(d.kvStorage, "fp16");
    EXPECT_TRUE(d.fp16RingEnabled);
    EXPECT_FALSE(d.sourceSnapshotHash);

    // Changing any one helper parameter makes two domains unequal. An absent snapshot differs from
    // any present one, and two absent snapshots compare equal.
    EXPECT_EQ(domain(), domain());
    EXPECT_NE(domain(4096), domain(8192));
    EXPECT_NE(domain(4096, "a"), domain(4096, "b"));
    EXPECT_NE(domain(4096, "a", "m1"), domain(4096, "a", "m2"));
    EXPECT_NE(domain(4096, "a", "m", std::nullopt), domain(4096, "a", "m", std::string("s")));
    EXPECT_NE(domain(4096, "a", "m", std::string("s1")), domain(4096, "a", "m", std::string("s2")));
    EXPECT_EQ(domain(4096, "a", "m", std::nullopt), domain(4096, "a", "m", std::nullopt));
}

} // namespace
} // namespace morva
