/*
 * These tests cover ResidentBuffer, which maps a byte range of a weights file and hands it out as
 * a compute buffer. The mapping stays alive until the last buffer reference is released. It is
 * locked in memory where the process may lock memory, and a refused lock is reported once. Each
 * failure must leave no descriptor and no mapping behind. The fixture writes a file with a known
 * byte pattern, and isMapped and mappingsOf watch the address space.
 */
#include "MorvaEngine/Infrastructure/ModelIO/ResidentBuffer.hpp"

#include "MorvaEngine/Infrastructure/Compute/ComputeDevice.hpp"
#include "Platform/MemoryLock.hpp"
#include "Support/MemoryLockRefusal.hpp"
#include "Support/ModelErrorTesting.hpp"
#include "Support/SanitizedBuild.hpp"
#include "Support/TempDirectory.hpp"
#include "Support/VexlorFixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace morva {
namespace {

using testing::modelErrorOf;
using testing::openDescriptorCount;
using testing::TempDirectory;

// Rounds the address down to its page, then asks mincore about that one page. Only an ENOMEM
// failure counts as unmapped, and errno is read only when mincore fails.
bool isMapped(const void* address) {
    const uintptr_t page =
        reinterpret_cast<uintptr_t>(address) & ~static_cast<uintptr_t>(::getpagesize() - 1);
    unsigned char residency = 0;
    return ::mincore(reinterpret_cast<void*>(page), 1, &residency) == 0 || errno != ENOMEM;
}

// Mappings of `path` in this process. Only the file's own: a sanitizer's allocator maps memory of
// its own while a test runs, so the count of all mappings moves for reasons of its own.
int mappingsOf(const std::string& path) {
    // The path is made canonical so it can match the names the kernel prints in the maps file.
    const std::string name = std::filesystem::canonical(path).string();
    std::ifstream maps("/proc/self/maps");
    int count = 0;
    // A line counts only when it ends with the whole path preceded by a space, so a longer path
    // that merely ends the same way is not counted.
    for (std::string line; std::getline(maps, line);)
        if (line.size() > name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0 &&
            line[line.size() - name.size() - 1] == ' ')
            ++count;
    return count;
}

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file as raw bytes.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ResidentBufferTest : public ::testing::Test {
  protected:
    ResidentBufferTest() : device(ComputeDevice::create({.threads = 1})) {
        // Three blocks of 16384 bytes, where byte i is i x 7 + 3 cut to a char, so any offset can
        // be checked against bytes.
        std::string content(3 * 16384, '\0');
        for (size_t i = 0; i < content.size(); ++i)
            content[i] = static_cast<char>(i * 7 + 3);
        dir.writeFile("model_weights.bin", content);
        file = dir / "model_weights.bin";
        bytes = content;
    }
    std::shared_ptr<ComputeDevice> device;
    TempDirectory dir;
    std::string file;
    std::string bytes;
};

TEST_F(ResidentBufferTest, WrapsThePayloadWithoutCopyingAndUnmapsOnLastRelease) {
    ComputeBufferRef kept;
    const void* base = nullptr;
    {
        // Maps the last two blocks: offset 16384 and 32768 bytes.
        const ResidentBuffer resident(file, 16384, 2 * 16384, *device);
        kept = resident.buffer();
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->length(), 2u * 16384);
        base = kept->contents();
        // The contents match the file at the requested offset.
        EXPECT_EQ(std::memcmp(base, bytes.data() + 16384, 2 * 16384), 0);
    }
    // A tensor view (or a command buffer) still holding the buffer keeps the mapping alive.
    EXPECT_TRUE(isMapped(base));
    // The data is still readable through base after the ResidentBuffer itself is gone.
    EXPECT_EQ(static_cast<const char*>(base)[5], bytes[16384 + 5]);
    kept.reset();
    // Dropping the last reference removes the mapping.
    EXPECT_FALSE(isMapped(base));
}

TEST_F(ResidentBufferTest, AnOffsetInsideAPageIsHonoured) {
    // 16385 is not a multiple of 16384, yet the contents start at exactly that byte.
    const ResidentBuffer resident(file, 16385, 100, *device);
    EXPECT_EQ(std::memcmp(resident.buffer()->contents(), bytes.data() + 16385, 100), 0);
}

TEST_F(ResidentBufferTest, TheCallersDescriptorIsDuplicatedAndLeftAlone) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // The descriptor's offset is moved to 11 so the test can later see that it was left unchanged.
    ASSERT_EQ(::lseek(fd, 11, SEEK_SET), 11);
    {
        const ResidentBuffer resident("shown-in-errors.bin", 16384, 16384, *device, fd);
        // The contents match the file behind fd, not the path given as the first argument.
        EXPECT_EQ(std::memcmp(resident.buffer()->contents(), bytes.data() + 16384, 16384), 0);
    }
    // The offset is still 11, and close succeeds, so the caller's descriptor is still open and
    // untouched.
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 11);
    EXPECT_EQ(::close(fd), 0);
}

