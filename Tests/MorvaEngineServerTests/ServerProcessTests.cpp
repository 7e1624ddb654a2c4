// The process life of the server around the scripted fake backend: statuses, the readiness line,
// signals and the parent watch.

#include "Platform/OpenDescriptors.hpp"
#include "Support/BuiltProgram.hpp"
#include "Support/HTTPTestClient.hpp"
#include "Support/ReadToEnd.hpp"
#include "Support/SanitizedBuild.hpp"
#include "Support/TempDirectory.hpp"
#include "Support/TinyServerModel.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace morva {
namespace {

using namespace std::chrono_literals;

const std::string fakeServer = "MorvaEngineServerFake";
const std::string realServer = "MorvaEngineServer";
const std::string tinyServer = "MorvaEngineServerTiny";

class ServerProcess {
  public:
    // `launcher`: a command line that execs the server in its turn (it runs with the server's pid).
    explicit ServerProcess(const std::vector<std::string>& arguments, const std::string& program = fakeServer,
                           const std::vector<std::string>& launcher = {}) {
        int out[2], err[2];
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<std::string> all = launcher;
        all.push_back(test::builtProgram(program));
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawnp(&pid_, all[0].c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        out_.reset(out[0]);
        err_.reset(err[0]);
    }
    ~ServerProcess() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // The first line on standard output (the readiness line), within 10 seconds (the waits here
    // are stretched in a sanitized build, whose programs start and run several times slower).
    std::string readLine() {
        std::string line;
        char c;
        while (line.empty() || line.back() != '\n') {
            pollfd p{out_.get(), POLLIN, 0};
            if (::poll(&p, 1, pollWait) <= 0 || ::read(out_.get(), &c, 1) != 1)
                break;
            line += c;
        }
        return line;
    }

    // The exit status (or 128 + signal), waiting at most 15 seconds.
    int wait() {
        for (int i = 0; i < 1500 * test::slowdown; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }

    std::string standardOutput() { return test::readToEnd(out_.get()); }
    std::string standardError() { return std::exchange(errorSeen_, {}) + test::readToEnd(err_.get()); }
    // Reads standard error until `text` appears after what earlier calls found (10 seconds at most).
    bool awaitError(const std::string& text) {
        for (;;) {
            if (const std::size_t at = errorSeen_.find(text, errorFound_); at != std::string::npos) {
                errorFound_ = at + text.size();
                return true;
            }
            pollfd p{err_.get(), POLLIN, 0};
            char buffer[4096];
            const ssize_t n = ::poll(&p, 1, pollWait) > 0 ? ::read(err_.get(), buffer, sizeof buffer) : 0;
            if (n <= 0)
                return false;
            errorSeen_.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // The log reader goes away: the server's next log line meets a closed pipe.
    void closeStandardError() { err_.reset(); }
    pid_t pid() const { return pid_; }
    void signal(int number) { ::kill(pid_, number); }

  private:
    static constexpr int pollWait = static_cast<int>(test::scaledWait(10000ms).count());

    pid_t pid_ = -1;
    bool exited_ = false;
    UniqueFd out_, err_;
    std::string errorSeen_;
    std::size_t errorFound_ = 0;
};

// Words of the long prompt: its whole prefill on the tiny model takes minutes, one chunk of it
// a fraction of a second.
constexpr int longPromptWords = 12000; // 60,022 tokens

uint16_t freePort() {
    // Bind port 0, read the number back, release it: good enough for a test on loopback.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

TEST(ServerProcess, HelpAndRefusedCommandLines) {
    ServerProcess help({"--port", "0", "--help"});
    EXPECT_EQ(help.wait(), 2); // a refused value before --help wins
    ServerProcess asked({"--model", "m", "--help"});
    EXPECT_EQ(asked.wait(), 0);
    EXPECT_EQ(asked.standardError(), "");
    ServerProcess plain({"-h"});
    EXPECT_EQ(plain.wait(), 0);
    const std::string usage = plain.standardOutput();
    EXPECT_TRUE(
        usage.starts_with("usage: MorvaEngineServer --model <completed .vexlor directory> [options]\n\n"));
    EXPECT_TRUE(usage.ends_with("  --help                 Show this help.\n"));
    EXPECT_EQ(plain.standardError(), "");
    ServerProcess empty({});
    EXPECT_EQ(empty.wait(), 2);
    EXPECT_EQ(empty.standardError(), "error: --model is required\n\n" + usage);
    // An id that is not UTF-8 could never be written into a JSON answer; a line feed or another
    // control character in it would split or garble the readiness line.
    const std::string control = "--model-id must not contain control characters";
    const std::vector<std::pair<std::string, std::string>> refusedIDs = {
        {"gemma\xff", "--model-id must be valid UTF-8"},
        {"a\nb", control},
        {"a\tb", control},
        {"a\x7f", control},
        {"\xc2\x85", control},
    };
    for (const auto& [id, message] : refusedIDs) {
        SCOPED_TRACE(::testing::PrintToString(id));
        ServerProcess refused({"--model", "m", "--model-id", id});
        ASSERT_EQ(refused.wait(), 2); // a server that started would never end its output
        EXPECT_EQ(refused.standardOutput(), "");
        EXPECT_EQ(refused.standardError(), "error: " + message + "\n\n" + usage);
    }
}

// A launcher whose log reader went away: the log lines of a request meet a closed pipe, are
// dropped, and the server answers and goes on serving until it is told to stop.
TEST(ServerProcess, AClosedStandardErrorDropsTheLogAndServes) {
    const uint16_t port = freePort();
    ServerProcess server({"--model", "m", "--port", std::to_string(port), "--model-id", "x"});
    ASSERT_FALSE(server.readLine().empty());
    server.closeStandardError();
    for (int round = 0; round < 2; ++round) {
        test::HTTPTestConnection connection(port);
        connection.send(test::httpRequest("POST", "/v1/chat/completions",
                                          R"({"model":"x","messages":[{"role":"user","content":"hello"}]})"));
        const test::HTTPTestResponse answer = connection.readResponse();
        EXPECT_EQ(answer.status, 200);
        EXPECT_NE(answer.body.find("Hello world"), std::string::npos) << answer.body;
    }
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0);
}

TEST(ServerProcess, ReadinessLineThenSIGTERMDuringAStreamExitsZero) {
    const uint16_t port = freePort();
    ServerProcess server({"--model", "m", "--port", std::to_string(port), "--model-id", "x", "--max-context",
                          "4096", "--prompt-cache-mode", "off"});
    const std::string ready = server.readLine();
    EXPECT_EQ(ready, "MorvaEngineServer ready at http://127.0.0.1:" + std::to_string(port) +
                         " model=x context=4096 prompt_cache=off\n");
    test::HTTPTestConnection connection(port);
    connection.send(
        test::httpRequest("POST", "/v1/chat/completions",
                          R"({"model":"x","stream":true,"messages":[{"role":"user","content":"wait"}]})"));
    connection.readUntil("\"role\":\"assistant\"");
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0);
    EXPECT_TRUE(connection.closedByServer(2s));
}

// The address space of the running server is capped just above what it uses, so the next
// request thread cannot get its stack: that request is answered 503, and once the cap is lifted
// the server serves as before.
TEST(ServerProcess, ARequestThreadThatCannotStartIsRefusedAndServingGoesOn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's own mappings do not fit under an address-space cap";
#endif
    const uint16_t port = freePort();
    ServerProcess server({"--model", "m", "--port", std::to_string(port), "--model-id", "x"});
    ASSERT_FALSE(server.readLine().empty());
    const std::string hello = test::httpRequest(
        "POST", "/v1/chat/completions", R"({"model":"x","messages":[{"role":"user","content":"hello"}]})");
    test::HTTPTestConnection connection(port);

    std::ifstream statusFile("/proc/" + std::to_string(server.pid()) + "/status");
    std::string line;
    rlim_t usedKiB = 0;
    while (std::getline(statusFile, line))
        if (line.starts_with("VmSize:"))
            usedKiB = std::stoull(line.substr(7));
    ASSERT_GT(usedKiB, 0u);
    rlimit previous{};
    ASSERT_EQ(::prlimit(server.pid(), RLIMIT_AS, nullptr, &previous), 0);
    // 4 MiB of room: enough for the request's own allocations, not for a thread's 8 MiB stack.
    const rlimit capped{usedKiB * 1024 + (4u << 20), previous.rlim_max};
    ASSERT_EQ(::prlimit(server.pid(), RLIMIT_AS, &capped, nullptr), 0);
    connection.send(hello);
    const test::HTTPTestResponse refused = connection.readResponse();
    EXPECT_EQ(refused.status, 503);
    EXPECT_NE(refused.body.find(R"("code":"service_unavailable")"), std::string::npos) << refused.body;

    ASSERT_EQ(::prlimit(server.pid(), RLIMIT_AS, &previous, nullptr), 0);
    connection.send(hello);
    const test::HTTPTestResponse served = connection.readResponse();
    EXPECT_EQ(served.status, 200);
    EXPECT_NE(served.body.find("Hello world"), std::string::npos) << served.body;
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0);
    EXPECT_NE(server.standardError().find(" failed phase=accepted status=503 error="), std::string::npos);
}

// A client that leaves while its long prompt is being prefilled frees the generation slot after
// the chunk under way, not after the whole prompt (which would take far longer than the client
// below waits): the next request is answered as if the long one had never come. A shutdown
// during such a prefill ends as soon.
TEST(ServerProcess, AClientThatLeavesMidPrefillFreesTheSlotAtOnce) {
    const auto model = test::writeTinyServerModel();
    const uint16_t port = freePort();
    ServerProcess server({"--model", model->path(), "--port", std::to_string(port), "--model-id", "gemma",
                          "--max-context", "65536", "--integrity", "trusted-receipt"},
                         tinyServer);
    ASSERT_FALSE(server.readLine().empty());
    auto exchange = [&](const std::string& body) {
        test::HTTPTestConnection connection(port);
        connection.send(test::httpRequest("POST", "/v1/chat/completions", body));
        return connection.readResponse();
    };
    const std::string shortRequest =
        R"({"model":"gemma","max_tokens":8,"temperature":0,"messages":[{"role":"user","content":"Name a colour."}]})";
    const test::HTTPTestResponse before = exchange(shortRequest);
    ASSERT_EQ(before.status, 200) << before.body;
    ASSERT_TRUE(server.awaitError(" generating\n"));

    std::string words;
    for (int i = 0; i < longPromptWords; ++i)
        words += " w" + std::to_string(300 + i % 700);
    const std::string longRequest =
        R"({"model":"gemma","max_tokens":1,"stream":true,"messages":[{"role":"user","content":")" + words +
        R"("}]})";
    {
        test::HTTPTestConnection leaving(port);
        leaving.send(test::httpRequest("POST", "/v1/chat/completions", longRequest));
        leaving.readUntil("\"role\":\"assistant\"");
        ASSERT_TRUE(server.awaitError(" generating\n")); // the prefill starts right after this line
    }
    const test::HTTPTestResponse after = exchange(shortRequest);
    ASSERT_EQ(after.status, 200) << after.body;
    const nlohmann::json expected = nlohmann::json::parse(before.body),
                         got = nlohmann::json::parse(after.body);
    EXPECT_EQ(got["choices"], expected["choices"]);
    EXPECT_EQ(got["usage"], expected["usage"]);

    // Nor does the shutdown wait for a whole prefill (wait() gives up after 15 seconds).
    test::HTTPTestConnection staying(port);
    staying.send(test::httpRequest("POST", "/v1/chat/completions", longRequest));
    staying.readUntil("\"role\":\"assistant\"");
    ASSERT_TRUE(server.awaitError(" generating\n"));
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0);
}

