/*
 * Checks how VexlorModelDirectory opens its root and the files below it. The root path is
 * normalized lexically and may itself be a symbolic link. Files are only opened as regular files
 * reached without following links inside the root and without leaving it, and each failure comes
 * back as a specific ModelError with no descriptor left open. Further tests cover the exact
 * metadata size cap, reads that leave the descriptor's offset untouched, and EIO for a file that
 * ends before its reported size. The fixture writes a small model tree next to a sibling
 * "elsewhere" tree that serves as a target for links.
 */
#include "MorvaEngine/Infrastructure/ModelIO/VexlorModelDirectory.hpp"
#include "Support/ModelErrorTesting.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>

namespace morva {
namespace {

using testing::modelErrorOf;
using testing::openDescriptorCount;
using testing::TempDirectory;
namespace fs = std::filesystem;

class VexlorModelDirectoryTest : public ::testing::Test {
  protected:
    VexlorModelDirectoryTest() {
        // The manifest text is exactly 18 bytes, which the size check below relies on.
        dir.writeFile("model/manifest.json", "{\"magic\":\"VEXLOR\"}");
        dir.writeFile("model/packed_experts/layer_00.bin", "0123456789");
        // The "elsewhere" tree mirrors the names under the model root, so links into it point at
        // real, readable files.
        dir.writeFile("elsewhere/layer_00.bin", "0123456789");
        dir.writeFile("elsewhere/packed_experts/layout.json", "{}");
    }
    std::string root() const { return dir / "model"; }

