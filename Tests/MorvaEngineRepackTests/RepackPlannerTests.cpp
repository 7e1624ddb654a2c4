/*
 * Pins RepackPlanner's results from two sides: plans of synthetic checkpoints (a tiny one and one
 * with real geometry) are checked entry by entry for resident order, string table, page-rounded
 * sizes and per-expert blob layout. A hand-built Source drives classification and sizing edge
 * cases with exact byte counts. The static helpers residentOrderBefore, layerIndex and slotRank
 * are tested directly from name tables. Failure tests edit a synthetic checkpoint's tensor list
 * and expect one exact RepackError per edit. Sizes in these expectations round up to 16,384-byte
 * pages.
 */
#include "MorvaEngineRepack/Core/Planning/RepackPlanner.hpp"
#include "MorvaEngineRepack/Core/Verification/SourceFingerprint.hpp"
#include "MorvaEngineRepack/Core/Workflow/RepackError.hpp"
#include "MorvaEngineRepackTests/RepackPlanFixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace morva;
using morva::test::PlannedCheckpoint;
using morva::test::SyntheticCheckpoint;
using morva::test::SyntheticCheckpointSpec;
using morva::test::SyntheticTensor;
using E = RepackError;

namespace {

// Name prefix of layer 0's language-model tensors, shared by the layout and failure tests.
const std::string L0 = "language_model.model.layers.0.";

// A hand-made source: tensors laid out back to back in one shard.
struct Source {
    IndexLoader::SourceMetadata meta;
    ArchInfo arch;
    Safetensors::Header header;
    // Next free byte in the single shard; add() advances it by each tensor's size so tensors never
    // overlap.
    uint64_t cursor = 64;

    // Only the layer and expert counts are set; meta and everything else in arch keep their
    // defaults, including the base quantization bits.
    Source(int64_t layers = 1, int64_t experts = 2) {
        arch.numLayers = layers;
        arch.numExperts = experts;
    }
    Source& add(const std::string& name, SourceTensor::Dtype dtype, std::vector<uint64_t> shape) {
        // Byte size is bytes per element times every dimension, e.g. bf16 {3} gives 2 * 3 = 6.
        uint64_t size = SourceTensor::bytesPerElement(dtype);
        for (uint64_t d : shape)
            size *= d;
        header.tensors.push_back({name, "s.safetensors", dtype, std::move(shape), cursor, size});
        cursor += size;
        return *this;
    }
    // A quantized weight with its BF16 companions.
    Source& quantized(const std::string& base, std::vector<uint64_t> packed, std::vector<uint64_t> groups) {
        // Weights are packed u32 words; scales and biases share one group shape, so callers pass
        // it once.
        add(base + ".weight", SourceTensor::Dtype::u32, packed);
        add(base + ".scales", SourceTensor::Dtype::bf16, groups);
        return add(base + ".biases", SourceTensor::Dtype::bf16, groups);
    }
    // Plans from the single header into /out; the planner may throw RepackError.
    RepackPlan plan() const { return RepackPlanner::plan(meta, arch, {header}, "/out"); }
    // Turns a thrown RepackError into a value tests can compare; nullopt means planning succeeded.
    std::optional<RepackError> failure() const {
        try {
            plan();
        } catch (const RepackError& e) {
            return e;
        }
        return std::nullopt;
    }
};

// Resident entry names in the order the plan holds them.
std::vector<std::string> names(const RepackPlan& plan) {
    std::vector<std::string> out;
    for (const auto& e : plan.resident.entries)
        out.push_back(e.name);
    return out;
}

// Looks a resident entry up by name and records a test failure naming it when absent.
const ResidentEntry& entry(const RepackPlan& plan, const std::string& name) {
    const auto it = std::find_if(plan.resident.entries.begin(), plan.resident.entries.end(),
                                 [&](const auto& e) { return e.name == name; });
    EXPECT_NE(it, plan.resident.entries.end()) << name;
    return *it;
}

} // namespace

