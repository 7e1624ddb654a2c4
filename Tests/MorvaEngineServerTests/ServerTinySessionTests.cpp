// The HTTP server over a real model session on the tiny model: the wire format as a client sees
// it, a conversation continued on cached rows answering exactly as an uncached run, tool calls and
// tool results, a client that goes away mid-stream, and a prompt longer than the context.

#include "HTTPServerSuites.hpp"
#include "MorvaEngine/Infrastructure/Compute/Float16.hpp"
#include "MorvaEngine/Runtime/Inference/RealForwardRunner.hpp"
#include "MorvaEngineServer/Core/HTTP/MorvaEngineHTTPServer.hpp"
#include "MorvaEngineServer/Core/Process/ServerLog.hpp"
#include "MorvaEngineServer/Core/Session/ServerModelSession.hpp"
#include "Support/HTTPTestClient.hpp"
#include "Support/SharedFixtures.hpp"
#include "Support/TinyServerModel.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/mman.h>
#include <thread>

namespace morva {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::httpRequest;
using test::HTTPTestConnection;

constexpr int64_t tinyContext = 512;

json message(const std::string& role, const std::string& content) {
    return json{{"role", role}, {"content", content}};
}

json chat(json messages, int64_t maxTokens = 12) {
    return json{
        {"model", "gemma"}, {"messages", std::move(messages)}, {"max_tokens", maxTokens}, {"temperature", 0}};
}

// A question offering one tool, and its follow-up with the model's call (made up here) and the
// tool's result.
const json toolRequest = [] {
    json body = chat(json::array({message("user", "What is the weather in Paris?")}));
    body["tools"] = json::parse(R"([{"type":"function","function":{"name":"get_weather",
        "description":"Weather of a city","parameters":{"type":"object","properties":{"city":{"type":"string"}},
        "required":["city"]}}}])");
    return body;
}();
const json toolFollowUp = [] {
    json followUp = toolRequest;
    followUp["messages"].push_back(
        json::parse(R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_1",
        "type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}}]})"));
    followUp["messages"].push_back(
        json{{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", "sunny, 21 C"}});
    return followUp;
}();

// A tiny model directory and one session on it for the whole suite (a model and its runner are
// made once, as in the server); each test starts its own HTTP server on the session.
class ServerTinySession : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        model_ = test::writeTinyServerModel();
        session_ = ServerModelSession::load(model_->path(), tinyContext, ServerPromptCacheMode::singlePrefix,
                                            ModelIntegrityPolicy::sizeCheckTrustedReceipt,
                                            testing::tinyArchConfig());
    }
    static void TearDownTestSuite() {
        session_.reset();
        model_.reset();
    }

    void SetUp() override {
        server_ = std::make_unique<MorvaEngineHTTPServer>("gemma", 4, session_, 5s);
        port_ = server_->start(0);
    }

    test::HTTPTestResponse post(const json& body) {
        HTTPTestConnection connection(port_);
        connection.send(httpRequest("POST", "/v1/chat/completions", body.dump()));
        return connection.readResponse();
    }
    json answer(const json& body) {
        const test::HTTPTestResponse response = post(body);
        EXPECT_EQ(response.status, 200) << response.body;
        return json::parse(response.body);
    }

    static int64_t runnerPosition() {
        return std::dynamic_pointer_cast<ContinuableLogitProducer>(session_->components().runner)
            ->continuationPosition();
    }

    static inline std::unique_ptr<testing::VexlorFixture> model_;
    static inline std::shared_ptr<ServerModelSession> session_;

    UniqueFd devNull_{::open("/dev/null", O_WRONLY | O_CLOEXEC)};
    ServerLog::ScopedOutput log_{{devNull_.get(), nullptr}};
    std::unique_ptr<MorvaEngineHTTPServer> server_;
    uint16_t port_ = 0;
};

// The greedy answer (up to `maxTokens`) of `session`'s runner to `ids` run from position 0.
std::string freshGreedyAnswer(const ServerModelSession& session, const std::vector<int32_t>& ids,
                              int64_t maxTokens = 12) {
    const ServerModelSession::Components& own = session.components();
    GenerationConfig greedy;
    greedy.temperature = 0.0f;
    greedy.maxNewTokens = maxTokens;
    std::string text;
    runRawCompletion(
        *own.runner, own.tokenizer, ids, greedy, *own.context, own.scratch, own.prefillConfig,
        RawCompletionStart::reset(), [] { return false; },
        [&](const RawDecodeProgress& progress) {
            if (progress.kind != RawDecodeProgress::Kind::prefill)
                text += progress.text;
        });
    return text;
}

// The front end's own checks hold over a real session as over the fake.
TEST_F(ServerTinySession, TheFrontEndsBlackBoxChecks) {
    test::expectRouteAndStatusTable(port_);
    test::expectOversizedBodyThenASecondRequest(port_);
    test::expectMalformedOrOversizedHeadsRefused(port_);
    test::expectHeadWithoutABody(port_);
    test::expectUpgradeConnectAndCodings(port_);
    test::expectHTTP10Clients(port_);
}

TEST_F(ServerTinySession, TheWireFormatOverARealSession) {
    const json body = chat(json::array({message("user", "Tell me about the sea.")}));
    const json document = answer(body);
    EXPECT_EQ(document["object"], "chat.completion");
    EXPECT_EQ(document["model"], "gemma");
    const json& choice = document["choices"][0];
    EXPECT_EQ(choice["message"]["role"], "assistant");
    EXPECT_FALSE(choice["message"]["content"].get<std::string>().empty());
    EXPECT_EQ(choice["finish_reason"], "length");
    const json& usage = document["usage"];
    EXPECT_EQ(usage["completion_tokens"], 12);
    EXPECT_EQ(usage["total_tokens"], usage["prompt_tokens"].get<int64_t>() + 12);
    EXPECT_EQ(usage["prompt_tokens_details"]["cached_tokens"], 0);

    // The same request streamed (it misses the cache: the rows reach past its prompt) gives the
    // same text in pieces, a role chunk first, the finish reason, the usage and the end marker.
    json streamed = body;
    streamed["stream"] = true;
    streamed["stream_options"] = {{"include_usage", true}};
    const test::HTTPTestResponse response = post(streamed);
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(response.header("content-type"), "text/event-stream");
    std::vector<json> chunks;
    for (std::size_t at = response.body.find("data: {"); at != std::string::npos;
         at = response.body.find("data: {", at + 1))
        chunks.push_back(json::parse(response.body.substr(at + 6, response.body.find("\n\n", at) - at - 6)));
    ASSERT_GE(chunks.size(), 4u);
    EXPECT_EQ(chunks.front()["choices"][0]["delta"], json({{"role", "assistant"}}));
    std::string text;
    for (std::size_t i = 1; i + 2 < chunks.size(); ++i)
        text += chunks[i]["choices"][0]["delta"]["content"].get<std::string>();
    EXPECT_EQ(text, choice["message"]["content"]);
    EXPECT_EQ(chunks[chunks.size() - 2]["choices"][0]["finish_reason"], "length");
    EXPECT_EQ(chunks.back()["usage"], usage);
    EXPECT_TRUE(response.body.ends_with("data: [DONE]\n\n"));
}

// How a session runs a prompt: every token as a decode step, or the server's own settings
// (chunked prefill).
enum class PromptRun { stepped, chunked };

std::shared_ptr<ServerModelSession> loadSession(const std::string& modelDirectory, ServerPromptCacheMode mode,
                                                PromptRun run) {
    std::shared_ptr<ServerModelSession> session =
        ServerModelSession::load(modelDirectory, tinyContext, mode,
                                 ModelIntegrityPolicy::sizeCheckTrustedReceipt, testing::tinyArchConfig());
    if (run == PromptRun::chunked)
        return session;
    ServerModelSession::Components components = session->components();
    components.prefillConfig = PrefillRuntimeConfig::off();
    return std::make_shared<ServerModelSession>(std::move(components));
}

// The second turn resumes on the first turn's rows, which span more than the sliding window of
// the tiny model (32), reports them as cached and answers token for token as the same ids run from
// position 0 on a fresh session with the same settings. (Those ids are not the rendering of the
// conversation: the rows hold the tokens the model chose and the generation prompt's empty thought
// channel, which a rendering of the reply as text does not reproduce.) Run as decode steps, both
// roads compute the same rows bit for bit; on chunked prefill the chunks fall elsewhere on the two
// roads, but every chunk computes each row as decode does, to the bit.
TEST_F(ServerTinySession, ASecondTurnReportsCachedTokensAndAnswersAsAnUncachedRun) {
    using Message = GFTokenizer::Message;
    using Role = GFTokenizer::Role;
    const struct {
        const char* name;
        PromptRun run;
    } cases[] = {{"every token a decode step", PromptRun::stepped}, {"chunked prefill", PromptRun::chunked}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::shared_ptr<ServerModelSession> cached =
            loadSession(model_->path(), ServerPromptCacheMode::singlePrefix, c.run);
        server_ = std::make_unique<MorvaEngineHTTPServer>("gemma", 4, cached, 5s);
        port_ = server_->start(0);

        json messages = json::array({message("user", "Write one line about the sea, please.")});
        const json first = answer(chat(messages));
        const json& firstUsage = first["usage"];
        ASSERT_GT(firstUsage["prompt_tokens"].get<int64_t>(), 32);
        const std::string reply = first["choices"][0]["message"]["content"];
        messages.push_back(message("assistant", reply));
        messages.push_back(message("user", "And one about the mountains."));

        ValidatedChatRequest turn;
        turn.messages = {Message(Role::user, "Write one line about the sea, please."),
                         Message(Role::assistant, reply),
                         Message(Role::user, "And one about the mountains.")};
        const ServerModelSession::Components& components = cached->components();
        const ServerPromptCacheMatch hit = cached->promptCache().match(
            components.promptCacheDomain, turn, *cached->prepare(turn, {}).promptIDs, components.tokenizer);
        ASSERT_TRUE(hit);

        const json second = answer(chat(messages));
        // The first run's rows: its prompt and every generated token but the last, which was
        // sampled and never run.
        EXPECT_EQ(second["usage"]["prompt_tokens_details"]["cached_tokens"],
                  firstUsage["prompt_tokens"].get<int64_t>() +
                      firstUsage["completion_tokens"].get<int64_t>() - 1);
        EXPECT_EQ(second["usage"]["prompt_tokens_details"]["cached_tokens"], hit->cachedPromptTokens);
        EXPECT_EQ(second["usage"]["prompt_tokens"], hit->promptIDs.size());

        // The uncached road: the same ids from position 0 on a fresh session with the same settings.
        const std::string text = freshGreedyAnswer(
            *loadSession(model_->path(), ServerPromptCacheMode::off, c.run), hit->promptIDs);
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(second["choices"][0]["message"]["content"], text);
    }
}

TEST_F(ServerTinySession, AToolRequestAndAToolResultFollowUpBothAnswer) {
    const json first = answer(toolRequest);
    EXPECT_NE(first["choices"][0]["finish_reason"], nullptr);
    const json second = answer(toolFollowUp);
    EXPECT_GT(second["usage"]["prompt_tokens"].get<int64_t>(),
              first["usage"]["prompt_tokens"].get<int64_t>());
}

// With the real Gemma 4 template the tool request and its follow-up answer as well.
TEST(ServerTinySessionGemma4Template, AToolRequestAndAToolResultFollowUpBothAnswer) {
    const std::optional<std::string> path = test::sharedFixture("gemma4/chat_template.jinja");
    if (!path)
        GTEST_SKIP() << "shared fixture gemma4/chat_template.jinja is absent; skipping";
    const auto model = test::writeTinyServerModel(test::readTextFile(*path));
    const auto session =
        ServerModelSession::load(model->path(), tinyContext, ServerPromptCacheMode::singlePrefix,
                                 ModelIntegrityPolicy::sizeCheckTrustedReceipt, testing::tinyArchConfig());
    UniqueFd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    ServerLog::ScopedOutput log({devNull.get(), nullptr});
    MorvaEngineHTTPServer server("gemma", 4, session, 5s);
    const uint16_t port = server.start(0);
    for (const json& body : {toolRequest, toolFollowUp}) {
        HTTPTestConnection connection(port);
        connection.send(httpRequest("POST", "/v1/chat/completions", body.dump()));
        const test::HTTPTestResponse response = connection.readResponse();
        EXPECT_EQ(response.status, 200) << response.body;
    }
}

TEST_F(ServerTinySession, AClientThatLeavesMidStreamLeavesTheRunnerReset) {
    const json body = chat(json::array({message("user", "Count to ten.")}), 8);
    const json before = answer(body);

    json streamed = chat(json::array({message("user", "Say a lot.")}), 400);
    streamed["stream"] = true;
    {
        HTTPTestConnection connection(port_);
        connection.send(httpRequest("POST", "/v1/chat/completions", streamed.dump()));
        connection.readUntil("\"content\"");
    }
    // The run ends at its next token; the next request waits for the generation slot.
    const json after = answer(body);
    EXPECT_EQ(after["choices"][0]["message"]["content"], before["choices"][0]["message"]["content"]);
    EXPECT_EQ(after["usage"], before["usage"]);

    // And a run cut off leaves nothing behind: no cache entry, the runner at position 0.
    {
        HTTPTestConnection connection(port_);
        connection.send(httpRequest("POST", "/v1/chat/completions", streamed.dump()));
        connection.readUntil("\"content\"");
    }
    // Nothing is admitted once the cancelled run has ended.
    for (int i = 0; i < 2000 && server_->coordinator().admittedCount() > 0; ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(server_->coordinator().admittedCount(), 0);
    EXPECT_FALSE(session_->promptCache().entry);
    EXPECT_EQ(runnerPosition(), 0);
}

// Messages that the turn markup or the chat template refuse are the client's mistake: a 400 that
// names the messages with a fixed text, whatever the refusal said; the log keeps the refusal
// (the template's own text only as a fixed phrase, since it can quote the messages).
TEST_F(ServerTinySession, MessagesTheTemplateRefusesAreTheClientsError) {
    json twoSystems = chat(json::array(
        {message("system", "Be brief."), message("system", "Be kind."), message("user", "Hello.")}));
    // The project's template joins string arguments only: a number in a recorded call fails it.
    json numericArgument = toolFollowUp;
    numericArgument["messages"][1]["tool_calls"][0]["function"]["arguments"] = R"({"city":75})";
    const std::vector<std::pair<json, std::string>> cases = {
        {twoSystems, "error=invalid chat messages: system message must be first\n"},
        {numericArgument, "error=chat template failed to render\n"},
    };
    for (const auto& [body, logged] : cases) {
        UniqueFd logFile(::memfd_create("log", MFD_CLOEXEC));
        {
            ServerLog::ScopedOutput log({logFile.get(), nullptr});
            const test::HTTPTestResponse response = post(body);
            EXPECT_EQ(response.status, 400);
            EXPECT_EQ(json::parse(response.body)["error"],
                      json::parse(R"({"message":"the chat template cannot render these messages",
                      "type":"invalid_request_error","param":"messages","code":"invalid_message"})"));
        }
        std::string text(4096, '\0');
        text.resize(static_cast<std::size_t>(
            std::max<ssize_t>(::pread(logFile.get(), text.data(), text.size(), 0), 0)));
        EXPECT_NE(text.find(" status=400 " + logged), std::string::npos) << text;
    }
    EXPECT_EQ(answer(chat(json::array({message("user", "Hello.")}))).at("object"), "chat.completion");
}

TEST_F(ServerTinySession, APromptLongerThanTheContextIsRefused) {
    const test::HTTPTestResponse response = post(chat(json::array({message("user", std::string(600, 'x'))})));
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(
        json::parse(response.body)["error"],
        json::parse(R"({"message":"prompt exceeds the configured context","type":"invalid_request_error",
                  "param":"messages","code":"context_length_exceeded"})"));
}

} // namespace
} // namespace morva
