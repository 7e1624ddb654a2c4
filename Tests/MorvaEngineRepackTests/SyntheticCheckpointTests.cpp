/*
 * Checks the synthetic checkpoint generator used by other tests against the real safetensors
 * parser. Each shard's bytes, header and tensor positions must agree with what the parser reads
 * back, windowed reads must match the whole shard, and the weights depend on the seed while the
 * layout does not. It also bounds a few generated values and checks the directory that writeTo
 * produces.
 */
#include "MorvaEngine/Infrastructure/ModelIO/Quantization.hpp"
#include "MorvaEngineRepack/Core/Format/Safetensors.hpp"
#include "Support/SyntheticCheckpoint.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>

using morva::Quantization;
using morva::Safetensors;
using morva::test::SyntheticCheckpoint;
using morva::test::SyntheticCheckpointSpec;
using morva::testing::TempDirectory;

namespace {

// Decodes the 8-byte little-endian header length; bytes 0x10 followed by seven zeros give 16.
uint64_t prefix(const std::vector<uint8_t>& bytes) {
    uint64_t n = 0;
    for (int i = 0; i < 8; ++i)
        n |= uint64_t(bytes[i]) << (8 * i);
    return n;
}

} // namespace

TEST(SyntheticCheckpoint, ShardFilesAreValidSafetensorsWithDeterministicBytes) {
    SyntheticCheckpointSpec spec;
    spec.dataAlignment = 64;
    const SyntheticCheckpoint checkpoint(spec);
    ASSERT_EQ(checkpoint.shardCount(), 2u);
    size_t tensors = 0;
    for (size_t s = 0; s < checkpoint.shardCount(); ++s) {
        const auto bytes = checkpoint.shardBytes(s);
        ASSERT_EQ(bytes.size(), checkpoint.shardSize(s));
        const uint64_t n = prefix(bytes);
        // The header length is padded to a multiple of 8.
        EXPECT_EQ(n % 8, 0u);
        EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 8 + n), checkpoint.shardHeader(s));
        const auto header = Safetensors::parseHeaderBytes(checkpoint.shardName(s), bytes.size(),
                                                          std::span(bytes.data() + 8, n));
        for (const auto& t : header.tensors) {
            const auto& synthetic = checkpoint.tensor(t.name);
            EXPECT_EQ(synthetic.absoluteOffset, t.absoluteOffset);
            // Absolute offset = 8 + n + relative offset, so equal remainders mod 64 mean every
            // relative offset is 64-aligned.
            EXPECT_EQ(synthetic.absoluteOffset % 64, (8 + n) % 64);
            const auto expected = checkpoint.tensorBytes(synthetic);
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes.begin() + t.absoluteOffset))
                << t.name;
        }
        tensors += header.tensors.size();
    }
    // The shards' tensor counts together equal the generator's tensor list.
    EXPECT_EQ(tensors, checkpoint.tensors().size());

    // Any window of a shard reads the same bytes as the whole shard.
    const auto whole = checkpoint.shardBytes(1);
    for (const auto& [offset, size] :
         std::vector<std::pair<uint64_t, size_t>>{{0, 3}, {5, 100}, {777, 4097}, {whole.size() - 9, 9}}) {
        std::vector<uint8_t> window(size);
        checkpoint.readShard(1, offset, window);
        EXPECT_TRUE(std::equal(window.begin(), window.end(), whole.begin() + offset)) << offset;
    }

    // Same seed, same bytes; another seed changes the weights, not the layout.
    const SyntheticCheckpoint again(spec);
    EXPECT_EQ(again.shardBytes(0), checkpoint.shardBytes(0));
    spec.seed = 2;
    const SyntheticCheckpoint other(spec);
    // A different seed keeps the header and layout but changes the weight bytes.
    EXPECT_EQ(other.shardHeader(0), checkpoint.shardHeader(0));
    EXPECT_NE(other.shardBytes(0), checkpoint.shardBytes(0));
}

TEST(SyntheticCheckpoint, ValuesAreWellConditioned) {
    const SyntheticCheckpoint checkpoint(SyntheticCheckpointSpec::tiny());
    const auto bf16 = [](const std::vector<uint8_t>& bytes, size_t i) {
        // Each BF16 value is two little-endian bytes, so element i starts at byte 2*i.
        return Quantization::bf16ToFloat(static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
    };
    const auto norm = checkpoint.tensorBytes(checkpoint.tensor("language_model.model.norm.weight"));
    const auto scales = checkpoint.tensorBytes(checkpoint.tensor("language_model.model.embed_tokens.scales"));
    for (size_t i = 0; i < 256; ++i) {
        // Over the first 256 elements, norm weights stay within 0.11 of 1 and scales fall strictly
        // between 0 and 0.02.
        EXPECT_NEAR(bf16(norm, i), 1.0f, 0.11f);
        EXPECT_GT(bf16(scales, i), 0.0f);
        EXPECT_LT(bf16(scales, i), 0.02f);
    }
}

TEST(SyntheticCheckpoint, WritesAFullCheckpointDirectory) {
    const SyntheticCheckpoint checkpoint(SyntheticCheckpointSpec::tiny());
    TempDirectory dir;
    checkpoint.writeTo(dir.path());
    const auto read = [&](const std::string& name) {
        std::ifstream file((dir / name), std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
    };
    const auto config = nlohmann::json::parse(read("config.json"));
    EXPECT_EQ(config["text_config"]["num_hidden_layers"], 4);
    const auto index = nlohmann::json::parse(read("model.safetensors.index.json"));
    // The index maps one entry per generated tensor.
    EXPECT_EQ(index["weight_map"].size(), checkpoint.tensors().size());
    for (size_t s = 0; s < checkpoint.shardCount(); ++s)
        EXPECT_EQ(read(checkpoint.shardName(s)), checkpoint.shardBytes(s));
}