TEST(RepackPlanner, TinyCheckpointPlansResidentTensorsInLayerAndSlotOrder) {
    const SyntheticCheckpoint checkpoint(SyntheticCheckpointSpec::tiny());
    const PlannedCheckpoint source(checkpoint);
    const RepackPlan plan = source.plan("/install/out/");

    EXPECT_EQ(plan.arch, source.arch);
    EXPECT_EQ(plan.baseMode, "affine");
    EXPECT_EQ(plan.baseGroupSize, 64);
    EXPECT_EQ(plan.bitsOverrideCount, 4); // one router per layer
    EXPECT_EQ(plan.matchedModelID, std::nullopt);
    EXPECT_EQ(plan.excludedMultimodalTensorNames,
              (std::vector<std::string>{
                  "audio_tower.conformer.0.norm.weight", "embed_vision.embedding_projection.biases",
                  "embed_vision.embedding_projection.scales", "embed_vision.embedding_projection.weight",
                  "vision_tower.encoder.layers.0.input_layernorm.weight",
                  "vision_tower.encoder.layers.0.self_attn.q_proj.weight"}));

    const auto order = names(plan);
    // With four layers, 78 = 20 + 20 + 19 + 19, so two layers of each kind sit between the
    // embedding and the final norm.
    ASSERT_EQ(order.size(), 80u); // 2 + 20 per sliding layer + 19 per full layer (no value projection)
    EXPECT_EQ(order.front(), "language_model.model.embed_tokens.weight");
    EXPECT_EQ(order.back(), "language_model.model.norm.weight");
    // Entries 1 to 20 are all of layer 0, in the slot order listed below; entry 21 starts layer 1.
    const std::vector<std::string> layer0(order.begin() + 1, order.begin() + 21);
    const std::vector<std::string> suffixes = {"self_attn.q_proj.weight",
                                               "self_attn.k_proj.weight",
                                               "self_attn.v_proj.weight",
                                               "self_attn.o_proj.weight",
                                               "self_attn.q_norm.weight",
                                               "self_attn.k_norm.weight",
                                               "router.proj.weight",
                                               "router.scale",
                                               "router.per_expert_scale",
                                               "mlp.gate_proj.weight",
                                               "mlp.up_proj.weight",
                                               "mlp.down_proj.weight",
                                               "input_layernorm.weight",
                                               "post_attention_layernorm.weight",
                                               "pre_feedforward_layernorm.weight",
                                               "pre_feedforward_layernorm_2.weight",
                                               "post_feedforward_layernorm.weight",
                                               "post_feedforward_layernorm_1.weight",
                                               "post_feedforward_layernorm_2.weight",
                                               "layer_scalar"};
    for (size_t i = 0; i < suffixes.size(); ++i)
        EXPECT_EQ(layer0[i], L0 + suffixes[i]);
    EXPECT_EQ(order[21], "language_model.model.layers.1.self_attn.q_proj.weight");

    // The string table and the index size.
    const ResidentFilePlan& resident = plan.resident;
    EXPECT_EQ(resident.path, "/install/out/model_weights.bin");
    // Offsets are a running sum of name lengths, so names are stored back to back with no
    // terminators.
    uint64_t tableBytes = 0;
    for (size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(resident.stringTableOffsets[i], tableBytes);
        tableBytes += order[i].size();
    }
    EXPECT_EQ(resident.stringTable.size(), tableBytes);
    EXPECT_EQ(std::string(resident.stringTable.begin(), resident.stringTable.begin() + order[0].size()),
              order[0]);
    // A 24-byte header plus 72 bytes per entry is 5,784 bytes for 80 entries; with the names the
    // index still fits one 16,384-byte page.
    EXPECT_EQ(resident.indexSize, 16384u);

    // Back to back from the end of the index, each weight followed by its scales and biases.
    uint64_t cursor = resident.indexSize;
    for (const ResidentEntry& e : resident.entries) {
        EXPECT_EQ(e.fileOffset, cursor) << e.name;
        cursor = e.fileOffset + e.sizeBytes;
        if (e.quantSpec) {
            EXPECT_EQ(e.scaleOffset, cursor);
            EXPECT_EQ(e.biasOffset, e.scaleOffset + e.scaleSize);
            cursor = e.biasOffset + e.biasSize;
        } else {
            // Unquantized entries must have all four scale and bias fields zero, checked through
            // their sum.
            EXPECT_EQ(e.scaleOffset + e.scaleSize + e.biasOffset + e.biasSize, 0u);
        }
    }
    // residentSize counts only the payload after the index.
    EXPECT_EQ(resident.residentSize, cursor - resident.indexSize);

    const ResidentEntry& embed = entry(plan, "language_model.model.embed_tokens.weight");
    // dtype 0 marks packed quantized data and 1 marks bf16 in these expectations.
    EXPECT_EQ(embed.dtype, 0);
    EXPECT_EQ(embed.logicalShape4, (std::vector<uint32_t>{1024, 256, 0, 0}));
    EXPECT_EQ(embed.quantSpec, QuantSpec{4});
    // 1024 rows of 256 4-bit values: 256 * 4 / 8 = 128 bytes, i.e. 32 u32 words per row; scales
    // hold 256 / 64 = 4 bf16 groups per row, 1024 * 4 * 2 bytes.
    EXPECT_EQ(embed.sizeBytes, 1024u * 32 * 4);
    EXPECT_EQ(embed.scaleSize, 1024u * 4 * 2);
    EXPECT_EQ(embed.sourceScales->name, "language_model.model.embed_tokens.scales");
    const ResidentEntry& router = entry(plan, L0 + "router.proj.weight");
    EXPECT_EQ(router.quantSpec, QuantSpec{8});
    // The router's 8-bit override still yields 16 x 256 logical elements; rank-2 shapes are padded
    // to four slots with zeros.
    EXPECT_EQ(router.logicalShape4, (std::vector<uint32_t>{16, 256, 0, 0}));
    const ResidentEntry& norm = entry(plan, L0 + "input_layernorm.weight");
    EXPECT_EQ(norm.dtype, 1);
    // A rank-1 norm fills only the first shape slot.
    EXPECT_EQ(norm.logicalShape4, (std::vector<uint32_t>{256, 0, 0, 0}));
    EXPECT_FALSE(norm.quantSpec);
    EXPECT_FALSE(norm.sourceScales);
}

