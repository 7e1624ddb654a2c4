// A bounded loopback load: 1,000 requests mixing malformed, oversized, valid and abandoned
// streaming requests from several clients at once. Afterwards the server still answers, holds no
// slot, no connection (neither in its registry nor in memory) and no task, and the process is
// back to its descriptors (and, within the allocator's caching, its memory).

#include "MorvaEngineServer/Core/HTTP/MorvaEngineHTTPServer.hpp"
#include "MorvaEngineServer/Core/Process/ServerLog.hpp"
#include "Platform/OpenDescriptors.hpp"

#include "Support/FakeInferenceBackend.hpp"
#include "Support/HTTPTestClient.hpp"
#include "Support/SanitizedBuild.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <fstream>
#include <malloc.h>
#include <thread>

#if defined(MORVA_TEST_ADDRESS_SANITIZER) || defined(MORVA_TEST_THREAD_SANITIZER)
// The sanitizer runtimes' count of heap bytes in use (declared here: GCC ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace morva {
namespace {

using namespace std::chrono_literals;

// The memory the process holds, in KiB. Without a sanitizer: its resident pages, once the
// allocator has handed back the freed memory it keeps in per-thread arenas. A sanitizer keeps
// freed memory on purpose (AddressSanitizer's quarantine holds up to 256 MiB of it, which made
// the resident size grow by 270 MiB over this test; ThreadSanitizer keeps shadow and histories),
// so there it is the heap its allocator counts as in use, which no quarantine or cache inflates.
// Either way memory the server keeps holding after its requests have ended shows; what it loses
// track of LeakSanitizer reports at the exit of an AddressSanitizer build.
long heldKiB() {
#if defined(MORVA_TEST_ADDRESS_SANITIZER) || defined(MORVA_TEST_THREAD_SANITIZER)
    return static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
#else
    ::malloc_trim(0);
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
#endif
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

    // Warm up once so that lazily made state counts in the baseline, and wait for the server to
    // let that connection go: a fixed pause was too short for a sanitized build on a busy
    // machine, and the baseline then counted the connection's descriptor.
    {
        test::HTTPTestConnection warmUp(port);
        warmUp.send(test::httpRequest("GET", "/health"));
        ASSERT_EQ(warmUp.readResponse().status, 200);
    }
    for (int i = 0; i < 1000 && server.liveConnectionCount() != 0; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server.liveConnectionCount(), 0u);
    const std::size_t descriptorsBefore = openDescriptorCount();
    const long heldBefore = heldKiB();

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
    // A connection leaves the count just before its socket closes.
    for (int i = 0;
         i < 100 && (server.liveConnectionCount() != 0 || openDescriptorCount() != descriptorsBefore); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
    const long grown = heldKiB() - heldBefore;
    std::cout << (test::sanitizedBuild ? "heap in use: " : "resident memory: ") << heldBefore
              << " KiB before, " << heldBefore + grown << " KiB after 1000 requests\n";
    // The heap in use is exact (20 KiB of growth here), so under a sanitizer a kilobyte kept per
    // request shows; the resident size moves with the allocator's caching by megabytes.
    EXPECT_LT(grown, test::sanitizedBuild ? 1024 : 64 * 1024) << "KiB";
}

} // namespace
} // namespace morva