TEST_F(ResidentBufferTest, FailuresLeaveNoMappingAndNoDescriptor) {
    const std::string missing = dir / "missing.bin";
    // Each row is a failing construction and the exact error it must raise. The cases are: zero
    // length, one byte past the end, an offset whose end would wrap around, an offset of 2^63, a
    // directory, a missing file, descriptor -1 (reported under the file name with EBADF) and an
    // injected allocation failure.
    const std::pair<std::function<void()>, ModelError> rows[] = {
        {[&] { ResidentBuffer(file, 16384, 0, *device); },
         ModelError::indexCorrupt("resident mapping exceeds the weights file")},
        {[&] { ResidentBuffer(file, 16384, 2 * 16384 + 1, *device); },
         ModelError::indexCorrupt("resident mapping exceeds the weights file")},
        {[&] { ResidentBuffer(file, ~uint64_t{0} - 4, 16, *device); },
         ModelError::indexCorrupt("resident mapping exceeds the weights file")},
        {[&] { ResidentBuffer(file, uint64_t{1} << 63, 1, *device); },
         ModelError::indexCorrupt("resident mapping exceeds the weights file")},
        {[&] { ResidentBuffer(dir.path(), 0, 1, *device); },
         ModelError::indexCorrupt("resident weights are not a regular file")},
        {[&] { ResidentBuffer(missing, 0, 1, *device); },
         ModelError::posixFailed("open(" + missing + ")", ENOENT)},
        {[&] { ResidentBuffer(file, 0, 1, *device, -1); },
         ModelError::posixFailed("open(" + file + ")", EBADF)},
        {[&] {
             device->faults().failNextBufferAllocations(1);
             ResidentBuffer(file, 16384, 16384, *device);
         },
         ModelError::residentBufferWrapFailed()},
    };
    // Baseline descriptor count, taken before any failing call.
    const int descriptors = openDescriptorCount();
    {
        // The count sees the file's mapping while a buffer holds it.
        const ResidentBuffer alive(file, 16384, 16384, *device);
        ASSERT_EQ(mappingsOf(file), 1);
    }
    ASSERT_EQ(mappingsOf(file), 0);
    for (const auto& [call, expected] : rows) {
        // After each failure, the descriptor count is back at the baseline and no mapping of the
        // file remains.
        EXPECT_EQ(modelErrorOf(call), expected);
        EXPECT_EQ(openDescriptorCount(), descriptors) << expected.description();
        EXPECT_EQ(mappingsOf(file), 0) << expected.description();
    }
}

// The weights are locked for as long as they are mapped, where the process may lock memory.
TEST_F(ResidentBufferTest, TheMappingIsLockedWhileItLives) {
    if (test::sanitizedBuild)
        GTEST_SKIP() << "a sanitizer's runtime makes mlock succeed without locking anything";
    // A negative result means VmLck could not be read.
    const int64_t before = testing::lockedBytesOfThisProcess();
    if (before < 0)
        GTEST_SKIP() << "no VmLck in /proc/self/status";
    ComputeBufferRef kept;
    {
        const ResidentBuffer resident(file, 16384, 2 * 16384, *device);
        if (!resident.locked())
            GTEST_SKIP() << "this process may not lock memory (errno " << memoryLockTotals().firstError
                         << ")";
        // The locked amount rises by exactly the mapped length.
        EXPECT_EQ(testing::lockedBytesOfThisProcess() - before, 2 * 16384);
        kept = resident.buffer();
    }
    EXPECT_EQ(testing::lockedBytesOfThisProcess() - before, 2 * 16384); // a tensor view still holds it
    kept.reset();
    // Releasing the last reference unlocks the memory along with the mapping.
    EXPECT_EQ(testing::lockedBytesOfThisProcess(), before);
}

// Where locking is refused (RLIMIT_MEMLOCK, no CAP_IPC_LOCK), the weights are mapped unlocked and
// serve as before, and the refusal reaches the reporter once, however many buffers follow it.
TEST_F(ResidentBufferTest, ARefusedLockLeavesTheWeightsServingAndIsReportedOnce) {
    if (test::sanitizedBuild)
        GTEST_SKIP() << "a sanitizer's runtime makes mlock succeed without locking anything";
    // Static because the reporter lambda captures nothing and a local variable cannot be reached
    // from it otherwise.
    static std::vector<std::string> messages;
    messages.clear();
    // The refusal lasts until the end of the test.
    const testing::ScopedMemoryLockRefusal refusal;
    if (!refusal.held())
        GTEST_SKIP() << "this process cannot give up its right to lock memory";
    setMemoryLockReporter([](const std::string& message) { messages.push_back(message); });
    // Two buffers in a row, to show the second refusal is not reported again.
    for (int i = 0; i < 2; ++i) {
        const ResidentBuffer resident(file, 16384, 2 * 16384, *device);
        EXPECT_FALSE(resident.locked());
        EXPECT_EQ(std::memcmp(resident.buffer()->contents(), bytes.data() + 16384, 2 * 16384), 0);
    }
    // Clears the reporter so later tests do not push into messages.
    setMemoryLockReporter(nullptr);
    ASSERT_EQ(messages.size(), 1u);
    // 32 KiB is 2 x 16384. An rfind at position 0 that returns 0 means the message begins with
    // this text.
    EXPECT_EQ(messages[0].rfind("warning: could not lock the resident weights (32 KiB) in memory: ", 0), 0u)
        << messages[0];
    EXPECT_NE(messages[0].find("ulimit -l"), std::string::npos) << messages[0];
    // The totals keep a nonzero errno from the first refused lock.
    EXPECT_NE(memoryLockTotals().firstError, 0);
}

TEST_F(ResidentBufferTest, MapsTheFixturesPayload) {
    const testing::VexlorFixture fixture{testing::VexlorFixtureSpec(testing::tinyArchConfig())};
    const ResidentBuffer resident(fixture.filePath("model_weights.bin"), fixture.indexSize(),
                                  fixture.residentSize(), *device);
    const std::string content = fileBytes(fixture.filePath("model_weights.bin"));
    // The weights file is exactly the index followed by the resident payload, so the payload
    // starts at indexSize.
    ASSERT_EQ(content.size(), fixture.indexSize() + fixture.residentSize());
    EXPECT_EQ(std::memcmp(resident.buffer()->contents(), content.data() + fixture.indexSize(),
                          fixture.residentSize()),
              0);
}

} // namespace
} // namespace morva
