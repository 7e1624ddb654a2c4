/*
 * Tests WriterCore's tiled file hasher and tensor-region copier and the BoundedScratch buffer they
 * draw on. Inputs are filled with pseudo-random bytes so a shifted or truncated copy shows up, and
 * RepackAudit counters (tiles, bytes read and written, largest scratch) show how many reads or
 * writes took place. Sizes are chosen around the 524288-byte tile to force partial last tiles.
 * writer_detail::hashEntireFileWith accepts a replaceable read function, which one test uses to
 * inject EINTR.
 */
#include "MorvaEngineRepack/Core/Writing/BoundedScratch.hpp"
#include "MorvaEngineRepack/Core/Writing/WriterCore.hpp"

#include "Platform/Sha256.hpp"
#include "TestFiles.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

using namespace morva;
using morva::testing::readFile;
using morva::testing::TempDir;
using morva::testing::writeFile;
using E = RepackError;

namespace {

// A linear congruential generator that keeps the top byte of each state, giving deterministic
// bytes that differ with the seed.
std::string patterned(size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    uint32_t x = seed;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// Shared between interruptedRead and the test that uses it, which resets both first.
int interruptionsLeft = 0;
int readCalls = 0;
// Has the same signature as pread; it fails with EINTR interruptionsLeft times, then delegates to
// the real pread.
ssize_t interruptedRead(int fd, void* buf, size_t count, off_t offset) {
    ++readCalls;
    if (interruptionsLeft > 0) {
        --interruptionsLeft;
        errno = EINTR;
        return -1;
    }
    return ::pread(fd, buf, count, offset);
}

} // namespace

TEST(WriterCoreHash, EmptyPrefixReadsNothingButReservesTheBuffer) {
    TempDir dir;
    writeFile(dir / "f", "abc");
    RepackAudit audit;
    int checks = 0;
    // A zero-length prefix gives the hash of empty input and calls the check zero times.
    EXPECT_EQ(WriterCore::hashEntireFile(dir / "f", 0, audit, [&] { ++checks; }),
              Sha256::hex(std::string_view()));
    EXPECT_EQ(checks, 0);
    EXPECT_EQ(audit.byteCopyTiles, 0u);
    // Scratch is recorded even though no byte is read.
    EXPECT_EQ(audit.largestScratchBytes, 524288);
    // largestScratchBytes acts as a running maximum, so a larger preset value survives.
    audit.largestScratchBytes = 1 << 30;
    WriterCore::hashEntireFile(dir / "f", 0, audit, {});
    EXPECT_EQ(audit.largestScratchBytes, 1 << 30) << "only ever raised";
}

TEST(WriterCoreHash, HashesOnlyTheRequestedPrefixInTiles) {
    TempDir dir;
    const std::string content = patterned(2 * 524288 + 5000);
    writeFile(dir / "f", content);
    // The hasher opens through a symbolic link here.
    ASSERT_EQ(::symlink((dir / "f").c_str(), (dir / "link").c_str()), 0);
    RepackAudit audit;
    int checks = 0;
    // One full 524288-byte tile plus 100 bytes gives two tiles.
    const uint64_t size = 524288 + 100;
    EXPECT_EQ(WriterCore::hashEntireFile(dir / "link", size, audit, [&] { ++checks; }),
              Sha256::hex(std::string_view(content).substr(0, size)));
    EXPECT_EQ(audit.byteCopyTiles, 2u);
    EXPECT_EQ(checks, 2) << "one check before each read";
    // 2×524288+5000 bytes need three more tiles, for five in all.
    EXPECT_EQ(WriterCore::hashEntireFile(dir / "f", content.size(), audit, {}), Sha256::hex(content));
    EXPECT_EQ(audit.byteCopyTiles, 5u);
}

TEST(WriterCoreHash, ShortFileMissingFileAndCancellation) {
    TempDir dir;
    writeFile(dir / "ten", "0123456789");
    RepackAudit audit;
    try {
        // Asks for 20 bytes of a 10-byte file.
        WriterCore::hashEntireFile(dir / "ten", 20, audit, {});
        FAIL() << "expected preadShort";
    } catch (const RepackError& e) {
        // The first read returns the 10 bytes there are; the second asks for the other 10.
        const auto* c = e.as<E::PreadShort>();
        ASSERT_NE(c, nullptr) << e.description();
        EXPECT_EQ(c->path, dir / "ten");
        // expected is the 10 still missing, not the 20 requested.
        EXPECT_EQ(c->expected, 10);
        EXPECT_EQ(c->got, 0);
    }
    // Only the first, successful read counts as a tile.
    EXPECT_EQ(audit.byteCopyTiles, 1u);

    try {
        WriterCore::hashEntireFile(dir / "none", 1, audit, {});
        FAIL();
    } catch (const RepackError& e) {
        EXPECT_EQ(e, RepackError(E::FileOpenFailed{dir / "none", ENOENT}));
    }

    struct Cancelled {};
    RepackAudit fresh;
    // An exception thrown by the check propagates unchanged.
    EXPECT_THROW(WriterCore::hashEntireFile(dir / "ten", 10, fresh, [] { throw Cancelled{}; }), Cancelled);
    EXPECT_EQ(fresh.byteCopyTiles, 0u) << "cancelled before the first read";
}

TEST(WriterCoreHash, InterruptedReadsAreRetried) {
    TempDir dir;
    const std::string content = patterned(524288 + 7, 3);
    writeFile(dir / "f", content);
    RepackAudit audit;
    interruptionsLeft = 3;
    readCalls = 0;
    EXPECT_EQ(writer_detail::hashEntireFileWith(interruptedRead, dir / "f", content.size(), audit, {}),
              Sha256::hex(content));
    // Three EINTR failures plus the two reads the 524295-byte file needs.
    EXPECT_EQ(readCalls, 5);
    EXPECT_EQ(audit.byteCopyTiles, 2u) << "an interrupted read is not a tile";
}

TEST(WriterCoreCopy, CopiesTilesFromTheMappingAndCounts) {
    TempDir dir;
    const std::string source = patterned(3 * 524288, 9);
    writeFile(dir / "shard", source);
    MmapHandle shard(dir / "shard");
    UniqueFd out = Posix::openCreateRW(dir / "out");
    RepackAudit audit;
    // Copies 524289 bytes, one full tile plus one byte, from shard offset 1000 to output offset
    // 4096.
    WriterCore::pwriteTensorRegion(shard, 1000, 524289, out.get(), dir / "out", 4096, audit);
    EXPECT_EQ(audit.byteCopyTiles, 2u);
    EXPECT_EQ(audit.sourceBytesRead, 524289u);
    EXPECT_EQ(audit.outputBytesWritten, 524289u);
    EXPECT_EQ(audit.intentionalCopyBytes, 524289u);
    std::string written = readFile(dir / "out");
    ASSERT_EQ(written.size(), 4096u + 524289u);
    EXPECT_EQ(written.substr(4096), source.substr(1000, 524289));
    // The mapping still matches the source after the copy.
    EXPECT_EQ(std::memcmp(shard.base(), source.data(), source.size()), 0) << "advised pages refault intact";

    // A zero length returns before any range check, even at the maximum offset.
    WriterCore::pwriteTensorRegion(shard, 0, 0, out.get(), dir / "out", UINT64_MAX, audit);
    EXPECT_EQ(audit.byteCopyTiles, 2u) << "an empty region touches nothing";
}

TEST(WriterCoreCopy, DestinationFailuresAreReported) {
    TempDir dir;
    writeFile(dir / "shard", patterned(8192));
    MmapHandle shard(dir / "shard");
    UniqueFd out = Posix::openCreateRW(dir / "out");
    RepackAudit audit;
    try {
        // 2^63-8 plus 16 does not fit the signed 64-bit file offset, so the call is refused before
        // writing.
        WriterCore::pwriteTensorRegion(shard, 0, 16, out.get(), dir / "out", (uint64_t{1} << 63) - 8, audit);
        FAIL();
    } catch (const RepackError& e) {
        EXPECT_EQ(e, RepackError(E::ConfigurationInvalid{
                         "pwrite range 9223372036854775800+16 is not representable for " + dir / "out"}));
    }
    // A read-only descriptor makes pwrite fail with EBADF after writing 0 of the 16 bytes.
    UniqueFd readOnly = Posix::openRead(dir / "out");
    try {
        WriterCore::pwriteTensorRegion(shard, 0, 16, readOnly.get(), dir / "out", 0, audit);
        FAIL();
    } catch (const RepackError& e) {
        EXPECT_EQ(e, RepackError(E::PwriteShort{dir / "out", 16, 0, EBADF}));
    }
    // Neither failed call counted a tile.
    EXPECT_EQ(audit.byteCopyTiles, 0u);
}

TEST(BoundedScratch, GrowsByDoublingUpToTheLimit) {
    BoundedScratch scratch;
    // The default limit is 1048575, one byte under 1 MiB, and a 16384-byte, 16384-aligned buffer
    // exists from the start.
    EXPECT_EQ(scratch.limitBytes(), 1048575);
    EXPECT_EQ(scratch.largestEverBytes(), 16384);
    EXPECT_EQ(scratch.zeroBuffer().size(), 16384u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(scratch.zeroBuffer().data()) % 16384, 0u);

    // 20000 rounds up to 32768; each later request is one byte over the current size, so it
    // doubles, and the last doubling is capped at 1048575.
    const int64_t expectedSizes[] = {32768, 65536, 131072, 262144, 524288, 1048575};
    int64_t request = 20000;
    for (int64_t expected : expectedSizes) {
        auto buf = scratch.ensure(request);
        EXPECT_EQ(static_cast<int64_t>(buf.size()), expected) << request;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(buf.data()) % 16384, 0u);
        EXPECT_EQ(scratch.largestEverBytes(), expected);
        request = expected + 1;
    }
    try {
        // One byte over the limit, refused with the requested size and the limit.
        scratch.ensure(1048576);
        FAIL();
    } catch (const RepackError& e) {
        EXPECT_EQ(e, RepackError(E::ScratchExceeded{1048576, 1048575}));
    }
    EXPECT_EQ(scratch.zeroBuffer().size(), 1048575u) << "a refused request keeps the buffer";
}