TEST(RepackPlanner, TinyCheckpointExpertBlobLayout) {
    const SyntheticCheckpoint checkpoint(SyntheticCheckpointSpec::tiny());
    const RepackPlan plan = PlannedCheckpoint(checkpoint).plan("/out");
    ASSERT_EQ(plan.layers.size(), 4u);
    for (int64_t layer = 0; layer < 4; ++layer) {
        const LayerFilePlan& file = plan.layers[layer];
        EXPECT_EQ(file.layerIndex, layer);
        // File names pad the layer index to two digits.
        EXPECT_EQ(file.path, "/out/packed_experts/layer_0" + std::to_string(layer) + ".bin");
        EXPECT_EQ(file.expertsPerLayer, 16);
        EXPECT_EQ(file.expertStride, 32768u); // 27,648 bytes of blob rounded up
    }
    // Expected slices of one expert's blob: gate, up, then down, each as weights, scales, biases.
    // Weights are 64 x 256 at 4 bits = 8,192 bytes and scales or biases 64 x 4 bf16 = 512 bytes,
    // so each role takes 9,216 and all three 27,648.
    struct Row {
        const char* role;
        const char* component;
        uint8_t dtype;
        std::vector<uint64_t> shape;
        uint64_t offset, size;
        std::optional<int64_t> bits;
    } rows[] = {
        {"gate", "weights", 0, {64, 256}, 0, 8192, 4},     {"gate", "scales", 1, {64, 4}, 8192, 512, {}},
        {"gate", "biases", 1, {64, 4}, 8704, 512, {}},     {"up", "weights", 0, {64, 256}, 9216, 8192, 4},
        {"up", "scales", 1, {64, 4}, 17408, 512, {}},      {"up", "biases", 1, {64, 4}, 17920, 512, {}},
        {"down", "weights", 0, {256, 64}, 18432, 8192, 4}, {"down", "scales", 1, {256, 1}, 26624, 512, {}},
        {"down", "biases", 1, {256, 1}, 27136, 512, {}},
    };
    const auto& slices = plan.layers[2].subTensors;
    ASSERT_EQ(slices.size(), 9u);
    for (size_t i = 0; i < 9; ++i) {
        const auto& s = slices[i];
        const auto& r = rows[i];
        EXPECT_EQ(s.role, r.role);
        EXPECT_EQ(s.component, r.component);
        EXPECT_EQ(s.dtype, r.dtype);
        EXPECT_EQ(s.logicalShape, r.shape) << i;
        EXPECT_EQ(s.offsetInExpertBlob, r.offset) << i;
        EXPECT_EQ(s.sizeInExpertBlob, r.size) << i;
        // The per-expert source stride equals the slice size: each expert's part of a source
        // tensor is contiguous and follows the previous expert's.
        EXPECT_EQ(s.sourceOffsetPerExpert, r.size);
        EXPECT_EQ(s.bitsForWeights, r.bits);
    }
    // Slices point at the source tensor's absolute offset and shard, as generated by the
    // checkpoint.
    const SyntheticTensor& gate =
        checkpoint.tensor("language_model.model.layers.2.experts.switch_glu.gate_proj.weight");
    EXPECT_EQ(slices[0].sourceTensor.absoluteOffset, gate.absoluteOffset);
    EXPECT_EQ(slices[0].sourceTensor.shardPath, checkpoint.shardName(gate.shard));
}

