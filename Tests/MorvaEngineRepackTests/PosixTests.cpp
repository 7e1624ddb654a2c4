/*
 * Exercises the Posix wrappers: the full-transfer pread/pwrite loops, open flags and modes, entry
 * kinds and identities, physical paths and mkdirP, renameSwap, bounded reads, atomicWrite and
 * MmapHandle. The transfer tests inject scriptedRead and scriptedWriteCounts through the
 * posix_detail entry points. These fakes share the global script queue and call counter, so each
 * test refills both before use. The other tests work on real files inside a TempDir and check the
 * RepackError case thrown, together with its path, errno or detail text.
 */
#include "MorvaEngineRepack/Core/System/Posix.hpp"

#include "TestFiles.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <filesystem>

using namespace morva;
using morva::testing::bytesOf;
using morva::testing::readFile;
using morva::testing::TempDir;
using morva::testing::writeFile;
using E = RepackError;

namespace {

// Runs fn and returns the payload of the expected error case. If fn throws a different case, or
// nothing, the test failure is recorded and a default Case is returned so the test can go on.
// Exceptions that are not a RepackError are not caught.
template <typename Case, typename Fn> Case expectRepackError(Fn&& fn) {
    try {
        fn();
    } catch (const RepackError& error) {
        const Case* value = error.as<Case>();
        EXPECT_NE(value, nullptr) << error.description();
        if (value != nullptr)
            return *value;
        return Case{};
    }
    ADD_FAILURE() << "no RepackError thrown";
    return Case{};
}

// A scripted pread: each step is either {-1, errno} or a byte count to deliver (0 = end).
struct Step {
    // result < 0 makes the call fail with error as errno. Otherwise it is the most bytes the call
    // hands over, and 0 means end of file.
    ssize_t result;
    int error = 0;
};
// Both fakes consume this queue from the front, one step per call. calls counts every call made,
// so a test can tell how many times the loop retried.
std::deque<Step> script;
int calls = 0;

// Fills the delivered bytes with 'x', so a test can check that the whole buffer was filled across
// several partial reads.
ssize_t scriptedRead(int, void* buf, size_t count, off_t) {
    ++calls;
    Step step = script.front();
    script.pop_front();
    if (step.result < 0) {
        errno = step.error;
        return -1;
    }
    size_t n = std::min(count, static_cast<size_t>(step.result));
    std::memset(buf, 'x', n);
    return static_cast<ssize_t>(n);
}

// Writes nothing and only reports how many bytes the call accepted.
ssize_t scriptedWriteCounts(int, const void*, size_t count, off_t) {
    ++calls;
    Step step = script.front();
    script.pop_front();
    if (step.result < 0) {
        errno = step.error;
        return -1;
    }
    return static_cast<ssize_t>(std::min(count, static_cast<size_t>(step.result)));
}

} // namespace

TEST(PosixTransfer, RetriesInterruptionsAndAcceptsShortCounts) {
    // Trace for 16 bytes: EINTR is retried, then 5 bytes arrive, EINTR again, then the remaining
    // 11. That makes four calls, and all 16 bytes become 'x'.
    script = {{-1, EINTR}, {5}, {-1, EINTR}, {11}};
    calls = 0;
    char buf[16];
    posix_detail::preadAllWith(scriptedRead, 3, "/f", buf, 16, 0);
    EXPECT_EQ(calls, 4);
    EXPECT_EQ(std::string(buf, 16), std::string(16, 'x'));

    script = {{-1, EINTR}, {16}};
    calls = 0;
    posix_detail::pwriteAllWith(scriptedWriteCounts, 3, "/f", buf, 16, 0);
    EXPECT_EQ(calls, 2);
}

