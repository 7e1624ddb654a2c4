/*
 * Checks the range copy planner through its static entry points. coalesce groups scalar copies per
 * shard into download requests no longer than a chunk. normalizedRelativePath turns a destination
 * into a path relative to the partial output root. plan turns a RepackPlan into scalar copies,
 * coalesced ranges, expected outputs and a fingerprint. Plans come either from synthetic
 * checkpoints through the fixture or are built by hand, and errors are compared as RepackError
 * values caught by a small helper.
 */
#include "MorvaEngineRepack/Core/Planning/RangeCopyPlanner.hpp"
#include "MorvaEngineRepack/Core/Workflow/RepackError.hpp"
#include "MorvaEngineRepack/Core/Writing/ResidentWriter.hpp"
#include "MorvaEngineRepackTests/RepackPlanFixture.hpp"
#include "Platform/Sha256.hpp"

#include <gtest/gtest.h>

using namespace morva;
using morva::test::PlannedCheckpoint;
using morva::test::SyntheticCheckpoint;
using morva::test::SyntheticCheckpointSpec;
using E = RepackError;

namespace {

// 64 << 20 is 67108864, which still fits in int before it widens to int64_t.
constexpr int64_t chunk64MiB = 64 << 20;

// Builds a RangeCopy positionally so the tables stay short: shard, source offset, size,
// destination path, destination offset.
RangeCopy copy(const std::string& shard, uint64_t source, uint64_t size, const std::string& dest,
               uint64_t destOffset) {
    return RangeCopy{shard, source, size, dest, destOffset};
}

// Returns the RepackError that f throws, or nullopt when f returns normally; any other exception
// type propagates and fails the test.
template <typename F> std::optional<RepackError> failure(F&& f) {
    try {
        f();
    } catch (const RepackError& e) {
        return e;
    }
    return std::nullopt;
}

} // namespace

TEST(RangeCopyPlanner, CoalescingTable) {
    const std::string d = "/o/model_weights.bin";
    // An expected request: shard, source offset, byte count, and how many destination copies it
    // feeds.
    struct Range {
        std::string shard;
        uint64_t offset, size;
        size_t destinations;
    };
    struct Row {
        const char* what;
        std::vector<RangeCopy> copies;
        int64_t chunk;
        std::vector<Range> ranges;
    } rows[] = {
        {"gap inside one request",
         {copy("s", 0, 10, d, 0), copy("s", 20, 10, d, 100)},
         64,
         {{"s", 0, 30, 2}}},
        {"gap too wide for the chunk",
         {copy("s", 0, 10, d, 0), copy("s", 20, 10, d, 100)},
         25,
         {{"s", 0, 10, 1}, {"s", 20, 10, 1}}},
        {"span equal to the chunk merges",
         {copy("s", 0, 10, d, 0), copy("s", 54, 10, d, 10)},
         64,
         {{"s", 0, 64, 2}}},
        {"one byte more splits",
         {copy("s", 0, 10, d, 0), copy("s", 55, 10, d, 10)},
         64,
         {{"s", 0, 10, 1}, {"s", 55, 10, 1}}},
        {"large copy split in chunks",
         {copy("s", 1000, 150, d, 5)},
         64,
         {{"s", 1000, 64, 1}, {"s", 1064, 64, 1}, {"s", 1128, 22, 1}}},
        {"shards never share a request",
         {copy("b", 10, 10, d, 0), copy("a", 0, 10, d, 10)},
         64,
         {{"a", 0, 10, 1}, {"b", 10, 10, 1}}},
        {"empty copies vanish", {copy("s", 0, 0, d, 0), copy("s", 5, 0, d, 0)}, 64, {}},
        {"overlapping sources share bytes",
         {copy("s", 0, 10, d, 0), copy("s", 5, 10, d, 20)},
         64,
         {{"s", 0, 15, 2}}},
        {"contained source keeps the group end",
         {copy("s", 0, 40, d, 0), copy("s", 5, 10, d, 50), copy("s", 30, 20, d, 70)},
         64,
         {{"s", 0, 50, 3}}},
    };
    // Ids are checked against the zero-padded position in the returned list, so numbering restarts
    // at zero for every call.
    for (const auto& row : rows) {
        const auto ranges = RangeCopyPlanner::coalesce(row.copies, row.chunk);
        ASSERT_EQ(ranges.size(), row.ranges.size()) << row.what;
        for (size_t i = 0; i < ranges.size(); ++i) {
            char id[32];
            // The first request gets range-00000000, the same id that FingerprintByteStream
            // hashes.
            std::snprintf(id, sizeof id, "range-%08zu", i);
            EXPECT_EQ(ranges[i].id, id);
            EXPECT_EQ(ranges[i].shardID, row.ranges[i].shard) << row.what;
            EXPECT_EQ(ranges[i].sourceOffset, row.ranges[i].offset) << row.what;
            EXPECT_EQ(ranges[i].size, row.ranges[i].size) << row.what;
            EXPECT_EQ(ranges[i].destinations.size(), row.ranges[i].destinations) << row.what;
        }
    }
}