TEST(RepackPlanner, RealGeometryGivesTheInstalledStrideAndBlobOffsets) {
    const SyntheticCheckpoint checkpoint(SyntheticCheckpointSpec::gemma4_26B_A4B());
    const RepackPlan plan = PlannedCheckpoint(checkpoint).plan();
    ASSERT_EQ(plan.layers.size(), 30u);
    // Gate weights of 704 x 2816 at 4 bits take 991,232 bytes, and their scales and biases 704 x
    // 44 groups x 2 = 61,952 each; down is 2816 x 704 with 11 groups per row, giving the same
    // sizes. The blob ends at 3,345,408 and rounds up to 205 pages, 3,358,720.
    const std::vector<uint64_t> offsets = {0,       991232,  1053184, 1115136, 2106368,
                                           2168320, 2230272, 3221504, 3283456};
    for (const LayerFilePlan& layer : plan.layers) {
        EXPECT_EQ(layer.expertsPerLayer, 128);
        EXPECT_EQ(layer.expertStride, 3358720u);
        // One layer file holds 128 experts at that stride.
        EXPECT_EQ(layer.expertStride * uint64_t(layer.expertsPerLayer), 429916160u);
        std::vector<uint64_t> got;
        for (const auto& s : layer.subTensors)
            got.push_back(s.offsetInExpertBlob);
        EXPECT_EQ(got, offsets) << layer.layerIndex;
    }
    EXPECT_EQ(plan.layers[7].path, "/install/model.vexlor.partial/packed_experts/layer_07.bin");
    EXPECT_EQ(plan.layers[0].subTensors[0].logicalShape, (std::vector<uint64_t>{704, 2816}));
    EXPECT_EQ(plan.layers[0].subTensors[6].logicalShape, (std::vector<uint64_t>{2816, 704}));
    EXPECT_EQ(entry(plan, "language_model.model.embed_tokens.weight").logicalShape4,
              (std::vector<uint32_t>{262144, 2816, 0, 0}));
}

TEST(RepackPlanner, ResidentOrderRules) {
    // Each row must sort strictly before its partner and never the reverse: the embedding comes
    // first, then layers by numeric index (2 before 10), slots by rank with unknown slots at 100
    // and ties broken by name, then other model tensors by name, and the final norm last.
    const std::string p = "language_model.model.layers.";
    struct Row {
        std::string before, after;
    } rows[] = {
        {"language_model.model.embed_tokens.weight", p + "0.self_attn.q_proj.weight"},
        {p + "2.self_attn.q_proj.weight", p + "10.input_layernorm.weight"},
        {p + "3.self_attn.q_proj.weight", p + "3.router.proj.weight"},
        {p + "3.router.proj.weight", p + "3.pre_feedforward_layernorm.weight"},
        {p + "3.layer_scalar", p + "3.zz_unknown"},    // rank 19 before 100
        {p + "3.aa_unknown", p + "3.zz_unknown"},      // equal rank: by name
        {p + "-1.x", p + "0.self_attn.q_proj.weight"}, // layer numbers compare as signed integers
        {p + "99.layer_scalar", "language_model.model.a_other"},
        {"language_model.model.a_other", "language_model.model.z_other"},
        {"language_model.model.z_other", "language_model.model.norm.weight"},
    };
    for (const auto& row : rows) {
        EXPECT_TRUE(RepackPlanner::residentOrderBefore(row.before, row.after))
            << row.before << " < " << row.after;
        EXPECT_FALSE(RepackPlanner::residentOrderBefore(row.after, row.before))
            << row.after << " > " << row.before;
    }
}

