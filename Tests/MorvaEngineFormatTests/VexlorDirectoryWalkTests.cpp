/*
 * Tests that files opened under a root directory descriptor must be regular files reached without
 * following symbolic links, and that paths escaping the root are refused before any open. It also
 * checks that no descriptor leaks.
 */
#include "MorvaEngineFormat/VexlorDirectoryWalk.hpp"

#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace morva {
namespace {

using Failure = VexlorFileOpening::Failure;

TEST(VexlorDirectoryWalk, OpensOnlyRegularFilesWithoutFollowingLinks) {
    testing::TempDirectory dir;
    dir.writeFile("m/packed_experts/layer_00.bin", "0123456789");
    dir.writeFile("elsewhere/secret", "secret");
    // One directory link and one file link, both pointing outside the root, plus a FIFO for the
    // non-regular case.
    std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "m/linked");
    std::filesystem::create_symlink(dir / "elsewhere/secret", dir / "m/leaf-link");
    ::mkfifo((dir / "m/pipe").c_str(), 0600);
    const UniqueFd root = openVexlorDirectory(dir / "m");
    ASSERT_TRUE(root);
    // Counted after the root is open, so only descriptors the walk leaves open change the count at
    // the end.
    const int descriptors = testing::openDescriptorCount();

    struct Row {
        const char* path;
        Failure failure;
        int errorNumber; // -1: not compared
    };
    // A link as an intermediate component fails with ENOTDIR and a final link fails with ELOOP, as
    // an open that refuses links reports them. Both `..` and an empty component count as unsafe
    // paths.
    const Row rows[] = {
        {"packed_experts/layer_00.bin", Failure::none, 0},
        {"../elsewhere/secret", Failure::unsafePath, 0},
        {"a//b", Failure::unsafePath, 0},
        {"missing.bin", Failure::missing, ENOENT},
        {"packed_experts/missing/x", Failure::missing, ENOENT},
        {"linked/secret", Failure::openFailed, ENOTDIR},
        {"leaf-link", Failure::openFailed, ELOOP},
        {"packed_experts/layer_00.bin/x", Failure::openFailed, ENOTDIR},
        {"pipe", Failure::notRegular, -1},
        {"packed_experts", Failure::notRegular, -1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        VexlorFileOpening opened = openVexlorFile(root.get(), row.path);
        EXPECT_EQ(opened.failure, row.failure);
        if (row.errorNumber >= 0) {
            EXPECT_EQ(opened.errorNumber, row.errorNumber);
        }
        EXPECT_EQ(static_cast<bool>(opened.file), row.failure == Failure::none);
        if (row.failure == Failure::unsafePath) {
            // Unsafe-path reasons begin with "path.", then the path as given, then ": ".
            EXPECT_TRUE(opened.reason.starts_with(std::string("path.") + row.path + ": ")) << opened.reason;
        }
    }
    EXPECT_EQ(testing::openDescriptorCount(), descriptors) << "the walk leaks no descriptor";
    // An invalid root descriptor fails as rootDuplicate, not as a missing or unsafe path.
    EXPECT_EQ(openVexlorFile(-1, "x").failure, Failure::rootDuplicate);
    EXPECT_FALSE(openVexlorDirectory(dir / "m/pipe"));
}

} // namespace
} // namespace morva
