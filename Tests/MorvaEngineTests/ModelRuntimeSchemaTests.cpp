/*
 * Checks ModelRuntimeSchema::validate against metadata read back from written fixtures. The suite
 * writes one tiny fixture and decodes its manifest, expert layout and resident index once into a
 * shared LoadedMetadata. Each table row copies that, changes the copy or the arch config, and
 * compares the ModelError validate throws, or its absence, with the expected one. A second test
 * builds damaged files through the fixture's own spec hooks so the same checks run on real files.
 * A death test shows that an attention mask shorter than the layer count aborts.
 */
#include "MorvaEngine/Runtime/Inference/ModelRuntimeSchema.hpp"

#include "MorvaEngine/Infrastructure/ModelIO/ManifestReader.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/PackedExpertsLayoutReader.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/ResidentIndexReader.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/VexlorModelDirectory.hpp"
#include "Support/ModelErrorTesting.hpp"
#include "Support/VexlorFixture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace morva {
namespace {

using testing::modelErrorOf;
using testing::VexlorFixture;
using testing::VexlorFixtureSpec;

// What the loader hands the schema check, read back from a written fixture.
struct LoadedMetadata {
    ResidentIndex index;
    PackedExpertsLayout layout;
    Manifest manifest;
};

LoadedMetadata readBack(const VexlorFixture& fixture, const ArchConfig& arch) {
    const VexlorModelDirectory directory(fixture.path());
    LoadedMetadata m;
    // The manifest is decoded first because the layout decoder takes a pointer to it. The size
    // arguments are 1 << 22 (4 MiB) and 1 << 24 (16 MiB).
    m.manifest = ManifestReader::decode(directory.readMetadata("manifest.json", 1 << 22), arch);
    m.layout = PackedExpertsLayoutReader::decode(
        directory.readMetadata("packed_experts/layout.json", 1 << 24), &m.manifest);
    const UniqueFd fd = directory.openFile("model_weights.bin");
    // The resident index is read from the open descriptor. The file name goes alongside it.
    m.index = ResidentIndexReader::load(fd.get(), "model_weights.bin");
    return m;
}

// Returns nullopt when validate completes and the ModelError otherwise, so rows can compare
// outcomes with one EXPECT_EQ.
std::optional<ModelError> schemaError(const LoadedMetadata& m, const ArchConfig& arch) {
    return testing::thrownModelError(
        [&] { ModelRuntimeSchema::validate(m.index, m.layout, m.manifest, arch); });
}

// Tensor name prefixes. The rows treat layer 0 as a sliding-attention layer and layer 1 as a
// full-attention layer.
const std::string layer0 = "language_model.model.layers.0.";
const std::string layer1 = "language_model.model.layers.1.";

class ModelRuntimeSchemaTest : public ::testing::Test {
  protected:
    // The fixture lives only inside this function. Only the decoded metadata outlives it, in tiny.
    static void SetUpTestSuite() {
        const VexlorFixture fixture{VexlorFixtureSpec(testing::tinyArchConfig())};
        tiny = new LoadedMetadata(readBack(fixture, testing::tinyArchConfig()));
    }
    static void TearDownTestSuite() { delete tiny; }
    // Shared by every test in the suite and never changed in place. Each row works on its own
    // copy.
    static LoadedMetadata* tiny;
};
LoadedMetadata* ModelRuntimeSchemaTest::tiny = nullptr;

TEST_F(ModelRuntimeSchemaTest, InMemoryFailureTable) {
    const ArchConfig arch = testing::tinyArchConfig();
    // Builds the expected indexCorrupt error wrapped in an optional, so it can sit in a row's
    // expected field.
    auto corrupt = [](std::string detail) {
        return std::optional(ModelError::indexCorrupt(std::move(detail)));
    };
    struct Row {
        const char* what;
        std::function<void(LoadedMetadata&, ArchConfig&)> mutate;
        std::optional<ModelError> expected; // nothing: passes
    };
    const Row rows[] = {
        {"untouched", [](LoadedMetadata&, ArchConfig&) {}, std::nullopt},
        {"no quant block", [](LoadedMetadata& m, ArchConfig&) { m.manifest.quant.reset(); },
         corrupt("manifest.quant is required by the executable runtime schema")},
        {"no embedding",
         [](LoadedMetadata& m, ArchConfig&) {
             // Removing the embedding must be reported by its full tensor name.
             m.index.entries.erase("language_model.model.embed_tokens.weight");
         },
         corrupt("missing required resident tensor language_model.model.embed_tokens.weight")},
        {"final norm size",
         [](LoadedMetadata& m, ArchConfig&) {
             // Adding 2 bytes adds exactly one BF16 element and keeps the size even, yet it is
             // still rejected. The norm's byte size must match exactly.
             m.index.entries.at("language_model.model.norm.weight").sizeBytes += 2;
         },
         corrupt("language_model.model.norm.weight does not match the required BF16 schema")},
        {"norm at an odd offset",
         [](LoadedMetadata& m, ArchConfig&) { m.index.entries.at(layer0 + "router.scale").fileOffset += 1; },
         corrupt(layer0 + "router.scale does not match the required BF16 schema")},
        {"norm with scales",
         [](LoadedMetadata& m, ArchConfig&) { m.index.entries.at(layer0 + "layer_scalar").scaleOffset = 2; },
         corrupt(layer0 + "layer_scalar does not match the required BF16 schema")},
        {"v_proj missing on a full layer",
         [](LoadedMetadata& m, ArchConfig&) { m.index.entries.erase(layer1 + "self_attn.v_proj.weight"); },
         std::nullopt},
        {"v_proj missing on a sliding layer",
         [](LoadedMetadata& m, ArchConfig&) { m.index.entries.erase(layer0 + "self_attn.v_proj.weight"); },
         corrupt("missing required resident tensor " + layer0 + "self_attn.v_proj.weight")},
        {"zero experts", [](LoadedMetadata&, ArchConfig& a) { a.numExperts = 0; },
         corrupt(layer0 + "router.per_expert_scale has invalid dimensions")},
        {"q_proj bytes",
         [](LoadedMetadata& m, ArchConfig&) {
             // The message prints found and expected values side by side. 32768 fits 4 bits per
             // weight (256 × 256 × 4 / 8), and the altered entry reports 32770.
             m.index.entries.at(layer0 + "self_attn.q_proj.weight").sizeBytes += 2;
         },
         corrupt(
             layer0 +
             "self_attn.q_proj.weight affine metadata mismatch: dtype=0, shape=[256,256,0,0], bytes=32770, "
             "scales=2048, biases=2048, expected shape=[256,256,0,0], bytes=32768, aux=2048")},
        {"q_proj of a full layer with sliding rows",
         [](LoadedMetadata& m, ArchConfig&) {
             // A full-attention layer expects 512 query rows, while 256 is the sliding layer's
             // count. The byte count is left at 65536 (512 × 256 × 4 / 8), so only the shape
             // comparison can fail.
             m.index.entries.at(layer1 + "self_attn.q_proj.weight").shape[0] = 256;
         },
         corrupt(
             layer1 +
             "self_attn.q_proj.weight affine metadata mismatch: dtype=0, shape=[256,256,0,0], bytes=65536, "
             "scales=4096, biases=4096, expected shape=[512,256,0,0], bytes=65536, aux=4096")},
        {"o_proj as bf16",
         [](LoadedMetadata& m, ArchConfig&) {
             // Only the dtype changes, from 0 to 1. Every other printed value equals its expected
             // value, so the dtype alone trips the check.
             m.index.entries.at(layer0 + "self_attn.o_proj.weight").dtype = 1;
         },
         corrupt(
             layer0 +
             "self_attn.o_proj.weight affine metadata mismatch: dtype=1, shape=[256,256,0,0], bytes=32768, "
             "scales=2048, biases=2048, expected shape=[256,256,0,0], bytes=32768, aux=2048")},
        {"odd bias offset",
         [](LoadedMetadata& m, ArchConfig&) {
             // Sizes all match, as the message shows. The failure comes only from the bias offset
             // being odd.
             m.index.entries.at(layer0 + "mlp.up_proj.weight").biasOffset += 1;
         },
         corrupt(layer0 +
                 "mlp.up_proj.weight affine metadata mismatch: dtype=0, shape=[128,256,0,0], bytes=16384, "
                 "scales=1024, biases=1024, expected shape=[128,256,0,0], bytes=16384, aux=1024")},
        {"odd 4-bit weight offset",
         [](LoadedMetadata& m, ArchConfig&) {
             // A 4-bit weight at an odd offset is rejected.
             m.index.entries.at(layer0 + "self_attn.k_proj.weight").fileOffset += 1;
         },
         corrupt(
             layer0 +
             "self_attn.k_proj.weight affine metadata mismatch: dtype=0, shape=[128,256,0,0], bytes=16384, "
             "scales=1024, biases=1024, expected shape=[128,256,0,0], bytes=16384, aux=1024")},
        {"odd 8-bit weight offset",
         [](LoadedMetadata& m, ArchConfig&) {
             // An 8-bit weight at an odd offset passes. The weight alignment rule therefore
             // depends on the bit width.
             m.index.entries.at(layer0 + "router.proj.weight").fileOffset += 1;
         },
         std::nullopt},
        {"group size not dividing",
         [](LoadedMetadata& m, ArchConfig&) { m.manifest.quant->attention.groupSize = 48; },
         corrupt(layer0 + "self_attn.q_proj.weight has unsupported affine quantization")},
        {"three-bit slot",
         [](LoadedMetadata& m, ArchConfig&) { m.manifest.quant->sharedExpert.weightBits = 3; },
         corrupt(layer0 + "mlp.gate_proj.weight has unsupported affine quantization")},
        {"query width overflow",
         [](LoadedMetadata&, ArchConfig& a) { a.numHeads = std::numeric_limits<int64_t>::max() / 2; },
         corrupt("layer 0 query dimension overflows Int")},
        {"key/value width overflow",
         [](LoadedMetadata&, ArchConfig& a) { a.numKVHeads = std::numeric_limits<int64_t>::max() / 2; },
         corrupt("layer 0 key/value dimension overflows Int")},
        {"routed layer without experts",
         [](LoadedMetadata& m, ArchConfig&) { m.layout.layers[2].experts.clear(); },
         corrupt("routed layer 2 has no experts")},
        {"routed role missing",
         [](LoadedMetadata& m, ArchConfig&) {
             // Only expert 0 loses the role, and the error names the role as missing.
             m.layout.layers[0].experts[0].subTensors.erase("down_biases");
         },
         corrupt("routed layer 0 is missing role down_biases")},
        {"routed sub-tensor past the blob",
         [](LoadedMetadata& m, ArchConfig&) { m.layout.layers[0].experts[0].size = 27647; },
         corrupt("routed layer 0 role down_biases does not match the required schema")},
        {"routed sub-tensor ending at the blob",
         [](LoadedMetadata& m, ArchConfig&) {
             // With a blob size of 27647 the last role, down_biases, runs one byte past the end
             // and fails. 27648 is accepted, so a sub-tensor may end exactly at the blob's end.
             // The size is set on every expert so that all experts stay alike.
             for (auto& e : m.layout.layers[0].experts)
                 e.size = 27648;
         },
         std::nullopt},
        {"routed weights without bits",
         [](LoadedMetadata& m, ArchConfig&) {
             // The bits field is required on routed weight roles.
             m.layout.layers[1].experts[0].subTensors.at("gate").bits.reset();
         },
         corrupt("routed layer 1 role gate does not match the required schema")},
        {"routed scales at an odd offset",
         [](LoadedMetadata& m, ArchConfig&) {
             // An odd offset is rejected for routed scales.
             m.layout.layers[1].experts[0].subTensors.at("up_scales").offset += 1;
         },
         corrupt("routed layer 1 role up_scales does not match the required schema")},
        {"routed weights at offset 2",
         [](LoadedMetadata& m, ArchConfig&) {
             // An even but shifted offset is also rejected for the gate weights, so evenness alone
             // does not satisfy the routed weights check.
             m.layout.layers[1].experts[0].subTensors.at("gate").offset = 2;
         },
         corrupt("routed layer 1 role gate does not match the required schema")},
        {"routed shape",
         [](LoadedMetadata& m, ArchConfig&) {
             // A wrong shape on one role fails even when its offsets are unchanged.
             m.layout.layers[3].experts[0].subTensors.at("down_scales").shape = {256, 2};
         },
         corrupt("routed layer 3 role down_scales does not match the required schema")},
        {"routed bits in another expert",
         [](LoadedMetadata& m, ArchConfig&) { m.layout.layers[3].experts[9].subTensors.at("up").bits = 8; },
         corrupt("routed layer 3 role up metadata differs across experts")},
        {"routed entry missing in another expert",
         [](LoadedMetadata& m, ArchConfig&) {
             // Expert 15 lacks the role while expert 0 still has it. This is reported as a
             // cross-expert difference, not as a missing role.
             m.layout.layers[2].experts[15].subTensors.erase("gate_biases");
         },
         corrupt("routed layer 2 role gate_biases metadata differs across experts")},
        {"routed width for another model", [](LoadedMetadata&, ArchConfig& a) { a.moeIntermediateSize = 96; },
         corrupt("routed layer 0 role gate does not match the required schema")},
        {"routed groups not dividing",
         [](LoadedMetadata& m, ArchConfig&) { m.manifest.quant->routedExpert.groupSize = 48; },
         corrupt("routed layer 0 gate has unsupported affine quantization")},
    };
    // Every row starts from a fresh copy of the shared metadata and config, so one row's change
    // cannot affect the next. row.what labels any failure.
    for (const Row& row : rows) {
        LoadedMetadata m = *tiny;
        ArchConfig a = arch;
        row.mutate(m, a);
        EXPECT_EQ(schemaError(m, a), row.expected) << row.what;
    }
}

// The same checks through the fixture's own hooks, on files written that way.
TEST_F(ModelRuntimeSchemaTest, FixtureHookRows) {
    const ArchConfig arch = testing::tinyArchConfig();
    {
        VexlorFixtureSpec spec(arch);
        // The v_proj tensor is dropped before the files are written, so the reader never sees it.
        // The expected error matches the in-memory sliding-layer row.
        std::erase_if(spec.residentTensors,
                      [](const auto& t) { return t.name == layer0 + "self_attn.v_proj.weight"; });
        const VexlorFixture fixture(spec);
        EXPECT_EQ(schemaError(readBack(fixture, arch), arch),
                  ModelError::indexCorrupt("missing required resident tensor " + layer0 +
                                           "self_attn.v_proj.weight"));
    }
    // Both shared-expert widths are written. The resident tensor list is rebuilt for each width
    // because the bit width changes the tensor sizes.
    for (int bits : {4, 8}) {
        VexlorFixtureSpec spec(arch);
        spec.sharedExpertBits = bits;
        spec.residentTensors = VexlorFixtureSpec::defaultResidentTensors(arch, bits);
        for (auto& t : spec.residentTensors)
            if (t.name == layer0 + "mlp.gate_proj.weight")
                t.paddingBefore = 1, t.paddingAfterWeights = 1;
        const VexlorFixture fixture(spec);
        const LoadedMetadata m = readBack(fixture, arch);
        // This confirms the written file really has the odd offset before the outcome is checked.
        ASSERT_EQ(m.index.entries.at(layer0 + "mlp.gate_proj.weight").fileOffset % 2, 1u);
        // As in the in-memory rows, 8-bit weights accept the odd offset and 4-bit weights reject
        // it with the affine mismatch.
        if (bits == 8) {
            EXPECT_EQ(schemaError(m, arch), std::nullopt);
        } else {
            EXPECT_EQ(schemaError(m, arch),
                      ModelError::indexCorrupt(layer0 +
                                               "mlp.gate_proj.weight affine metadata mismatch: dtype=0, "
                                               "shape=[128,256,0,0], bytes=16384, scales=1024, biases=1024, "
                                               "expected shape=[128,256,0,0], bytes=16384, aux=1024"));
        }
    }
    {
        VexlorFixtureSpec spec(arch);
        spec.mutateLayout = [](VexlorPackedExpertsLayoutV1& layout) {
            // Expert 3's up scales move into the blob's unused tail: still a valid layout.
            for (auto& layer : layout.layers)
                if (layer.layer == 2)
                    layer.experts[3].tensors.at("up_scales").offset = 28000;
        };
        // The other experts keep their original up_scales offset, so the layout is reported as
        // differing across experts rather than as breaking the schema.
        const VexlorFixture fixture(spec);
        EXPECT_EQ(schemaError(readBack(fixture, arch), arch),
                  ModelError::indexCorrupt("routed layer 2 role up_scales metadata differs across experts"));
    }
}

// Only the mask is made short. The quant block is set so that the missing-quant error cannot be
// the outcome, and validate must abort with a message containing "mask".
TEST(ModelRuntimeSchemaDeathTest, AMaskShorterThanTheLayersStops) {
    const LoadedMetadata empty{};
    ArchConfig arch = testing::tinyArchConfig();
    arch.fullAttentionLayerMask.pop_back();
    Manifest manifest;
    manifest.quant = ManifestQuant{};
    EXPECT_DEATH(ModelRuntimeSchema::validate(empty.index, empty.layout, manifest, arch), "mask");
}

} // namespace
} // namespace morva