TEST(PosixTransfer, ZeroResultOrErrorEndsWithTheCountSoFar) {
    script = {{10}, {0}};
    // errno is cleared first, so the 0 recorded with the short read shows that end of file set no
    // error.
    errno = 0;
    auto r = expectRepackError<E::PreadShort>([&] {
        char buf[16];
        posix_detail::preadAllWith(scriptedRead, 3, "/f", buf, 16, 0);
    });
    // 10 bytes arrive, then a 0 result: PreadShort reports 16 expected, 10 got and errno 0.
    EXPECT_EQ(r, (E::PreadShort{"/f", 16, 10, 0}));

    script = {{3}, {-1, ENOSPC}};
    auto w = expectRepackError<E::PwriteShort>([&] {
        char buf[8] = {};
        posix_detail::pwriteAllWith(scriptedWriteCounts, 3, "/f", buf, 8, 0);
    });
    // The write stops after 3 bytes on ENOSPC, and that count and errno go into both the payload
    // and the description text.
    EXPECT_EQ(w, (E::PwriteShort{"/f", 8, 3, ENOSPC}));
    EXPECT_EQ(RepackError(w).description(),
              "pwrite(/f) short: expected 8, wrote 3, errno " + std::to_string(ENOSPC));

    script.clear();
    calls = 0;
    // A zero count returns before any call, even with a null buffer and an empty script.
    posix_detail::preadAllWith(scriptedRead, 3, "/f", nullptr, 0, 7);
    EXPECT_EQ(calls, 0) << "a zero-byte transfer makes no call";
}

TEST(PosixTransfer, RealFileEndReportsBytesRead) {
    TempDir dir;
    writeFile(dir / "ten", "0123456789");
    UniqueFd fd = Posix::openRead(dir / "ten");
    char buf[16];
    // The file holds only 10 bytes, so a 16-byte read ends short. The 10 bytes read are still left
    // in the buffer.
    auto r = expectRepackError<E::PreadShort>([&] { Posix::preadAll(fd.get(), dir / "ten", buf, 16, 0); });
    EXPECT_EQ(r.expected, 16);
    EXPECT_EQ(r.got, 10);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
}

// offset + count must fit in a signed 64-bit off_t, whose largest value is 2^63 − 1. 2^63 + 0 and
// (2^63 − 1) + 1 both reach 2^63 and are refused. UINT64_MAX + 2 would wrap around in unsigned
// arithmetic, yet it is still refused, and so is a negative count.
TEST(PosixTransfer, OffsetsAreCheckedBeforeAnyCall) {
    const uint64_t twoTo63 = uint64_t{1} << 63;
    script.clear();
    calls = 0;
    struct Row {
        uint64_t offset;
        int64_t count;
        std::string detail;
    } rows[] = {
        {0, -1, "pread count -1 is invalid for /f"},
        {twoTo63, 0, "pread range 9223372036854775808+0 is not representable for /f"},
        {twoTo63 - 1, 1, "pread range 9223372036854775807+1 is not representable for /f"},
        {UINT64_MAX, 2, "pread range 18446744073709551615+2 is not representable for /f"},
    };
    for (const auto& row : rows) {
        auto c = expectRepackError<E::ConfigurationInvalid>(
            [&] { posix_detail::preadAllWith(scriptedRead, 3, "/f", nullptr, row.count, row.offset); });
        EXPECT_EQ(c.detail, row.detail);
    }
    // Every refusal happened before the fake was called.
    EXPECT_EQ(calls, 0);
    // (2^63 − 2) + 1 ends at 2^63 − 1, the largest end that can be represented, so it is accepted.
    EXPECT_EQ(Posix::checkedRangeOffset(twoTo63 - 2, 1, "/f", "pwrite"), static_cast<off_t>(twoTo63 - 2));
    EXPECT_EQ(expectRepackError<E::ConfigurationInvalid>([&] {
                  Posix::checkedValueOffset(twoTo63, "/f", "ftruncate");
              }).detail,
              "ftruncate value 9223372036854775808 is not representable for /f");
    TempDir dir;
    UniqueFd fd = Posix::openCreateRW(dir / "f");
    // ftruncate checks its length before making the call and reports the real file path.
    EXPECT_EQ(expectRepackError<E::ConfigurationInvalid>([&] {
                  Posix::ftruncate(fd.get(), dir / "f", twoTo63);
              }).detail,
              "ftruncate value 9223372036854775808 is not representable for " + dir / "f");
}

