/*
 * Tests DiskSpaceChecker with a FakeStatfs passed in place of the system call, so the reported
 * free space and each queried path are under the test's control. requireAvailable adds its two
 * byte counts, picks a directory to measure, and throws DiskSpaceInsufficient when the space falls
 * short. A name with an extension is measured through its parent, and a name without one is
 * created as a directory and measured itself. assess climbs to the nearest existing ancestor,
 * creates nothing, and leaves the verdict to the caller through canInstall.
 */
#include "MorvaEngineRepack/Core/System/DiskSpaceChecker.hpp"
#include "MorvaEngineRepack/Core/System/Posix.hpp"

#include "TestFiles.hpp"

#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <vector>

using namespace morva;
using morva::testing::TempDir;
using morva::testing::writeFile;
using E = RepackError;

namespace {

// Records each path it is asked about and reports fixed block counts; the defaults give 10 × 4096
// = 40960 usable bytes.
struct FakeStatfs {
    uint64_t blocksAvailable = 10;
    uint64_t blocksFree = 10;
    uint64_t blockSize = 4096;
    int error = 0;
    std::vector<std::string> paths;

    DiskSpaceChecker::StatfsFunction function() {
        return [this](const char* path, struct statfs* out) {
            paths.emplace_back(path);
            if (error != 0) {
                // Fails the way statfs does: it sets errno and returns -1.
                errno = error;
                return -1;
            }
            *out = {};
            out->f_bavail = blocksAvailable;
            out->f_bfree = blocksFree;
            // Both block-size fields carry the same value, so the expected bytes do not depend on
            // which one the checker reads.
            out->f_bsize = static_cast<long>(blockSize);
            out->f_frsize = static_cast<long>(blockSize);
            return 0;
        };
    }
};

} // namespace

TEST(DiskSpaceChecker, MeasuresARealDirectoryThroughItsParent) {
    TempDir dir;
    const std::string out = dir / "model.vexlor";
    // 1000 + 24 = 1024 bytes required. The output has an extension, so its parent directory is
    // measured.
    DiskSpaceRequirement r = DiskSpaceChecker::requireAvailable(out, 1000, 24);
    EXPECT_EQ(r.path, dir.path());
    EXPECT_EQ(r.requiredBytes, 1024u);
    EXPECT_TRUE(r.canInstall());
    EXPECT_EQ(Posix::entryKind(out), Posix::EntryKind::absent) << "the output itself is not created";

    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(dir.path().c_str(), &vfs), 0);
    // Usable blocks times fragment size from statvfs, compared against the checker's figure with a
    // 256 MiB tolerance.
    const double expected = static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize);
    EXPECT_NEAR(static_cast<double>(r.availableBytes), expected, 256.0 * 1024 * 1024)
        << "only other writers on the volume may move the figure between the two calls";

    // Asking for 1 TiB more than is available must throw.
    EXPECT_THROW(DiskSpaceChecker::requireAvailable(out, r.availableBytes + (uint64_t{1} << 40), 0),
                 RepackError);
}

TEST(DiskSpaceChecker, PathWithoutExtensionIsCreatedAndMeasuredItself) {
    TempDir dir;
    FakeStatfs fake;
    const std::string probe = dir / "a/b/plain";
    // No extension, so the path itself is created as a directory and is the only one measured: 10
    // × 4096 = 40960 available.
    auto r = DiskSpaceChecker::requireAvailable(probe, 1, 0, fake.function());
    EXPECT_EQ(r, (DiskSpaceRequirement{probe, 1, 40960}));
    EXPECT_EQ(Posix::entryKind(probe), Posix::EntryKind::directory);
    EXPECT_EQ(fake.paths, std::vector<std::string>{probe});

    // ".hidden" names have no extension; "x.tar.gz/" has one.
    fake.paths.clear();
    DiskSpaceChecker::requireAvailable(dir / ".hidden", 0, 0, fake.function());
    DiskSpaceChecker::requireAvailable(dir / "n/x.tar.gz/", 0, 0, fake.function());
    // ".hidden" is measured itself; "x.tar.gz/" has an extension, so its parent "n" is measured.
    EXPECT_EQ(fake.paths, (std::vector<std::string>{dir / ".hidden", dir / "n"}));
}

