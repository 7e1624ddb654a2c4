/*
 * Exercises MorvaEngineHTTPServer over loopback sockets against a FakeInferenceBackend, using chat
 * messages such as "sleep:300", "stream:2", "wait" or "fail" to shape the fake's replies. The
 * test::expect* functions take only a port, so they run against any server that answers as model
 * "gemma". HTTPServerTest runs them and adds checks that read the server's internals (timer,
 * connection, channel, task and queue counts) or need other limits. Each fixture test gets a fresh
 * server on an ephemeral port, with its request log sent to /dev/null. The helpers at the top
 * build request bodies with nlohmann::json and poll, with a bound, for state that the server's own
 * threads change.
 */
#include "MorvaEngineServer/Core/HTTP/MorvaEngineHTTPServer.hpp"
#include "MorvaEngineServer/Core/Process/ServerLog.hpp"
#include "MorvaEngineServer/Core/Session/StructuredOutputFailure.hpp"
#include "Platform/OpenDescriptors.hpp"

#include "HTTPServerSuites.hpp"
#include "Support/FakeInferenceBackend.hpp"
#include "Support/HTTPTestClient.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <regex>
#include <thread>

namespace morva {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::httpRequest;
using test::HTTPTestConnection;

// "stream" and "stream_options" are added only when asked for, so the default is a plain
// non-streamed request. include_usage asks for the trailing usage event that
// StreamTranscriptsByteForByte expects.
std::string chatBody(const std::string& text, bool stream = false, bool includeUsage = false) {
    json body{{"model", "gemma"}, {"messages", json::array({json{{"role", "user"}, {"content", text}}})}};
    if (stream)
        body["stream"] = true;
    if (includeUsage)
        body["stream_options"] = {{"include_usage", true}};
    return body.dump();
}

// A conversation whose assistant turn called a tool with these arguments (JSON text in a string).
std::string chatWithToolArguments(const std::string& arguments) {
    // The arguments go in as a JSON string, not a JSON value. This lets a case put bytes after the
    // arguments' JSON and show that the server also parses that inner text strictly.
    const json call{{"id", "call_1"},
                    {"type", "function"},
                    {"function", {{"name", "get_weather"}, {"arguments", arguments}}}};
    return json{
        {"model", "gemma"},
        {"messages", json::array({json{{"role", "user"}, {"content", "weather?"}},
                                  json{{"role", "assistant"}, {"tool_calls", json::array({call})}},
                                  json{{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", "sunny"}}})}}
        .dump();
}

// nlohmann's parse throws on a body that is not JSON, which fails the calling test instead of
// comparing garbage.
json errorOf(const test::HTTPTestResponse& response) {
    return json::parse(response.body)["error"];
}

// Waits (bounded) for a condition that another thread makes true.
template <class F> bool eventually(F condition) {
    // At most 1000 polls 5 ms apart, so roughly 5 s. A last check follows the loop so that a
    // condition turning true during the final sleep still counts.
    for (int i = 0; i < 1000; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

} // namespace

// The checks that hold whatever backend answers (see HTTPServerSuites.hpp).
namespace test {

namespace {
// Each call opens its own connection, which closes as it leaves scope, so a request that makes the
// server close cannot disturb the next one. head tells the reader that no body follows the
// headers.
HTTPTestResponse exchangeOn(uint16_t port, const std::string& request, bool head = false) {
    HTTPTestConnection connection(port);
    connection.send(request);
    return connection.readResponse(head);
}
} // namespace

// Every answer, success or error, must be labelled application/json, and error cases must also
// carry their code. Whole bodies are then fixed for the health check, the models list and two
// error envelopes.
void expectRouteAndStatusTable(uint16_t port) {
    struct Case {
        std::string request;
        int status;
        std::string code; // empty: a success body
    };
    // The table shows how requests are classified. The media type is matched without regard to
    // letter case and with parameters allowed, and a missing one is a 415. Paths match exactly and
    // are case-sensitive: a trailing slash is a 404, while a query string, even an empty one, is
    // ignored. The Host must name loopback, allowing letter case, one trailing dot and blanks
    // around it. A missing Host is refused in HTTP/1.1 but accepted in HTTP/1.0.
    const std::vector<Case> cases = {
        {httpRequest("GET", "/health"), 200, ""},
        {httpRequest("GET", "/health?"), 200, ""},
        {httpRequest("GET", "/v1/models?x=1"), 200, ""},
        {httpRequest("POST", "/v1/chat/completions", chatBody("hello"), "Application/JSON; charset=utf-8"),
         200, ""},
        {httpRequest("POST", "/v1/chat/completions", chatBody("hello"), "text/plain"), 415,
         "unsupported_media_type"},
        {httpRequest("POST", "/v1/chat/completions", chatBody("hello"), ""), 415, "unsupported_media_type"},
        {httpRequest("GET", "/v1/chat/completions"), 405, "method_not_allowed"},
        {httpRequest("POST", "/health", "{}"), 405, "method_not_allowed"},
        {httpRequest("DELETE", "/v1/models"), 405, "method_not_allowed"},
        {httpRequest("POST", "/v1/completions", "{}"), 404, "not_found"},
        {httpRequest("GET", "/Health"), 404, "not_found"},
        {httpRequest("GET", "/health/"), 404, "not_found"},
        {httpRequest("POST", "/v1/chat/completions", ""), 400, "invalid_json"},
        {httpRequest("POST", "/v1/chat/completions", "{\"model\":"), 400, "invalid_json"},
        // Bytes after the JSON value make the body malformed, a NUL byte among them too; and so
        // they do the arguments of an earlier tool call, which are JSON text in a string.
        {httpRequest("POST", "/v1/chat/completions", chatBody("hello") + "xyz"), 400, "invalid_json"},
        {httpRequest("POST", "/v1/chat/completions", chatBody("hello") + std::string("\0garbage{", 9)), 400,
         "invalid_json"},
        {httpRequest("POST", "/v1/chat/completions", chatBody("hello") + std::string(" \0", 2)), 400,
         "invalid_json"},
        {httpRequest("POST", "/v1/chat/completions",
                     chatWithToolArguments(std::string("{\"city\":\"Paris\"}\0garbage{", 25))),
         400, "invalid_json"},
        {httpRequest("POST", "/v1/chat/completions", R"({"model":"other","messages":[]})"), 404,
         "model_not_found"},
        {httpRequest("POST", "/v1/chat/completions", R"({"model":"gemma","messages":[]})"), 400,
         "invalid_message"},
        {"GET /health HTTP/1.1\r\nHost: localhost:8080\r\n\r\n", 200, ""},
        {"GET /health HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", 200, ""},
        {"GET /health HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\n", 200, ""},
        {"GET /health HTTP/1.1\r\nHost: attacker.example:8080\r\n\r\n", 403, "forbidden_host"},
        {"GET /health HTTP/1.1\r\nHost: localhost.attacker.example\r\n\r\n", 403, "forbidden_host"},
        {"GET /health HTTP/1.1\r\nHost: 127.0.0.1.nip.io\r\n\r\n", 403, "forbidden_host"},
        {"GET /health HTTP/1.1\r\n\r\n", 403, "forbidden_host"},
        // HTTP/1.0 makes Host optional, and no browser page sends a request without it.
        {"GET /health HTTP/1.0\r\n\r\n", 200, ""},
        {"GET /health HTTP/1.0\r\nHost: evil.example\r\n\r\n", 403, "forbidden_host"},
        {"GET /health HTTP/1.1\r\nHost: localhost.\r\n\r\n", 200, ""},
        {"GET /health HTTP/1.1\r\nHost: LOCALHOST.:8080\r\n\r\n", 200, ""},
        {"GET /health HTTP/1.1\r\nHost: \t localhost:8080 \t\r\n\r\n", 200, ""},
        {"GET /health HTTP/1.1\r\nHost:  127.0.0.1  \r\n\r\n", 200, ""},
        {"GET /health HTTP/1.1\r\nHost: localhost..\r\n\r\n", 403, "forbidden_host"},
        {"GET /health HTTP/1.1\r\nHost: .localhost\r\n\r\n", 403, "forbidden_host"},
    };
    // A fresh connection per case keeps a request that closes its connection from cutting off the
    // next case.
    for (const Case& c : cases) {
        const test::HTTPTestResponse response = exchangeOn(port, c.request);
        EXPECT_EQ(response.status, c.status) << c.request;
        EXPECT_EQ(response.header("content-type"), "application/json") << c.request;
        if (!c.code.empty()) {
            EXPECT_EQ(errorOf(response)["code"], c.code) << c.request;
        }
    }
    EXPECT_EQ(exchangeOn(port, httpRequest("GET", "/health")).body, R"({"status":"ok"})");
    EXPECT_EQ(
        exchangeOn(port, httpRequest("GET", "/v1/models")).body,
        R"({"data":[{"created":0,"id":"gemma","object":"model","owned_by":"morvaengine"}],"object":"list"})");
    EXPECT_EQ(
        errorOf(exchangeOn(port, httpRequest("GET", "/nowhere"))),
        json::parse(R"({"message":"route not found","type":"invalid_request_error","code":"not_found"})"));
    EXPECT_EQ(errorOf(exchangeOn(port, "GET /health HTTP/1.1\r\nHost: evil.example\r\n\r\n")),
              json::parse(R"({"message":"request host is not allowed","type":"invalid_request_error",)"
                          R"("code":"forbidden_host"})"));
}

// The limit is inclusive: a body of exactly maximumBodyBytes gets a 200, one byte more gets a 413.
// The same socket then still parses the next request, so the refused body's bytes are never read
// as a request.
void expectOversizedBodyThenASecondRequest(uint16_t port) {
    HTTPTestConnection connection(port);
    std::string exact = chatBody("hello");
    // Spaces go just before the body's closing brace, so it stays valid JSON. A chatBody of 70
    // bytes, for instance, gets maximumBodyBytes - 70 spaces.
    exact.insert(exact.size() - 1, std::string(MorvaEngineHTTPServer::maximumBodyBytes - exact.size(), ' '));
    ASSERT_EQ(exact.size(), MorvaEngineHTTPServer::maximumBodyBytes);
    connection.send(httpRequest("POST", "/v1/chat/completions", exact));
    EXPECT_EQ(connection.readResponse().status, 200);
    // The extra byte is trailing whitespace, which would be valid JSON, so the refusal can come
    // only from the size.
    connection.send(httpRequest("POST", "/v1/chat/completions", exact + " "));
    const test::HTTPTestResponse refused = connection.readResponse();
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(errorOf(refused), json::parse(R"({"message":"request body is too large",)"
                                            R"("type":"invalid_request_error","code":"request_too_large"})"));
    connection.send(httpRequest("GET", "/health"));
    EXPECT_EQ(connection.readResponse().body, R"({"status":"ok"})");
}

// Each bad head gets a 400 and its connection closes: a request line that is not HTTP, an unknown
// version, a blank before a colon, a tab inside a field name, and a head of about 70000 bytes.
void expectMalformedOrOversizedHeadsRefused(uint16_t port) {
    for (const std::string& request :
         {std::string("GARBAGE\r\n\r\n"), std::string("GET /health HTTP/9\r\n\r\n"),
          // A blank before the colon: not a Host header, and not a head to guess at.
          std::string("GET /health HTTP/1.1\r\nHost : 127.0.0.1\r\n\r\n"),
          std::string("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX\tY: 1\r\n\r\n"),
          "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n"}) {
        HTTPTestConnection connection(port);
        connection.send(request);
        EXPECT_EQ(connection.readResponse().status, 400);
        EXPECT_TRUE(connection.closedByServer(2s));
    }
    // Just under the cap is a request like any other.
    HTTPTestConnection connection(port);
    // A head of about 60000 bytes passes, so the cap on a head lies between the two sizes used
    // here.
    connection.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX: " + std::string(60000, 'a') + "\r\n\r\n");
    EXPECT_EQ(connection.readResponse().status, 200);
}

// /health takes only GET, so HEAD gets a 405. Its answer still has a content-length but no body
// bytes. The GET sent in the same write is then read whole, so the server framed the HEAD answer
// without a body.
void expectHeadWithoutABody(uint16_t port) {
    HTTPTestConnection connection(port);
    connection.send(httpRequest("HEAD", "/health") + httpRequest("GET", "/health"));
    const test::HTTPTestResponse head = connection.readResponse(/*headRequest=*/true);
    EXPECT_EQ(head.status, 405);
    EXPECT_NE(head.header("content-length"), std::nullopt);
    EXPECT_EQ(head.raw.find("{"), std::string::npos);
    EXPECT_EQ(connection.readResponse().body, R"({"status":"ok"})");
}

// Three groups of checks: upgrades are answered as plain requests, CONNECT is refused and closes
// the connection, and only the chunked transfer coding is accepted.
void expectUpgradeConnectAndCodings(uint16_t port) {
    const std::string health = httpRequest("GET", "/health");
    // An upgrade is not taken: the request is answered as it stands, and what follows it is the
    // next request, also after a body.
    for (const auto& [upgrade, status] : std::vector<std::pair<std::string, int>>{
             {httpRequest("GET", "/health", "", "", "Connection: Upgrade\r\nUpgrade: websocket\r\n"), 200},
             {httpRequest("GET", "/v1/models", "", "",
                          "Connection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\nHTTP2-Settings: "
                          "AAMAAABkAAQCAAAAAAIAAAAA\r\n"),
              200},
             {httpRequest("POST", "/v1/chat/completions", "{\"model\":", "application/json",
                          "Connection: Upgrade\r\nUpgrade: websocket\r\n"),
              400}}) {
        HTTPTestConnection connection(port);
        // Both requests go in one write: the upgrade request must be answered without switching,
        // and the bytes after it, even after a body, must be read as the next request.
        connection.send(upgrade + health);
        EXPECT_EQ(connection.readResponse().status, status) << upgrade;
        EXPECT_EQ(connection.readResponse().body, R"({"status":"ok"})") << upgrade;
        connection.send(health);
        EXPECT_EQ(connection.readResponse().body, R"({"status":"ok"})") << upgrade;
    }
    // A CONNECT opens no tunnel: it is refused, and since its client's next bytes were meant for
    // the tunnel, the connection closes instead of reading them as a request.
    for (const std::string host : {"127.0.0.1:443", "example.com:443"}) {
        HTTPTestConnection connection(port);
        connection.send("CONNECT " + host + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n" + health);
        const HTTPTestResponse refused = connection.readResponse();
        EXPECT_GE(refused.status, 400) << host;
        EXPECT_EQ(refused.header("connection"), "close") << host;
        EXPECT_TRUE(connection.closedByServer(2s)) << host;
    }
    // Only the chunked coding can be undone; any other is refused, and the connection closes
    // since the body's end is unknown.
    const std::string body = chatBody("hello");
    // The chunked body is one chunk (size in hex, CRLF, data, CRLF) and then the zero-size last
    // chunk. A 70-byte body, for instance, gets the size line "46".
    char size[16];
    std::snprintf(size, sizeof size, "%zx", body.size());
    const std::string chunked = size + ("\r\n" + body) + "\r\n0\r\n\r\n";
    // Only "chunked" alone, in any letter case, is accepted. Any list that holds another coding,
    // even one also naming chunked, gets a 501, and the connection closes because the body's end
    // is unknown.
    for (const auto& [coding, status] :
         std::vector<std::pair<std::string, int>>{{"chunked", 200},
                                                  {"Chunked", 200},
                                                  {"gzip, chunked", 501},
                                                  {"gzip", 501},
                                                  {"chunked, gzip", 501},
                                                  {"identity", 501},
                                                  {"x-custom ,chunked", 501}}) {
        HTTPTestConnection connection(port);
        connection.send("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                        "application/json\r\nTransfer-Encoding: " +
                        coding + "\r\n\r\n" + chunked + health);
        EXPECT_EQ(connection.readResponse().status, status) << coding;
        if (status == 200)
            EXPECT_EQ(connection.readResponse().body, R"({"status":"ok"})") << coding;
        else
            EXPECT_TRUE(connection.closedByServer(2s)) << coding;
    }
}

// A streamed answer to an HTTP/1.0 client carries no transfer-encoding, says "connection: close"
// and ends with "data: [DONE]" before the server closes. The close is what tells the client the
// stream has ended.
void expectHTTP10Clients(uint16_t port) {
    // A stream has no length: in HTTP/1.0 it is sent as it is, not chunked, and it ends where
    // the connection closes.
    {
        HTTPTestConnection connection(port);
        const std::string body = chatBody("hello", true);
        connection.send("POST /v1/chat/completions HTTP/1.0\r\nContent-Type: application/json\r\n"
                        "Content-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body);
        const HTTPTestResponse stream = connection.readResponse();
        EXPECT_EQ(stream.status, 200);
        EXPECT_EQ(stream.header("transfer-encoding"), std::nullopt);
        EXPECT_EQ(stream.header("connection"), "close");
        EXPECT_TRUE(stream.body.starts_with("data: {")) << stream.body;
        EXPECT_TRUE(stream.body.ends_with("\n\ndata: [DONE]\n\n")) << stream.body;
        EXPECT_TRUE(connection.closedByServer(2s));
    }
    // With keep-alive asked for, an answer of known length says it is kept, and it is.
    {
        HTTPTestConnection connection(port);
        const std::string health = "GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
        // Two rounds on one connection show the keep-alive is honoured, not only announced.
        for (int i = 0; i < 2; ++i) {
            connection.send(health);
            const HTTPTestResponse answer = connection.readResponse();
            EXPECT_EQ(answer.body, R"({"status":"ok"})");
            EXPECT_EQ(answer.header("connection"), "keep-alive");
        }
        // Without it, the connection closes after the answer, and says so.
        connection.send("GET /health HTTP/1.0\r\n\r\n");
        EXPECT_EQ(connection.readResponse().header("connection"), "close");
        EXPECT_TRUE(connection.closedByServer(2s));
    }
}

} // namespace test

namespace {

// The fixture owns one server and its fake backend per test. Members are built in declaration
// order and destroyed in reverse, so server_ goes before log_, and any logging during its shutdown
// still reaches /dev/null.
class HTTPServerTest : public testing::Test {
  protected:
    // Queue limit 4 and a 5 s heartbeat, so ordinary tests finish before any ping is due.
    void SetUp() override { startServer(4, 5s); }

    void startServer(int64_t queueLimit, std::chrono::nanoseconds heartbeat,
                     HTTPConnectionLimits limits = {}) {
        // The old server is destroyed before backend_ is replaced, so backend_ and server_ always
        // belong to the same server. start(0) binds an ephemeral port and returns it.
        server_.reset();
        backend_ = std::make_shared<test::FakeInferenceBackend>();
        server_ = std::make_unique<MorvaEngineHTTPServer>("gemma", queueLimit, backend_, heartbeat, limits);
        port_ = server_->start(0);
    }

    test::HTTPTestResponse exchange(const std::string& request, bool head = false) {
        HTTPTestConnection connection(port_);
        connection.send(request);
        return connection.readResponse(head);
    }

    // Keeps the request log out of the test output.
    UniqueFd devNull_{::open("/dev/null", O_WRONLY | O_CLOEXEC)};
    // devNull_ is declared first, so its descriptor exists before log_ is built and outlives it.
    ServerLog::ScopedOutput log_{{devNull_.get(), nullptr}};
    std::shared_ptr<test::FakeInferenceBackend> backend_;
    std::unique_ptr<MorvaEngineHTTPServer> server_;
    uint16_t port_ = 0;
};

TEST_F(HTTPServerTest, RouteAndStatusTable) {
    test::expectRouteAndStatusTable(port_);
}

// The fake's reply is checked field by field: an id of "chatcmpl-" plus 32 hex digits, the text
// message, the usage with cached_tokens, and finish_reason "stop". The "tool" message must give
// null content, one tool call whose arguments are JSON text in a string, and finish_reason
// "tool_calls".
TEST_F(HTTPServerTest, CompletionDocument) {
    const test::HTTPTestResponse response =
        exchange(httpRequest("POST", "/v1/chat/completions", chatBody("hello")));
    ASSERT_EQ(response.status, 200);
    const json document = json::parse(response.body);
    EXPECT_TRUE(std::regex_match(document["id"].get<std::string>(), std::regex("chatcmpl-[0-9a-f]{32}")));
    EXPECT_EQ(document["object"], "chat.completion");
    EXPECT_EQ(document["model"], "gemma");
    EXPECT_EQ(document["choices"][0]["message"],
              json::parse(R"({"role":"assistant","content":"Hello world"})"));
    EXPECT_EQ(document["choices"][0]["finish_reason"], "stop");
    EXPECT_EQ(document["usage"], json::parse(R"({"prompt_tokens":3,"completion_tokens":2,"total_tokens":5,)"
                                             R"("prompt_tokens_details":{"cached_tokens":1}})"));
    const json tools =
        json::parse(exchange(httpRequest("POST", "/v1/chat/completions", chatBody("tool"))).body);
    EXPECT_TRUE(tools["choices"][0]["message"]["content"].is_null());
    EXPECT_EQ(tools["choices"][0]["message"]["tool_calls"],
              json::parse(R"([{"id":"call_000000000000000000000001","type":"function",)"
                          R"("function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}}])"));
    EXPECT_EQ(tools["choices"][0]["finish_reason"], "tool_calls");
}

TEST_F(HTTPServerTest, OversizedBodyThenASecondRequestOnTheSameSocket) {
    test::expectOversizedBodyThenASecondRequest(port_);
}

// All four requests arrive in one write, and the first sleeps 50 ms. The answers must still come
// in request order, so the quick ones wait behind it.
TEST_F(HTTPServerTest, PipelinedRequestsAreAnsweredInOrder) {
    HTTPTestConnection connection(port_);
    connection.send(httpRequest("POST", "/v1/chat/completions", chatBody("sleep:50")) +
                    httpRequest("GET", "/health") + httpRequest("GET", "/v1/models") +
                    httpRequest("POST", "/v1/chat/completions", chatBody("hello")));
    EXPECT_EQ(json::parse(connection.readResponse().body)["choices"][0]["message"]["content"], "ok");
    EXPECT_EQ(connection.readResponse().body, R"({"status":"ok"})");
    EXPECT_EQ(json::parse(connection.readResponse().body)["object"], "list");
    EXPECT_EQ(json::parse(connection.readResponse().body)["choices"][0]["message"]["content"], "Hello world");
}

TEST_F(HTTPServerTest, MalformedOrOversizedHeadsAreRefusedAndTheConnectionCloses) {
    test::expectMalformedOrOversizedHeadsRefused(port_);
}

TEST_F(HTTPServerTest, HeadGetsHeadersWithoutABodyAndTheConnectionStaysUsable) {
    test::expectHeadWithoutABody(port_);
}

TEST_F(HTTPServerTest, UpgradeConnectAndTransferCodings) {
    test::expectUpgradeConnectAndCodings(port_);
}

TEST_F(HTTPServerTest, HTTP10Clients) {
    test::expectHTTP10Clients(port_);
}

// The heartbeat timer of a stream is freed when the stream ends, not when its connection closes.
TEST_F(HTTPServerTest, HeartbeatTimersEndWithTheirRequest) {
    startServer(4, 20ms);
    HTTPTestConnection connection(port_);
    for (int i = 0; i < 20; ++i) {
        connection.send(httpRequest("POST", "/v1/chat/completions", chatBody("stream:2", true)));
        EXPECT_EQ(connection.readResponse().status, 200);
        EXPECT_EQ(server_->heldTimerCount(), 0u) << "after stream " << i;
    }
    // A stream that is still running holds its one timer.
    connection.send(httpRequest("POST", "/v1/chat/completions", chatBody("wait", true)));
    connection.readUntil("\"role\":\"assistant\"");
    EXPECT_TRUE(eventually([&] { return server_->heldTimerCount() == 1; }));
}

// A heartbeat that comes due before the stream's head has been written waits for it: a ping
// ahead of the head would be read as the status line (seen under a sanitizer on a busy machine).
TEST_F(HTTPServerTest, AHeartbeatNeverPrecedesTheStreamsHead) {
    startServer(4, 1us);
    HTTPTestConnection connection(port_);
    for (int i = 0; i < 50; ++i) {
        connection.send(httpRequest("POST", "/v1/chat/completions", chatBody("stream:2", true)));
        const auto response = connection.readResponse();
        EXPECT_EQ(response.status, 200) << "stream " << i;
        EXPECT_EQ(response.header("content-type"), "text/event-stream") << "stream " << i;
    }
}

// A client that is slow to send its request, or idles between requests, loses its connection
// after the bound; one that waits for its answer never does.
TEST_F(HTTPServerTest, SlowAndIdleClientsAreClosedAfterTheirBounds) {
    // The request bound (200 ms) cuts off partialHead and partialBody with a 408 and a close. The
    // idle bound (300 ms) closes idle, which never sent anything, and kept after its answer.
    // answered waits 1000 ms for generation, longer than both bounds, and still gets its 200:
    // neither bound runs while an answer is being made.
    startServer(4, 5s, HTTPConnectionLimits{.requestTimeout = 200ms, .idleTimeout = 300ms});
    HTTPTestConnection partialHead(port_), partialBody(port_), idle(port_), kept(port_), answered(port_);
    partialHead.send("GET /health HTTP/1.1\r\nHo");
    partialBody.send(httpRequest("POST", "/v1/chat/completions", chatBody("hello")).substr(0, 120));
    kept.send(httpRequest("GET", "/health"));
    EXPECT_EQ(kept.readResponse().status, 200);
    answered.send(httpRequest("POST", "/v1/chat/completions", chatBody("sleep:1000")));
    for (HTTPTestConnection* slow : {&partialHead, &partialBody}) {
        const test::HTTPTestResponse timedOut = slow->readResponse();
        EXPECT_EQ(timedOut.status, 408);
        EXPECT_EQ(timedOut.header("connection"), "close");
        EXPECT_TRUE(slow->closedByServer(2s));
    }
    EXPECT_TRUE(idle.closedByServer(3s));
    EXPECT_TRUE(kept.closedByServer(3s));
    EXPECT_EQ(answered.readResponse().status, 200);

    // The bound runs from the request's first byte: sending a byte now and then does not extend
    // it.
    HTTPTestConnection trickle(port_);
    // About 230 bytes sent one at a time, each after waiting up to 20 ms for a close: at least 4.6
    // s if never cut off, far past the 200 ms bound.
    const std::string head = "GET /health HTTP/1.1\r\nX-Slow: " + std::string(200, 'a');
    std::size_t sent = 0;
    // Sending after the server has closed throws runtime_error; that also ends the loop, with sent
    // short of the head's size.
    try {
        for (; sent < head.size() && !trickle.closedByServer(20ms); ++sent)
            trickle.send(head.substr(sent, 1));
    } catch (const std::runtime_error&) {
    }
    EXPECT_LT(sent, head.size()) << "a trickling request was never cut off";
}

// With every connection taken by clients that send nothing, a new client is still answered: the
// connection that has waited longest for its request makes room.
TEST_F(HTTPServerTest, AFullConnectionTableMakesRoomForANewClient) {
    // Ten connections with unfinished heads exceed the maximum of 4. Each newcomer makes room by
    // closing the one that has waited longest for its request, so at least 6 are closed. At most
    // one connection over the maximum is held, hence at most 5 channels. The newest unfinished
    // head is still open.
    startServer(4, 5s, HTTPConnectionLimits{.maximumConnections = 4});
    EXPECT_EQ(server_->maximumConnections(), 4u);
    std::vector<std::unique_ptr<HTTPTestConnection>> slow;
    for (int i = 0; i < 10; ++i) {
        slow.push_back(std::make_unique<HTTPTestConnection>(port_));
        slow.back()->send("GET /health HTTP/1.1\r\n");
    }
    HTTPTestConnection client(port_);
    client.send(httpRequest("GET", "/health"));
    EXPECT_EQ(client.readResponse().body, R"({"status":"ok"})");
    EXPECT_LE(server_->childChannels().channelCount(), 5u);
    std::size_t closed = 0;
    for (const auto& connection : slow)
        closed += connection->closedByServer(200ms);
    EXPECT_GE(closed, 6u);
    EXPECT_FALSE(slow.back()->closedByServer(200ms)); // the newest one stays

    // Connections busy with an answer are never closed to make room: beyond the one connection
    // taken over the maximum, a new client waits until one of them has answered.
    slow.clear();
    client.close();
    // The second part starts from an empty table, so eviction left over from the first part cannot
    // skew it.
    ASSERT_TRUE(eventually([&] { return server_->childChannels().channelCount() == 0; }));
    std::vector<std::unique_ptr<HTTPTestConnection>> busy;
    for (int i = 0; i < 5; ++i) {
        busy.push_back(std::make_unique<HTTPTestConnection>(port_));
        busy.back()->send(httpRequest("POST", "/v1/chat/completions", chatBody("sleep:100")));
        // Waiting for each task count in turn keeps the five requests in order and makes sure all
        // five are busy, the maximum plus one, before the next client arrives.
        ASSERT_TRUE(eventually([&] { return server_->childChannels().taskCount() == std::size_t(i) + 1; }));
    }
    HTTPTestConnection waiting(port_);
    waiting.send(httpRequest("GET", "/health"));
    EXPECT_EQ(waiting.readResponse().body, R"({"status":"ok"})");
    EXPECT_LE(server_->childChannels().channelCount(), 5u);
    for (const auto& connection : busy)
        EXPECT_EQ(connection->readResponse().status, 200);
}

// A client that arrives at the maximum while the one idle connection's last answer is still
// leaving finds nothing to close, and accepting pauses; once that answer has left, the connection
// can make room, and the clients after it are served at once, not left in the backlog until the
// idle bound (60 s; a read here gives up after 10 s).
TEST_F(HTTPServerTest, AcceptingResumesOnceAnIdleConnectionsAnswerHasLeft) {
    // With room for one connection, reader's answers must still be being written when the arriving
    // client comes. reader's 4096-byte receive buffer and six answers to 1,000,000-character
    // messages keep the last write under way.
    startServer(4, 5s, HTTPConnectionLimits{.maximumConnections = 1});
    // Answers far beyond what the loopback buffers hold (at most 4 MiB on the server's side),
    // to a client that does not read them yet: the last write is still under way when the last
    // answer has ended.
    constexpr std::size_t answers = 6;
    const std::string request =
        httpRequest("POST", "/v1/chat/completions", chatBody(std::string(1000000, 'x')));
    HTTPTestConnection reader(port_, /*receiveBufferBytes=*/4096);
    std::string requests;
    for (std::size_t i = 0; i < answers; ++i)
        requests += request;
    reader.send(requests);
    // All six answers are generated and no task runs, yet reader has read none, so its connection
    // is idle with a write still pending.
    ASSERT_TRUE(eventually([&] {
        return backend_->generated().size() == answers && server_->childChannels().taskCount() == 0;
    }));

    HTTPTestConnection arriving(port_); // over the maximum, with no connection that can make room
    // Two channels show that arriving was taken in over the maximum. reader cannot be closed to
    // make room while its write is pending.
    ASSERT_TRUE(eventually([&] { return server_->childChannels().channelCount() == 2; }));
    // Reading all six answers ends the pending write, so reader's connection can now make room.
    for (std::size_t i = 0; i < answers; ++i)
        ASSERT_EQ(reader.readResponse().status, 200) << "answer " << i;

    // Each later client must be answered at once. A client left in the backlog would make
    // readResponse throw after its 10 s wait.
    for (int i = 0; i < 2; ++i) {
        HTTPTestConnection later(port_);
        later.send(httpRequest("GET", "/health"));
        test::HTTPTestResponse answer;
        ASSERT_NO_THROW(answer = later.readResponse()) << "client " << i << " was left in the backlog";
        EXPECT_EQ(answer.body, R"({"status":"ok"})");
    }
}

// A client that asks to hear from the server before it sends its body ("Expect: 100-continue",
// as curl does for a large one) gets "100 Continue" at once, or, for a declared body over the
// limit, the 413 that body would get, without sending it. An expectation the server does not
// know is refused; HTTP/1.0 has none, and a request without a body has nothing to wait for.
TEST_F(HTTPServerTest, ExpectationsAreAnsweredBeforeTheBody) {
    const std::string body = chatBody("hello");
    std::string exact = chatBody("hello");
    // The same padding as in expectOversizedBodyThenASecondRequest gives a body of exactly the
    // limit.
    exact.insert(exact.size() - 1, std::string(MorvaEngineHTTPServer::maximumBodyBytes - exact.size(), ' '));
    char size[16];
    std::snprintf(size, sizeof size, "%zx", body.size());
    const std::string chunked = size + ("\r\n" + body) + "\r\n0\r\n\r\n";
    // Builds a head with the given Expect value and framing header (Content-Length,
    // Transfer-Encoding or keep-alive), ending with the blank line.
    auto head = [](const std::string& version, const std::string& expect, const std::string& framing) {
        return "POST /v1/chat/completions HTTP/" + version +
               "\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nExpect: " + expect + "\r\n" +
               framing + "\r\n\r\n";
    };
    auto length = [](std::size_t bytes) { return "Content-Length: " + std::to_string(bytes); };
    // HTTP/1.0 closes after one answer unless keep-alive is asked for; the follow-up request needs
    // the connection to stay open.
    const std::string keptAlive = "\r\nConnection: keep-alive";
    struct Case {
        std::string what;
        std::string head;
        std::string body;
        bool continues; // "100 Continue" comes before the body is sent
        int status;
    };
    // The Expect value is read as a comma-separated list, in any letter case, with empty elements
    // skipped. Any element besides 100-continue gets a 417. HTTP/1.0 requests get no interim
    // answer and are served normally, whatever they expect.
    const std::vector<Case> cases = {
        {"within the limit", head("1.1", "100-continue", length(body.size())), body, true, 200},
        {"the limit exactly", head("1.1", "100-continue", length(exact.size())), exact, true, 200},
        {"letter case and an empty list element", head("1.1", " , 100-Continue", length(body.size())), body,
         true, 200},
        {"chunked", head("1.1", "100-continue", "Transfer-Encoding: chunked"), chunked, true, 200},
        {"over the limit", head("1.1", "100-continue", length(MorvaEngineHTTPServer::maximumBodyBytes + 1)),
         "", false, 413},
        {"unknown", head("1.1", "x-wait", length(body.size())), "", false, 417},
        {"unknown beside 100-continue", head("1.1", "100-continue, x-wait", length(body.size())), "", false,
         417},
        {"HTTP/1.0, 100-continue", head("1.0", "100-continue", length(body.size()) + keptAlive), body, false,
         200},
        {"HTTP/1.0, unknown", head("1.0", "x-wait", length(body.size()) + keptAlive), body, false, 200},
        {"no body", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n\r\n", "", false,
         200},
    };
    for (const Case& c : cases) {
        HTTPTestConnection connection(port_);
        // Only the head goes first, and the interim "100 Continue" must come alone before any body
        // is sent. The body follows only after it.
        if (c.continues) {
            connection.send(c.head);
            EXPECT_EQ(connection.readResponse().raw, "HTTP/1.1 100 Continue\r\n\r\n") << c.what;
            connection.send(c.body);
        } else {
            connection.send(c.head + c.body);
        }
        const test::HTTPTestResponse response = connection.readResponse();
        EXPECT_EQ(response.status, c.status) << c.what;
        // A follow-up with "Connection: close" shows the body was framed where the client meant,
        // so the connection went on parsing correctly.
        if (c.status == 200) {
            connection.send(httpRequest("GET", "/health", "", "", "Connection: close\r\n"));
            EXPECT_EQ(connection.readResponse().body, R"({"status":"ok"})") << c.what;
            continue;
        }
        // Refused before the body: what the client sends next would be read as that body.
        EXPECT_EQ(response.header("connection"), "close") << c.what;
        EXPECT_TRUE(connection.closedByServer(2s)) << c.what;
        if (c.status == 413)
            EXPECT_EQ(errorOf(response),
                      json::parse(R"({"message":"request body is too large",)"
                                  R"("type":"invalid_request_error","code":"request_too_large"})"));
    }
}

// When accepting fails for want of descriptors, the loop neither ends nor stops: it serves the
// connections it has, and accepts the waiting ones once descriptors are free again.
TEST_F(HTTPServerTest, AcceptingWithoutFreeDescriptorsWaitsAndGoesOn) {
    // A high maximum makes sure the refused accepts come from lack of descriptors, not from the
    // connection limit.
    startServer(4, 5s, HTTPConnectionLimits{.maximumConnections = 1000});
    const std::string health = httpRequest("GET", "/health");
    HTTPTestConnection served(port_);
    served.send(health);
    ASSERT_EQ(served.readResponse().status, 200);

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<UniqueFd> waiting;
    {
        // Three client sockets take the last descriptors, so the server's accepts fail.
        rlimit lowered = saved;
        // Server and test share the process's descriptor limit. Allowing only three more lets the
        // three client sockets take them all, so every accept on the server's side fails.
        lowered.rlim_cur = openDescriptorCount() + 3;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        for (int i = 0; i < 3; ++i)
            waiting.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (const UniqueFd& fd : waiting)
            EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        // While accepts keep failing, the connection already served must still be answered.
        std::this_thread::sleep_for(300ms); // several failed accepts
        served.send(health);
        EXPECT_EQ(served.readResponse().status, 200);
        ::setrlimit(RLIMIT_NOFILE, &saved);
    }
    // Once the limit is restored, each waiting socket gets its answer within 10 s. More than 12
    // bytes received covers the 12 of "HTTP/1.1 200".
    for (const UniqueFd& fd : waiting) {
        ASSERT_EQ(::send(fd.get(), health.data(), health.size(), MSG_NOSIGNAL), ssize_t(health.size()));
        pollfd readable{fd.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&readable, 1, 10000), 1);
        char answer[16] = {};
        EXPECT_GT(::recv(fd.get(), answer, sizeof answer - 1, 0), 12);
        EXPECT_TRUE(std::string(answer).starts_with("HTTP/1.1 200")) << answer;
    }
}

// The whole stream is fixed byte for byte: the head with its header order and letter case, then a
// role event, one event per tool call with its index, a finish event, the usage event with empty
// choices, and [DONE].
TEST_F(HTTPServerTest, StreamTranscriptsByteForByte) {
    HTTPTestConnection connection(port_);
    connection.send(httpRequest("POST", "/v1/chat/completions", chatBody("two-tools", true, true)));
    const test::HTTPTestResponse response = connection.readResponse();
    const std::string head = response.raw.substr(0, response.raw.find("\r\n\r\n") + 4);
    EXPECT_EQ(head, "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n"
                    "connection: keep-alive\r\ntransfer-encoding: chunked\r\n\r\n");
    // created and id differ per request, so they are taken from the first event and then expected
    // in every event.
    const std::smatch id = [&] {
        std::smatch m;
        std::regex_search(response.body, m,
                          std::regex(R"re("created":([0-9]+),"id":"(chatcmpl-[0-9a-f]{32})")re"));
        return m;
    }();
    // Three entries mean the pattern matched: the whole match plus its two groups.
    ASSERT_EQ(id.size(), 3u);
    const std::string common = R"("created":)" + id[1].str() + R"(,"id":")" + id[2].str() +
                               R"(","model":"gemma","object":"chat.completion.chunk")";
    auto event = [&](const std::string& delta, const std::string& finish) {
        return R"(data: {"choices":[{"delta":)" + delta + R"(,"finish_reason":)" + finish +
               R"(,"index":0}],)" + common + "}\n\n";
    };
    const std::string expected =
        event(R"({"role":"assistant"})", "null") +
        event(R"({"tool_calls":[{"function":{"arguments":"{\"city\":\"Paris\"}","name":"get_weather"},)"
              R"("id":"call_000000000000000000000001","index":0,"type":"function"}]})",
              "null") +
        event(R"({"tool_calls":[{"function":{"arguments":"{\"zone\":\"UTC\"}","name":"get_time"},)"
              R"("id":"call_000000000000000000000002","index":1,"type":"function"}]})",
              "null") +
        event("{}", R"("tool_calls")") + R"(data: {"choices":[],)" + common +
        R"(,"usage":{"completion_tokens":2,"prompt_tokens":3,"prompt_tokens_details":{"cached_tokens":1},)"
        R"("total_tokens":5}})"
        "\n\n"
        "data: [DONE]\n\n";
    EXPECT_EQ(response.body, expected);

    // Long arguments come in pieces of at most 1024 bytes; only the first names the call.
    connection.send(httpRequest("POST", "/v1/chat/completions", chatBody("long-tool", true)));
    const std::string body = connection.readResponse().body;
    std::vector<std::string> pieces;
    std::string joined;
    // Each event's JSON runs from after "data: " (6 bytes) to the blank line. Events without
    // tool_calls, such as the role and finish events, are skipped.
    for (std::size_t at = body.find("data: {"); at != std::string::npos; at = body.find("data: {", at + 1)) {
        const json chunk = json::parse(body.substr(at + 6, body.find("\n\n", at) - at - 6));
        if (!chunk["choices"][0]["delta"].contains("tool_calls"))
            continue;
        const json call = chunk["choices"][0]["delta"]["tool_calls"][0];
        EXPECT_EQ(call["index"], 0);
        // Only the first piece carries the call's id and function name; later pieces add arguments
        // only.
        EXPECT_EQ(call.contains("id"), pieces.empty());
        EXPECT_EQ(call["function"].contains("name"), pieces.empty());
        pieces.push_back(call["function"]["arguments"]);
        joined += pieces.back();
    }
    // The arguments {"text":"<2489 x>"} are 9 + 2489 + 2 = 2500 bytes, which split into 1024 +
    // 1024 + 452.
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].size(), 1024u);
    EXPECT_EQ(pieces[1].size(), 1024u);
    EXPECT_EQ(pieces[2].size(), 452u);
    EXPECT_EQ(joined, R"({"text":")" + std::string(2489, 'x') + "\"}");
}

// A failing stream keeps what it has already sent, ends with the error event and [DONE], and names
// no cause beyond the log. The same failure without streaming is a 500 envelope.
TEST_F(HTTPServerTest, StreamFailureEndsWithTheErrorEvent) {
    const std::string body =
        exchange(httpRequest("POST", "/v1/chat/completions", chatBody("fail", true))).body;
    const std::string tail =
        "data: {\"error\":{\"code\":\"internal_error\",\"message\":\"generation failed; see "
        "MorvaEngineServer stderr\",\"type\":\"server_error\"}}\n\ndata: [DONE]\n\n";
    ASSERT_GE(body.size(), tail.size());
    EXPECT_EQ(body.substr(body.size() - tail.size()), tail);
    EXPECT_NE(body.find(R"("content":"partial")"), std::string::npos);
    const test::HTTPTestResponse plain =
        exchange(httpRequest("POST", "/v1/chat/completions", chatBody("fail")));
    EXPECT_EQ(plain.status, 500);
    EXPECT_EQ(errorOf(plain)["type"], "server_error");
}

TEST_F(HTTPServerTest, StructuredOutputFailureReachesOnlyTheLog) {
    // The log goes to a pipe for these two requests only, so what the server writes about the
    // failure can be read back.
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    test::HTTPTestResponse plain;
    std::string streamed;
    {
        ServerLog::ScopedOutput output({writeEnd.get(), nullptr});
        plain = exchange(httpRequest("POST", "/v1/chat/completions", chatBody("structured-failure")));
        streamed =
            exchange(httpRequest("POST", "/v1/chat/completions", chatBody("structured-failure", true))).body;
    }
    // Closing the write end, after ScopedOutput has restored the old output, lets the read loop
    // below stop at end of file.
    writeEnd.reset();
    std::string log;
    char buffer[4096];
    for (ssize_t n; (n = ::read(readEnd.get(), buffer, sizeof buffer)) > 0;)
        log.append(buffer, static_cast<size_t>(n));

    EXPECT_EQ(plain.status, 500);
    EXPECT_EQ(errorOf(plain), json::parse(R"({"message":"generation failed; see MorvaEngineServer stderr",)"
                                          R"("type":"server_error","code":"internal_error"})"));
    EXPECT_NE(streamed.find(R"("code":"internal_error")"), std::string::npos);
    EXPECT_EQ(streamed.find("structured_output_failure"), std::string::npos);

    // The log must carry the failure's debugDescription for a decoderConsume/malformed failure.
    // The client, streamed or not, sees only internal_error, and the stream never names
    // structured_output_failure.
    const std::string debug = StructuredOutputFailure(StructuredOutputFailureKind::decoderConsume,
                                                      StructuredOutputFailureCause::malformed, {})
                                  .debugDescription();
    const std::regex failedLine(" failed phase=generating status=500 error=(.*)\n");
    size_t failures = 0;
    for (std::sregex_iterator it(log.begin(), log.end(), failedLine), end; it != end; ++it, ++failures)
        EXPECT_EQ((*it)[1].str(), debug);
    // Two failed lines, one for each request.
    EXPECT_EQ(failures, 2u) << log;
}

// A 600 ms wait at a 20 ms heartbeat spans about 30 intervals, so at least one ": ping" comment is
// expected, and none after [DONE].
TEST_F(HTTPServerTest, HeartbeatsWhileAStreamWaits) {
    // A wait many intervals long, so that a busy machine still sends pings during it.
    startServer(4, 20ms);
    const std::string body =
        exchange(httpRequest("POST", "/v1/chat/completions", chatBody("sleep:600", true))).body;
    EXPECT_NE(body.find(": ping\n\n"), std::string::npos);
    EXPECT_EQ(body.find(": ping", body.find("data: [DONE]")), std::string::npos);
}

// Limit 1 means one request generating plus one queued. The third gets a 429 at once, as a JSON
// envelope even though it asked for a stream.
TEST_F(HTTPServerTest, QueueLimitOneAdmitsTwoAndRefusesTheThird) {
    startServer(1, 5s);
    HTTPTestConnection first(port_), second(port_), third(port_);
    first.send(httpRequest("POST", "/v1/chat/completions", chatBody("sleep:300")));
    // Each step waits until the previous request is running or queued, so which one is refused is
    // fixed.
    ASSERT_TRUE(eventually([&] { return backend_->running() == 1; }));
    second.send(httpRequest("POST", "/v1/chat/completions", chatBody("hello", true)));
    ASSERT_TRUE(eventually([&] { return server_->coordinator().queuedCount() == 1; }));
    third.send(httpRequest("POST", "/v1/chat/completions", chatBody("hello", true)));
    const test::HTTPTestResponse refused = third.readResponse();
    EXPECT_EQ(refused.status, 429); // as JSON, although it asked for a stream
    EXPECT_EQ(errorOf(refused), json::parse(R"({"message":"generation queue is full",)"
                                            R"("type":"invalid_request_error","code":"queue_full"})"));
    EXPECT_EQ(first.readResponse().status, 200);
    EXPECT_EQ(second.readResponse().status, 200);
}

// The holder keeps the backend busy while four requests queue. Each is sent only after the queue
// has grown by one, so arrival order is fixed, and generation must follow it.
TEST_F(HTTPServerTest, WaitingRequestsGenerateInFIFOOrder) {
    startServer(8, 5s);
    HTTPTestConnection holder(port_);
    holder.send(httpRequest("POST", "/v1/chat/completions", chatBody("sleep:200")));
    ASSERT_TRUE(eventually([&] { return backend_->running() == 1; }));
    std::vector<std::unique_ptr<HTTPTestConnection>> waiting;
    for (int i = 0; i < 4; ++i) {
        waiting.push_back(std::make_unique<HTTPTestConnection>(port_));
        waiting.back()->send(httpRequest("POST", "/v1/chat/completions", chatBody("w" + std::to_string(i))));
        ASSERT_TRUE(eventually([&] { return server_->coordinator().queuedCount() == i + 1; }));
    }
    EXPECT_EQ(holder.readResponse().status, 200);
    for (auto& connection : waiting)
        EXPECT_EQ(connection->readResponse().status, 200);
    EXPECT_EQ(backend_->generated(), (std::vector<std::string>{"sleep:200", "w0", "w1", "w2", "w3"}));
}

// Closing the client mid-stream must cancel the run, free the coordinator's slot and end the task.
// A new request then succeeds.
TEST_F(HTTPServerTest, ClientDisconnectMidStreamCancelsTheRunAndFreesTheSlot) {
    {
        HTTPTestConnection connection(port_);
        connection.send(httpRequest("POST", "/v1/chat/completions", chatBody("wait", true)));
        connection.readUntil("\"role\":\"assistant\"");
        ASSERT_TRUE(eventually([&] { return backend_->running() == 1; }));
    }
    EXPECT_TRUE(eventually([&] { return backend_->cancellations() == 1; }));
    EXPECT_TRUE(eventually([&] { return !server_->coordinator().isActive(); }));
    EXPECT_TRUE(eventually([&] { return server_->childChannels().taskCount() == 0; }));
    EXPECT_EQ(exchange(httpRequest("POST", "/v1/chat/completions", chatBody("hello"))).status, 200);
}

// The cancellation count is read without polling, so shutdown returns only after the running
// stream has been cancelled. A second call must not throw.
TEST_F(HTTPServerTest, ShutdownCancelsRunningStreamsAndClosesConnections) {
    HTTPTestConnection connection(port_);
    connection.send(httpRequest("POST", "/v1/chat/completions", chatBody("wait", true)));
    connection.readUntil("\"role\":\"assistant\"");
    ASSERT_TRUE(eventually([&] { return backend_->running() == 1; }));
    server_->shutdown();
    EXPECT_EQ(backend_->cancellations(), 1);
    EXPECT_TRUE(connection.closedByServer(2s));
    EXPECT_NO_THROW(server_->shutdown()); // the same, finished shutdown
}

// A connection is freed once it has closed, whichever side ends it and however; the shutdown
// frees the rest.
TEST_F(HTTPServerTest, ConnectionsAreFreedOnEveryWayTheyEnd) {
    {
        HTTPTestConnection keptAlive(port_); // several requests, then the client closes
        for (int i = 0; i < 3; ++i) {
            keptAlive.send(httpRequest("GET", "/health"));
            EXPECT_EQ(keptAlive.readResponse().status, 200);
        }
    }
    {
        HTTPTestConnection closing(port_); // the server closes after answering
        closing.send(httpRequest("GET", "/health", "", "", "Connection: close\r\n"));
        EXPECT_EQ(closing.readResponse().status, 200);
        EXPECT_TRUE(closing.closedByServer(2s));
    }
    {
        HTTPTestConnection notHTTP(port_); // refused as a protocol error
        notHTTP.send("NOT HTTP\r\n\r\n");
        EXPECT_EQ(notHTTP.readResponse().status, 400);
        EXPECT_TRUE(notHTTP.closedByServer(2s));
    }
    {
        HTTPTestConnection streamed(port_); // a whole stream
        streamed.send(httpRequest("POST", "/v1/chat/completions", chatBody("stream:3", true)));
        EXPECT_EQ(streamed.readResponse().status, 200);
    }
    {
        HTTPTestConnection halfHead(port_); // reset inside a request head
        halfHead.send("GET /health HTTP/1.1\r\nHo");
        halfHead.reset();
    }
    {
        HTTPTestConnection abandoned(port_); // reset in the middle of a stream
        abandoned.send(httpRequest("POST", "/v1/chat/completions", chatBody("wait", true)));
        abandoned.readUntil("\"role\":\"assistant\"");
        abandoned.reset();
    }
    // Freeing happens on the server's thread after each close, hence the polling.
    EXPECT_TRUE(eventually([&] { return server_->liveConnectionCount() == 0; }))
        << server_->liveConnectionCount() << " connections still in memory";
    EXPECT_EQ(server_->childChannels().channelCount(), 0u);

    // Open at the shutdown: idle, inside a head, and streaming.
    HTTPTestConnection idle(port_), partial(port_), streaming(port_);
    partial.send("POST /v1/chat/completions HTTP/1.1\r\n");
    streaming.send(httpRequest("POST", "/v1/chat/completions", chatBody("wait", true)));
    streaming.readUntil("\"role\":\"assistant\"");
    // Three live connections — idle, mid-head and streaming — and right after shutdown returns
    // there are none.
    ASSERT_TRUE(eventually([&] { return server_->liveConnectionCount() == 3; }));
    server_->shutdown();
    EXPECT_EQ(server_->liveConnectionCount(), 0u);
}

// The second server's start throws system_error for the port already bound. Its shutdown runs even
// though it never started.
TEST(HTTPServer, BindingATakenPortFails) {
    auto backend = std::make_shared<test::FakeInferenceBackend>();
    MorvaEngineHTTPServer first("gemma", 4, backend, 5s);
    const uint16_t port = first.start(0);
    MorvaEngineHTTPServer second("gemma", 4, backend, 5s);
    EXPECT_THROW(second.start(port), std::system_error);
    second.shutdown();
}

// An answer that cannot be built (a model id that no JSON text can carry) fails that request
// alone: a 500 envelope, and the connection and the server go on serving.
TEST(HTTPServer, AFailureOnTheEventLoopIsAnsweredAndServingGoesOn) {
    // The model id is not valid UTF-8, so the models list cannot be written as JSON. That one
    // request gets a 500 with a generic message, and both this connection and a new one go on
    // being served.
    UniqueFd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    ServerLog::ScopedOutput log({devNull.get(), nullptr});
    MorvaEngineHTTPServer server("gemma\xff", 4, std::make_shared<test::FakeInferenceBackend>(), 5s);
    const uint16_t port = server.start(0);
    HTTPTestConnection connection(port);
    connection.send(httpRequest("GET", "/v1/models"));
    const test::HTTPTestResponse failed = connection.readResponse();
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(errorOf(failed), json::parse(R"({"message":"request failed; see MorvaEngineServer stderr",
                                             "type":"server_error","code":"internal_error"})"));
    connection.send(httpRequest("GET", "/health"));
    EXPECT_EQ(connection.readResponse().body, R"({"status":"ok"})");
    HTTPTestConnection another(port);
    another.send(httpRequest("GET", "/health"));
    EXPECT_EQ(another.readResponse().status, 200);
}

// The empty text still gives one empty fragment. 1023 bytes of "a" plus the two-byte é would
// exceed 1024, so the é starts the second fragment. With a limit of 2, "e" and its combining
// accent (3 bytes) stay together, so a fragment may exceed the limit rather than split them.
TEST(ServerHTTPHandler, Utf8FragmentsNeverSplitACharacter) {
    EXPECT_EQ(ServerHTTPHandler::utf8Fragments("", 1024), std::vector<std::string>{""});
    const std::string text = std::string(1023, 'a') + "\xC3\xA9" + "b";
    EXPECT_EQ(ServerHTTPHandler::utf8Fragments(text, 1024),
              (std::vector<std::string>{std::string(1023, 'a'), "\xC3\xA9"
                                                                "b"}));
    EXPECT_EQ(ServerHTTPHandler::utf8Fragments("e\xCC\x81xyz", 2),
              (std::vector<std::string>{"e\xCC\x81", "xy", "z"}));
}

// Accepted: any 127.x.y.z dotted quad, localhost in any letter case with one trailing dot, and ::1
// in brackets in short or full form, each optionally followed by a port and surrounded by blanks.
// Refused: shortened or hex IPv4, other addresses, a trailing dot on an IP, an empty or
// non-numeric port, and a suffix or space inside the name.
TEST(ServerHTTPHandler, LoopbackHosts) {
    for (const char* host : {"127.0.0.1", "127.0.0.1:8080", "localhost", "LocalHost:1", "[::1]", "[::1]:8080",
                             "[0:0:0:0:0:0:0:1]", "127.255.0.9:80", "localhost.", "LOCALHOST.:8080",
                             " \tlocalhost:8080\t ", " [::1] "})
        EXPECT_TRUE(ServerHTTPHandler::isLoopbackHost(host)) << host;
    for (const char* host :
         {"", "example.com", "localhost.example.com", "127.0.0.1.example.com", "127.1", "0x7f.0.0.1",
          "10.0.0.1", "[::2]", "[::1", "localhost:", "localhost:80x", "[::1]x", "0.0.0.0", "localhost..",
          ".localhost", "127.0.0.1.", "local host", " "})
        EXPECT_FALSE(ServerHTTPHandler::isLoopbackHost(host)) << host;
    // A NUL byte ends no name (the HTTP reader refuses one in a header before it gets here).
    for (const std::string& host : {std::string("127.0.0.1\0.example.com", 22), std::string("[::1\0]", 6),
                                    std::string("[::1\0x]:80", 10), std::string("localhost\0", 10)})
        EXPECT_FALSE(ServerHTTPHandler::isLoopbackHost(host)) << host.substr(0, host.find('\0'));
}

} // namespace
} // namespace morva