TEST(PosixFiles, WriteReadTruncateAndSizeAtLargeOffsets) {
    TempDir dir;
    const std::string path = dir / "sparse";
    UniqueFd fd = Posix::openCreateRW(path);
    // 5 GiB lies beyond any 32-bit offset. The file stays sparse, and its size becomes far + 5.
    const uint64_t far = uint64_t{5} << 30;
    Posix::pwriteAll(fd.get(), path, "hello", 5, far);
    EXPECT_EQ(Posix::fileSize(fd.get(), path), far + 5);
    char buf[5];
    Posix::preadAll(fd.get(), path, buf, 5, far);
    EXPECT_EQ(std::string(buf, 5), "hello");
    Posix::ftruncate(fd.get(), path, 3);
    EXPECT_EQ(Posix::fileSize(fd.get(), path), 3u);
    Posix::fsync(fd.get(), path);
    Posix::fsyncDirectory(dir.path());
}

TEST(PosixFiles, OpenFlagsModesAndErrors) {
    TempDir dir;
    // A umask of 0 makes the checked modes exactly those the calls pass: 0644 for created files
    // and 0600 for the lock file.
    mode_t old = ::umask(0);
    UniqueFd created = Posix::openCreateRW(dir / "c");
    UniqueFd lock = Posix::openLock(dir / "l");
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "c").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat((dir / "l").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::symlink((dir / "c").c_str(), (dir / "link").c_str()), 0);

    // openRead follows the symlink. Every descriptor, whatever the open call, has close-on-exec
    // set.
    UniqueFd fds[] = {Posix::openRead(dir / "link"), Posix::openReadNoFollow(dir / "c"),
                      Posix::openExistingRW(dir / "c"), Posix::openDirectory(dir.path())};
    for (const auto& fd : fds)
        EXPECT_TRUE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(created.get(), F_GETFD) & FD_CLOEXEC);

    // openReadNoFollow refuses the symlink with ELOOP. openExistingRW does not create a missing
    // file, and both directory calls refuse a regular file with ENOTDIR.
    EXPECT_EQ(expectRepackError<E::FileOpenFailed>([&] { Posix::openReadNoFollow(dir / "link"); }),
              (E::FileOpenFailed{dir / "link", ELOOP}));
    EXPECT_EQ(expectRepackError<E::FileOpenFailed>([&] { Posix::openExistingRW(dir / "missing"); }),
              (E::FileOpenFailed{dir / "missing", ENOENT}));
    EXPECT_EQ(expectRepackError<E::FileOpenFailed>([&] { Posix::openDirectory(dir / "c"); }).errorNumber,
              ENOTDIR);
    EXPECT_EQ(expectRepackError<E::FileOpenFailed>([&] { Posix::fsyncDirectory(dir / "c"); }).errorNumber,
              ENOTDIR);
}