TEST(DiskSpaceChecker, EqualityPassesAndOneByteShortFails) {
    TempDir dir;
    FakeStatfs fake; // 10 blocks of 4096 available
    // 40000 + 960 = 40960 equals the available space exactly and passes; 961 makes 40961, one byte
    // short.
    auto ok = DiskSpaceChecker::requireAvailable(dir / "o.vexlor", 40000, 960, fake.function());
    EXPECT_TRUE(ok.canInstall());
    EXPECT_EQ(ok.shortfallBytes(), 0u);
    try {
        DiskSpaceChecker::requireAvailable(dir / "o.vexlor", 40000, 961, fake.function());
        FAIL() << "expected diskSpaceInsufficient";
    } catch (const RepackError& e) {
        EXPECT_EQ(e, RepackError(E::DiskSpaceInsufficient{dir.path(), 40961, 40960}));
        EXPECT_EQ(e.description(),
                  "insufficient disk space for " + dir.path() + ": required 40961, available 40960");
    }
    EXPECT_EQ((DiskSpaceRequirement{"/", 40961, 40960}).shortfallBytes(), 1u);

    // Only the blocks an unprivileged process may use count: root-reserved space is not free.
    fake.blocksAvailable = 0;
    fake.blocksFree = 1000;
    // With f_bavail at 0 and f_bfree at 1000, 0 bytes are reported, so only f_bavail counts.
    EXPECT_EQ(DiskSpaceChecker::assess(dir.path(), 0, 0, fake.function()).availableBytes, 0u);
}

TEST(DiskSpaceChecker, OverflowAndStatfsFailures) {
    TempDir dir;
    FakeStatfs fake;
    try {
        // 1 + UINT64_MAX wraps around, and this is reported as a configuration error.
        DiskSpaceChecker::requireAvailable(dir.path(), 1, UINT64_MAX, fake.function());
        FAIL();
    } catch (const RepackError& e) {
        EXPECT_EQ(e, RepackError(E::ConfigurationInvalid{"disk-space requirement overflows UInt64"}));
    }
    EXPECT_EQ(fake.paths.size(), 1u) << "the overflow is found after statfs succeeded";

    fake.error = EIO;
    try {
        DiskSpaceChecker::requireAvailable(dir.path(), 0, 0, fake.function());
        FAIL();
    } catch (const RepackError& e) {
        EXPECT_EQ(e, RepackError(E::FileStatFailed{dir.path(), EIO}));
    }

    fake.error = 0;
    // UINT64_MAX / 2 blocks × 4096 bytes cannot fit in 64 bits, so assess throws.
    fake.blocksAvailable = UINT64_MAX / 2;
    EXPECT_THROW(DiskSpaceChecker::assess(dir.path(), 0, 0, fake.function()), RepackError);

    writeFile(dir / "file", "x");
    // A regular file used as a directory in the path raises std::filesystem::filesystem_error, not
    // RepackError.
    EXPECT_THROW(DiskSpaceChecker::requireAvailable(dir / "file/sub", 0, 0, fake.function()),
                 std::filesystem::filesystem_error);
}

TEST(DiskSpaceChecker, AssessMeasuresTheNearestExistingAncestorAndCreatesNothing) {
    TempDir dir;
    FakeStatfs fake;
    // Neither x nor z exists, so dir itself is measured, 5 + 6 = 11 bytes are required, and
    // nothing is created.
    auto r = DiskSpaceChecker::assess(dir / "x/y/../z/out.vexlor", 5, 6, fake.function());
    EXPECT_EQ(r, (DiskSpaceRequirement{dir.path(), 11, 40960}));
    EXPECT_EQ(Posix::entryKind(dir / "x"), Posix::EntryKind::absent);
    // A path with no existing component climbs all the way to "/".
    EXPECT_EQ(DiskSpaceChecker::assess("/morva-no-such-root-dir/a/b", 0, 0, fake.function()).path, "/");
    // An existing regular file counts as existing, like the platform's existence check.
    writeFile(dir / "f", "x");
    EXPECT_EQ(DiskSpaceChecker::assess(dir / "f/deeper", 0, 0, fake.function()).path, dir / "f");
    // Judging is left to the caller.
    fake.blocksAvailable = 0;
    EXPECT_FALSE(DiskSpaceChecker::assess(dir.path(), 1, 0, fake.function()).canInstall());
}