TEST(ServerProcess, ABusyPortExitsOne) {
    const uint16_t port = freePort();
    ServerProcess first({"--model", "m", "--port", std::to_string(port)});
    ASSERT_FALSE(first.readLine().empty());
    ServerProcess second({"--model", "m", "--port", std::to_string(port)});
    EXPECT_EQ(second.wait(), 1);
    EXPECT_EQ(second.standardOutput(), "");
    EXPECT_TRUE(second.standardError().starts_with("error: ")) << second.standardError();
    first.signal(SIGINT);
    EXPECT_EQ(first.wait(), 0);
}

// More clients that connect and send nothing, or half a request head, than the server keeps
// connections open (here a limit of 64 descriptors): the server still answers a new client, never
// runs out of descriptors, and has as many open as before once the clients are gone.
TEST(ServerProcess, MoreSlowClientsThanTheConnectionCapStillLeaveRoom) {
    const uint16_t port = freePort();
    std::optional<ServerProcess> started;
    {
        // The server inherits the limit it starts under.
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        rlimit lowered = saved;
        lowered.rlim_cur = 64;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        started.emplace(std::vector<std::string>{"--model", "m", "--port", std::to_string(port)});
        ::setrlimit(RLIMIT_NOFILE, &saved);
    }
    ServerProcess& server = *started;
    ASSERT_TRUE(server.readLine().starts_with("MorvaEngineServer ready at "));
    const std::size_t before = openDescriptorCount(server.pid());
    ASSERT_GT(before, 0u);
    {
        std::vector<std::unique_ptr<test::HTTPTestConnection>> slow;
        for (int i = 0; i < 150; ++i) {
            // Paced, so that the connects do not outrun the accepts and overflow the listen
            // backlog of 16 (an overflowing connect waits a second for its retry).
            std::this_thread::sleep_for(1ms);
            slow.push_back(std::make_unique<test::HTTPTestConnection>(port));
            if (i % 2 == 0)
                slow.back()->send("GET /health HTTP/1.1\r\nHo");
        }
        test::HTTPTestConnection client(port);
        client.send(test::httpRequest("GET", "/health"));
        EXPECT_EQ(client.readResponse().body, R"({"status":"ok"})");
        EXPECT_LT(openDescriptorCount(server.pid()), 64u);
    }
    for (int i = 0; i < 500 && openDescriptorCount(server.pid()) != before; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(openDescriptorCount(server.pid()), before);
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0);
}

