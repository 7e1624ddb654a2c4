// The resume checkpoint file and the install's side paths and lock.

#include "MorvaEngineRepack/Core/Remote/RemoteInstallCheckpoint.hpp"
#include "MorvaEngineRepack/Core/System/InstallLock.hpp"
#include "MorvaEngineRepack/Core/System/Posix.hpp"
#include "RemoteTesting.hpp"
#include "TestFiles.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace morva;
using namespace morva::testing;
using E = RepackError;

namespace {

// Builds a checkpoint that passes every check: its two ranges' source bytes (60 + 40) add up to
// totalSourceBytes 100, their IDs differ, and both digests have 64 characters. Each refusal row
// below starts from a fresh copy and changes one field.
RemoteInstallCheckpoint validCheckpoint() {
    RemoteInstallCheckpoint c;
    c.repoID = "owner/name";
    c.requestedRevision = testCommit;
    c.resolvedCommit = testCommit;
    c.sourceIndexSHA256 = std::string(64, 'a');
    c.planFingerprint = std::string(64, 'b');
    c.totalSourceBytes = 100;
    c.completedRanges = {{"range-00000000", std::string(64, 'c'), 60, 70},
                         {"range-00000001", std::string(64, 'D'), 40, 1}};
    return c;
}

// Reads the file as raw bytes so the exact JSON text can be compared, byte for byte.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

// The expected text has no whitespace and sorts the keys alphabetically at every level, the range
// entries included. The slash in repoID is written as "\/", and "schema":1 appears even though
// validCheckpoint never sets it.
TEST(RemoteInstallCheckpoint, WritesCompactSortedJsonAndReadsItBack) {
    TempDir dir;
    const std::string path = dir / "o.resume.json";
    RemoteInstallCheckpoint c = validCheckpoint();
    c.write(path, dir.path());
    EXPECT_EQ(RemoteInstallCheckpoint::load(path), c);
    EXPECT_EQ(
        readText(path),
        "{\"completedRanges\":[{\"destinationBytes\":70,\"destinationDigest\":\"" + std::string(64, 'c') +
            "\",\"id\":\"range-00000000\",\"sourceBytes\":60},{\"destinationBytes\":1,\"destinationDigest\":"
            "\"" +
            std::string(64, 'D') +
            "\",\"id\":\"range-00000001\",\"sourceBytes\":40}],\"planFingerprint\":\"" +
            std::string(64, 'b') + "\",\"repoID\":\"owner\\/name\",\"requestedRevision\":\"" + testCommit +
            "\",\"resolvedCommit\":\"" + testCommit + "\",\"schema\":1,\"sourceIndexSHA256\":\"" +
            std::string(64, 'a') + "\",\"totalSourceBytes\":100}");
    // The finished directory, once recorded, comes first among the sorted keys; a checkpoint
    // without it (above) still loads, with nothing recorded.
    EXPECT_FALSE(RemoteInstallCheckpoint::load(path).builtDirectory);
    // An inode at UINT64_MAX checks that the full unsigned 64-bit value goes through the JSON and
    // back without loss.
    c.builtDirectory = Posix::EntryIdentity{66306, 18446744073709551615ull};
    c.write(path, dir.path());
    EXPECT_EQ(RemoteInstallCheckpoint::load(path), c);
    EXPECT_TRUE(readText(path).starts_with(
        "{\"builtDirectory\":{\"device\":66306,\"inode\":18446744073709551615},\"completedRanges\":"));
    // With every range cleared, the checkpoint still writes and loads back equal.
    c.completedRanges.clear();
    c.write(path, dir.path());
    EXPECT_EQ(RemoteInstallCheckpoint::load(path), c);
    // matches is true for the same repo, commit, source index digest and plan fingerprint that the
    // checkpoint holds.
    EXPECT_TRUE(c.matches("owner/name", testCommit, std::string(64, 'a'), std::string(64, 'b')));
    // With no ranges recorded, validatedDestinationBytes yields 0.
    EXPECT_EQ(c.validatedDestinationBytes(0, path), 0u);
}

// These checks run on write, so an invalid checkpoint is never put on disk. A row with a detail
// must throw InstallStateCorrupt naming the file and that detail. A row without one must write
// normally.
TEST(RemoteInstallCheckpoint, RefusesBrokenContent) {
    TempDir dir;
    const std::string path = dir / "c.json";
    using Mutation = std::function<void(RemoteInstallCheckpoint&)>;
    struct Row {
        const char* what;
        Mutation mutate;
        std::optional<std::string> detail;
    };
    // Both a shortened and a lengthened commit are refused, so its length must match exactly.
    // "sources past the total" makes 60 + 41 = 101 > 100. The unchanged row shows that a sum equal
    // to the total (100) is accepted. The 'z' digest row shows that the digest's characters are
    // not checked here.
    const Row rows[] = {
        {"schema 2", [](auto& c) { c.schema = 2; }, "invalid checkpoint identity"},
        {"short commit", [](auto& c) { c.resolvedCommit.pop_back(); }, "invalid checkpoint identity"},
        {"long commit", [](auto& c) { c.resolvedCommit += "0"; }, "invalid checkpoint identity"},
        {"no total", [](auto& c) { c.totalSourceBytes = 0; }, "invalid checkpoint identity"},
        {"duplicate id", [](auto& c) { c.completedRanges[1].id = c.completedRanges[0].id; },
         "invalid completed range"},
        {"empty range", [](auto& c) { c.completedRanges[0].sourceBytes = 0; }, "invalid completed range"},
        {"short digest", [](auto& c) { c.completedRanges[0].destinationDigest.pop_back(); },
         "invalid completed range"},
        {"sources past the total", [](auto& c) { c.completedRanges[1].sourceBytes = 41; },
         "completed range byte totals are invalid"},
        {"sources equal to the total", [](auto&) {}, std::nullopt},
        {"digest that is no hex",
         [](auto& c) { c.completedRanges[0].destinationDigest = std::string(64, 'z'); }, std::nullopt},
    };
    // SCOPED_TRACE labels each failure with its row. Each row mutates its own fresh copy, so the
    // changes never add up across rows.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        RemoteInstallCheckpoint c = validCheckpoint();
        row.mutate(c);
        if (!row.detail) {
            EXPECT_NO_THROW(c.write(path, dir.path()));
            continue;
        }
        // The error must carry the checkpoint path given to write, together with the row's exact
        // detail.
        EXPECT_EQ(repackErrorOf([&] { c.write(path, dir.path()); }),
                  RepackError(E::InstallStateCorrupt{path, *row.detail}));
    }
}

