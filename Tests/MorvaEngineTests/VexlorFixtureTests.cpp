/*
 * Checks that the fixture writer produces model directories that every reader accepts.
 * expectEveryReaderAccepts runs the whole read chain: it opens the directory and reads the
 * manifest under its reader cap, then hashes the manifest and validates the receipt against it.
 * Next it checks the layout digest against the manifest and decodes the layout, loads the resident
 * index from the weights file and runs the runtime schema validation. Finally it compares each
 * manifest file's size and, optionally, its digest. It is applied to the tiny architecture and to
 * a sparse full-size preset, and a separate test checks that resident weights decode as quantizer
 * output.
 */
#include "Support/VexlorFixture.hpp"

#include "MorvaEngine/Infrastructure/ModelIO/ManifestReader.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/PackedExpertsLayoutReader.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/Quantization.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/ResidentIndexReader.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/Sha256Verifier.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/VerifiedInstallReceiptReader.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/VexlorModelDirectory.hpp"
#include "MorvaEngine/Runtime/Inference/ModelRuntimeSchema.hpp"
#include "Support/ModelErrorTesting.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstring>

namespace morva {
namespace {

using testing::VexlorFixture;
using testing::VexlorFixtureSpec;

// Every reader and the runtime schema accept what the fixture wrote for its architecture.
void expectEveryReaderAccepts(const VexlorFixture& fixture, const ArchConfig& arch, bool checkDigests) {
    const VexlorModelDirectory directory(fixture.path());
    const std::vector<uint8_t> manifestBytes =
        directory.readMetadata("manifest.json", ManifestReader::defaultMaxBytes);
    const Manifest manifest = ManifestReader::decode(manifestBytes, arch);
    // This digest is the one the receipt must record, so the receipt check below uses the real
    // manifest hash and size.
    const std::string manifestSha = Sha256Verifier::hashData(manifestBytes);

    const VerifiedInstallReceipt receipt = VerifiedInstallReceiptReader::load(fixture.path());
    VerifiedInstallReceiptReader::validate(receipt, fixture.path(), manifest, manifestSha,
                                           manifestBytes.size());

    // The layout is read under a 16 MiB cap (16777216 = 2^24 bytes), and its hash must equal the
    // manifest's entry before it is decoded.
    const std::vector<uint8_t> layoutBytes = directory.readMetadata("packed_experts/layout.json", 16777216);
    EXPECT_TRUE(Sha256Verifier::digestsEqual(Sha256Verifier::hashData(layoutBytes),
                                             manifest.files.at("packed_experts/layout.json").sha256));
    const PackedExpertsLayout layout = PackedExpertsLayoutReader::decode(layoutBytes, &manifest);

    const UniqueFd weights = directory.openFile("model_weights.bin");
    const ResidentIndex index = ResidentIndexReader::load(weights.get(), "model_weights.bin");
    // The index and resident sections together fill the weights file exactly, with no trailing
    // bytes.
    EXPECT_EQ(index.header.indexSize + index.header.residentSize,
              manifest.files.at("model_weights.bin").size);
    EXPECT_EQ(VexlorModelDirectory::fileSize(weights.get(), "model_weights.bin"),
              manifest.files.at("model_weights.bin").size);
    ModelRuntimeSchema::validate(index, layout, manifest, arch);

    for (const auto& [path, entry] : manifest.files) {
        EXPECT_EQ(directory.fileSize(path), entry.size) << path;
        // The sparse full-size run passes false, so for it only file sizes are compared.
        if (checkDigests) {
            const UniqueFd fd = directory.openFile(path);
            EXPECT_NO_THROW(Sha256Verifier::verifyFile(fd.get(), path, entry.sha256)) << path;
        }
    }
}

TEST(VexlorFixture, TinyFixturePassesEveryReader) {
    const ArchConfig tiny = testing::tinyArchConfig();
    const VexlorFixture fixture{VexlorFixtureSpec(tiny)};
    expectEveryReaderAccepts(fixture, tiny, true);
    EXPECT_EQ(fixture.expertStride(), 32768u);
    EXPECT_EQ(fixture.indexSize(), 16384u);
    // The embedding table's data starts right where the index ends.
    EXPECT_EQ(fixture.placement("language_model.model.embed_tokens.weight").fileOffset, fixture.indexSize());
}

TEST(VexlorFixture, ResidentWeightsAreTheQuantizerOutput) {
    const ArchConfig tiny = testing::tinyArchConfig();
    const VexlorFixture fixture{VexlorFixtureSpec(tiny)};
    const VexlorModelDirectory directory(fixture.path());
    // The whole weights file is read into memory under a 1 GiB cap (1 << 30).
    const std::vector<uint8_t> file = directory.readMetadata("model_weights.bin", 1ull << 30);
    // The router projection is 8-bit: its dequantized rows land near the generated scale.
    const auto p = fixture.placement("language_model.model.layers.2.router.proj.weight");
    // 16 rows of 256 bytes each, one byte per 8-bit value, so a row holds 256 values.
    ASSERT_EQ(p.sizeBytes, 16u * 256u);
    Quantization::Int8AffineRow row;
    // Only the first row is taken: its 256 packed bytes start at the tensor's file offset.
    row.packed.assign(file.begin() + static_cast<long>(p.fileOffset),
                      file.begin() + static_cast<long>(p.fileOffset + 256));
    // Four groups per row, so each scale and bias covers 256 / 4 = 64 values. Each 16-bit value is
    // read little-endian: low byte, then high byte shifted left by 8.
    for (size_t g = 0; g < 4; ++g) {
        row.scales.push_back(
            static_cast<uint16_t>(file[p.scaleOffset + 2 * g] | (file[p.scaleOffset + 2 * g + 1] << 8)));
        row.biases.push_back(
            static_cast<uint16_t>(file[p.biasOffset + 2 * g] | (file[p.biasOffset + 2 * g + 1] << 8)));
    }
    double sumSquares = 0;
    for (float v : Quantization::dequantizeInt8Affine(row, 256))
        sumSquares += v * v;
    // The root mean square of the dequantized row must lie within 0.02 of 1/16 = 0.0625.
    EXPECT_NEAR(std::sqrt(sumSquares / 256), 1.0 / 16.0, 0.02);
}

TEST(VexlorFixture, SparseRealShapesPassEveryReader) {
    VexlorFixtureSpec spec(ArchConfig::gemma4_26B_A4B());
    spec.sparse = true;
    // Write and read times are recorded as test properties rather than asserted, so slow machines
    // do not fail the test.
    const auto start = std::chrono::steady_clock::now();
    const VexlorFixture fixture(spec);
    const auto written = std::chrono::steady_clock::now();
    expectEveryReaderAccepts(fixture, ArchConfig::gemma4_26B_A4B(), false);
    const auto read = std::chrono::steady_clock::now();
    RecordProperty("writeSeconds", std::to_string(std::chrono::duration<double>(written - start).count()));
    RecordProperty("readSeconds", std::to_string(std::chrono::duration<double>(read - written).count()));
    EXPECT_EQ(fixture.expertStride(), 3358720u);
    struct stat st {};
    ASSERT_EQ(::stat(fixture.filePath("packed_experts/layer_00.bin").c_str(), &st), 0);
    // The apparent size of a layer file is 128 experts times the stride, which is 429916160 bytes.
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), 128u * 3358720u);
    // st_blocks counts 512-byte units, so less than 1 MiB allocated for a file of about 410 MiB
    // shows the sparse writer left it mostly as holes.
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 1u << 20) << "layer files are holes";

    // The preset's widths per layer kind, as the index records them.
    const VexlorModelDirectory directory(fixture.path());
    const UniqueFd weights = directory.openFile("model_weights.bin");
    const ResidentIndex index = ResidentIndexReader::load(weights.get(), "model_weights.bin");
    // Layer 5 and layer 4 attention prefixes, checked below for their different projection widths.
    const std::string full = "language_model.model.layers.5.self_attn.",
                      sliding = "language_model.model.layers.4.self_attn.";
    EXPECT_EQ(index.entries.at(full + "q_proj.weight").shape[0], 8192u);
    EXPECT_EQ(index.entries.at(full + "k_proj.weight").shape[0], 1024u);
    // The full-attention layer has no v_proj entry at all, and find reports that absence.
    EXPECT_FALSE(index.find(full + "v_proj.weight"));
    EXPECT_EQ(index.entries.at(sliding + "q_proj.weight").shape[0], 4096u);
    EXPECT_EQ(index.entries.at(sliding + "v_proj.weight").shape[0], 2048u);
    // The embedding scales take 262144 × 44 × 2 = 23068672 bytes.
    EXPECT_EQ(index.entries.at("language_model.model.embed_tokens.weight").scaleSize, 262144u * 44 * 2);
}

} // namespace
} // namespace morva