// A 150-byte copy from source 1000 to destination 5 is cut into 64-byte pieces that move both
// offsets by the same amount: 1000/5, 1064/69, 1128/133, with sizes 64, 64 and 22 adding back to
// 150.
TEST(RangeCopyPlanner, SplitPiecesAdvanceSourceAndDestinationTogether) {
    const auto ranges = RangeCopyPlanner::coalesce({copy("s", 1000, 150, "/o/x", 5)}, 64);
    ASSERT_EQ(ranges.size(), 3u);
    EXPECT_EQ(ranges[0].destinations[0], copy("s", 1000, 64, "/o/x", 5));
    EXPECT_EQ(ranges[1].destinations[0], copy("s", 1064, 64, "/o/x", 69));
    EXPECT_EQ(ranges[2].destinations[0], copy("s", 1128, 22, "/o/x", 133));
}

// Within one request, destinations sort by path, then destination offset, then source offset. So
// the two copies to /o/a at offset 0 come in source order 8 then 12, ahead of /o/a at offset 8,
// with /o/b last.
TEST(RangeCopyPlanner, DestinationsAreSortedByPathOffsetThenSource) {
    const auto ranges = RangeCopyPlanner::coalesce({copy("s", 0, 4, "/o/b", 0), copy("s", 4, 4, "/o/a", 8),
                                                    copy("s", 8, 4, "/o/a", 0), copy("s", 12, 4, "/o/a", 0)},
                                                   64);
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0].destinations,
              (std::vector<RangeCopy>{copy("s", 8, 4, "/o/a", 0), copy("s", 12, 4, "/o/a", 0),
                                      copy("s", 4, 4, "/o/a", 8), copy("s", 0, 4, "/o/b", 0)}));
    // A zero chunk is refused even when there are no copies, so the check runs before any
    // grouping.
    EXPECT_EQ(failure([] { RangeCopyPlanner::coalesce({}, 0); }),
              RepackError(E::ConfigurationInvalid{"rangeChunkBytes must be positive"}));
}

// The root is accepted with and without a trailing slash and gives the same relative path either
// way.
TEST(RangeCopyPlanner, NormalizedRelativePaths) {
    for (const char* root : {"/a/out", "/a/out/"})
        EXPECT_EQ(RangeCopyPlanner::normalizedRelativePath("/a/out/packed_experts/layer_00.bin", root),
                  "packed_experts/layer_00.bin");
    // Decomposed text is composed: "é" as e + U+0301.
    EXPECT_EQ(RangeCopyPlanner::normalizedRelativePath("/a/out/e\xCC\x81.bin", "/a/out"), "\xC3\xA9.bin");
    // Wraps a detail string in the ConfigurationInvalid error that normalizedRelativePath throws.
    const auto invalid = [](const std::string& d) { return RepackError(E::ConfigurationInvalid{d}); };
    // The root itself, an empty remainder, dot and dot-dot segments, doubled slashes and a
    // trailing slash are all refused. The outside message shows the root with a slash appended.
    const std::pair<std::string, RepackError> rows[] = {
        {"/a/outside/x", invalid("destination /a/outside/x is outside partial output /a/out/")},
        {"/a/out", invalid("destination /a/out is outside partial output /a/out/")},
        {"/a/out/", invalid("invalid relative destination path ")},
        {"/a/out/x/../y", invalid("invalid relative destination path x/../y")},
        {"/a/out/x//y", invalid("invalid relative destination path x//y")},
        {"/a/out//y", invalid("invalid relative destination path /y")},
        {"/a/out/./y", invalid("invalid relative destination path ./y")},
        {"/a/out/y/", invalid("invalid relative destination path y/")},
    };
    // The path is captured through an init-capture and attached to any mismatch message.
    for (const auto& [path, error] : rows)
        EXPECT_EQ(failure([&p = path] { RangeCopyPlanner::normalizedRelativePath(p, "/a/out"); }), error)
            << path;
}

