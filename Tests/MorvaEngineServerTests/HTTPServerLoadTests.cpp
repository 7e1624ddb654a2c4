// A bounded loopback load: 1,000 requests mixing malformed, oversized, valid and abandoned
// streaming requests from several clients at once. Afterwards the server still answers, holds no
// slot, no connection (neither in its registry nor in memory) and no task, and the process is
// back to its descriptors (and, within the allocator's caching, its memory).

#include "MorvaEngineServer/Core/HTTP/MorvaEngineHTTPServer.hpp"
#include "MorvaEngineServer/Core/Process/ServerLog.hpp"
#include "Platform/OpenDescriptors.hpp"

#include "Support/FakeInferenceBackend.hpp"
#include "Support/HTTPTestClient.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <fstream>
#include <malloc.h>
#include <thread>

namespace morva {
namespace {

using namespace std::chrono_literals;

long residentKiB() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

std::string body(const std::string& text, bool stream) {
    return std::string(R"({"model":"gemma","stream":)") + (stream ? "true" : "false") +
           R"(,"messages":[{"role":"user","content":")" + text + R"("}]})";
}

TEST(HTTPServerLoad, ThousandMixedRequestsLeaveNothingBehind) {
    UniqueFd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    ServerLog::ScopedOutput log({devNull.get(), nullptr});
    auto backend = std::make_shared<test::FakeInferenceBackend>();
    MorvaEngineHTTPServer server("gemma", 4, backend, 20ms);
    const uint16_t port = server.start(0);
    const std::string oversized(MorvaEngineHTTPServer::maximumBodyBytes + 1, ' ');

    // Warm up once so that lazily made state counts in the baseline.
    test::HTTPTestConnection(port).send(test::httpRequest("GET", "/health"));
    std::this_thread::sleep_for(50ms);
    const std::size_t descriptorsBefore = openDescriptorCount();
    ::malloc_trim(0);
    const long residentBefore = residentKiB();

    constexpr int clients = 8, perClient = 125;
    std::atomic<int> answered{0}, unexpected{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            for (int i = 0; i < perClient; ++i) {
                try {
                    test::HTTPTestConnection connection(port);
                    int expected = 0;
                    switch ((c * perClient + i) % 5) {
                    case 0:
                        connection.send("NOT HTTP AT ALL\r\n\r\n");
                        expected = 400;
                        break;
                    case 1:
                        connection.send(test::httpRequest("POST", "/v1/chat/completions", oversized));
                        expected = 413;
                        break;
                    case 2:
                        connection.send(test::httpRequest("POST", "/v1/chat/completions", "{\"model\":"));
                        expected = 400;
                        break;
                    case 3:
                        connection.send(
                            test::httpRequest("POST", "/v1/chat/completions", body("hello", false)));
                        expected = 200;
                        break;
                    case 4:
                        // Abandoned: read the stream's start (or a 429), then hang up.
                        connection.send(
                            test::httpRequest("POST", "/v1/chat/completions", body("stream:20", true)));
                        connection.readUntil("\r\n\r\n");
                        ++answered;
                        continue;
                    }
                    const int status = connection.readResponse().status;
                    if (status != expected && status != 429)
                        ++unexpected;
                    ++answered;
                } catch (const std::exception&) {
                    ++unexpected;
                }
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(answered, clients * perClient);
    EXPECT_EQ(unexpected, 0);

    auto settled = [&] {
        return server.liveConnectionCount() == 0 && server.childChannels().channelCount() == 0 &&
               server.childChannels().taskCount() == 0 && !server.coordinator().isActive() &&
               server.coordinator().admittedCount() == 0;
    };
    for (int i = 0; i < 1000 && !settled(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(settled());
    test::HTTPTestConnection check(port);
    check.send(test::httpRequest("GET", "/health"));
    EXPECT_EQ(check.readResponse().body, R"({"status":"ok"})");
    check.close();
    for (int i = 0; i < 100 && server.liveConnectionCount() != 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
    // Freed memory that the allocator keeps in its per-thread arenas is handed back first.
    ::malloc_trim(0);
    const long grown = residentKiB() - residentBefore;
    std::cout << "resident memory: " << residentBefore << " KiB before, " << residentBefore + grown
              << " KiB after 1000 requests\n";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A sanitizer holds freed memory back on purpose (quarantine, shadow, histories), so the
    // bound means something only without one; the sanitizer itself reports what leaks.
    EXPECT_LT(grown, 64 * 1024) << "KiB";
#endif
}

} // namespace
} // namespace morva