// entryKind does not follow symlinks: a link to a directory and a dangling link both report
// symlink. A fifo reports other, and a missing entry reports absent without an error.
TEST(PosixFiles, EntryKinds) {
    TempDir dir;
    writeFile(dir / "file", "x");
    std::filesystem::create_directory(dir / "sub");
    ASSERT_EQ(::symlink((dir / "sub").c_str(), (dir / "dirlink").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    using K = Posix::EntryKind;
    struct Row {
        std::string path;
        K kind;
    } rows[] = {{dir / "missing", K::absent},  {dir / "file", K::regular},     {dir / "sub", K::directory},
                {dir / "dirlink", K::symlink}, {dir / "dangling", K::symlink}, {dir / "fifo", K::other}};
    for (const auto& row : rows)
        EXPECT_EQ(Posix::entryKind(row.path), row.kind) << row.path;
    // A path that runs through a regular file is an error (ENOTDIR), not absent.
    EXPECT_EQ(expectRepackError<E::FileStatFailed>([&] { Posix::entryKind(dir / "file/below"); }),
              (E::FileStatFailed{dir / "file/below", ENOTDIR}));
}

// The match holds only for the same regular entry. A symlink to it does not match. After a rename
// puts another file at the same name, the old descriptor no longer matches. A missing path throws.
TEST(PosixFiles, DescriptorMatchesOnlyTheSameRegularEntry) {
    TempDir dir;
    writeFile(dir / "a", "1");
    UniqueFd fd = Posix::openRead(dir / "a");
    EXPECT_TRUE(Posix::descriptorMatchesPath(fd.get(), dir / "a"));
    ASSERT_EQ(::symlink((dir / "a").c_str(), (dir / "link").c_str()), 0);
    EXPECT_FALSE(Posix::descriptorMatchesPath(fd.get(), dir / "link"));
    writeFile(dir / "b", "2");
    Posix::rename(dir / "b", dir / "a");
    EXPECT_FALSE(Posix::descriptorMatchesPath(fd.get(), dir / "a"));
    EXPECT_EQ(
        expectRepackError<E::FileStatFailed>([&] { Posix::descriptorMatchesPath(fd.get(), dir / "gone"); }),
        (E::FileStatFailed{dir / "gone", ENOENT}));
    EXPECT_EQ(expectRepackError<E::RenameFailed>([&] { Posix::rename(dir / "gone", dir / "a"); }),
              (E::RenameFailed{dir / "gone", dir / "a", ENOENT}));
}

TEST(PosixFiles, PhysicalPathAndMkdirP) {
    TempDir dir;
    // The second mkdirP on an existing tree succeeds as well.
    Posix::mkdirP(dir / "x/y/z");
    Posix::mkdirP(dir / "x/y/z");
    EXPECT_EQ(Posix::entryKind(dir / "x/y/z"), Posix::EntryKind::directory);
    ASSERT_EQ(::symlink((dir / "x/y").c_str(), (dir / "ly").c_str()), 0);
    // physicalPath resolves both the symlink and the trailing ".".
    EXPECT_EQ(Posix::physicalPath(dir / "ly/z/."), Posix::physicalPath(dir / "x/y/z"));
    EXPECT_EQ(expectRepackError<E::FileStatFailed>([&] { Posix::physicalPath(dir / "none"); }).errorNumber,
              ENOENT);
    writeFile(dir / "file", "x");
    // A parent that is a regular file fails with a std::filesystem error, not a RepackError.
    EXPECT_THROW(Posix::mkdirP(dir / "file/sub"), std::filesystem::filesystem_error);
}

TEST(PosixRenameSwap, ExchangesEntriesAtomically) {
    TempDir dir;
    Posix::mkdirP(dir / "a");
    writeFile(dir / "a/which", "a");
    writeFile(dir / "b", "file b");
    // The exchange works between a directory and a file: each name now holds the other's entry.
    Posix::renameSwap(dir / "a", dir / "b");
    EXPECT_EQ(readFile(dir / "a"), "file b");
    EXPECT_EQ(readFile(dir / "b/which"), "a");
    // A missing first path is reported as PromotionUnsupported carrying ENOENT.
    EXPECT_EQ(
        expectRepackError<E::PromotionUnsupported>([&] { Posix::renameSwap(dir / "missing", dir / "a"); }),
        (E::PromotionUnsupported{dir / "missing", ENOENT}));
}

TEST(PosixRenameSwap, RefusedAcrossFileSystems) {
    // An exchange the kernel cannot do atomically is refused with the first path, never
    // emulated by two renames.
    TempDir dir;
    struct statfs here {
    }, shm{};
    // The test is skipped unless /dev/shm can be queried and has a different file system type from
    // the temp directory.
    if (::statfs(dir.path().c_str(), &here) != 0 || ::statfs("/dev/shm", &shm) != 0 ||
        here.f_type == shm.f_type)
        GTEST_SKIP() << "no second file system at /dev/shm to exchange across";
    // The process ID in the name keeps test runs that happen at the same time from sharing the
    // file.
    std::string other = "/dev/shm/morva-swap-" + std::to_string(::getpid());
    writeFile(other, "other");
    writeFile(dir / "a", "a");
    auto e = expectRepackError<E::PromotionUnsupported>([&] { Posix::renameSwap(dir / "a", other); });
    ::unlink(other.c_str());
    // The refusal carries EXDEV and the first path, and "a" keeps its content.
    EXPECT_EQ(e, (E::PromotionUnsupported{dir / "a", EXDEV}));
    EXPECT_EQ(readFile(dir / "a"), "a");
}

TEST(PosixReadBounded, CapSymlinksAndNonRegularFiles) {
    TempDir dir;
    writeFile(dir / "f", "12345");
    // A size equal to the cap is accepted, one byte over is refused, and an empty file under a cap
    // of 0 yields empty data.
    EXPECT_EQ(Posix::readBoundedData(dir / "f", 5), bytesOf("12345"));
    auto c = expectRepackError<E::InstallStateCorrupt>([&] { Posix::readBoundedData(dir / "f", 4); });
    EXPECT_EQ(c, (E::InstallStateCorrupt{dir / "f", "size 5 exceeds 4-byte cap"}));
    writeFile(dir / "empty", "");
    EXPECT_TRUE(Posix::readBoundedData(dir / "empty", 0).empty());

    ASSERT_EQ(::symlink((dir / "f").c_str(), (dir / "link").c_str()), 0);
    EXPECT_EQ(expectRepackError<E::FileOpenFailed>([&] { Posix::readBoundedData(dir / "link", 100); }),
              (E::FileOpenFailed{dir / "link", ELOOP}));
    // Symlinks are refused with ELOOP unless the third argument allows following them.
    EXPECT_EQ(Posix::readBoundedData(dir / "link", 100, true), bytesOf("12345"));

    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    Posix::mkdirP(dir / "sub");
    // A fifo and a directory are both refused as FileStatFailed with EINVAL.
    for (const char* name : {"fifo", "sub"}) {
        EXPECT_EQ(expectRepackError<E::FileStatFailed>([&] { Posix::readBoundedData(dir / name, 100); }),
                  (E::FileStatFailed{dir / name, EINVAL}))
            << name;
    }
    EXPECT_EQ(
        expectRepackError<E::FileOpenFailed>([&] { Posix::readBoundedData(dir / "none", 100); }).errorNumber,
        ENOENT);
}

TEST(PosixAtomicWrite, ReplacesDurablyAndRunsTheCallbackAfterRename) {
    TempDir dir;
    const std::string dest = dir / "state.json";
    Posix::atomicWrite(bytesOf("first"), dest, dir.path());
    EXPECT_EQ(readFile(dest), "first");
    bool sawNewFile = false;
    // The callback runs after the rename, so it already sees the new content.
    Posix::atomicWrite(bytesOf("second"), dest, dir.path(), [&] { sawNewFile = readFile(dest) == "second"; });
    EXPECT_TRUE(sawNewFile);
    EXPECT_EQ(Posix::entryKind(dest + ".tmp"), Posix::EntryKind::absent);
    struct stat st {};
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    // The replaced file ends up with mode 0600, and no .tmp remains.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A regular .tmp left over by a crash is replaced rather than refused. Empty data writes an
    // empty file.
    writeFile(dest + ".tmp", "left over by a crash");
    Posix::atomicWrite({}, dest, dir.path());
    EXPECT_EQ(readFile(dest), "");
    EXPECT_EQ(Posix::entryKind(dest + ".tmp"), Posix::EntryKind::absent);
}

TEST(PosixAtomicWrite, RefusesATemporaryOfAnotherKindAndLeavesIt) {
    TempDir dir;
    const std::string dest = dir / "d";
    writeFile(dest, "old");
    Posix::mkdirP(dest + ".tmp");
    auto unsafe = expectRepackError<E::InstallPathUnsafe>(
        [&] { Posix::atomicWrite(bytesOf("new"), dest, dir.path()); });
    // A .tmp that is a directory is refused and left in place.
    EXPECT_EQ(unsafe, (E::InstallPathUnsafe{dest + ".tmp", "atomic-write temporary has the wrong type"}));
    EXPECT_EQ(Posix::entryKind(dest + ".tmp"), Posix::EntryKind::directory);
    std::filesystem::remove(dest + ".tmp");
    // A .tmp that is a symlink is refused without being written through: "elsewhere" is never
    // created and the destination keeps "old".
    ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dest + ".tmp").c_str()), 0);
    EXPECT_THROW(Posix::atomicWrite(bytesOf("new"), dest, dir.path()), RepackError);
    EXPECT_EQ(Posix::entryKind(dest + ".tmp"), Posix::EntryKind::symlink);
    EXPECT_EQ(Posix::entryKind(dir / "elsewhere"), Posix::EntryKind::absent);
    EXPECT_EQ(readFile(dest), "old");
}