// Plans the tiny synthetic checkpoint into /x/out with 64 MiB chunks in identity mode, then checks
// copy counts, offsets, byte totals and outputs against the repack plan it came from.
TEST(RangeCopyPlanner, TinyCheckpointPlan) {
    const SyntheticCheckpoint checkpoint(SyntheticCheckpointSpec::tiny());
    const PlannedCheckpoint source(checkpoint);
    const RepackPlan repack = source.plan("/x/out");
    const RangeCopyPlan plan = RangeCopyPlanner::plan(repack, chunk64MiB, "identity", std::nullopt);

    // Three copies per quantized resident entry, one per plain entry, nine per expert.
    size_t expected = 0;
    // A quantized resident entry yields three copies, the second landing at its scaleOffset.
    // Expert copies add four layers times sixteen experts times nine sub-tensors, which is 576.
    for (const auto& e : repack.resident.entries)
        expected += e.quantSpec ? 3 : 1;
    expected += 4 * 16 * 9;
    ASSERT_EQ(plan.scalarCopies.size(), expected);
    // The first scalar copy is the first resident entry's weight, placed at its fileOffset in
    // model_weights.bin.
    const ResidentEntry& first = repack.resident.entries[0];
    EXPECT_EQ(plan.scalarCopies[0], copy(first.sourceWeight.shardPath, first.sourceWeight.absoluteOffset,
                                         first.sizeBytes, "/x/out/model_weights.bin", first.fileOffset));
    EXPECT_EQ(plan.scalarCopies[1].destinationOffset, first.scaleOffset);
    // Expert 3's down biases of layer 1.
    const LayerFilePlan& layer1 = repack.layers[1];
    const auto& biases = layer1.subTensors[8];
    // Expert copies follow all resident copies in layer, expert, sub-tensor order. The base is
    // expected minus 576; add 144 for layer 1, 27 for expert 3 and 8 for sub-tensor 8.
    const size_t index = expected - 4 * 16 * 9 + 1 * 16 * 9 + 3 * 9 + 8;
    // Each expert's share of the biases is 512 bytes, so expert 3 reads from 3*512. In the layer
    // file, expert 3's block starts at 3*32768, and the biases sit 27136 bytes into it.
    EXPECT_EQ(plan.scalarCopies[index],
              copy(biases.sourceTensor.shardPath, biases.sourceTensor.absoluteOffset + 3 * 512, 512,
                   "/x/out/packed_experts/layer_01.bin", 3 * 32768 + 27136));

    // The tiny shards are small: one request per shard, every byte used (the tensors are back to back
    // and the multimodal tensors sit at the ends of the name order).
    uint64_t copied = 0;
    for (const auto& c : plan.scalarCopies)
        copied += c.size;
    uint64_t downloaded = 0;
    for (const auto& r : plan.coalescedCopies)
        downloaded += r.size;
    // Downloaded bytes are the sum of request sizes. Gap bytes are the ones downloaded but copied
    // nowhere, so they equal downloaded minus copied.
    EXPECT_EQ(plan.remoteBytesToDownload, downloaded);
    EXPECT_EQ(plan.remoteGapBytesDownloaded, downloaded - copied);
    EXPECT_EQ(plan.coalescedCopies.size(), 2u);

    // The plan carries the SHA-256 of the encoded resident index, which ties it to the exact index
    // bytes.
    EXPECT_EQ(plan.residentIndexSha256,
              Sha256::hex(std::span<const uint8_t>(ResidentWriter::encodeIndex(repack.resident))));
    // Five outputs: first the resident file, sized index plus resident data, then one file per
    // layer holding sixteen 32768-byte expert blocks.
    ASSERT_EQ(plan.expectedOutputs.size(), 5u);
    EXPECT_EQ(plan.expectedOutputs[0],
              (RemoteExpectedOutput{"model_weights.bin",
                                    repack.resident.indexSize + repack.resident.residentSize}));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(plan.expectedOutputs[i + 1],
                  (RemoteExpectedOutput{"packed_experts/layer_0" + std::to_string(i) + ".bin", 16 * 32768}));
}

