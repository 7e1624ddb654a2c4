/*
 * Exercises the positioned transfer helpers, whole-file reading and path joining. transferAll and
 * transferOnce are driven by ScriptedFile, a callable that plays back a queue of outcomes and
 * records each offset and count, so the tests can check where every retry resumed. pwriteAll,
 * preadAll and writeAll then run against a real temporary file and a pipe. readWholeFile is
 * checked for asking its size callback once, for filling a vector, for naming the failing step
 * with its errno, and for leaving the count of open descriptors unchanged. The last test checks
 * that joinPath puts one separator between its parts.
 */
#include "Platform/PathJoin.hpp"
#include "Platform/PositionedIO.hpp"
#include "Platform/UniqueFd.hpp"
#include "Platform/WholeFile.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

using namespace morva;
using morva::testing::openDescriptorCount;
using morva::testing::TempDirectory;
using End = TransferResult::End;

namespace {

// A scripted pread over a 64-byte "file" whose byte i is i: each step delivers at most that many
// bytes, or fails with an errno when negative. Every call's offset and count are recorded.
struct ScriptedFile {
    // Entries are consumed front first, one per call, so each script must hold an entry for every
    // call the row expects.
    std::deque<int> steps; // > 0: at most that many bytes; 0: end of file; < 0: fail with -step
    // Pairs of offset and count in call order, read back to see where each call resumed and how
    // much it still asked for.
    std::vector<std::pair<off_t, size_t>> calls;

    // The descriptor argument is ignored; only the buffer, count and offset shape the result.
    ssize_t operator()(int, uint8_t* buffer, size_t count, off_t offset) {
        calls.emplace_back(offset, count);
        const int step = steps.front();
        steps.pop_front();
        if (step < 0) {
            errno = -step;
            return -1;
        }
        // A step larger than the request is capped: with 11 bytes asked and a step of 20 the call
        // returns 11.
        const size_t n = std::min(count, static_cast<size_t>(step));
        for (size_t i = 0; i < n; ++i)
            buffer[i] = static_cast<uint8_t>(offset + static_cast<off_t>(i));
        return static_cast<ssize_t>(n);
    }
};

} // namespace

// For "short counts" the calls ask for 16 at offset 8, 11 at offset 13, then 10 at offset 14, and
// the last returns min(10, 10) = 10, so 5 + 1 + 10 = 16 bytes move in 3 calls.
TEST(PositionedIO, TransfersContinueWhereTheyStopped) {
    struct Row {
        const char* name;
        std::deque<int> steps;
        OnInterrupt onInterrupt;
        End end;
        uint64_t transferred;
        int errorNumber;
        size_t calls;
    } rows[] = {
        {"one call", {16}, OnInterrupt::retry, End::complete, 16, 0, 1},
        {"short counts", {5, 1, 10}, OnInterrupt::retry, End::complete, 16, 0, 3},
        {"interruptions retried",
         {-EINTR, 5, -EINTR, -EINTR, 11},
         OnInterrupt::retry,
         End::complete,
         16,
         0,
         5},
        {"interruption fails", {5, -EINTR, 11}, OnInterrupt::fail, End::failed, 5, EINTR, 2},
        {"error", {7, -EIO}, OnInterrupt::retry, End::failed, 7, EIO, 2},
        {"error without retry", {-ENOSPC}, OnInterrupt::fail, End::failed, 0, ENOSPC, 1},
        {"end of file", {10, 0}, OnInterrupt::retry, End::endOfFile, 10, 0, 2},
    };
    for (const Row& row : rows) {
        ScriptedFile file{row.steps, {}};
        uint8_t buffer[16] = {};
        // Clearing errno keeps a value left by an earlier row out of errorNumber, which on end of
        // file carries whatever errno the thread held.
        errno = 0;
        // Descriptor 3 only passes through to the scripted callable; the transfer is 16 bytes
        // starting at file offset 8.
        const TransferResult result = transferAll(file, 3, buffer, sizeof buffer, 8, row.onInterrupt);
        EXPECT_EQ(result.end, row.end) << row.name;
        EXPECT_EQ(result.complete(), row.end == End::complete) << row.name;
        EXPECT_EQ(result.transferred, row.transferred) << row.name;
        EXPECT_EQ(result.errorNumber, row.errorNumber) << row.name;
        EXPECT_EQ(file.calls.size(), row.calls) << row.name;
        // Each call asks for the rest at the advanced offset; the bytes land where they belong.
        uint64_t moved = 0;
        for (size_t i = 0; i < file.calls.size(); ++i) {
            EXPECT_EQ(file.calls[i].first, static_cast<off_t>(8 + moved)) << row.name << " call " << i;
            EXPECT_EQ(file.calls[i].second, 16 - moved) << row.name << " call " << i;
            // Only positive steps advance the offset, and the last call's step is not added since
            // no call follows it; failures leave the offset in place, so "interruptions retried"
            // calls at 8, 8, 13, 13 and 13.
            if (i < file.calls.size() - 1 && row.steps[i] > 0)
                moved += static_cast<uint64_t>(row.steps[i]);
        }
        // Only the bytes reported as transferred are checked; the rest of the buffer may still
        // hold zeros.
        for (uint64_t i = 0; i < result.transferred; ++i)
            EXPECT_EQ(buffer[i], 8 + i) << row.name << " byte " << i;
    }
}