TEST(PosixAtomicWrite, FailedRenameKeepsTheOldDestinationAndNoTemporary) {
    TempDir dir;
    const std::string dest = dir / "busy";
    Posix::mkdirP(dest);
    writeFile(dest + "/keep", "kept");
    // The rename onto a non-empty directory fails. The error names the .tmp as its source and the
    // destination as its target, the directory's contents survive, and the .tmp is removed.
    auto e =
        expectRepackError<E::RenameFailed>([&] { Posix::atomicWrite(bytesOf("new"), dest, dir.path()); });
    EXPECT_EQ(e.from, dest + ".tmp");
    EXPECT_EQ(e.to, dest);
    EXPECT_EQ(readFile(dest + "/keep"), "kept");
    EXPECT_EQ(Posix::entryKind(dest + ".tmp"), Posix::EntryKind::absent);

    // A failing callback runs after the rename: the new file stays, the error surfaces.
    const std::string other = dir / "other";
    // The callback's exception reaches the caller even though the rename has already put the new
    // file in place.
    EXPECT_THROW(
        Posix::atomicWrite(bytesOf("v"), other, dir.path(), [] { throw std::runtime_error("hook"); }),
        std::runtime_error);
    EXPECT_EQ(readFile(other), "v");
    EXPECT_EQ(Posix::entryKind(other + ".tmp"), Posix::EntryKind::absent);
    // A missing directory fails its fsync after the rename was done.
    EXPECT_EQ(expectRepackError<E::FileOpenFailed>([&] {
                  // The directory fsync fails to open the missing directory, and the error names
                  // that directory.
                  Posix::atomicWrite(bytesOf("v"), other, dir / "none");
              }).path,
              dir / "none");
}