// The fingerprint follows chunk size, order and mode but not the output directory, because
// destinations are hashed as paths relative to it.
TEST(RangeCopyPlanner, GoldenFingerprintMovesWithTheScheduleNotTheDirectory) {
    const SyntheticCheckpoint checkpoint(SyntheticCheckpointSpec::tiny());
    const PlannedCheckpoint source(checkpoint);
    const auto fingerprint = [&](const std::string& dir, int64_t chunk,
                                 std::optional<std::string> order = std::nullopt,
                                 const std::string& mode = "identity") {
        return RangeCopyPlanner::plan(source.plan(dir), chunk, mode, order).canonicalFingerprint;
    };
    const std::string golden = fingerprint("/x/out", chunk64MiB);
    // The golden value pins the full serialization of the tiny plan; any change in field order or
    // encoding moves it.
    EXPECT_EQ(golden, "cd3d466728287c3495ec6b5584aa586a91a71b3a9a5dce3be94fd3dd68342cfe");
    EXPECT_EQ(fingerprint("/somewhere/else/model.vexlor.partial/", chunk64MiB), golden);
    // No order and an empty order give the same fingerprint, while a 64-character order changes
    // it.
    EXPECT_EQ(fingerprint("/x/out", chunk64MiB, std::string()), golden);
    EXPECT_NE(fingerprint("/x/out", chunk64MiB + 1), golden);
    EXPECT_NE(fingerprint("/x/out", 4096), golden);
    EXPECT_NE(fingerprint("/x/out", chunk64MiB, std::string(64, 'a')), golden);
    EXPECT_NE(fingerprint("/x/out", chunk64MiB, std::nullopt, "reordered"), golden);
}

// Full-size synthetic geometry: 30 layer files of 429916160 bytes each, every request within the
// chunk, and nine copies for each of 128 experts per layer.
TEST(RangeCopyPlanner, RealGeometryOutputsAndRanges) {
    const SyntheticCheckpoint checkpoint(SyntheticCheckpointSpec::gemma4_26B_A4B());
    const RangeCopyPlan plan =
        RangeCopyPlanner::plan(PlannedCheckpoint(checkpoint).plan(), chunk64MiB, "identity", {});
    ASSERT_EQ(plan.expectedOutputs.size(), 31u);
    for (size_t i = 1; i <= 30; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "packed_experts/layer_%02zu.bin", i - 1);
        EXPECT_EQ(plan.expectedOutputs[i], (RemoteExpectedOutput{name, 429916160}));
    }
    for (const auto& range : plan.coalescedCopies)
        EXPECT_LE(range.size, uint64_t(chunk64MiB));
    // Expert copies are told apart from resident ones by the packed_experts component of their
    // destination path.
    const auto expertCopies =
        std::count_if(plan.scalarCopies.begin(), plan.scalarCopies.end(), [](const RangeCopy& c) {
            return c.destinationPath.find("/packed_experts/") != std::string::npos;
        });
    EXPECT_EQ(expertCopies, 30 * 128 * 9);
}