TEST(RepackPlanner, LayerNumbersAndSlotRanks) {
    // layerIndex reads the integer after the first ".layers." and needs a dot after it; a sign and
    // leading zeros are accepted, while empty, non-digit, double-signed or int64-overflowing
    // values give nullopt.
    const std::pair<std::string, std::optional<int64_t>> layers[] = {
        {"a.layers.7.b", 7},
        {"a.layers.007.b", 7},
        {"a.layers.+3.b", 3},
        {"a.layers.-2.b", -2},
        {"a.layers.x.b", {}},
        {"a.layers..b", {}},
        {"a.layers.7", {}},
        {"a.layer.7.b", {}},
        {"a.layers.7a.b", {}},
        {"a.layers.+-3.b", {}},
        {"a.layers.99999999999999999999.b", {}},
        {"x.layers.1.y.layers.2.z", 1},
    };
    for (const auto& [name, layer] : layers)
        EXPECT_EQ(RepackPlanner::layerIndex(name), layer) << name;

    // slotRank gives each known slot suffix its place in the layer order, 0 to 19, and 100 to
    // names it does not recognise.
    const std::pair<std::string, int> ranks[] = {
        {"m.self_attn.q_proj.weight", 0},
        {"m.self_attn.k_norm.weight", 5},
        {"m.router.per_expert_scale", 8},
        {"m.mlp.down_proj.weight", 11},
        {"m.input_layernorm.weight", 12},
        {"m.post_feedforward_layernorm_2.weight", 18},
        {"m.layer_scalar", 19},
        {"m.input_layernorm.weight.extra", 100},
        {"m.self_attn.q_proj.weight.extra", 0},
        {"m.other", 100},
    };
    for (const auto& [name, rank] : ranks)
        EXPECT_EQ(RepackPlanner::slotRank(name), rank) << name;
}

TEST(RepackPlanner, ClassificationEdgeCases) {
    // Two layers and two experts, so the layer-2 expert tensor below is out of range.
    Source source(/*layers=*/2, /*experts=*/2);
    source.add("language_model.model.norm.weight", SourceTensor::Dtype::bf16, {8})
        .add("language_model.model.layers.0.orphan.scales", SourceTensor::Dtype::bf16, {2})
        .add("vision_tower.a.scales", SourceTensor::Dtype::bf16, {2})
        .add("embed_vision.b", SourceTensor::Dtype::bf16, {2})
        .add("language_model.model.layers.0.counter", SourceTensor::Dtype::u32,
             {2}) // u32 but not ".weight": plain
        .quantized("language_model.model.layers.2.experts.switch_glu.gate_proj", {2, 4, 2},
                   {2, 4, 1}); // layer out of range
    const RepackPlan plan = source.plan();
    // Multimodal tensors are left out and reported sorted by name; the layer-0 orphan scales
    // appear in neither list.
    EXPECT_EQ(plan.excludedMultimodalTensorNames,
              (std::vector<std::string>{"embed_vision.b", "vision_tower.a.scales"}));
    // The out-of-range expert weight becomes an ordinary resident entry, placed by its layer
    // number between layer 0 and the final norm.
    EXPECT_EQ(names(plan),
              (std::vector<std::string>{"language_model.model.layers.0.counter",
                                        "language_model.model.layers.2.experts.switch_glu.gate_proj.weight",
                                        "language_model.model.norm.weight"}));
    // A u32 dtype without a .weight name gets no quantSpec.
    EXPECT_FALSE(entry(plan, "language_model.model.layers.0.counter").quantSpec);
    // Layers without routed experts still get their (empty) file plans.
    ASSERT_EQ(plan.layers.size(), 2u);
    // Layer 1 still gets a file plan, with zero experts, zero stride and no slices.
    EXPECT_EQ(plan.layers[1], (LayerFilePlan{1, "/out/packed_experts/layer_01.bin", 0, 0, {}}));
}