TEST(BoundedScratch, CoveredRequestsReuseMemoryAndGrowthIsZeroed) {
    BoundedScratch scratch(100000);
    auto first = scratch.ensure(100);
    std::memset(first.data(), 0xab, first.size());
    // A request the current buffer already covers returns the same memory with its contents
    // intact.
    auto again = scratch.ensure(16384);
    EXPECT_EQ(again.data(), first.data());
    EXPECT_EQ(again[16383], 0xab) << "contents survive a covered request";
    // A negative request counts as covered.
    EXPECT_EQ(scratch.ensure(-5).data(), first.data());
    // Going over 16384 doubles to 32768, and the new buffer is all zeros despite the 0xab fill.
    auto grown = scratch.ensure(16385);
    EXPECT_EQ(grown.size(), 32768u);
    for (uint8_t b : grown)
        ASSERT_EQ(b, 0);
    // Doubling 32768 would reach 131072, which is capped to the 100000 limit.
    EXPECT_EQ(scratch.ensure(100000).size(), 100000u) << "doubling is capped at the limit";

    BoundedScratch tiny(10);
    EXPECT_EQ(tiny.zeroBuffer().size(), 16384u) << "the first allocation ignores a smaller limit";
    EXPECT_EQ(tiny.ensure(10).size(), 16384u);
    // The limit, not the buffer size, decides: 11 bytes fit in the 16384-byte buffer but exceed
    // the limit of 10.
    EXPECT_THROW(tiny.ensure(11), RepackError);
}