    TempDirectory dir;
};

TEST_F(VexlorModelDirectoryTest, OpensRegularFilesBelowTheRoot) {
    // Both "." and "packed_experts/.." are removed lexically, so rootPath equals the plain root.
    const VexlorModelDirectory directory(root() + "/./packed_experts/..");
    EXPECT_EQ(directory.rootPath(), root());
    const UniqueFd fd = directory.openFile("packed_experts/layer_00.bin");
    ASSERT_TRUE(fd);
    // The static overload sizes an already open descriptor; the second argument is only a name.
    EXPECT_EQ(VexlorModelDirectory::fileSize(fd.get(), "x"), 10u);
    EXPECT_EQ(directory.fileSize("manifest.json"), 18u);
    // Descriptors opened by the directory carry close-on-exec.
    EXPECT_EQ(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

// Links are only refused below the root; the root itself may be a link, and rootPath keeps the
// link's spelling.
TEST_F(VexlorModelDirectoryTest, TheRootItselfMayBeASymbolicLink) {
    fs::create_directory_symlink(root(), dir / "link");
    const VexlorModelDirectory directory(dir / "link");
    EXPECT_EQ(directory.rootPath(), dir / "link");
    EXPECT_TRUE(directory.openFile("manifest.json"));
}

// Missing files report missingFile. Links to a file or directory, and a regular file used as a
// directory, fail at openat. A directory or FIFO opens but fails at fstat as not regular. Unsafe
// spellings are rejected before any system call.
TEST_F(VexlorModelDirectoryTest, FailingOpensReportTheirCaseAndLeakNoDescriptor) {
    fs::create_symlink(dir / "elsewhere/layer_00.bin", root() + "/packed_experts/linked.bin");
    fs::create_directory_symlink(dir / "elsewhere/packed_experts", root() + "/linkdir");
    fs::create_directory(root() + "/packed_experts/sub.bin");
    ASSERT_EQ(::mkfifo((root() + "/packed_experts/pipe.bin").c_str(), 0644), 0);
    dir.writeFile("model/plainfile", "x");

    const VexlorModelDirectory directory(root());
    struct Row {
        std::string path;
        std::function<bool(const ModelError&)> expected;
    };
    // Matches only the failing call's name, not its errno.
    auto posix = [](std::string call) {
        return [call](const ModelError& e) {
            return e.is<ModelError::PosixFailed>() && e.as<ModelError::PosixFailed>()->call == call;
        };
    };
    auto exactly = [](ModelError want) { return [want](const ModelError& e) { return e == want; }; };
    const Row rows[] = {
        {"packed_experts/missing.bin", exactly(ModelError::missingFile("packed_experts/missing.bin"))},
        {"nowhere/layer_00.bin", exactly(ModelError::missingFile("nowhere/layer_00.bin"))},
        {"packed_experts/linked.bin", posix("openat(packed_experts/linked.bin)")},
        {"linkdir/layout.json", posix("openat(linkdir/layout.json)")},
        {"plainfile/inside", posix("openat(plainfile/inside)")},
        {"packed_experts/sub.bin", posix("fstat(packed_experts/sub.bin)")},
        {"packed_experts/pipe.bin", posix("fstat(packed_experts/pipe.bin)")},
        {"../elsewhere/layer_00.bin",
         exactly(ModelError::indexCorrupt(
             "unsafe path ../elsewhere/layer_00.bin: path.../elsewhere/layer_00.bin: "
             "non-canonical path"))},
        {"/etc/passwd", exactly(ModelError::indexCorrupt(
                            "unsafe path /etc/passwd: path./etc/passwd: unsafe relative path"))},
        {"packed_experts//layer_00.bin",
         exactly(ModelError::indexCorrupt(
             "unsafe path packed_experts//layer_00.bin: path.packed_experts//layer_00.bin: "
             "non-canonical path"))},
    };
    // Descriptors are counted around every failing call, including readMetadata and fileSize, to
    // show that no failure path leaks one.
    const int before = openDescriptorCount();
    for (const Row& row : rows) {
        const auto error = modelErrorOf([&] { (void)directory.openFile(row.path); });
        ASSERT_TRUE(error) << row.path;
        EXPECT_TRUE(row.expected(*error)) << row.path << ": " << error->description();
        EXPECT_EQ(openDescriptorCount(), before) << row.path;
        EXPECT_TRUE(modelErrorOf([&] { (void)directory.readMetadata(row.path, 100); })) << row.path;
        EXPECT_TRUE(modelErrorOf([&] { (void)directory.fileSize(row.path); })) << row.path;
        EXPECT_EQ(openDescriptorCount(), before) << row.path;
    }
    // A symbolic link never counts as missing, even when it dangles.
    fs::create_symlink(dir / "nothing-here", root() + "/dangling");
    // Even a dangling link fails as a POSIX error rather than missingFile, so links are never
    // reported as missing.
    const auto dangling = modelErrorOf([&] { (void)directory.openFile("dangling"); });
    ASSERT_TRUE(dangling);
    EXPECT_TRUE(dangling->is<ModelError::PosixFailed>());
}

// Constructing on an absent path gives ENOENT, and on a regular file gives ENOTDIR; neither leaves
// a descriptor open.
TEST_F(VexlorModelDirectoryTest, MissingRootFailsWithoutADescriptor) {
    const int before = openDescriptorCount();
    EXPECT_EQ(modelErrorOf([&] { VexlorModelDirectory d(dir / "absent"); }),
              ModelError::posixFailed("open(" + (dir / "absent") + ")", ENOENT));
    EXPECT_EQ(modelErrorOf([&] { VexlorModelDirectory d(root() + "/manifest.json"); }),
              ModelError::posixFailed("open(" + root() + "/manifest.json)", ENOTDIR));
    EXPECT_EQ(openDescriptorCount(), before);
}

TEST_F(VexlorModelDirectoryTest, MetadataCapAcceptsExactlyTheCap) {
    // The cap is 4 MiB; a file of exactly that size is accepted, one byte more is refused, and an
    // empty file passes even with a cap of 0.
    const uint64_t cap = 4194304;
    dir.writeFile("model/big.json", std::string(cap, 'a'));
    dir.writeFile("model/bigger.json", std::string(cap + 1, 'a'));
    dir.writeFile("model/empty.json", "");
    const VexlorModelDirectory directory(root());
    const int before = openDescriptorCount();
    EXPECT_EQ(directory.readMetadata("big.json", cap).size(), cap);
    EXPECT_EQ(modelErrorOf([&] { (void)directory.readMetadata("bigger.json", cap); }),
              ModelError::indexCorrupt("bigger.json size 4194305 exceeds metadata cap 4194304"));
    EXPECT_TRUE(directory.readMetadata("empty.json", 0).empty());
    EXPECT_EQ(openDescriptorCount(), before);
}

// After seeking to 4, readMetadata still returns all 10 bytes and the offset stays at 4, so reads
// are positioned and never move the file offset.
TEST_F(VexlorModelDirectoryTest, MetadataReadsArePositioned) {
    const VexlorModelDirectory directory(root());
    const UniqueFd fd = directory.openFile("packed_experts/layer_00.bin");
    ASSERT_EQ(::lseek(fd.get(), 4, SEEK_SET), 4);
    const std::vector<uint8_t> bytes = VexlorModelDirectory::readMetadata(fd.get(), "layer", 100);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "0123456789");
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 4);
}

// A file that ends before its fstat size (it shrank while read). Kernel attribute files report
// a size of one page and hold less, which shows the same thing without a race.
TEST_F(VexlorModelDirectoryTest, AFileEndingEarlyFailsWithEIO) {
    // This attribute file's fstat size is a page while it holds far fewer bytes, so it ends early
    // on every read. The test skips where the file is absent or its reported size is under 100.
    const char* attribute = "/sys/kernel/mm/transparent_hugepage/enabled";
    const int fd = ::open(attribute, O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size < 100) {
        if (fd >= 0)
            ::close(fd);
        GTEST_SKIP() << attribute << " is not available with a page-sized fstat size";
    }
    // Reaching the end before the fstat size is reported as pread failing with EIO.
    EXPECT_EQ(modelErrorOf([&] { (void)VexlorModelDirectory::readMetadata(fd, "manifest.json", 1 << 20); }),
              ModelError::posixFailed("pread(manifest.json)", EIO));
    ::close(fd);
}

} // namespace
} // namespace morva