TEST(RemoteInstallCheckpoint, LoadRefusesWhatTheDecoderCannotRead) {
    TempDir dir;
    const std::string path = dir / "c.json";
    validCheckpoint().write(path, dir.path());
    std::string good = readText(path);

    // Inserting an unknown key right after the opening brace still loads an equal checkpoint, so
    // extra keys are ignored.
    std::string extra = good;
    extra.insert(1, "\"unknown\":true,");
    morva::testing::writeFile(path, extra);
    EXPECT_EQ(RemoteInstallCheckpoint::load(path), validCheckpoint());

    // A schema of 2 in the file is refused on load with the same detail that write gives for it.
    std::string schema2 = good;
    schema2.replace(schema2.find("\"schema\":1"), 10, "\"schema\":2");
    morva::testing::writeFile(path, schema2);
    EXPECT_EQ(repackErrorOf([&] { RemoteInstallCheckpoint::load(path); }),
              RepackError(E::InstallStateCorrupt{path, "invalid checkpoint identity"}));

    std::string missing = good;
    // completedRanges is the first key, so erasing from index 1 through the "]," that closes its
    // array removes just that key. The text left begins {"planFingerprint"...; the error detail
    // must name the missing field.
    missing.erase(1, missing.find("],") + 2 - 1);
    morva::testing::writeFile(path, missing);
    auto error = repackErrorOf([&] { RemoteInstallCheckpoint::load(path); });
    ASSERT_TRUE(error);
    ASSERT_TRUE(error->is<E::InstallStateCorrupt>());
    EXPECT_NE(error->as<E::InstallStateCorrupt>()->detail.find("completedRanges"), std::string::npos);

    // 8388609 is one byte over the 8388608-byte (8 MiB) cap. The file is refused by its size, so
    // its content, all spaces, never matters.
    morva::testing::writeFile(path, std::string(8388609, ' '));
    EXPECT_EQ(repackErrorOf([&] { RemoteInstallCheckpoint::load(path); }),
              RepackError(E::InstallStateCorrupt{path, "size 8388609 exceeds 8388608-byte cap"}));

    // A checkpoint too large to write leaves the old file in place.
    validCheckpoint().write(path, dir.path());
    // A total of UINT64_MAX keeps the 80000 one-byte sources within the total, so the size cap is
    // the check that fires. At about 125 bytes per range entry, the JSON comes to roughly 10 MB.
    RemoteInstallCheckpoint huge = validCheckpoint();
    huge.totalSourceBytes = UINT64_MAX;
    for (int i = 0; i < 80000; ++i)
        huge.completedRanges.push_back({"range-" + std::to_string(10000000 + i), std::string(64, 'e'), 1, 1});
    EXPECT_EQ(repackErrorOf([&] { huge.write(path, dir.path()); }),
              RepackError(E::InstallStateCorrupt{path, "checkpoint exceeds 8388608-byte cap"}));
    // The refused write left the earlier file exactly as it was.
    EXPECT_EQ(readText(path), good);
}