TEST(PosixMmap, MapsSlicesAndRefusesEmptyFiles) {
    TempDir dir;
    // 3 × 4096 + 17 = 12305 bytes spread over four 4096-byte pages. Byte i holds i × 7, cut to a
    // char, so a page that came back wrong would show.
    std::string content(3 * 4096 + 17, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7);
    writeFile(dir / "m", content);
    MmapHandle map(dir / "m");
    EXPECT_EQ(map.length(), static_cast<int64_t>(content.size()));
    EXPECT_EQ(map.path(), dir / "m");
    EXPECT_GE(map.fd(), 0);
    // Offset 4095 with length 3 reads across the first page boundary.
    auto s = map.slice(4095, 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.data()), 3), content.substr(4095, 3));
    // An unaligned start and a zero length are both accepted without error, and the memcmp below
    // checks that the whole mapping still matches the file.
    map.adviseDontNeed(1, 4096);
    map.adviseDontNeed(0, 0);
    EXPECT_EQ(std::memcmp(map.base(), content.data(), content.size()), 0)
        << "dropped pages refault from the file";
    EXPECT_GT(Posix::pageSize(), 0);

    writeFile(dir / "empty", "");
    // An empty file cannot be mapped, so it raises MmapFailed. A missing file fails earlier, on
    // open, with ENOENT.
    EXPECT_EQ(expectRepackError<E::MmapFailed>([&] { MmapHandle m(dir / "empty"); }).path, dir / "empty");
    EXPECT_EQ(expectRepackError<E::FileOpenFailed>([&] { MmapHandle m(dir / "none"); }).errorNumber, ENOENT);
}
