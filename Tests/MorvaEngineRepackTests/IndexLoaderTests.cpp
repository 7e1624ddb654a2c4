/*
 * Tests IndexLoader::load, which reads model.safetensors.index.json and then config.json from one
 * directory. It yields the weight map, the shards ordered by their smallest tensor name, the
 * SHA-256 of the exact index bytes, the base quantization values with their defaults, and bit
 * overrides per module. Snapshot owns a temporary directory and writes both files, and its failure
 * helper returns the RepackError a load throws. Errors name the file involved, IndexJsonInvalid or
 * ConfigJsonInvalid, and a reason, including when a file cannot be read at all.
 */
#include "MorvaEngineRepack/Core/Format/IndexLoader.hpp"
#include "MorvaEngineRepack/Core/Workflow/RepackError.hpp"
#include "Platform/Sha256.hpp"
#include "Support/SyntheticCheckpoint.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

using morva::IndexLoader;
using morva::QuantSpec;
using morva::RepackError;
using morva::test::SyntheticCheckpoint;
using morva::test::SyntheticCheckpointSpec;
using morva::testing::TempDirectory;
using nlohmann::json;
using E = RepackError;

namespace {

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Each write replaces both files, so one Snapshot can run several cases in turn.
struct Snapshot {
    TempDirectory dir;
    std::string indexPath() const { return (dir / "model.safetensors.index.json"); }
    std::string configPath() const { return (dir / "config.json"); }
    void write(const std::string& index, const std::string& config) {
        writeFile(indexPath(), index);
        writeFile(configPath(), config);
    }
    std::optional<RepackError> failure() const {
        try {
            IndexLoader::load(dir.path());
        } catch (const RepackError& e) {
            return e;
        }
        return std::nullopt;
    }
};

// An empty quantization object, so every base value takes its default.
const char* plainConfig = R"({"quantization":{}})";

} // namespace

TEST(IndexLoader, LoadsTheSyntheticCheckpoint) {
    SyntheticCheckpointSpec spec;
    spec.shardCount = 3;
    spec.sharedExpertBits = 8;
    const SyntheticCheckpoint checkpoint(spec);
    Snapshot snap;
    checkpoint.writeMetadataTo(snap.dir.path());

    // The trailing slash must not change the reported paths.
    const auto meta = IndexLoader::load(snap.dir.path() + "/");
    EXPECT_EQ(meta.indexPath, snap.indexPath());
    EXPECT_EQ(meta.configPath, snap.configPath());
    EXPECT_EQ(meta.indexSha256Hex, morva::Sha256::hex(checkpoint.indexJson()));
    EXPECT_EQ(meta.weightMap.size(), checkpoint.tensors().size());
    for (const auto& tensor : checkpoint.tensors())
        EXPECT_EQ(meta.weightMap.at(tensor.name), checkpoint.shardName(tensor.shard)) << tensor.name;
    EXPECT_EQ(meta.baseBits, 4);
    EXPECT_EQ(meta.baseGroupSize, 64);
    EXPECT_EQ(meta.baseMode, "affine");
    // Router at 8 bits and the three shared-expert projections at 8 bits, per layer.
    EXPECT_EQ(meta.bitsOverrides.size(), size_t(4 * spec.numLayers));
    EXPECT_EQ(meta.bitsOverrides.at("language_model.model.layers.3.router.proj"), QuantSpec{8});
    EXPECT_EQ(meta.bitsOverrides.at("language_model.model.layers.0.mlp.down_proj"), QuantSpec{8});
    // The generator cuts shards in name order, so the shard order is the file order.
    EXPECT_EQ(meta.shardFilenames, (std::vector<std::string>{checkpoint.shardName(0), checkpoint.shardName(1),
                                                             checkpoint.shardName(2)}));
}

TEST(IndexLoader, ShardsAreOrderedByTheirSmallestTensorName) {
    Snapshot snap;
    // s1 holds "a", the smallest name, so s1 comes first. After the swap s2 holds "a" and leads.
    // An empty map gives no shards.
    snap.write(R"({"weight_map":{"a":"s1","c":"s1","b":"s2"}})", plainConfig);
    EXPECT_EQ(IndexLoader::load(snap.dir.path()).shardFilenames, (std::vector<std::string>{"s1", "s2"}));
    snap.write(R"({"weight_map":{"a":"s2","c":"s1","b":"s1"}})", plainConfig);
    EXPECT_EQ(IndexLoader::load(snap.dir.path()).shardFilenames, (std::vector<std::string>{"s2", "s1"}));
    snap.write(R"({"metadata":{"total_size":0},"weight_map":{}})", plainConfig);
    const auto empty = IndexLoader::load(snap.dir.path());
    EXPECT_TRUE(empty.weightMap.empty());
    EXPECT_TRUE(empty.shardFilenames.empty());
}

