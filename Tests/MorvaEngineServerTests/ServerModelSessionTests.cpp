// The model session on a scripted producer: what a request returns and streams, where it stops,
// how the context limits it, which follow-ups continue on the cached rows and which start over,
// and that every error inside a generation leaves the cache empty and the runner at position 0.

#include "MorvaEngine/Infrastructure/Compute/ComputeDevice.hpp"
#include "MorvaEngine/Tokenization/GemmaToolCallParserError.hpp"
#include "MorvaEngineServer/Core/Requests/ServerRequestError.hpp"
#include "MorvaEngineServer/Core/Session/ServerModelSession.hpp"
#include "MorvaEngineServer/Core/Session/StructuredOutputFailure.hpp"
#include "Platform/Cancellation.hpp"
#include "Support/GemmaTestTokenizer.hpp"
#include "Support/ScriptedLogitProducer.hpp"
#include "Support/TinyServerModel.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

namespace morva {
namespace {

using Message = GFTokenizer::Message;
using Role = GFTokenizer::Role;

// Extra vocabulary for the test tokenizer: a piece's token ID is gemmaTestExtraBase plus its index
// in this list.
const std::vector<std::string> pieces = {"Hello",     "\xE2\x96\x81world",
                                         "STOP",      "call:get_weather{city:<|\"|>Paris<|\"|>}",
                                         "thought\n", "call:unknown{}"};
// A text not in the list would give the index pieces.size(), one past the last extra ID, so only
// listed texts are passed in.
int32_t piece(const std::string& text) {
    return test::gemmaTestExtraBase +
           static_cast<int32_t>(std::find(pieces.begin(), pieces.end(), text) - pieces.begin());
}
// IDs of the test tokenizer's control tokens, used in scripted replies and by the producer's
// search for the generation prompt.
constexpr int32_t endOfTurn = 4, toolCallStart = 5, toolCallEnd = 6, toolResponse = 7, channelStart = 9,
                  channelEnd = 10, lineFeed = 15;
const int32_t hello = piece("Hello"), world = piece("\xE2\x96\x81world"), stopWord = piece("STOP"),
              weatherCall = piece("call:get_weather{city:<|\"|>Paris<|\"|>}"), thought = piece("thought\n"),
              unknownCall = piece("call:unknown{}");
// The vocabulary spans every base ID plus the extra pieces.
const int64_t vocab = test::gemmaTestExtraBase + static_cast<int64_t>(pieces.size());

// One compute context is created on first use and shared by every ScriptedSession, so each test
// avoids building its own.
std::shared_ptr<MetalContext> sharedContext() {
    static std::shared_ptr<MetalContext> context =
        std::make_shared<MetalContext>(ComputeDevice::create({}), ResourceBundle::module());
    return context;
}

GFTokenizer::FunctionDefinition weatherTool() {
    return {"get_weather", "",
            JSONValue::parse(R"({"type":"object","properties":{"city":{"type":"string"}}})")};
}

// Temperature 0 makes sampling follow the producer's favoured token; the same limit serves as
// maxNewTokens and as the request's completion cap.
ValidatedChatRequest request(std::vector<Message> messages,
                             std::vector<GFTokenizer::FunctionDefinition> tools = {},
                             int64_t maxCompletion = 64, std::vector<std::string> stops = {}) {
    ValidatedChatRequest r;
    r.messages = std::move(messages);
    r.tools = std::move(tools);
    r.generationConfig.temperature = 0.0f;
    r.generationConfig.maxNewTokens = maxCompletion;
    r.generationConfig.stopStrings = std::move(stops);
    r.maximumCompletionTokens = maxCompletion;
    return r;
}

// A session over a scripted producer. After each generation prompt (the prompt's last
// "\n<channel|>") the producer favours `reply` in order, then "<turn|>".
struct ScriptedSession {
    // Tests replace this before each run; after the generation prompt, the producer returns these
    // tokens in order.
    std::vector<int32_t> reply = {hello, world};
    std::shared_ptr<test::ScriptedLogitProducer> producer;
    std::shared_ptr<ServerModelSession> session;

