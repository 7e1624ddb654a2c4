// The installer's walk through an installed model directory: no link followed, unsafe paths
// refused before any call, capped reads, bounded listings and durable replacement.

#include "InstallTesting.hpp"
#include "MorvaEngineRepack/Core/System/Posix.hpp"
#include "MorvaEngineRepack/Core/System/VexlorDirectoryAccess.hpp"
#include "Platform/Sha256.hpp"
#include "TestFiles.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

using namespace morva;
using namespace morva::testing;
using E = RepackError;

// The root holds a directory link that points outside it, an empty file, a FIFO and a
// subdirectory.
TEST(VexlorDirectoryAccess, WalksWithoutFollowingLinks) {
    TempDir dir;
    const std::string root = dir / "m";
    std::filesystem::create_directories(dir / "elsewhere");
    morva::testing::writeFile(dir / "elsewhere/layer_00.bin", "secret");
    std::filesystem::create_directories(root);
    // The file under the link exists, so the refusal below can come only from the link.
    std::filesystem::create_directory_symlink(dir / "elsewhere", root + "/packed_experts");
    morva::testing::writeFile(root + "/manifest.json", "{}");
    morva::testing::writeFile(root + "/empty", "");
    ::mkfifo((root + "/pipe").c_str(), 0600);
    std::filesystem::create_directories(root + "/sub");
    VexlorDirectoryAccess access(root);

    // A link inside the path fails at open, not at stat.
    auto linked = repackErrorOf([&] { access.openFile("packed_experts/layer_00.bin"); });
    ASSERT_TRUE(linked);
    EXPECT_TRUE(linked->is<E::FileOpenFailed>()) << linked->description();
    // A missing file is a stat failure that carries the full path under root.
    EXPECT_EQ(repackErrorOf([&] { access.openFile("missing.bin"); }),
              RepackError(E::FileStatFailed{root + "/missing.bin", ENOENT}));
    // Parent escape, absolute path and an empty component are each refused, with the reason after
    // the "unsafe path <path>: " prefix.
    for (std::string bad : {"../x", "/etc/passwd", "a//b"}) {
        auto error = repackErrorOf([&] { access.openFile(bad); });
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->description().starts_with("configuration invalid: unsafe path " + bad + ": "))
            << error->description();
    }
    // Neither the FIFO nor the directory is accepted as a regular file; both are refused at stat.
    for (std::string notRegular : {"pipe", "sub"}) {
        auto error = repackErrorOf([&] { access.openFile(notRegular); });
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->is<E::FileStatFailed>()) << error->description();
    }

    EXPECT_EQ(access.hash("empty", true), Sha256::hex(std::string()));
    // manifest.json holds "{}", two bytes, so a cap of 2 admits it and a cap of 1 refuses it.
    EXPECT_EQ(access.readMetadata("manifest.json", 2).size(), 2u);
    EXPECT_EQ(repackErrorOf([&] { access.readMetadata("manifest.json", 1); }),
              RepackError(E::ConfigurationInvalid{"manifest.json size 2 exceeds metadata cap 1"}));

    // The link is listed, never followed.
    EXPECT_EQ(access.relativeEntries(16, 100),
              (std::vector<std::string>{"empty", "manifest.json", "packed_experts", "pipe", "sub"}));
    // An entry cap of 1 is below the five entries in the root.
    EXPECT_EQ(repackErrorOf([&] { access.relativeEntries(16, 1); }),
              RepackError(E::ConfigurationInvalid{"artifact directory has too many entries"}));
    // A nesting bound of 0 gives the nesting error for this tree.
    EXPECT_EQ(repackErrorOf([&] { access.relativeEntries(0, 100); }),
              RepackError(E::ConfigurationInvalid{"artifact directory nesting exceeds 0"}));
    // A negative bound is refused as invalid bounds.
    EXPECT_EQ(repackErrorOf([&] { access.relativeEntries(-1, 100); }),
              RepackError(E::ConfigurationInvalid{"invalid directory scan bounds"}));

    access.atomicWrite("one", "receipt.json");
    // The second write replaces the first in place.
    access.atomicWrite("two", "receipt.json");
    EXPECT_EQ(fileText(root + "/receipt.json"), "two");
    // Six entries are the five listed above plus receipt.json, so nothing temporary remains beside
    // it.
    EXPECT_EQ(access.relativeEntries(16, 100).size(), 6u) << "no temporary left";
    // An output path containing a directory part is refused even though sub exists.
    auto unsafe = repackErrorOf([&] { access.atomicWrite("x", "sub/receipt.json"); });
    ASSERT_TRUE(unsafe);
    EXPECT_TRUE(
        unsafe->description().starts_with("configuration invalid: unsafe output path sub/receipt.json: "));
}
