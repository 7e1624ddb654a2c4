/*
 * Tests ResidentWriter on the tiny synthetic checkpoint's resident plan. encodeIndex must produce
 * bytes that VexlorResidentIndexCodec decodes back to the plan, and must refuse plans the v1 index
 * cannot hold with specific ConfigurationInvalid or ScratchExceeded errors. createAndWriteIndex is
 * checked on disk: it sizes the file for index plus payload, writes the index, returns a
 * descriptor at offset 0 and updates RepackAudit. On failure it reports the path, or leaves the
 * sized file with no descriptor left open.
 */
#include "MorvaEngineRepack/Core/Writing/ResidentWriter.hpp"

#include "MorvaEngineFormat/VexlorResidentIndexV1.hpp"
#include "MorvaEngineRepack/Core/Verification/RepackAudit.hpp"
#include "MorvaEngineRepack/Core/Workflow/RepackError.hpp"
#include "MorvaEngineRepackTests/RepackPlanFixture.hpp"

#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace morva;
using morva::test::PlannedCheckpoint;
using morva::test::SyntheticCheckpoint;
using morva::test::SyntheticCheckpointSpec;
using morva::testing::TempDirectory;
using E = RepackError;

namespace {

// The checkpoint and its planned source are built once and kept static; each call replans into the
// given directory, so only the paths differ.
ResidentFilePlan tinyResident(const std::string& dir = "/o") {
    static const SyntheticCheckpoint checkpoint(SyntheticCheckpointSpec::tiny());
    static const PlannedCheckpoint source(checkpoint);
    return source.plan(dir).resident;
}

// Returns the thrown error, or nullopt when encoding succeeds.
std::optional<RepackError> encodeFailure(const ResidentFilePlan& plan) {
    try {
        ResidentWriter::encodeIndex(plan);
    } catch (const RepackError& e) {
        return e;
    }
    return std::nullopt;
}

} // namespace

TEST(ResidentWriter, EncodedIndexIsWhatTheFormatReaderReadsBack) {
    const ResidentFilePlan plan = tinyResident();
    const std::vector<uint8_t> bytes = ResidentWriter::encodeIndex(plan);
    // The encoded index is exactly indexSize bytes, padding included.
    ASSERT_EQ(bytes.size(), plan.indexSize);
    const auto header = VexlorResidentIndexCodec::decodeHeader(bytes);
    EXPECT_EQ(header, (VexlorResidentIndexHeaderV1{plan.indexSize, plan.residentSize, plan.entries.size()}));
    const auto entries = VexlorResidentIndexCodec::decodeRegion(bytes, header);
    ASSERT_EQ(entries.size(), plan.entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const ResidentEntry& p = plan.entries[i];
        EXPECT_EQ(entries[i],
                  (VexlorResidentIndexEntryV1{p.name, p.dtype, p.fileOffset, p.sizeBytes, p.logicalShape4,
                                              p.scaleOffset, p.scaleSize, p.biasOffset, p.biasSize}));
    }
    // Names follow the entry table; zeros from their end to the index size.
    const size_t tableStart = 24 + 72 * plan.entries.size();
    EXPECT_TRUE(std::equal(plan.stringTable.begin(), plan.stringTable.end(), bytes.begin() + tableStart));
    EXPECT_TRUE(std::all_of(bytes.begin() + tableStart + plan.stringTable.size(), bytes.end(),
                            [](uint8_t b) { return b == 0; }));
    // Encoding the same plan again gives identical bytes.
    EXPECT_EQ(ResidentWriter::encodeIndex(plan), bytes);
}

TEST(ResidentWriter, RefusesPlansItCannotEncode) {
    // Rows cover the size cap (16,777,217 and 2^63 both refused), a 1 MiB index refused as
    // ScratchExceeded with 1,048,576 and 1,048,575, region checks one byte short, unrepresentable
    // entries (rank-2 shape, dtype 4, 65,536-byte name), name ranges at or past the index end, and
    // an overlapping payload caught only by the codec.
    const ResidentFilePlan good = tinyResident();
    const auto invalid = [](const std::string& d) { return RepackError(E::ConfigurationInvalid{d}); };
    struct Row {
        std::function<void(ResidentFilePlan&)> change;
        RepackError error;
    } rows[] = {
        {[](auto& p) { p.indexSize = 16777217; },
         invalid("resident index size 16777217 exceeds v1 metadata cap")},
        {[](auto& p) { p.indexSize = uint64_t(1) << 63; },
         invalid("resident index size 9223372036854775808 exceeds v1 metadata cap")},
        {[](auto& p) { p.indexSize = 1048576; }, E::ScratchExceeded{1048576, 1048575}},
        {[](auto& p) { p.stringTableOffsets.pop_back(); },
         invalid("resident index entry/string offset count mismatch")},
        {[](auto& p) { p.indexSize = 24 + 72 * p.entries.size() - 1; },
         invalid("resident index table exceeds declared index region")},
        {[](auto& p) { p.indexSize = 24 + 72 * p.entries.size() + p.stringTable.size() - 1; },
         invalid("resident index table exceeds declared index region")},
        {[](auto& p) {
             p.entries[0].logicalShape4 = {1, 2};
         },
         invalid("resident index entry 0 is not representable")},
        {[](auto& p) { p.entries[3].dtype = 4; }, invalid("resident index entry 3 is not representable")},
        {[](auto& p) { p.entries[1].name.assign(65536, 'n'); },
         invalid("resident index entry 1 is not representable")},
        {[](auto& p) { p.stringTableOffsets[2] = uint32_t(p.indexSize); },
         invalid("resident index entry 2 name range is invalid")},
        {[](auto& p) { p.stringTableOffsets[2] = UINT32_MAX; },
         invalid("resident index entry 2 name range is invalid")},
        {[](auto& p) { p.entries[5].fileOffset = p.entries[4].fileOffset; },
         invalid(
             "resident index encoding invalid: ")}, // overlapping payload: the reader's own message follows
    };
    // Each row changes a fresh copy of the good plan.
    for (const auto& row : rows) {
        ResidentFilePlan plan = good;
        row.change(plan);
        const auto got = encodeFailure(plan);
        ASSERT_TRUE(got) << row.error.description();
        // Rows ending in ": " expect the codec's own message appended, so only the prefix is
        // compared.
        if (row.error.description().ends_with(": "))
            EXPECT_TRUE(got->description().starts_with(row.error.description())) << got->description();
        else
            EXPECT_EQ(*got, row.error) << got->description();
    }
}