TEST(RepackPlanner, SizesRoundUpToThePage) {
    // One resident name of 10 bytes: 24 + 72 + 10 = 106 bytes, one page.
    Source one;
    // Three bf16 elements make a 6-byte payload, while the small index still takes a whole
    // 16,384-byte page.
    one.add("language_model.x", SourceTensor::Dtype::bf16, {3});
    EXPECT_EQ(one.plan().resident.indexSize, 16384u);
    EXPECT_EQ(one.plan().resident.residentSize, 6u);

    // An index that fills pages exactly stays at that size: 24 + 72 * 2 + t = 32768.
    Source exact;
    // t = 32,600 name bytes, split into two names of 16,300 each (the 15-byte prefix plus
    // padding), so header, two entries and names total exactly 32,768 and no page is added.
    const size_t t = 32768 - 24 - 144;
    exact.add("language_model." + std::string(t / 2 - 15, 'a'), SourceTensor::Dtype::bf16, {1});
    exact.add("language_model." + std::string(t - t / 2 - 15, 'b'), SourceTensor::Dtype::bf16, {1});
    EXPECT_EQ(exact.plan().resident.indexSize, 32768u);

    // Expert blobs of exactly three pages, and of three pages and a little more.
    const std::string e = "language_model.model.layers.0.experts.switch_glu.";
    // The gate weight takes gateWords * 4 bytes plus 2 + 2 for its scale and bias, and up and down
    // add 8 each. 12,283 words give 49,152 bytes, exactly three pages; one more word gives 49,156,
    // which rounds to four pages, 65,536.
    for (const auto& [gateWords, stride] : {std::pair<uint64_t, uint64_t>{12283, 49152}, {12284, 65536}}) {
        Source blob(/*layers=*/1, /*experts=*/1);
        blob.quantized(e + "gate_proj", {1, 1, gateWords}, {1, 1, 1})
            .quantized(e + "up_proj", {1, 1, 1}, {1, 1, 1});
        blob.quantized(e + "down_proj", {1, 1, 1}, {1, 1, 1});
        EXPECT_EQ(blob.plan().layers[0].expertStride, stride) << gateWords;
    }
}

TEST(RepackPlanner, OverridesWidenTheLogicalShape) {
    Source source;
    // 16 u32 words per row hold 512 bits: at 8 bits that is 64 logical columns, at the source's
    // base bits 128, i.e. 4 bits.
    source.quantized("language_model.model.layers.0.mlp.gate_proj", {6, 16}, {6, 1});
    // Overrides are keyed by the base name, without the ".weight" suffix.
    source.meta.bitsOverrides["language_model.model.layers.0.mlp.gate_proj"] = QuantSpec{8};
    EXPECT_EQ(entry(source.plan(), "language_model.model.layers.0.mlp.gate_proj.weight").logicalShape4,
              (std::vector<uint32_t>{6, 64, 0, 0}));
    source.meta.bitsOverrides.clear();
    EXPECT_EQ(entry(source.plan(), "language_model.model.layers.0.mlp.gate_proj.weight").logicalShape4,
              (std::vector<uint32_t>{6, 128, 0, 0}));
    // Zero base bits is rejected as a configuration error naming the weight tensor instead of
    // producing a shape.
    source.meta.baseBits = 0;
    EXPECT_EQ(
        source.failure(),
        RepackError(E::ConfigurationInvalid{
            "quantization bits 0 for language_model.model.layers.0.mlp.gate_proj.weight must be positive"}));
}