    explicit ScriptedSession(ServerPromptCacheMode mode = ServerPromptCacheMode::off,
                             int64_t maxContext = 4096) {
        producer = std::make_shared<test::ScriptedLogitProducer>(
            vocab, maxContext, [this](std::span<const int32_t> rows) {
                std::size_t anchor = rows.size();
                // i-- > 1 visits i from size - 1 down to 1, so rows[i - 1] is always in range.
                for (std::size_t i = rows.size(); i-- > 1;)
                    if (rows[i] == channelEnd && rows[i - 1] == lineFeed) {
                        anchor = i;
                        break;
                    }
                const std::size_t generated = anchor == rows.size() ? 0 : rows.size() - 1 - anchor;
                return generated < reply.size() ? reply[generated] : endOfTurn;
            });
        std::shared_ptr<MetalContext> context = sharedContext();
        session = std::make_shared<ServerModelSession>(ServerModelSession::Components{
            .context = context,
            .tokenizer = test::gemmaTestTokenizer(test::tinyServerChatTemplate(), pieces),
            .runner = producer,
            .scratch = RawCompletionScratch(*context, vocab),
            .prefillConfig = PrefillRuntimeConfig::defaultChunked(),
            .maxContext = maxContext,
            .promptCacheMode = mode,
            .promptCacheDomain =
                ServerPromptCacheDomain::make("tiny", std::nullopt, serverRuntimeConfiguration(), maxContext,
                                              test::tinyServerChatTemplate()),
        });
    }