TEST(ResidentWriter, NameEndingExactlyAtTheIndexEndPassesTheRangeCheck) {
    // One entry, the name placed last in the region: [indexSize - 4, indexSize).
    ResidentFilePlan plan;
    plan.indexSize = 16384;
    plan.residentSize = 4;
    ResidentEntry e;
    e.name = "abcd";
    e.dtype = 1;
    e.logicalShape4 = {2, 0, 0, 0};
    e.fileOffset = 16384;
    e.sizeBytes = 4;
    plan.entries = {e};
    plan.stringTable = {'a', 'b', 'c', 'd'};
    // Offsets count from the string table, which starts after the 24-byte header and one 72-byte
    // entry (96 bytes), so 16384 - 4 - 96 puts the name at [16380, 16384).
    plan.stringTableOffsets = {uint32_t(16384 - 4 - 96)};
    // It may still fail the format reader's own rules (the name lies outside the name table),
    // but not the writer's range check.
    EXPECT_NE(encodeFailure(plan),
              RepackError(E::ConfigurationInvalid{"resident index entry 0 name range is invalid"}));
    // One byte further ends the name at 16385, past the index, and the range check fires.
    plan.stringTableOffsets = {uint32_t(16384 - 4 - 96 + 1)};
    EXPECT_EQ(encodeFailure(plan),
              RepackError(E::ConfigurationInvalid{"resident index entry 0 name range is invalid"}));
}

TEST(ResidentWriter, CreatesTheFileAtFullSizeWithTheIndex) {
    TempDirectory dir;
    // The plan's path lies inside the temporary directory, so the file can be created there.
    const ResidentFilePlan plan = tinyResident((dir / "partial"));
    RepackAudit audit;
    const int fd = ResidentWriter::createAndWriteIndex(plan, audit);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), plan.indexSize + plan.residentSize);
    // The descriptor comes back at offset 0 after the index is written.
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
    std::vector<uint8_t> bytes(st.st_size);
    ASSERT_EQ(::pread(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    ::close(fd);
    const auto index = ResidentWriter::encodeIndex(plan);
    EXPECT_TRUE(std::equal(index.begin(), index.end(), bytes.begin()));
    // The payload region after the index stays zero.
    EXPECT_TRUE(std::all_of(bytes.begin() + plan.indexSize, bytes.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(audit.outputBytesWritten, plan.indexSize);
    // Only the index counts as written, and it is the largest scratch buffer used.
    EXPECT_EQ(audit.largestScratchBytes, int64_t(plan.indexSize));
}

TEST(ResidentWriter, FailuresReportTheFile) {
    TempDirectory dir;
    RepackAudit audit;
    ResidentFilePlan plan = tinyResident(dir.path());
    ASSERT_EQ(::mkdir(plan.path.c_str(), 0755), 0); // a directory where the file should be
    try {
        ResidentWriter::createAndWriteIndex(plan, audit);
        FAIL() << "created over a directory";
    } catch (const RepackError& e) {
        // Opening over a directory fails as FileOpenFailed carrying the plan's path.
        ASSERT_TRUE(e.is<E::FileOpenFailed>()) << e.description();
        EXPECT_EQ(e.as<E::FileOpenFailed>()->path, plan.path);
    }
    ::rmdir(plan.path.c_str());

    // An encoding failure after the file was sized leaves it on disk at full size, and no
    // descriptor open.
    plan.stringTableOffsets.pop_back();
    // Counting descriptors before and after shows the writer closes its descriptor when encoding
    // throws.
    const int descriptors = morva::testing::openDescriptorCount();
    EXPECT_THROW(ResidentWriter::createAndWriteIndex(plan, audit), RepackError);
    EXPECT_EQ(morva::testing::openDescriptorCount(), descriptors);
    struct stat st {};
    ASSERT_EQ(::stat(plan.path.c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), plan.indexSize + plan.residentSize);
    // Nothing is counted as written when encoding fails.
    EXPECT_EQ(audit.outputBytesWritten, 0u);
}
