/*
 * Tests the encoders that turn a repack plan into a packed-experts layout and a manifest, and the
 * validator that checks a written layout file against a plan. Synthetic checkpoints, one tiny and
 * one with real model geometry, are planned, encoded, decoded with the format codecs and
 * cross-validated. Single fields of a plan copy are then changed to provoke each refusal. filesOf
 * feeds the manifest with entries from the range copy planner's expected outputs, using
 * placeholder hashes.
 */
#include "MorvaEngineRepack/Core/Format/VexlorJSON.hpp"
#include "MorvaEngineRepack/Core/Format/VexlorLayoutValidator.hpp"

#include "MorvaEngine/Kernels/MoE/MoEExpertOffsets.hpp"
#include "MorvaEngineFormat/VexlorFormatError.hpp"
#include "MorvaEngineFormat/VexlorManifestV1.hpp"
#include "MorvaEngineFormat/VexlorPackedExpertsLayoutV1.hpp"
#include "MorvaEngineFormat/VexlorV1StructuralValidator.hpp"
#include "MorvaEngineRepack/Core/Planning/RangeCopyPlanner.hpp"
#include "MorvaEngineRepack/Core/Verification/RepackAudit.hpp"
#include "MorvaEngineRepack/Core/Workflow/RepackError.hpp"
#include "MorvaEngineRepackTests/RepackPlanFixture.hpp"

#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace morva;
using morva::test::PlannedCheckpoint;
using morva::test::SyntheticCheckpoint;
using morva::test::SyntheticCheckpointSpec;
using morva::testing::TempDirectory;
using E = RepackError;

namespace {

// Passed to every encodeManifest call here; the tiny test checks that the router slot gets 8 bits
// and the routed expert slot gets 4.
const VexlorJSON::QuantBitWidths widths{4, 4, 8, 4, 4};

RepackPlan planOf(const SyntheticCheckpointSpec& spec, const std::string& dir = "/o") {
    return PlannedCheckpoint(SyntheticCheckpoint(spec)).plan(dir);
}

// One entry per expected output of the range copy plan, each with its planned size and a hash
// placeholder of 64 hex-length characters.
std::vector<std::pair<std::string, VexlorJSON::FileEntry>> filesOf(const RepackPlan& plan) {
    std::vector<std::pair<std::string, VexlorJSON::FileEntry>> files;
    for (const auto& out : RangeCopyPlanner::plan(plan, 64 << 20, "identity", {}).expectedOutputs)
        files.push_back({out.relativePath, {out.size, std::string(64, 'a')}});
    return files;
}

// Returns the RepackError that f throws, or nullopt when f succeeds, so comparing the result
// against an expected error fails on success; other exception types propagate.
template <typename F> std::optional<RepackError> failure(F&& f) {
    try {
        f();
    } catch (const RepackError& e) {
        return e;
    }
    return std::nullopt;
}

} // namespace

TEST(VexlorJSON, TinyPlanEncodesAManifestAndLayoutThatCrossValidate) {
    const RepackPlan plan = planOf(SyntheticCheckpointSpec::tiny());
    // Layer 0's stride is used for the whole layout.
    const uint64_t stride = plan.layers[0].expertStride;
    const std::string layoutBytes = VexlorJSON::encodeLayout(plan, stride);
    const auto layout = VexlorPackedExpertsLayoutCodec::decode(layoutBytes);
    const std::string manifestBytes = VexlorJSON::encodeManifest(
        plan, "unknown/snapshot", "sha256:" + std::string(64, 'b'), filesOf(plan), 16, 4, stride, widths);
    const auto manifest = VexlorManifestCodec::decode(manifestBytes);
    // The manifest and the layout are encoded separately, so this checks that the two agree.
    EXPECT_NO_THROW(VexlorV1StructuralValidator::crossValidate(manifest, layout));

    ASSERT_EQ(layout.layers.size(), 4u);
    EXPECT_EQ(layout.expertStride, 32768u);
    EXPECT_EQ(layout.expertsPerLayer, 16);
    EXPECT_EQ(layout.numLayers, 4);
    const VexlorLayerV1& layer = layout.layers[1];
    EXPECT_EQ(layer.file, "layer_01.bin");
    ASSERT_EQ(layer.experts.size(), 16u);
    for (size_t e = 0; e < 16; ++e) {
        EXPECT_EQ(layer.experts[e].expert, int64_t(e));
        EXPECT_FALSE(layer.experts[e].physicalRank);
        // With a 32768-byte stride, expert 3 starts at 98304.
        EXPECT_EQ(layer.experts[e].offset, e * 32768);
        EXPECT_EQ(layer.experts[e].size, 32768u);
        EXPECT_EQ(layer.experts[e].tensors, layer.experts[0].tensors);
    }
    const auto& tensors = layer.experts[0].tensors;
    EXPECT_EQ(tensors.size(), 9u);
    // The sizes fit the shapes: 64×256 values at 4 bits are 8192 bytes, and 64×4 BF16 values are
    // 512 bytes, so gate_scales starts where gate ends.
    EXPECT_EQ(tensors.at("gate"), (VexlorSubTensorV1{0, 8192, "U32", {64, 256}, 4}));
    EXPECT_EQ(tensors.at("gate_scales"), (VexlorSubTensorV1{8192, 512, "BF16", {64, 4}, std::nullopt}));
    // down_biases ends at 27648, within the 32768-byte stride.
    EXPECT_EQ(tensors.at("down_biases"), (VexlorSubTensorV1{27136, 512, "BF16", {256, 1}, std::nullopt}));
    // Only the three weights entries of each expert carry "bits".
    size_t bitsKeys = 0;
    // Counts raw occurrences of the key in the encoded text: 4 layers × 16 experts × 3 weights =
    // 192.
    for (size_t at = layoutBytes.find("\"bits\""); at != std::string::npos;
         at = layoutBytes.find("\"bits\"", at + 1))
        ++bitsKeys;
    EXPECT_EQ(bitsKeys, 4u * 16 * 3);

    EXPECT_EQ(manifest.flags,
              (std::map<std::string, bool>{
                  {"aneSharedExpert", false}, {"streamingPresent", true}, {"turboQuantKV", false}}));
    EXPECT_EQ(manifest.modelID, "unknown/snapshot");
    EXPECT_EQ(manifest.bitWidthOverridesHonored, 4);
    EXPECT_EQ(manifest.arch.ffnIntermediate, 128);
    // One entry per layer, so four entries for the tiny plan.
    EXPECT_EQ(manifest.arch.fullAttentionLayerMask, (std::vector<int64_t>{0, 1, 0, 1}));
    ASSERT_TRUE(manifest.quant);
    EXPECT_EQ(manifest.quant->router, (VexlorManifestQuantSlotV1{8, "affine", "BF16", "BF16", 64}));
    EXPECT_EQ(manifest.quant->routedExpert, (VexlorManifestQuantSlotV1{4, "affine", "BF16", "BF16", 64}));
}