TEST(IndexLoader, QuantizationBaseValuesAndOverrides) {
    Snapshot snap;
    const std::string index = R"({"weight_map":{}})";
    // Base values of the wrong type fall back to their defaults: 4 bits, group size 64, "affine".
    snap.write(index, R"({"quantization":{"bits":"8","group_size":32.0,"mode":5}})");
    auto meta = IndexLoader::load(snap.dir.path());
    EXPECT_EQ(meta.baseBits, 4);
    EXPECT_EQ(meta.baseGroupSize, 64);
    EXPECT_EQ(meta.baseMode, "affine");

    // Object entries other than the base keys become overrides; strings, numbers and null are
    // skipped. An override without bits takes the base 4, and its mode is not checked.
    snap.write(index, R"({"quantization":{"bits":4,"group_size":64,"mode":"affine",
        "x.router.proj":{"bits":8,"group_size":64,"mode":"whatever"},
        "y.proj":{}, "z.proj":{"group_size":64}, "skipped.string":"8", "skipped.number":8, "skipped.null":null}})");
    meta = IndexLoader::load(snap.dir.path());
    EXPECT_EQ(meta.bitsOverrides,
              (std::map<std::string, QuantSpec>{{"x.router.proj", {8}}, {"y.proj", {4}}, {"z.proj", {4}}}));
}

TEST(IndexLoader, FailuresNameTheFileAndTheReason) {
    Snapshot snap;
    const std::string goodIndex = R"({"weight_map":{"a":"s"}})";
    const auto indexError = [&](const std::string& d) {
        return RepackError(E::IndexJsonInvalid{snap.indexPath(), d});
    };
    const auto configError = [&](const std::string& d) {
        return RepackError(E::ConfigJsonInvalid{snap.configPath(), d});
    };
    // Each row holds an index text, a config text, and the error expected for them. A non-string
    // shard name (b:3) makes the whole weight_map invalid, and an override group size unequal to
    // the base is reported with both numbers.
    struct Row {
        std::string index, config;
        RepackError error;
    } rows[] = {
        {"[1]", plainConfig, indexError("no weight_map")},
        {R"({"weights":{}})", plainConfig, indexError("no weight_map")},
        {R"({"weight_map":[]})", plainConfig, indexError("no weight_map")},
        {R"({"weight_map":{"a":"s","b":3}})", plainConfig, indexError("no weight_map")},
        {goodIndex, "[]", configError("not a JSON object")},
        {goodIndex, "{}", configError("no quantization slot")},
        {goodIndex, R"({"quantization":[4]})", configError("no quantization slot")},
        {goodIndex, R"({"quantization":{"group_size":64,"a.proj":{"group_size":32}}})",
         configError("quantization override a.proj group_size 32 != base 64")},
    };
    for (const auto& row : rows) {
        snap.write(row.index, row.config);
        EXPECT_EQ(snap.failure(), row.error) << row.index << " / " << row.config;
    }
}

TEST(IndexLoader, UnreadableFilesAreWrappedWithTheirCause) {
    Snapshot snap;
    // The directory is still empty; the error comes from the index, so the index is read first,
    // and the description carries the system's "No such file" text.
    auto failure = snap.failure(); // nothing written yet: the index is read first
    ASSERT_TRUE(failure && failure->is<E::IndexJsonInvalid>());
    EXPECT_EQ(failure->as<E::IndexJsonInvalid>()->path, snap.indexPath());
    EXPECT_NE(failure->description().find("No such file"), std::string::npos) << failure->description();

    // Unlike ArchInfo::parse, malformed index JSON comes back as an IndexJsonInvalid error.
    writeFile(snap.indexPath(), "{broken");
    failure = snap.failure();
    ASSERT_TRUE(failure && failure->is<E::IndexJsonInvalid>());

    writeFile(snap.indexPath(), R"({"weight_map":{}})");
    failure = snap.failure(); // the index was read and hashed; the configuration is missing
    ASSERT_TRUE(failure && failure->is<E::ConfigJsonInvalid>()) << (failure ? failure->description() : "");
    EXPECT_EQ(failure->as<E::ConfigJsonInvalid>()->path, snap.configPath());
}

TEST(IndexLoader, DigestCoversTheExactBytes) {
    Snapshot snap;
    const std::string a = R"({"weight_map":{"t":"s"}})";
    // Same weight map with different whitespace: the maps match but the digests differ, so the
    // hash covers the raw bytes, not the parsed content.
    const std::string b = "{\n  \"weight_map\" : { \"t\" : \"s\" }\n}\n";
    snap.write(a, plainConfig);
    const auto first = IndexLoader::load(snap.dir.path());
    snap.write(b, plainConfig);
    const auto second = IndexLoader::load(snap.dir.path());
    EXPECT_EQ(first.weightMap, second.weightMap);
    EXPECT_EQ(first.indexSha256Hex, morva::Sha256::hex(a));
    EXPECT_EQ(second.indexSha256Hex, morva::Sha256::hex(b));
    // A file larger than one 64 KiB read.
    std::string large = R"({"weight_map":{)";
    // About 88,900 bytes of entries, so the digest must cover more than one 64 KiB read.
    for (int i = 0; i < 5000; ++i)
        large += "\"tensor." + std::to_string(i) + "\":\"s\",";
    large += R"("z":"s"}})";
    snap.write(large, plainConfig);
    EXPECT_EQ(IndexLoader::load(snap.dir.path()).indexSha256Hex, morva::Sha256::hex(large));
}
