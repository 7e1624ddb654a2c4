/*
 * Checks how ServerLog formats lines and request messages and how it writes them to a file
 * descriptor. The static formatters are tested as pure functions with an explicit time. The
 * writers go through a ScopedOutput that installs a descriptor and a clock for its lifetime. The
 * pipe tests read the output back after that scope has ended and the write end is closed, and the
 * last test writes from four threads at once and checks that every line arrives whole.
 */
#include "MorvaEngineServer/Core/Process/ServerLog.hpp"

#include "Platform/UniqueFd.hpp"
#include "Support/ReadToEnd.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <clocale>
#include <string>
#include <thread>
#include <vector>

namespace morva {
namespace {

using namespace std::chrono_literals;

// 2026-03-04T05:06:07Z
std::time_t fixedNow() {
    return 1772600767;
}

// The usage total is prompt + generated, and cached is passed through unchanged; only the usage
// and the finish reason show up in the completed message.
ServerCompletion completion(int64_t prompt, int64_t cached, int64_t generated, std::string finish) {
    return ServerCompletion{
        "text", {}, std::move(finish), OpenAIUsage(prompt, generated, prompt + generated, cached)};
}

// Each line is the bracketed UTC timestamp, a space, the message and one newline. An empty message
// still gets the space, and a newline inside a message is neither split nor escaped.
TEST(ServerLog, LineFormat) {
    EXPECT_EQ(ServerLog::line("hello", fixedNow()), "[2026-03-04T05:06:07Z] hello\n");
    EXPECT_EQ(ServerLog::line("", 0), "[1970-01-01T00:00:00Z] \n");
    EXPECT_EQ(ServerLog::line("two\nlines", 253402300799), "[9999-12-31T23:59:59Z] two\nlines\n");
}

TEST(ServerLog, RequestMessages) {
    const std::string id = "chatcmpl-0123456789abcdef0123456789abcdef";
    EXPECT_EQ(ServerLog::acceptedMessage(id, true), "request " + id + " accepted streaming=true");
    EXPECT_EQ(ServerLog::acceptedMessage(id, false), "request " + id + " accepted streaming=false");
    EXPECT_EQ(ServerLog::preparedMessage(id, 1234), "request " + id + " prepared prompt=1234");
    // A missing prompt count prints as backend-managed instead of a number.
    EXPECT_EQ(ServerLog::preparedMessage(id, std::nullopt),
              "request " + id + " prepared prompt=backend-managed");
    // Durations print in seconds with three decimals, rounded: 400us gives 0.000s, 1234567891ns
    // gives 1.235s and 2500us gives 0.003s.
    EXPECT_EQ(ServerLog::completedMessage(id, 400us, completion(0, 0, 0, "stop")),
              "request " + id + " completed in 0.000s prompt=0 cached=0 completion=0 finish=stop");
    EXPECT_EQ(ServerLog::completedMessage(id, 12s, completion(30, 10, 5, "length")),
              "request " + id + " completed in 12.000s prompt=30 cached=10 completion=5 finish=length");
    EXPECT_EQ(ServerLog::completedMessage(id, 1234567891ns, completion(1, 0, 2, "tool_calls")),
              "request " + id + " completed in 1.235s prompt=1 cached=0 completion=2 finish=tool_calls");
    EXPECT_EQ(ServerLog::completedMessage(id, 2500us, completion(1, 0, 2, "stop")),
              "request " + id + " completed in 0.003s prompt=1 cached=0 completion=2 finish=stop");
}

TEST(ServerLog, ThreeDecimalsWhateverTheLocale) {
    // A locale with a decimal comma, when the machine has one: the log keeps its point.
    const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
    // setlocale returns null when a locale is not installed, so comma is true only if one of the
    // two was actually set.
    const bool comma = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") || std::setlocale(LC_NUMERIC, "fr_FR.UTF-8");
    const std::string message = ServerLog::completedMessage("id", 1500ms, completion(1, 0, 1, "stop"));
    // The previous locale is restored before any assertion, so a failing expectation cannot leave
    // the changed locale in place for later tests.
    std::setlocale(LC_NUMERIC, previous.c_str());
    EXPECT_NE(message.find(" completed in 1.500s "), std::string::npos) << message;
    // The skip comes after the check, so the format is still verified under the default locale.
    if (!comma)
        GTEST_SKIP() << "no locale with a decimal comma is installed; checked under the C locale only";
}

TEST(ServerLog, WritesWholeLinesToItsDescriptorWithTheInjectedClock) {
    int ends[2];
    // O_CLOEXEC keeps both pipe ends out of any child process.
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    {
        // The fixed clock makes every line below carry the same timestamp; the scope removes the
        // output before the pipe is read.
        ServerLog::ScopedOutput output({writeEnd.get(), &fixedNow});
        ServerLog::accepted("chatcmpl-1", false);
        ServerLog::write("request chatcmpl-1 queued");
        ServerLog::prepared("chatcmpl-1", 7);
        ServerLog::completed("chatcmpl-1", 12s, completion(7, 0, 3, "stop"));
    }
    // Closing the write end lets readToEnd reach end-of-file instead of blocking.
    writeEnd.reset();
    EXPECT_EQ(test::readToEnd(readEnd.get()),
              "[2026-03-04T05:06:07Z] request chatcmpl-1 accepted streaming=false\n"
              "[2026-03-04T05:06:07Z] request chatcmpl-1 queued\n"
              "[2026-03-04T05:06:07Z] request chatcmpl-1 prepared prompt=7\n"
              "[2026-03-04T05:06:07Z] request chatcmpl-1 completed in 12.000s prompt=7 "
              "cached=0 completion=3 finish=stop\n");
}

TEST(ServerLog, LinesFromManyThreadsNeverMix) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    std::string text;
    // The pipe is drained on its own thread because about 99 KB of lines may exceed a pipe's
    // buffer and would then block the writers.
    std::thread reader([&] { text = test::readToEnd(readEnd.get()); });
    {
        ServerLog::ScopedOutput output({writeEnd.get(), &fixedNow});
        std::vector<std::thread> writers;
        for (int t = 0; t < 4; ++t)
            writers.emplace_back([t] {
                for (int i = 0; i < 200; ++i)
                    ServerLog::write(std::string(100, static_cast<char>('a' + t)));
            });
        for (std::thread& writer : writers)
            writer.join();
    }
    writeEnd.reset();
    reader.join();
    std::size_t lines = 0;
    for (std::size_t start = 0; start < text.size(); ++lines) {
        const std::size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const std::string line = text.substr(start, end - start);
        // 23 is the length of the bracketed timestamp plus its trailing space, so each line must
        // be exactly that prefix followed by 100 letters.
        ASSERT_EQ(line.size(), 23u + 100u);
        // Every character after the prefix must equal the first one, so any interleaving of two
        // writers' output shows up as a mixed line.
        EXPECT_EQ(line.find_first_not_of(line[23], 23), std::string::npos) << line;
        start = end + 1;
    }
    // Four threads times 200 lines each.
    EXPECT_EQ(lines, 800u);
}

} // namespace
} // namespace morva