// Checks the encoded offsets of the real geometry against the exact offsets the MoE kernels are
// given.
TEST(VexlorJSON, RealGeometryLayoutGivesTheKernelOffsets) {
    const RepackPlan plan = planOf(SyntheticCheckpointSpec::gemma4_26B_A4B());
    const auto layout =
        VexlorPackedExpertsLayoutCodec::decode(VexlorJSON::encodeLayout(plan, plan.layers[0].expertStride));
    EXPECT_EQ(layout.expertStride, 3358720u);
    for (const auto& layer : layout.layers) {
        // What the model store reads for the kernels: the layer's first expert.
        const auto& t = layer.experts.at(0).tensors;
        // Narrowed to uint32_t, the field type of MoEExpertOffsets; every offset here is below the
        // 3358720-byte stride.
        const auto off = [&](const char* key) { return static_cast<uint32_t>(t.at(key).offset); };
        const MoEExpertOffsets offsets{off("gate"), off("gate_scales"), off("gate_biases"),
                                       off("up"),   off("up_scales"),   off("up_biases"),
                                       off("down"), off("down_scales"), off("down_biases")};
        // gate_scales starts at 991232, which is the size of the gate blob at offset 0.
        EXPECT_EQ(offsets, (MoEExpertOffsets{0, 991232, 1053184, 1115136, 2106368, 2168320, 2230272, 3221504,
                                             3283456}));
    }
}

// Each row changes the first sub-tensor slice of layer 2 in a plan copy and expects one specific
// refusal from encodeLayout.
TEST(VexlorJSON, LayoutSliceRules) {
    RepackPlan plan = planOf(SyntheticCheckpointSpec::tiny());
    const uint64_t stride = plan.layers[0].expertStride;
    const auto invalid = [](const std::string& d) { return RepackError(E::ConfigurationInvalid{d}); };
    struct Row {
        std::function<void(PerExpertTensorSlice&)> change;
        RepackError error;
    } rows[] = {
        {[](auto& s) { s.dtype = 2; }, invalid("unsupported packed expert dtype 2 for gate")},
        {[](auto& s) {
             // 2^32 is one more than the largest UInt32.
             s.logicalShape = {1, uint64_t(1) << 32};
         },
         invalid("packed expert shape[1] exceeds UInt32")},
        {[](auto& s) {
             // The error names the slice by its joined key, role plus component.
             s.component = "scales";
             s.dtype = 7;
         },
         invalid("unsupported packed expert dtype 7 for gate_scales")},
        {[](auto& s) {
             // Renames the slice to a key the layer already has, so the joined key up_biases
             // appears twice.
             s.role = "up";
             s.component = "biases";
         },
         invalid("duplicate packed expert tensor key up_biases")},
    };
    for (const auto& row : rows) {
        // A fresh copy per row, so changes never pile up.
        RepackPlan changed = plan;
        row.change(changed.layers[2].subTensors[0]);
        EXPECT_EQ(failure([&] { VexlorJSON::encodeLayout(changed, stride); }), row.error)
            << row.error.description();
    }
    // Any other component name joins the role with an underscore.
    RepackPlan other = plan;
    // Renamed in every layer so each layer still has one tensor table of the same keys.
    for (auto& layer : other.layers)
        layer.subTensors[0].component = "packed";
    const auto layout = VexlorPackedExpertsLayoutCodec::decode(VexlorJSON::encodeLayout(other, stride));
    EXPECT_TRUE(layout.layers[0].experts[0].tensors.contains("gate_packed"));
    // A stride the blobs do not match is the format's own error.
    EXPECT_THROW(VexlorJSON::encodeLayout(plan, stride + 16384), VexlorFormatError);
}