// root is the physical path of the temp directory, so the expectations match paths that have been
// resolved.
TEST(RemoteInstallPaths, DerivesEverySidePathFromTheOutput) {
    TempDir dir;
    const std::string root = Posix::physicalPath(dir.path());
    // A trailing slash, a "." and a ".." all give the same parent and the same side paths. The
    // range temporary and the metadata directory go inside the partial directory; the lock and the
    // checkpoint sit beside the output.
    for (std::string spelling : {dir / "a/b/model.vexlor", dir / "a/b/model.vexlor/",
                                 dir / "a/./b/model.vexlor", dir / "a/c/../b/model.vexlor"}) {
        RemoteInstallPaths paths(spelling);
        EXPECT_EQ(paths.parentDirectory, root + "/a/b") << spelling;
        EXPECT_EQ(paths.finalDirectory, root + "/a/b/model.vexlor");
        EXPECT_EQ(paths.partialDirectory, root + "/a/b/model.vexlor.partial");
        EXPECT_EQ(paths.lockFile, root + "/a/b/model.vexlor.install.lock");
        EXPECT_EQ(paths.checkpointFile, root + "/a/b/model.vexlor.resume.json");
        EXPECT_EQ(paths.rangeTemporaryFile, root + "/a/b/model.vexlor.partial/.range.tmp");
        EXPECT_EQ(paths.metadataDirectory, root + "/a/b/model.vexlor.partial/.remote-metadata");
    }
    // A decomposed name stays decomposed: the directory is the one the caller named.
    const std::string decomposed = "cafe\xcc\x81.vexlor";
    // No Unicode normalization is applied: the final directory keeps the exact bytes it was given.
    EXPECT_EQ(RemoteInstallPaths(dir / decomposed).finalDirectory, root + "/" + decomposed);
    std::filesystem::create_directory_symlink(dir / "a/b", dir / "link");
    // A symlink in the parent path is resolved, so parentDirectory names the real directory.
    EXPECT_EQ(RemoteInstallPaths(dir / "link/m").parentDirectory, root + "/a/b");
    // "/" has no basename to derive side paths from, so it is refused.
    EXPECT_EQ(repackErrorOf([] { RemoteInstallPaths("/"); }),
              RepackError(E::InstallPathUnsafe{"/", "invalid output basename"}));
}

TEST(InstallLock, RefusesUnexpectedEntriesAndASecondHolder) {
    TempDir dir;
    const std::string root = Posix::physicalPath(dir.path());
    const std::string out = dir / "m.vexlor";
    // A regular file at the output path itself is refused, and the error names its physical path.
    morva::testing::writeFile(out, "file");
    EXPECT_EQ(repackErrorOf([&] { InstallLock::acquire(out); }),
              RepackError(E::InstallPathUnsafe{root + "/m.vexlor", "unexpected regular entry"}));
    std::filesystem::remove(out);
    // A symlink at the lock path is refused without being followed: its target "elsewhere" is
    // never created.
    std::filesystem::create_symlink(dir / "elsewhere", out + ".install.lock");
    EXPECT_EQ(repackErrorOf([&] { InstallLock::acquire(out); }),
              RepackError(E::InstallPathUnsafe{root + "/m.vexlor.install.lock", "unexpected symlink entry"}));
    std::filesystem::remove(out + ".install.lock");
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));

    {
        // While the first lock is held in this block, a second acquire throws InstallBusy. The
        // lock is released when held is destroyed at the end of the block.
        InstallLock held = InstallLock::acquire(out);
        EXPECT_EQ(repackErrorOf([&] { InstallLock::acquire(out); }),
                  RepackError(E::InstallBusy{root + "/m.vexlor.install.lock"}));
    }
    // After release the lock can be taken again, and the lock file is left on disk.
    EXPECT_NO_THROW(InstallLock::acquire(out)) << "released with its holder; the lock file stays";
    EXPECT_TRUE(std::filesystem::exists(out + ".install.lock"));
}