TEST(PositionedIO, EndOfFileLeavesTheThreadsErrno) {
    // No call sets errno on a result of 0: the outcome carries whatever the thread held.
    ScriptedFile file{{4, 0}, {}};
    uint8_t buffer[8];
    errno = ENOENT;
    // The default interrupt policy is used; 4 bytes then a result of 0 end the loop with 4 of the
    // 8 bytes.
    const TransferResult result = transferAll(file, 3, buffer, sizeof buffer, 0);
    EXPECT_EQ(result.end, End::endOfFile);
    EXPECT_EQ(result.transferred, 4u);
    EXPECT_EQ(result.errorNumber, ENOENT);
}

TEST(PositionedIO, ZeroLengthMakesNoCallAndReportsNoError) {
    ScriptedFile file;
    errno = EIO;
    // The null buffer is only passable because the length is zero and the callable is never
    // reached, and the EIO already in errno is not reported.
    const TransferResult result = transferAll(file, 3, static_cast<uint8_t*>(nullptr), 0, 99);
    EXPECT_TRUE(result.complete());
    EXPECT_EQ(result.transferred, 0u);
    EXPECT_EQ(result.errorNumber, 0);
    EXPECT_TRUE(file.calls.empty());
}

// Under the default policy only EINTR is repeated; with OnInterrupt::fail, or for any other errno,
// transferOnce returns -1 after one call with errno from that call.
TEST(PositionedIO, OneCallRetriesOnlyInterruptions) {
    uint8_t buffer[16];
    ScriptedFile retried{{-EINTR, -EINTR, 6}, {}};
    EXPECT_EQ(transferOnce(retried, 3, buffer, sizeof buffer, 4), 6);
    EXPECT_EQ(retried.calls.size(), 3u);

    ScriptedFile interrupted{{-EINTR, 6}, {}};
    EXPECT_EQ(transferOnce(interrupted, 3, buffer, sizeof buffer, 4, OnInterrupt::fail), -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(interrupted.calls.size(), 1u);

    ScriptedFile failing{{-EBADF, 6}, {}};
    EXPECT_EQ(transferOnce(failing, 3, buffer, sizeof buffer, 4), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(failing.calls.size(), 1u);
}

TEST(PositionedIO, RangesPastTheLargestFileOffsetStopTheProcess) {
    ScriptedFile file{{1}, {}};
    uint8_t byte;
    const uint64_t twoTo63 = uint64_t{1} << 63;
    // The end of the range may not pass 2^63 - 1: offset 2^63 - 1 plus 1 byte ends at 2^63 and
    // aborts, as does length 2^63 at offset 0.
    EXPECT_DEATH(transferAll(file, 3, &byte, 1, twoTo63 - 1), "file offset range");
    EXPECT_DEATH(transferAll(file, 3, &byte, twoTo63, 0), "file offset range");
    // Death checks run in a child process, so the single scripted step is still queued here, and
    // offset 2^63 - 2 plus 1 byte ends exactly at the limit.
    EXPECT_EQ(transferAll(file, 3, &byte, 1, twoTo63 - 2).transferred, 1u);
}

TEST(PositionedIO, SystemCallsMoveRealBytes) {
    TempDirectory dir;
    const UniqueFd fd(::open((dir / "f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    // Writes 10 bytes at offset 5, leaving a 15-byte file whose position p holds digit p - 5, so
    // reading 4 bytes at 9 gives 4567.
    ASSERT_TRUE(pwriteAll(fd.get(), "0123456789", 10, 5).complete());
    char buffer[8] = {};
    EXPECT_TRUE(preadAll(fd.get(), buffer, 4, 9).complete());
    EXPECT_EQ(std::string(buffer, 4), "4567");
    // The file holds 15 bytes: a read past them ends early with what there was.
    const TransferResult tail = preadAll(fd.get(), buffer, 8, 12);
    EXPECT_EQ(tail.end, End::endOfFile);
    EXPECT_EQ(tail.transferred, 3u);
    EXPECT_EQ(std::string(buffer, 3), "789");
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0) << "positioned calls leave the offset alone";

    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    const UniqueFd readEnd(pipe[0]), writeEnd(pipe[1]);
    EXPECT_TRUE(writeAll(writeEnd.get(), std::string_view("line\n")).complete());
    EXPECT_EQ(::read(readEnd.get(), buffer, sizeof buffer), 5);
    // The read end of a pipe is open for reading only, so writing to it fails with EBADF.
    const TransferResult bad = writeAll(readEnd.get(), std::string_view("x"));
    EXPECT_EQ(bad.end, End::failed);
    EXPECT_EQ(bad.errorNumber, EBADF);
}

TEST(WholeFile, ReadsIntoTheCallersStorage) {
    TempDirectory dir;
    dir.writeFile("a.json", "{\"k\": 1}");
    dir.writeFile("empty", "");
    const int descriptors = openDescriptorCount();
    for (const char* name : {"a.json", "empty"}) {
        std::string text = "stale";
        int asked = 0;
        // The callback gets the file size and returns where the bytes go; it is asked once even
        // for the empty file, with size 0, and the stale text is replaced rather than appended to.
        const auto failure = readWholeFile(dir / name, [&](uint64_t size) {
            ++asked;
            text.assign(size, '\0');
            return text.data();
        });
        EXPECT_FALSE(failure) << name;
        EXPECT_EQ(asked, 1) << name;
        EXPECT_EQ(text, std::string(name) == "empty" ? "" : "{\"k\": 1}");
    }
    std::vector<char> bytes(3, 'x');
    // The vector overload resizes from 3 bytes to the file's 8, and the descriptor count
    // afterwards shows no descriptor stayed open.
    EXPECT_FALSE(readWholeFile(dir / "a.json", bytes));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "{\"k\": 1}");
    EXPECT_EQ(openDescriptorCount(), descriptors);
}

TEST(WholeFile, FailuresNameTheStepAndErrno) {
    TempDirectory dir;
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    dir.writeFile("locked", "x");
    ASSERT_EQ(::chmod((dir / "locked").c_str(), 0), 0);
    const bool root = ::geteuid() == 0;
    using Step = WholeFileFailure::Step;
    struct Row {
        std::string path;
        WholeFileFailure expected;
    } rows[] = {
        {dir / "missing", {Step::open, ENOENT}},
        {dir / "missing/inner", {Step::open, ENOENT}},
        {dir / "sub", {Step::notRegular, EISDIR}},
        {dir / "locked", {Step::open, EACCES}},
    };
    const int descriptors = openDescriptorCount();
    for (const Row& row : rows) {
        if (root && row.expected.errorNumber == EACCES)
            continue; // permissions do not stop root
        bool asked = false;
        const auto failure = readWholeFile(row.path, [&](uint64_t) -> void* {
            asked = true;
            return nullptr;
        });
        // Every failure is detected before storage is requested, so no row ever reaches the
        // callback.
        ASSERT_TRUE(failure) << row.path;
        EXPECT_EQ(*failure, row.expected) << row.path;
        EXPECT_FALSE(asked) << row.path;
    }
    EXPECT_EQ(openDescriptorCount(), descriptors);
    // A named pipe with a writer is refused as not regular rather than read until the writer closes.
    const UniqueFd writer(::open((dir / "pipe").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(writer);
    const auto pipe = readWholeFile(dir / "pipe", [](uint64_t) -> void* { return nullptr; });
    ASSERT_TRUE(pipe);
    // A fifo is refused with EINVAL, whereas a directory gets EISDIR, both under Step::notRegular.
    EXPECT_EQ(*pipe, (WholeFileFailure{Step::notRegular, EINVAL}));
}

TEST(PathJoin, PutsExactlyOneSeparatorBetween) {
    struct Row {
        const char* directory;
        const char* name;
        const char* expected;
    } rows[] = {
        {"/models/m", "model_weights.bin", "/models/m/model_weights.bin"},
        {"/models/m/", "packed_experts/layout.json", "/models/m/packed_experts/layout.json"},
        {"/", "x", "/x"},
        {"", "tokenizer.json", "tokenizer.json"},
        {"relative", "a", "relative/a"},
    };
    // A trailing separator on the directory is not doubled, an empty directory yields the name
    // alone, and the root gives /x.
    for (const Row& row : rows)
        EXPECT_EQ(joinPath(row.directory, row.name), row.expected) << row.directory;
}