// Builds a two-entry resident plan by hand. The 10-byte entries at 16384 and 16394 end and begin
// on the same byte, which the overlap check allows.
TEST(RangeCopyPlanner, DestinationChecks) {
    RepackPlan repack;
    repack.resident.path = "/o/model_weights.bin";
    const SourceTensor t{"language_model.x", "s", SourceTensor::Dtype::bf16, {5}, 100, 10};
    const auto entry = [&](uint64_t offset) {
        ResidentEntry e;
        e.name = "language_model.x";
        e.logicalShape4 = {5, 0, 0, 0};
        e.dtype = 1;
        e.fileOffset = offset;
        e.sizeBytes = 10;
        e.sourceWeight = t;
        return e;
    };
    repack.resident.entries = {entry(16384), entry(16394)}; // touching ranges pass this check
    // The string table holds two 16-byte names at offsets 0 and 16: sixteen 'a's, then 'b'
    // followed by fifteen 'a's. Each entry's name is set to match its slice.
    repack.resident.stringTable.assign(32, 'a');
    repack.resident.stringTableOffsets = {0, 16};
    repack.resident.entries[0].name = repack.resident.entries[1].name = std::string(16, 'a');
    repack.resident.entries[1].name[0] = 'b';
    repack.resident.stringTable[16] = 'b';
    // indexSize 16384 puts the first entry right after the index, and residentSize 20 covers both
    // 10-byte entries.
    repack.resident.indexSize = 16384;
    repack.resident.residentSize = 20;
    EXPECT_NO_THROW(RangeCopyPlanner::plan(repack, 64, "identity", {}));

    // At 16393 the second entry overlaps the last byte of the first entry, which covers
    // 16384..16393.
    repack.resident.entries[1].fileOffset = 16393;
    EXPECT_EQ(failure([&] { RangeCopyPlanner::plan(repack, 64, "identity", {}); }),
              RepackError(E::ConfigurationInvalid{"overlapping destination ranges in model_weights.bin"}));
    // UINT64_MAX-5 plus 10 bytes wraps around, and this is reported as overflow rather than
    // overlap.
    repack.resident.entries[1].fileOffset = UINT64_MAX - 5;
    EXPECT_EQ(failure([&] { RangeCopyPlanner::plan(repack, 64, "identity", {}); }),
              RepackError(E::ConfigurationInvalid{"destination range overflows model_weights.bin"}));
    repack.resident.entries[1].fileOffset = 16394;
    EXPECT_EQ(failure([&] { RangeCopyPlanner::plan(repack, 0, "identity", {}); }),
              RepackError(E::ConfigurationInvalid{"rangeChunkBytes must be positive"}));
    // A layer file outside /o/ fails the same containment check that normalizedRelativePath
    // applies.
    repack.layers.push_back(LayerFilePlan{0,
                                          "/elsewhere/layer_00.bin",
                                          1,
                                          16384,
                                          {PerExpertTensorSlice{"gate", "weights", 0, {1}, 0, 4, 4, t, 4}}});
    EXPECT_EQ(failure([&] { RangeCopyPlanner::plan(repack, 64, "identity", {}); }),
              RepackError(E::ConfigurationInvalid{
                  "destination /elsewhere/layer_00.bin is outside partial output /o/"}));
}

// Plans a single resident entry, then rebuilds the fingerprint from a hand-written byte stream,
// which fixes the exact serialization.
TEST(RangeCopyPlanner, FingerprintByteStream) {
    RepackPlan repack;
    repack.resident.path = "/o/model_weights.bin";
    ResidentEntry e;
    e.name = "language_model.x";
    e.dtype = 1;
    e.logicalShape4 = {5, 0, 0, 0};
    e.fileOffset = 16384;
    e.sizeBytes = 10;
    e.sourceWeight = SourceTensor{e.name, "s", SourceTensor::Dtype::bf16, {5}, 100, 10};
    repack.resident.entries = {e};
    repack.resident.stringTable.assign(e.name.begin(), e.name.end());
    repack.resident.stringTableOffsets = {0};
    repack.resident.indexSize = 16384;
    repack.resident.residentSize = 10;
    const RangeCopyPlan plan = RangeCopyPlanner::plan(repack, 64, "identity", std::nullopt);

    // The same fields, serialized by hand: little-endian u64s and length-prefixed strings.
    Sha256 h;
    // Feeds v into the hash one byte at a time, least significant byte first.
    const auto u64 = [&](uint64_t v) {
        for (int i = 0; i < 8; ++i) {
            const uint8_t b = static_cast<uint8_t>(v >> (8 * i));
            h.update(&b, 1);
        }
    };
    // A string is its length as a u64 followed by its raw bytes, with no terminator.
    const auto str = [&](const std::string& text) {
        u64(text.size());
        h.update(text);
    };
    // Hashed order: format tag; the u64s 1 and 0, then the chunk size 64; mode, order and index
    // hash; the output list with its one 16394-byte file (16384 + 10); then one range with id,
    // shard, source offset 100, size 10 and one destination at 16384 with source 0 and size 10.
    str("MorvaEngine.RemoteInstallPlan.v1");
    u64(1), u64(0), u64(64);
    str("identity"), str(""), str(plan.residentIndexSha256);
    u64(1), str("model_weights.bin"), u64(16394);
    u64(1), str("range-00000000"), str("s"), u64(100), u64(10), u64(1);
    str("model_weights.bin"), u64(16384), u64(0), u64(10);
    EXPECT_EQ(plan.canonicalFingerprint, h.hexDigest());
    // The one 10-byte source range is downloaded exactly, so there are no gap bytes.
    EXPECT_EQ(plan.remoteBytesToDownload, 10u);
    EXPECT_EQ(plan.remoteGapBytesDownloaded, 0u);
}
