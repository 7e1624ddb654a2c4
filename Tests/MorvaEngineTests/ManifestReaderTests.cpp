/*
 * Checks how ManifestReader turns manifest bytes into the engine's Manifest, and which ModelError
 * each malformed manifest raises. Most cases start from the preset architecture's wire record.
 * They encode it to JSON, parse that into an editable nlohmann::json, change one field, dump it
 * back to bytes and decode against the same preset ArchConfig. Other tests cover loading from a
 * directory with a size cap, the optional quant block for a smaller architecture, and the text
 * form of doubles used in architecture-mismatch messages.
 */
#include "MorvaEngine/Infrastructure/ModelIO/ManifestReader.hpp"
#include "MorvaEngineFormat/VexlorManifestV1.hpp"
#include "Support/ModelErrorTesting.hpp"
#include "Support/TempDirectory.hpp"
#include "Support/VexlorFixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

namespace morva {
namespace {

using nlohmann::json;
using testing::modelErrorOf;

// Copies the characters one byte each, since decode takes raw bytes rather than a string.
std::vector<uint8_t> bytesOf(const std::string& s) {
    return {s.begin(), s.end()};
}

// Round-trips the preset's wire record through the codec so a test can edit single JSON fields
// before decoding.
json presetManifestJson() {
    return json::parse(VexlorManifestCodec::encode(testing::manifestRecordFor(ArchConfig::gemma4_26B_A4B())));
}

// Renders a mask in the "[a, b, ...]" form the mismatch error uses; {0, 1} becomes "[0, 1]".
std::string maskText(std::vector<int> mask) {
    std::string text = "[";
    for (size_t i = 0; i < mask.size(); ++i)
        text += (i ? ", " : "") + std::to_string(mask[i]);
    return text + "]";
}

TEST(ManifestReader, DecodesAValidManifestIntoTheEngineRecord) {
    const VexlorManifestV1 record = testing::manifestRecordFor(ArchConfig::gemma4_26B_A4B());
    const Manifest manifest =
        ManifestReader::decode(bytesOf(VexlorManifestCodec::encode(record)), ArchConfig::gemma4_26B_A4B());
    // The decoded record must equal the direct wire conversion, and the spot checks pin a few
    // values so a change that alters both sides alike still shows up.
    EXPECT_EQ(manifest, Manifest::fromWire(record));
    EXPECT_EQ(manifest.expertStride, 3358720u);
    ASSERT_TRUE(manifest.quant);
    EXPECT_EQ(manifest.quant->router.weightBits, 8);
    EXPECT_EQ(manifest.files.at("model_weights.bin").size, 16384u);

    // Setting the overrides field leaves the converted Manifest equal to the one without it.
    VexlorManifestV1 withOverrides = record;
    withOverrides.bitWidthOverridesHonored = 1;
    EXPECT_EQ(Manifest::fromWire(withOverrides), Manifest::fromWire(record));
}

TEST(ManifestReader, FailureTable) {
    // A 30-layer mask with ones at layers 5, 11, 17, 23 and 29; the shifted copy moves the first
    // one from layer 5 to layer 4, a single-layer difference.
    std::vector<int> mask(30, 0);
    for (int layer : {5, 11, 17, 23, 29})
        mask[static_cast<size_t>(layer)] = 1;
    std::vector<int> shiftedMask = mask;
    shiftedMask[4] = 1;
    shiftedMask[5] = 0;

    // One manifest edit per row and the error decode must raise, or nullopt when the edited
    // manifest must still decode.
    struct Row {
        const char* what;
        std::function<void(json&)> mutate;
        std::optional<ModelError> expected; // nothing: decodes
    };
    // Rows pin the order and strictness of checks: a wrong magic is reported even when the version
    // is also wrong, and minor version 7 decodes but -1 does not. Flag names must match exactly.
    // An architecture mismatch names the field, then the preset's value, then the manifest's, with
    // doubles printed by formatArchDouble (50 becomes "50.0"). hiddenActivation is compared
    // exactly, while the quant scheme and scale type still decode in other letter cases.
    const Row rows[] = {
        {"valid", [](json&) {}, std::nullopt},
        {"magic", [](json& m) { m["magic"] = "VEXLORS"; }, ModelError::notAVexlorDirectory()},
        {"magic before version", [](json& m) { m["magic"] = "vexlor", m["versionMajor"] = 2; },
         ModelError::notAVexlorDirectory()},
        {"version 2.0", [](json& m) { m["versionMajor"] = 2; }, ModelError::unsupportedVersion(2, 0)},
        {"version 1.7", [](json& m) { m["versionMinor"] = 7; }, std::nullopt},
        {"version 1.-1", [](json& m) { m["versionMinor"] = -1; }, ModelError::unsupportedVersion(1, -1)},
        {"unknown flag", [](json& m) { m["flags"]["fastPath"] = true; }, ModelError::unknownFlag("fastPath")},
        {"flag in lower case", [](json& m) { m["flags"]["streamingpresent"] = true; },
         ModelError::unknownFlag("streamingpresent")},
        {"turbo quant on", [](json& m) { m["flags"]["turboQuantKV"] = true; },
         ModelError::indexCorrupt("manifest requests removed TurboQuant KV runtime support")},
        {"stride 16385", [](json& m) { m["expertStride"] = 16385; },
         ModelError::expertStrideNotPageAligned(16385, 16384)},
        {"stride 0", [](json& m) { m["expertStride"] = 0; },
         ModelError::indexCorrupt("manifest.json: manifest: invalid dimensions or stride")},
        {"format rule", [](json& m) { m["arch"]["numExperts"] = 127; },
         ModelError::indexCorrupt(
             "manifest.json: manifest.arch: dimensions disagree with streaming metadata")},
        {"hiddenSize", [](json& m) { m["arch"]["hiddenSize"] = 4096; },
         ModelError::archMismatch("hiddenSize", "2816", "4096")},
        {"ffnIntermediate", [](json& m) { m["arch"]["ffnIntermediate"] = 2048; },
         ModelError::archMismatch("ffnIntermediate", "2112", "2048")},
        {"softcap", [](json& m) { m["arch"]["finalLogitSoftcap"] = 50; },
         ModelError::archMismatch("finalLogitSoftcap", "30.0", "50.0")},
        {"rope theta", [](json& m) { m["arch"]["ropeTheta"] = 10000.5; },
         ModelError::archMismatch("ropeTheta", "10000.0", "10000.5")},
        {"full rope theta", [](json& m) { m["arch"]["fullRopeTheta"] = 500000; },
         ModelError::archMismatch("fullRopeTheta", "1000000.0", "500000.0")},
        {"rotary factor", [](json& m) { m["arch"]["partialRotaryFactor"] = 0.5; },
         ModelError::archMismatch("partialRotaryFactor", "0.25", "0.5")},
        {"tied embeddings", [](json& m) { m["arch"]["tieWordEmbeddings"] = false; },
         ModelError::archMismatch("tieWordEmbeddings", "true", "false")},
        {"activation case", [](json& m) { m["arch"]["hiddenActivation"] = "GELU_pytorch_tanh"; },
         ModelError::archMismatch("hiddenActivation", "gelu_pytorch_tanh", "GELU_pytorch_tanh")},
        {"mask", [&](json& m) { m["arch"]["fullAttentionLayerMask"] = shiftedMask; },
         ModelError::archMismatch("fullAttentionLayerMask", maskText(mask), maskText(shiftedMask))},
        {"quant in capitals",
         [](json& m) {
             // Both fields change in one row through the comma operator, and the row expects the
             // manifest to decode.
             m["quant"]["attention"]["scheme"] = "AFFINE", m["quant"]["router"]["scaleType"] = "bf16";
         },
         std::nullopt},
        {"router at 4 bits", [](json& m) { m["quant"]["router"]["weightBits"] = 4; },
         ModelError::indexCorrupt("unsupported quantization for router")},
        {"shared expert at 8 bits", [](json& m) { m["quant"]["sharedExpert"]["weightBits"] = 8; },
         std::nullopt},
        {"shared expert at 2 bits", [](json& m) { m["quant"]["sharedExpert"]["weightBits"] = 2; },
         ModelError::indexCorrupt("unsupported quantization for sharedExpert")},
        {"embedding groups of 32", [](json& m) { m["quant"]["embedding"]["groupSize"] = 32; },
         ModelError::indexCorrupt("unsupported quantization for embedding")},
        {"routed scheme", [](json& m) { m["quant"]["routedExpert"]["scheme"] = "symmetric"; },
         ModelError::indexCorrupt("unsupported quantization for routedExpert")},
        {"no quant block", [](json& m) { m.erase("quant"); },
         ModelError::indexCorrupt("manifest.quant is required for the production architecture")},
        {"no layout listed", [](json& m) { m["files"].erase("packed_experts/layout.json"); },
         ModelError::missingFile("packed_experts/layout.json")},
        {"no files listed", [](json& m) { m["files"] = json::object(); },
         ModelError::missingFile("model_weights.bin")},
    };
    // Each row edits its own fresh copy, so no edit carries into a later row; with every file
    // removed, the error names model_weights.bin rather than the layout file.
    for (const Row& row : rows) {
        json m = presetManifestJson();
        row.mutate(m);
        const std::vector<uint8_t> bytes = bytesOf(m.dump());
        // A nullopt row only requires decode not to throw; the row's label is streamed into any
        // failure message to show which row broke.
        if (!row.expected) {
            EXPECT_NO_THROW(ManifestReader::decode(bytes, ArchConfig::gemma4_26B_A4B())) << row.what;
            continue;
        }
        EXPECT_EQ(modelErrorOf([&] { ManifestReader::decode(bytes, ArchConfig::gemma4_26B_A4B()); }),
                  row.expected)
            << row.what;
    }
}

// Text that fails to parse is IndexCorrupt, and its detail must begin with "manifest.json: ";
// rfind at position 0 is a prefix test.
TEST(ManifestReader, BytesThatAreNotJsonAreCorrupt) {
    const auto error =
        modelErrorOf([] { ManifestReader::decode(bytesOf("{not json"), ArchConfig::gemma4_26B_A4B()); });
    ASSERT_TRUE(error && error->is<ModelError::IndexCorrupt>());
    EXPECT_EQ(error->as<ModelError::IndexCorrupt>()->detail.rfind("manifest.json: ", 0), 0u)
        << error->description();
}

// The tiny architecture decodes without a quant block, which the preset rejects, so the
// requirement depends on the ArchConfig passed in.
TEST(ManifestReader, QuantIsOptionalForOtherArchitectures) {
    const ArchConfig tiny = testing::tinyArchConfig();
    json m = json::parse(VexlorManifestCodec::encode(testing::manifestRecordFor(tiny)));
    m.erase("quant");
    const Manifest manifest = ManifestReader::decode(bytesOf(m.dump()), tiny);
    EXPECT_FALSE(manifest.quant);
    // The tiny architecture's manifest against the preset fails on its first differing field.
    EXPECT_EQ(modelErrorOf([&] { ManifestReader::decode(bytesOf(m.dump()), ArchConfig::gemma4_26B_A4B()); }),
              ModelError::archMismatch("hiddenSize", "2816", "256"));
}

// load reads manifest.json from the given directory; its optional third argument caps the file
// size, and a larger file fails with its actual size in the message.
TEST(ManifestReader, LoadReadsTheFileThroughTheDirectory) {
    testing::TempDirectory dir;
    const std::string text = presetManifestJson().dump();
    dir.writeFile("model/manifest.json", text);
    EXPECT_NO_THROW(ManifestReader::load(dir / "model", ArchConfig::gemma4_26B_A4B()));
    EXPECT_EQ(modelErrorOf([&] { ManifestReader::load(dir / "model", ArchConfig::gemma4_26B_A4B(), 100); }),
              ModelError::indexCorrupt("manifest.json size " + std::to_string(text.size()) +
                                       " exceeds metadata cap 100"));
    // A directory with other files but no manifest.json is a partial install naming that
    // directory.
    dir.writeFile("empty/other.json", "{}");
    EXPECT_EQ(modelErrorOf([&] { ManifestReader::load(dir / "empty", ArchConfig::gemma4_26B_A4B()); }),
              ModelError::partialInstall(dir / "empty"));
}

TEST(ManifestReader, DoublesPrintAsTheShortestRoundTripWithAFraction) {
    const std::pair<double, const char*> rows[] = {
        {30.0, "30.0"},           {10000.0, "10000.0"},
        {1000000.0, "1000000.0"}, {0.25, "0.25"},
        {50.0, "50.0"},           {0.1, "0.1"},
        {-2.5, "-2.5"},           {123.456, "123.456"},
        {0.0001, "0.0001"},       {0.00001, "1e-05"},
        {1.5e300, "1.5e+300"},    {0.0, "0.0"},
        {-0.0, "-0.0"},           {1.0 / 3.0, "0.3333333333333333"},
    };
    for (const auto& [value, text] : rows)
        EXPECT_EQ(formatArchDouble(value), text);
    // Non-finite values print in lower case with no fraction added.
    EXPECT_EQ(formatArchDouble(std::numeric_limits<double>::quiet_NaN()), "nan");
    EXPECT_EQ(formatArchDouble(-std::numeric_limits<double>::infinity()), "-inf");
}

} // namespace
} // namespace morva