TEST(VexlorJSON, ManifestRules) {
    const RepackPlan plan = planOf(SyntheticCheckpointSpec::tiny());
    auto files = filesOf(plan);
    // Repeats the first entry, which the message shows is model_weights.bin.
    files.push_back(files.front());
    EXPECT_EQ(failure([&] { VexlorJSON::encodeManifest(plan, "m", "h", files, 16, 4, 32768, widths); }),
              RepackError(E::ConfigurationInvalid{"duplicate manifest file entry model_weights.bin"}));
    // The mask must cover every layer: the format's rule, passed on unchanged.
    RepackPlan bad = plan;
    // The mask now covers one layer fewer than the plan.
    bad.arch.fullAttentionLayerMask.pop_back();
    try {
        VexlorJSON::encodeManifest(bad, "m", "h", filesOf(plan), 16, 4, 32768, widths);
        // Reached only if no error was thrown.
        FAIL();
    } catch (const VexlorFormatError& e) {
        EXPECT_EQ(e, VexlorFormatError::invalid("manifest.arch", "invalid architecture values"));
    }
}

TEST(VexlorLayoutValidator, ChecksTheWrittenLayoutAgainstThePlan) {
    TempDirectory dir;
    const std::string path = (dir / "layout.json");
    const RepackPlan plan = planOf(SyntheticCheckpointSpec::tiny());
    const uint64_t stride = plan.layers[0].expertStride;
    const auto write = [&](const std::string& bytes) {
        // Truncates, so each write fully replaces the file.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    };
    write(VexlorJSON::encodeLayout(plan, stride));
    RepackAudit audit;
    // With an audit, the validator records its counts: 4 layers × 16 experts gives 64 logical IDs.
    VexlorLayoutValidator::validate(path, plan, &audit);
    EXPECT_EQ(audit.packedExpertLayoutAuditLogicalIDCount, 64);
    EXPECT_TRUE(audit.packedExpertLayoutOffsetValidationPassed);

    const auto invalid = [](const std::string& d) {
        return RepackError(E::ConfigurationInvalid{"layout.json validation failed: " + d});
    };
    // One layer with fewer experts in the plan than in the file.
    RepackPlan fewer = plan;
    // The file still lists 16 experts for layer 2.
    fewer.layers[2].expertsPerLayer = 15;
    EXPECT_EQ(failure([&] { VexlorLayoutValidator::validate(path, fewer); }),
              invalid("plan mismatch in layer 2"));
    RepackPlan strideDiffers = plan;
    // Only layer 0 differs, and the error names that layer.
    strideDiffers.layers[0].expertStride *= 2;
    EXPECT_EQ(failure([&] { VexlorLayoutValidator::validate(path, strideDiffers); }),
              invalid("plan mismatch in layer 0"));
    // The plan has a layer the file lacks.
    RepackPlan more = plan;
    // The copied layer gets index 4, so the plan has five layers against the file's four.
    more.layers.push_back(plan.layers.back());
    more.layers.back().layerIndex = 4;
    EXPECT_EQ(failure([&] { VexlorLayoutValidator::validate(path, more); }), invalid("layer count mismatch"));
    // The file has a layer the plan lacks.
    RepackPlan renumbered = plan;
    // Changing the index keeps the count at four, yet the file's layer 3 has no plan layer; this
    // is reported as a malformed layer, not as a mismatch.
    renumbered.layers[3].layerIndex = 9;
    EXPECT_EQ(failure([&] { VexlorLayoutValidator::validate(path, renumbered); }),
              invalid("malformed layer"));

    // Only the prefix is checked because the decoder's own text follows it.
    write("{\"expertStride\": 1}");
    const auto undecodable = failure([&] { VexlorLayoutValidator::validate(path, plan); });
    ASSERT_TRUE(undecodable);
    EXPECT_TRUE(
        undecodable->description().starts_with("configuration invalid: layout.json validation failed: "))
        << undecodable->description();

    // One byte more than 16 MiB (16777216), which is refused as corrupt install state, not as
    // invalid configuration.
    write(std::string(16777217, ' '));
    const auto tooLarge = failure([&] { VexlorLayoutValidator::validate(path, plan); });
    ASSERT_TRUE(tooLarge && tooLarge->is<E::InstallStateCorrupt>())
        << (tooLarge ? tooLarge->description() : "");
    // The result is dereferenced, so this expectation assumes the call threw.
    EXPECT_EQ(failure([&] {
                  VexlorLayoutValidator::validate((dir / "absent.json"), plan);
              })->is<E::FileOpenFailed>(),
              true);
}