// The real program loads a model session: a directory without a tokenizer ends the start with the
// load's error.
TEST(ServerProcess, TheRealServerReportsALoadFailureAndExitsOne) {
    ::unsetenv("MORVA_ENGINE_TOKENIZER_DIR");
    testing::TempDirectory empty;
    ServerProcess server({"--model", empty.path(), "--port", std::to_string(freePort())}, realServer);
    EXPECT_EQ(server.wait(), 1);
    EXPECT_EQ(server.standardOutput(), "");
    EXPECT_EQ(server.standardError(),
              "error: installed tokenizer is missing chat_template.jinja; reinstall the model\n");
}

// Bytes the process holds locked in memory (VmLck), or -1 when it cannot be read.
int64_t lockedBytesOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmLck:"))
            return std::stoll(line.substr(6)) * 1024;
    return -1;
}

// The dense weights and the expert slots are locked in memory, so expert reads cannot push them
// out when memory is short. Where the lock is refused (no CAP_IPC_LOCK, a locked-memory limit of
// 0), the server says so once in its log and answers as it does with the lock.
TEST(ServerProcess, TheWeightsAreLockedInMemoryAndARefusedLockIsLoggedOnceAndServes) {
    if (test::sanitizedBuild)
        GTEST_SKIP() << "a sanitizer's runtime makes mlock succeed without locking anything";
    const auto model = test::writeTinyServerModel();
    const std::string request =
        R"({"model":"gemma","max_tokens":8,"temperature":0,"messages":[{"role":"user","content":"Name a colour."}]})";
    std::optional<nlohmann::json> answer;
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "lock refused" : "lock allowed");
        // setpriv drops the capability from what the server can ever hold; prlimit sets the limit.
        const std::vector<std::string> launcher =
            refused
                ? std::vector<std::string>{"setpriv", "--bounding-set=-ipc_lock", "prlimit", "--memlock=0"}
                : std::vector<std::string>{};
        const uint16_t port = freePort();
        ServerProcess server({"--model", model->path(), "--port", std::to_string(port), "--model-id", "gemma",
                              "--integrity", "trusted-receipt"},
                             tinyServer, launcher);
        ASSERT_TRUE(server.readLine().starts_with("MorvaEngineServer ready at "));
        test::HTTPTestConnection connection(port);
        connection.send(test::httpRequest("POST", "/v1/chat/completions", request));
        const test::HTTPTestResponse response = connection.readResponse();
        ASSERT_EQ(response.status, 200) << response.body;
        const int64_t locked = lockedBytesOf(server.pid());
        server.signal(SIGTERM);
        EXPECT_EQ(server.wait(), 0);
        const std::string log = server.standardError();
        const std::string warning = "warning: could not lock the ";
        const nlohmann::json choices = nlohmann::json::parse(response.body)["choices"];
        if (refused) {
            EXPECT_EQ(locked, 0);
            const std::size_t at = log.find(warning + "resident weights (");
            EXPECT_NE(at, std::string::npos) << log;
            EXPECT_EQ(log.find(warning, at + 1), std::string::npos) << "said more than once:\n" << log;
            if (answer) {
                EXPECT_EQ(choices, *answer);
            }
        } else if (log.find(warning) == std::string::npos) {
            // Locked: at least the dense weights of model_weights.bin.
            const auto weights = std::filesystem::file_size(model->path() + "/model_weights.bin");
            EXPECT_GT(locked, static_cast<int64_t>(weights) / 2);
            answer = choices;
        }
    }
}

// A receipt written for another path cannot vouch for the directory: the start says so in one
// line, verifies the weights in full and serves.
TEST(ServerProcess, AReceiptForAnotherPathFallsBackToFullVerification) {
    testing::TempDirectory folder;
    testing::VexlorFixtureSpec spec = test::tinyServerModelSpec();
    spec.keepAt = folder.path() + "/installed";
    { testing::VexlorFixture fixture(spec); }
    const std::string moved = folder.path() + "/moved";
    ASSERT_EQ(::rename(spec.keepAt.c_str(), moved.c_str()), 0);

    const uint16_t port = freePort();
    ServerProcess server({"--model", moved, "--port", std::to_string(port), "--integrity", "trusted-receipt"},
                         tinyServer);
    EXPECT_TRUE(server.readLine().starts_with("MorvaEngineServer ready at "));
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0);
    const std::string log = server.standardError();
    EXPECT_TRUE(log.starts_with("warning: trusted receipt unusable (trusted install receipt invalid: "));
    EXPECT_NE(log.find("); verifying in full\n"), std::string::npos) << log;
}

} // namespace
} // namespace morva