    // prepare renders and checks the request, and generate runs it; both receive the same stop
    // token, and events are recorded only when a vector is passed.
    ServerCompletion run(const ValidatedChatRequest& r, std::vector<ServerInferenceEvent>* events = nullptr,
                         std::stop_token stop = {}) {
        return session->generate(
            session->prepare(r, stop),
            [events](const ServerInferenceEvent& event) {
                if (events)
                    events->push_back(event);
            },
            stop);
    }
};

std::vector<Message> user(std::string text) {
    return {Message(Role::user, std::move(text))};
}

// The profile text has a fixed length of 29; tool call IDs are call_ followed by 24 lowercase hex
// digits and differ between two calls.
TEST(ServerModelSession, RuntimeProfileAndToolCallIDs) {
    const std::string profile = ServerPromptCacheDomain::runtimeProfileText(serverRuntimeConfiguration());
    EXPECT_EQ(profile, "16:lfu:off:chunked:128:logits");
    EXPECT_EQ(profile.size(), 29u);
    const std::string a = newToolCallID(), b = newToolCallID();
    EXPECT_TRUE(std::regex_match(a, std::regex("call_[0-9a-f]{24}"))) << a;
    EXPECT_NE(a, b);
}

// In these cases the tool template is chosen when the request has tools, a developer message, or
// an earlier assistant tool call, even if a plain user turn follows it; system, user and plain
// assistant messages alone do not choose it.
TEST(ServerModelSession, ToolTemplateRule) {
    Message assistantCalling(Role::assistant, std::nullopt,
                             {{"call_1", "get_weather", JSONValue::parse("{}")}}, std::nullopt, std::nullopt);
    const struct {
        ValidatedChatRequest request;
        bool tools;
    } cases[] = {
        {request(user("hi")), false},
        {request({Message(Role::system, "s"), Message(Role::user, "hi"), Message(Role::assistant, "a")}),
         false},
        {request(user("hi"), {weatherTool()}), true},
        {request({Message(Role::developer, "d"), Message(Role::user, "hi")}), true},
        {request({Message(Role::user, "hi"), assistantCalling,
                  Message(Role::tool, "sunny", {}, std::string("call_1"), std::nullopt)}),
         true},
        {request({Message(Role::user, "hi"), assistantCalling, Message(Role::user, "and?")}), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ServerModelSession::usesToolTemplate(c.request), c.tools);
}

// Completion tokens count every sampled token, including the one that ends the turn: the plain
// answer samples hello, world and end-of-turn, which makes 3.
TEST(ServerModelSession, GenerationTable) {
    Message developer(Role::developer, "be brief");
    const struct Case {
        const char* name;
        ValidatedChatRequest request;
        std::vector<int32_t> reply;
        std::vector<ServerInferenceEvent> events;
        std::string finish;
        int64_t completionTokens;
    } cases[] = {
        {"plain answer",
         request(user("hi")),
         {hello, world},
         {ServerInferenceEvent::content("Hello"), ServerInferenceEvent::content(" world")},
         "stop",
         3},
        {"token limit",
         request(user("hi"), {}, 1),
         {hello, world},
         {ServerInferenceEvent::content("Hello")},
         "length",
         1},
        {"stop string in the visible text",
         request(user("hi"), {}, 64, {"wor"}),
         {hello, world, hello},
         {ServerInferenceEvent::content("Hello"), ServerInferenceEvent::content(" ")},
         "stop",
         2},
        {"stop string in hidden reasoning is not matched",
         request({developer, Message(Role::user, "hi")}, {}, 64, {"STOP"}),
         {channelStart, thought, stopWord, channelEnd, hello},
         {ServerInferenceEvent::content("Hello")},
         "stop",
         6},
        {"stop string after the reasoning is",
         request({developer, Message(Role::user, "hi")}, {}, 64, {"STOP"}),
         {channelStart, thought, channelEnd, hello, stopWord, world},
         {ServerInferenceEvent::content("Hello")},
         "stop",
         5},
        {"tool call",
         request(user("weather?"), {weatherTool()}),
         {toolCallStart, weatherCall, toolCallEnd, toolResponse},
         {},
         "tool_calls",
         4},
        {"tool call then the token limit",
         request(user("weather?"), {weatherTool()}, 4),
         {toolCallStart, weatherCall, toolCallEnd, hello, world},
         {ServerInferenceEvent::content("Hello")},
         "tool_calls",
         4},
        {"tool response without the tool template ends the turn",
         request(user("hi")),
         {hello, toolResponse},
         {ServerInferenceEvent::content("Hello")},
         "stop",
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSession s;
        s.reply = c.reply;
        std::vector<ServerInferenceEvent> events;
        // prepare is called once here only to learn the prompt's length; run prepares the request
        // again.
        const std::vector<int32_t> prompt = *s.session->prepare(c.request, {}).promptIDs;
        const ServerCompletion completion = s.run(c.request, &events);
        std::vector<ServerInferenceEvent> texts;
        std::string content;
        for (const ServerInferenceEvent& e : events)
            if (const auto* text = std::get_if<std::string>(&e.value)) {
                texts.push_back(e);
                content += *text;
            }
        EXPECT_EQ(texts, c.events);
        EXPECT_EQ(completion.content, content);
        EXPECT_EQ(completion.finishReason, c.finish);
        // Every non-text event is expected to be a tool call, so their count must equal the
        // completion's tool calls.
        EXPECT_EQ(completion.toolCalls.size(), events.size() - texts.size());
        if (c.finish == "tool_calls") {
            ASSERT_EQ(completion.toolCalls.size(), 1u);
            EXPECT_EQ(completion.toolCalls[0].name, "get_weather");
            EXPECT_EQ(completion.toolCalls[0].argumentsJSON, R"({"city":"Paris"})");
            EXPECT_TRUE(std::regex_match(completion.toolCalls[0].id, std::regex("call_[0-9a-f]{24}")));
        }
        const auto promptTokens = static_cast<int64_t>(prompt.size());
        // Each case uses a fresh session with the cache off, so the prompt count is the rendered
        // length and nothing is reported cached.
        EXPECT_EQ(completion.usage,
                  OpenAIUsage(promptTokens, c.completionTokens, promptTokens + c.completionTokens, 0));
    }
}

TEST(ServerModelSession, TheContextBoundsThePromptAndTheCompletion) {
    // The plain markup of one user turn of n - 40 bytes is n tokens long here.
    ScriptedSession probe;
    // Measured on an empty user message, so a message of k x's renders to overhead + k tokens.
    const int64_t overhead =
        static_cast<int64_t>(probe.session->prepare(request(user("")), {}).promptIDs->size());

    {
        ScriptedSession s(ServerPromptCacheMode::off, 256);
        // A prompt that fills the whole 256-token context is refused at prepare, since no room is
        // left for even one completion token.
        const ValidatedChatRequest exact = request(user(std::string(256 - overhead, 'x')));
        try {
            (void)s.session->prepare(exact, {});
            ADD_FAILURE() << "a prompt of the whole context was accepted";
        } catch (const ServerRequestError& error) {
            EXPECT_EQ(error, ServerRequestError::invalid("prompt exceeds the configured context", "messages",
                                                         "context_length_exceeded"));
        }
        EXPECT_TRUE(s.producer->calls.empty()); // rendering touches neither the runner nor the cache
        // run refuses it as well, because it calls the same prepare first.
        EXPECT_THROW(s.run(exact), ServerRequestError);
    }
    {
        ScriptedSession s(ServerPromptCacheMode::off, 256);
        // 255 prompt tokens leave room for one completion token, so even with a 4096 limit the run
        // stops with length after 1 token.
        const ServerCompletion one = s.run(request(user(std::string(255 - overhead, 'x')), {}, 4096));
        EXPECT_EQ(one.finishReason, "length");
        EXPECT_EQ(one.usage.completionTokens, 1);
        EXPECT_EQ(one.usage.promptTokens, 255);
    }
    {
        ScriptedSession s(ServerPromptCacheMode::off, 256);
        s.reply.assign(300, hello);
        // A 200-token prompt in a 256-token context caps the completion at 56 tokens, although the
        // reply and the limit both allow more.
        const ServerCompletion capped = s.run(request(user(std::string(200 - overhead, 'x')), {}, 4096));
        EXPECT_EQ(capped.finishReason, "length");
        EXPECT_EQ(capped.usage.completionTokens, 56);
    }
}

// Every failure inside a generation passes on and leaves the runner reset.
TEST(ServerModelSession, ErrorsInsideAGenerationResetTheRunner) {
    // Each case causes one failure class mid-generation and checks the thrown type. It then checks
    // that the last runner call was reset and no rows remain, and that a following request on the
    // same session still answers.
    enum class Expect { structured, producerFault, cancelled };
    using Kind = StructuredOutputFailureKind;
    using Cause = StructuredOutputFailureCause;
    const struct Case {
        const char* name;
        ValidatedChatRequest request;
        std::vector<int32_t> reply;
        Expect expect;
        std::function<void(test::ScriptedLogitProducer&, std::stop_source&)> arrange;
        // Default expectation, used by the first case, which does not set failure.
        std::pair<Kind, Cause> failure = {Kind::decoderConsume, Cause::unknownTool};
    } cases[] = {
        {"the decoder refuses a token",
         request(user("w"), {weatherTool()}),
         {toolCallStart, unknownCall, toolCallEnd},
         Expect::structured,
         {}},
        {"a tool-call block still open at the end",
         request(user("w"), {weatherTool()}, 3),
         {toolCallStart, weatherCall, hello},
         Expect::structured,
         {},
         {Kind::decoderFinish, Cause::malformed}},
        {"a tool-response stop without a tool call",
         request(user("w"), {weatherTool()}),
         {hello, toolResponse},
         Expect::structured,
         {},
         {Kind::orphanToolResponse, Cause::none}},
        {"the producer fails",
         request(user("hi")),
         {hello, world, hello},
         Expect::producerFault,
         [](test::ScriptedLogitProducer& p, std::stop_source&) { p.failAtProduceCall = 1; }},
        {"the client goes away", request(user("hi")), std::vector<int32_t>(50, hello), Expect::cancelled,
         [](test::ScriptedLogitProducer& p, std::stop_source& stop) {
             // Stops after the third produce call, so cancellation arrives mid-stream with most of
             // the 50 tokens unused.
             p.afterEachProduce = [&p, &stop] {
                 if (p.produceCalls == 3)
                     stop.request_stop();
             };
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSession s;
        s.reply = c.reply;
        std::stop_source stop;
        if (c.arrange)
            c.arrange(*s.producer, stop);
        std::vector<ServerInferenceEvent> events;
        try {
            s.run(c.request, &events, stop.get_token());
            ADD_FAILURE() << "the generation succeeded";
        } catch (const test::ProducerFault&) {
            EXPECT_EQ(c.expect, Expect::producerFault);
        } catch (const CancellationError&) {
            EXPECT_EQ(c.expect, Expect::cancelled);
        } catch (const StructuredOutputFailure& failure) {
            EXPECT_EQ(c.expect, Expect::structured);
            EXPECT_EQ(std::pair(failure.kind(), failure.cause()), c.failure);
            // The session has the cache off, so the effective prompt is exactly the rendered one.
            EXPECT_EQ(failure.diagnostics().effectivePromptTokens,
                      failure.diagnostics().renderedPromptTokens);
        }
        ASSERT_FALSE(s.producer->calls.empty());
        EXPECT_EQ(s.producer->calls.back(), "reset");
        EXPECT_TRUE(s.producer->rows.empty());

        // The next request runs from position 0 and answers.
        s.reply = {hello};
        // The scripted fault and callback are cleared first, so the recovery run is not affected
        // by them.
        s.producer->failAtProduceCall.reset();
        s.producer->afterEachProduce = nullptr;
        EXPECT_EQ(s.run(request(user("again"))).content, "Hello");
    }
}

Message assistant(std::string text) {
    return Message(Role::assistant, std::move(text));
}
// Rebuilds the assistant turn from the parsed calls, IDs included, so the follow-up history
// matches what the model produced.
Message assistantCallingWeather(const ServerCompletion& turn) {
    std::vector<GFTokenizer::HistoricalToolCall> calls;
    for (const ParsedToolCall& call : turn.toolCalls)
        calls.push_back({call.id, call.name, call.arguments});
    return Message(Role::assistant, std::nullopt, std::move(calls), std::nullopt, std::nullopt);
}
Message toolResult(std::string id, std::string content) {
    return Message(Role::tool, std::move(content), {}, std::move(id), std::nullopt);
}

// One conversation on one session, step by step: which requests continue the cached rows (and
// how many tokens they report cached), which start over, and what each run leaves in the cache.
// Whenever the cache holds an entry, the runner holds exactly its rows.
TEST(ServerModelSession, PromptCacheConversation) {
    // The steps run in order on one session and each depends on what the step before left in the
    // cache, so reordering or removing a step changes later outcomes.
    ScriptedSession s(ServerPromptCacheMode::singlePrefix);
    const std::vector<Message> first = user("hi");
    std::stop_source disconnect;

    struct Step {
        const char* name;
        std::function<ValidatedChatRequest()> request;
        std::vector<int32_t> reply;
        bool hit;
        bool stored;
        std::function<void()> arrange = {};
        bool fails = false;
    };
    ServerCompletion toolTurn;
    std::vector<Message> toolConversation = user("weather?");
    const std::vector<Step> steps = {
        {"the first request misses", [&] { return request(first); }, {hello, world}, false, true},
        {"the identical request again misses: the rows reach past its prompt",
         [&] { return request(first); },
         {hello, world},
         false,
         true},
        {"the reply as returned and one new user message hit",
         [&] {
             // The assistant text equals the previous reply, so the stored rows are a prefix of
             // this prompt.
             return request({first[0], assistant("Hello world"), Message(Role::user, "more")});
         },
         {hello},
         true,
         true},
        {"a changed assistant text misses",
         [&] {
             // Hellp differs from the reply the previous step stored, so the history no longer
             // matches the cached rows.
             return request({first[0], assistant("Hello world"), Message(Role::user, "more"),
                             assistant("Hellp"), Message(Role::user, "again")});
         },
         {hello},
         false,
         true},
        {"a run stopped by the token limit is stored",
         [&] { return request(user("long"), {}, 1); },
         {hello, world},
         false,
         true},
        {"its follow-up hits and runs the boundary token first",
         [&] {
             return request({Message(Role::user, "long"), assistant("Hello"), Message(Role::user, "go on")});
         },
         {world},
         true,
         true},
        {"a run ended by a stop string is not stored",
         [&] { return request(user("x"), {}, 64, {"world"}); },
         {hello, world},
         false,
         false},
        {"so its follow-up misses",
         [&] {
             // Hello followed by a space is what the stop-string run returned, but that run left
             // no entry, so this cannot hit.
             return request({Message(Role::user, "x"), assistant("Hello "), Message(Role::user, "y")});
         },
         {hello},
         false,
         true},
        {"a tool call turn is stored",
         [&] { return request(toolConversation, {weatherTool()}); },
         {toolCallStart, weatherCall, toolCallEnd, toolResponse},
         false,
         true},
        {"one result per call continues it",
         [&] {
             // toolTurn is set at the end of the previous step's iteration from its completion.
             toolConversation.push_back(assistantCallingWeather(toolTurn));
             toolConversation.push_back(toolResult(toolTurn.toolCalls.at(0).id, "sunny"));
             return request(toolConversation, {weatherTool()});
         },
         {hello},
         true,
         true},
        {"another tool list misses",
         [&] {
             std::vector<Message> m = toolConversation;
             m.push_back(assistant("Hello"));
             m.push_back(Message(Role::user, "and tomorrow?"));
             GFTokenizer::FunctionDefinition other = weatherTool();
             other.name = "get_time";
             // Same history with a second tool added; the step expects a miss.
             return request(m, {weatherTool(), other});
         },
         {hello},
         false,
         true},
        {"a failed run empties the cache",
         [&] {
             return request({first[0], assistant("Hello"), Message(Role::user, "z")});
         },
         {hello, world},
         false,
         false,
         [&] { s.producer->failAtProduceCall = s.producer->produceCalls + 1; },
         true},
        {"after it even a follow-up misses",
         [&] {
             return request(
                 {Message(Role::user, "hi"), assistant("Hello world"), Message(Role::user, "more")});
         },
         {hello},
         false,
         true},
        {"a cancelled run empties the cache",
         [&] {
             return request({Message(Role::user, "hi"), assistant("Hello world"), Message(Role::user, "more"),
                             assistant("Hello"), Message(Role::user, "tell me")});
         },
         std::vector<int32_t>(20, hello), true, false,
         [&] {
             // start captures the count at arrange time, so the stop comes on the third produce of
             // this step's own run.
             s.producer->afterEachProduce = [&s, &disconnect, start = s.producer->produceCalls] {
                 if (s.producer->produceCalls == start + 3)
                     disconnect.request_stop();
             };
         },
         true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        s.reply = step.reply;
        // Each step gets a fresh stop source and a cleared fault, so one step's arrangement cannot
        // carry over to the next.
        disconnect = std::stop_source();
        s.producer->failAtProduceCall.reset();
        s.producer->afterEachProduce = nullptr;
        if (step.arrange)
            step.arrange();
        const ValidatedChatRequest r = step.request();
        // prepare only renders, so calling it here touches neither runner nor cache.
        const std::vector<int32_t> rendered = *s.session->prepare(r, {}).promptIDs;
        const std::optional<ServerPromptCacheEntry> before = s.session->promptCache().entry;
        const std::size_t callsBefore = s.producer->calls.size();
        std::optional<ServerCompletion> completion;
        try {
            completion = s.run(r, nullptr, disconnect.get_token());
        } catch (const std::exception& error) {
            EXPECT_TRUE(step.fails) << error.what();
        }
        const std::vector<std::string> calls(
            s.producer->calls.begin() + static_cast<std::ptrdiff_t>(callsBefore), s.producer->calls.end());
        // A resumed run's first runner call begins with "prepare "; any other first call counts as
        // a miss.
        const bool resumed = !calls.empty() && calls.front().starts_with("prepare ");
        EXPECT_EQ(resumed, step.hit) << (calls.empty() ? "" : calls.front());
        if (step.fails) {
            EXPECT_FALSE(completion);
            EXPECT_FALSE(s.session->promptCache().entry);
            EXPECT_EQ(calls.back(), "reset");
            EXPECT_TRUE(s.producer->rows.empty());
            continue;
        }
        ASSERT_TRUE(completion);
        if (step.hit) {
            ASSERT_TRUE(before);
            // On a hit, the cached count is the stored entry's position and the prompt reaches
            // past it.
            EXPECT_EQ(completion->usage.promptTokensDetails.cachedTokens, before->kvPosition);
            EXPECT_GT(completion->usage.promptTokens, before->kvPosition);
        } else {
            EXPECT_EQ(completion->usage.promptTokensDetails.cachedTokens, 0);
            EXPECT_EQ(completion->usage.promptTokens, static_cast<int64_t>(rendered.size()));
        }
        const std::optional<ServerPromptCacheEntry>& after = s.session->promptCache().entry;
        EXPECT_EQ(after.has_value(), step.stored);
        if (after) {
            // Whenever an entry is stored, the runner's rows equal its tokens and its position
            // equals their count, and it keeps the request's messages for matching the next
            // request.
            EXPECT_EQ(s.producer->rows, after->kvBackedTokenIDs);
            EXPECT_EQ(after->kvPosition, static_cast<int64_t>(s.producer->rows.size()));
            EXPECT_EQ(after->inputMessages, r.messages);
        }
        // Keeps the tool-call turn for the step that answers it.
        if (!completion->toolCalls.empty())
            toolTurn = *completion;
    }
}

// The boundary token of a turn cut by the token limit is sampled but never run: the follow-up
// runs it first, right at the cached position.
TEST(ServerModelSession, TheBoundaryTokenOfACutTurnRunsFirst) {
    // With a 1-token limit, hello is sampled but not fed back, so the entry stores it as the
    // uncommitted boundary. The follow-up's rows must then begin with the cached rows and have
    // hello exactly at the cached position.
    ScriptedSession s(ServerPromptCacheMode::singlePrefix);
    s.reply = {hello, world};
    s.run(request(user("long"), {}, 1));
    const ServerPromptCacheEntry entry = *s.session->promptCache().entry;
    ASSERT_EQ(entry.uncommittedBoundaryTokenIDs, std::vector<int32_t>{hello});
    s.reply = {world};
    s.run(request({Message(Role::user, "long"), assistant("Hello"), Message(Role::user, "go on")}));
    ASSERT_GT(s.producer->rows.size(), entry.kvBackedTokenIDs.size());
    EXPECT_TRUE(
        std::equal(entry.kvBackedTokenIDs.begin(), entry.kvBackedTokenIDs.end(), s.producer->rows.begin()));
    EXPECT_EQ(s.producer->rows[entry.kvBackedTokenIDs.size()], hello);
}

TEST(ServerModelSession, WithTheCacheOffNothingIsEverCached) {
    ScriptedSession s(ServerPromptCacheMode::off);
    EXPECT_EQ(s.run(request(user("hi"))).usage.promptTokensDetails.cachedTokens, 0);
    const ServerCompletion next =
        s.run(request({Message(Role::user, "hi"), assistant("Hello world"), Message(Role::user, "more")}));
    EXPECT_EQ(next.usage.promptTokensDetails.cachedTokens, 0);
    EXPECT_FALSE(s.session->promptCache().entry);
    // Two runs give two resets: with the cache off, each request starts the runner over.
    EXPECT_EQ(std::count(s.producer->calls.begin(), s.producer->calls.end(), "reset"), 2);
}

// A resumed conversation keeps every token the model generated, hidden reasoning included, which
// the rendering of the same turn drops: the rendered prompt fits, the effective one does not.
TEST(ServerModelSession, AnEffectivePromptPastTheContextIsRefusedAndEmptiesTheCache) {
    ScriptedSession s(ServerPromptCacheMode::singlePrefix, 128);
    const Message developer(Role::developer, "d");
    s.reply = {channelStart, thought};
    // Eighty hidden tokens make the stored rows far longer than the rendering of this turn.
    s.reply.insert(s.reply.end(), 80, stopWord);
    s.reply.insert(s.reply.end(), {channelEnd, hello});
    EXPECT_EQ(s.run(request({developer, Message(Role::user, "hi")}, {}, 4096)).content, "Hello");
    ASSERT_TRUE(s.session->promptCache().entry);

    const ValidatedChatRequest next =
        request({developer, Message(Role::user, "hi"), assistant("Hello"), Message(Role::user, "and?")});
    ASSERT_LT(s.session->prepare(next, {}).promptIDs->size(), 128u);
    try {
        s.run(next);
        ADD_FAILURE() << "the effective prompt was accepted";
    } catch (const ServerRequestError& error) {
        EXPECT_EQ(error, ServerRequestError::invalid("effective prompt exceeds the configured context",
                                                     "messages", "context_length_exceeded"));
    }
    // The refusal also drops the entry and resets the runner, so the next request starts from
    // position 0.
    EXPECT_FALSE(s.session->promptCache().entry);
    EXPECT_EQ(s.producer->calls.back(), "reset");
}

} // namespace
} // namespace morva