TEST(RepackPlanner, FailuresOfTheSyntheticCheckpoint) {
    const std::string sw = "language_model.model.layers.1.experts.switch_glu.";
    // erase and edit build adjusters that remove or change every tensor with the given name before
    // the checkpoint is generated.
    const auto erase = [](std::string name) {
        return [name](std::vector<SyntheticTensor>& t) {
            t.erase(std::remove_if(t.begin(), t.end(), [&](const auto& x) { return x.name == name; }),
                    t.end());
        };
    };
    const auto edit = [](std::string name, std::function<void(SyntheticTensor&)> change) {
        return [name, change](std::vector<SyntheticTensor>& t) {
            for (auto& x : t)
                if (x.name == name)
                    change(x);
        };
    };
    // Each row applies one change to a two-layer tiny checkpoint with 16 experts per layer and
    // expects exactly this error; DtypeMismatch descriptions give the scales dtype first, then the
    // biases dtype.
    struct Row {
        std::function<void(std::vector<SyntheticTensor>&)> adjust;
        RepackError error;
    } rows[] = {
        {[](auto& t) {
             // A name without the language_model prefix is rejected as unknown instead of being
             // skipped.
             t.push_back({"model.norm.weight", "BF16", {4}});
         },
         E::UnknownTensorPrefix{"model.norm.weight"}},
        {erase(L0 + "self_attn.q_proj.scales"), E::MissingScalesCompanion{L0 + "self_attn.q_proj.weight"}},
        {erase(L0 + "self_attn.q_proj.biases"), E::MissingBiasesCompanion{L0 + "self_attn.q_proj.weight"}},
        {edit(L0 + "self_attn.o_proj.biases", [](auto& x) { x.dtype = "F16"; }),
         E::DtypeMismatch{L0 + "self_attn.o_proj.weight", "expected BF16 scales/biases, got bf16/fp16"}},
        {edit(sw + "up_proj.scales", [](auto& x) { x.dtype = "F32"; }),
         E::DtypeMismatch{sw + "up_proj.weight", "expected BF16 scales/biases, got fp32/bf16"}},
        {edit(sw + "gate_proj.weight", [](auto& x) { x.dtype = "BF16"; }),
         E::ShapeMismatch{sw + "gate_proj.weight",
                          "expected U32 rank-3 with leading 16, got bf16 [16, 64, 32]"}},
        {edit(sw + "gate_proj.weight", [](auto& x) { x.shape[0] = 15; }),
         E::ShapeMismatch{sw + "gate_proj.weight",
                          "expected U32 rank-3 with leading 16, got u32 [15, 64, 32]"}},
        {edit(sw + "down_proj.weight",
              [](auto& x) {
                  // A rank-2 expert weight fails the rank-3 check even with the right leading
                  // count.
                  x.shape = {16, 2048};
              }),
         E::ShapeMismatch{sw + "down_proj.weight",
                          "expected U32 rank-3 with leading 16, got u32 [16, 2048]"}},
        {edit(sw + "up_proj.biases",
              [](auto& x) {
                  // 5 x 7 x 1 bf16 elements are 70 bytes, which 16 experts cannot split evenly;
                  // the error names the weight, not the biases.
                  x.shape = {5, 7, 1};
              }),
         E::ShapeMismatch{sw + "up_proj.weight", "source bytes not evenly divisible by 16 experts"}},
        {erase(sw + "down_proj.weight"),
         E::ConfigurationInvalid{"layer 1 routed-expert bundle incomplete: [\"gate\": \"" + sw +
                                 "gate_proj.weight\", \"up\": \"" + sw + "up_proj.weight\"]"}},
        {[&](auto& t) {
             // An extra u32 tensor under up_proj counts as a second up tensor for layer 1.
             t.push_back({sw + "up_proj.extra", "U32", {4}});
         },
         E::ConfigurationInvalid{"two routed-expert tensors for layer 1 role up"}},
    };
    for (auto& row : rows) {
        SyntheticCheckpointSpec spec = SyntheticCheckpointSpec::tiny();
        spec.numLayers = 2;
        spec.fullAttentionLayerMask = {0, 1};
        spec.adjustTensors = row.adjust;
        const PlannedCheckpoint source{SyntheticCheckpoint(spec)};
        std::optional<RepackError> got;
        try {
            source.plan();
        } catch (const RepackError& e) {
            got = e;
        }
        // On a mismatch both descriptions are printed, and a missing error shows as success.
        EXPECT_EQ(got, row.error) << row.error.description()
                                  << "\n got: " << (got ? got->description() : "success");
    }
}

TEST(RepackPlanner, SamePlanEveryTimeAndKnownSourceIsMatched) {
    const SyntheticCheckpoint checkpoint(SyntheticCheckpointSpec::tiny());
    PlannedCheckpoint source(checkpoint);
    // Planning the same inputs twice gives equal plans.
    EXPECT_EQ(source.plan(), source.plan());
    const auto& known = SourceFingerprint::knownFingerprints();
    ASSERT_FALSE(known.empty());
    // Setting the index hash to a known fingerprint's value makes the plan report that
    // fingerprint's model ID.
    source.meta.indexSha256Hex = known.begin()->second;
    EXPECT_EQ(source.plan().matchedModelID, known.begin()->first);
}
