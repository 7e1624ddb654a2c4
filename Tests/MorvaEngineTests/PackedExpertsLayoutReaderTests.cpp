/*
 * Tests how packed-experts layout text is decoded. A layout is built with its layers and experts
 * out of order, encoded with the format codec, then decoded by PackedExpertsLayoutReader. The
 * tests check the resulting order, positional and ranked expert placement, and how errors are
 * reported. manifestFor derives a matching Manifest for the dimension and file-size cross-checks,
 * and passing nullptr instead skips those checks.
 */
#include "MorvaEngine/Infrastructure/ModelIO/PackedExpertsLayoutReader.hpp"
#include "MorvaEngineFormat/VexlorPackedExpertsLayoutV1.hpp"
#include "Support/ModelErrorTesting.hpp"

#include <gtest/gtest.h>

namespace morva {
namespace {

using testing::modelErrorOf;

// Byte size of one expert blob. Every layer file in manifestFor holds expertsPerLayer blobs of
// this size.
constexpr uint64_t stride = 16384;

// Places the blob at blobPosition*stride and sets the "gate" offset to tag*8, so each expert can
// be recognised after sorting. For example, layer 2 expert 1 gets tag 21, giving a gate offset of
// 168.
VexlorExpertV1 expert(std::optional<int64_t> id, std::optional<int64_t> rank, uint64_t blobPosition,
                      uint64_t tag) {
    return VexlorExpertV1{id,
                          rank,
                          blobPosition * stride,
                          stride,
                          {{"gate", VexlorSubTensorV1{tag * 8, 8, "U32", {1, 16}, 4}},
                           {"gate_scales", VexlorSubTensorV1{4096, 2, "BF16", {1, 1}, std::nullopt}}}};
}

// Three layers written 2, 0, 1 with experts written 2, 0, 1 (explicit ids, blobs in id order).
VexlorPackedExpertsLayoutV1 shuffledLayout() {
    VexlorPackedExpertsLayoutV1 layout{stride, 3, 3, {}};
    for (int64_t layer : {2, 0, 1}) {
        VexlorLayerV1 record{layer, "layer_0" + std::to_string(layer) + ".bin", {}};
        for (int64_t id : {2, 0, 1})
            record.experts.push_back(expert(id, std::nullopt, static_cast<uint64_t>(id), 10 * layer + id));
        layout.layers.push_back(record);
    }
    return layout;
}

// Lists each layer file under the "packed_experts/" prefix with size expertsPerLayer*stride, which
// is 3*16384 = 49152 here. The second field is a 64-character string of '0'.
Manifest manifestFor(const VexlorPackedExpertsLayoutV1& layout) {
    Manifest m;
    m.numLayers = layout.numLayers;
    m.expertsPerLayer = layout.expertsPerLayer;
    m.expertStride = layout.expertStride;
    for (const auto& layer : layout.layers)
        m.files["packed_experts/" + layer.file] = {static_cast<uint64_t>(layout.expertsPerLayer) * stride,
                                                   std::string(64, '0')};
    return m;
}

std::vector<uint8_t> encoded(const VexlorPackedExpertsLayoutV1& layout) {
    const std::string text = VexlorPackedExpertsLayoutCodec::encode(layout);
    return {text.begin(), text.end()};
}

TEST(PackedExpertsLayoutReader, SortsLayersAndExpertsByIndex) {
    const VexlorPackedExpertsLayoutV1 wire = shuffledLayout();
    const Manifest manifest = manifestFor(wire);
    const PackedExpertsLayout layout = PackedExpertsLayoutReader::decode(encoded(wire), &manifest);
    EXPECT_EQ(layout.expertStride, stride);
    ASSERT_EQ(layout.layers.size(), 3u);
    // Decoding must yield layers 0..2 and experts 0..2 in index order, even though they were
    // written 2, 0, 1. With no explicit rank, physicalRank equals the expert id.
    for (int64_t i = 0; i < 3; ++i) {
        const LayerLayout& layer = layout.layers[static_cast<size_t>(i)];
        EXPECT_EQ(layer.layer, i);
        EXPECT_EQ(layer.file, "layer_0" + std::to_string(i) + ".bin");
        ASSERT_EQ(layer.experts.size(), 3u);
        for (int64_t e = 0; e < 3; ++e) {
            const ExpertEntry& entry = layer.experts[static_cast<size_t>(e)];
            EXPECT_EQ(entry.expert, e);
            EXPECT_EQ(entry.physicalRank, e);
            EXPECT_EQ(entry.offset, static_cast<uint64_t>(e) * stride);
            EXPECT_EQ(entry.subTensors.at("gate").offset, static_cast<uint64_t>(10 * i + e) * 8);
            EXPECT_EQ(entry.subTensors.at("gate").bits, 4);
            EXPECT_EQ(entry.subTensors.at("gate_scales").bits, std::nullopt);
        }
    }
}

TEST(PackedExpertsLayoutReader, PositionalExpertsTakeTheirListPositionAndRanksFollowIds) {
    // These experts carry neither id nor rank, so each takes its list position p as both. Blob p
    // sits at offset p*stride.
    VexlorPackedExpertsLayoutV1 wire{stride, 1, 3, {{0, "layer_00.bin", {}}}};
    for (uint64_t p = 0; p < 3; ++p)
        wire.layers[0].experts.push_back(expert(std::nullopt, std::nullopt, p, p));
    // Blobs stored out of id order through physical ranks: expert 0 lives at blob 2 and so on.
    VexlorPackedExpertsLayoutV1 ranked{stride, 1, 3, {{0, "layer_00.bin", {}}}};
    for (int64_t id = 0; id < 3; ++id)
        ranked.layers[0].experts.push_back(expert(id, 2 - id, static_cast<uint64_t>(2 - id), 0));

    const PackedExpertsLayout positional = PackedExpertsLayoutReader::decode(encoded(wire), nullptr);
    const PackedExpertsLayout byRank = PackedExpertsLayoutReader::decode(encoded(ranked), nullptr);
    for (int64_t e = 0; e < 3; ++e) {
        EXPECT_EQ(positional.layers[0].experts[static_cast<size_t>(e)].expert, e);
        EXPECT_EQ(positional.layers[0].experts[static_cast<size_t>(e)].physicalRank, e);
        EXPECT_EQ(byRank.layers[0].experts[static_cast<size_t>(e)].physicalRank, 2 - e);
        EXPECT_EQ(byRank.layers[0].experts[static_cast<size_t>(e)].offset,
                  static_cast<uint64_t>(2 - e) * stride);
    }
}

TEST(PackedExpertsLayoutReader, FormatAndCrossCheckFailuresAreCorruptLayouts) {
    const VexlorPackedExpertsLayoutV1 wire = shuffledLayout();
    Manifest otherDimensions = manifestFor(wire);
    // The manifest now claims 4 layers against the layout's 3, which must be reported as a
    // dimension mismatch.
    otherDimensions.numLayers = 4;
    EXPECT_EQ(modelErrorOf([&] { PackedExpertsLayoutReader::decode(encoded(wire), &otherDimensions); }),
              ModelError::indexCorrupt("layout.json: manifest/layout: dimension mismatch"));

    Manifest shortFile = manifestFor(wire);
    // Makes layer_01 one byte short of 49152, so its per-layer size check fails and the error
    // names that file.
    shortFile.files["packed_experts/layer_01.bin"].size -= 1;
    EXPECT_EQ(modelErrorOf([&] { PackedExpertsLayoutReader::decode(encoded(wire), &shortFile); }),
              ModelError::indexCorrupt(
                  "layout.json: manifest.files.packed_experts/layer_01.bin: missing or wrong layer size"));
    // Without a manifest only the layout's own rules apply.
    EXPECT_NO_THROW(PackedExpertsLayoutReader::decode(encoded(wire), nullptr));

    // Truncated JSON, so the failure comes from the parser rather than from the layout rules.
    const std::string notJson = "[1,2";
    const auto error = modelErrorOf([&] {
        PackedExpertsLayoutReader::decode(std::vector<uint8_t>(notJson.begin(), notJson.end()), nullptr);
    });
    ASSERT_TRUE(error && error->is<ModelError::IndexCorrupt>());
    // Only the prefix is compared (rfind at position 0). The parser's own message follows it and
    // is not fixed by this test.
    EXPECT_EQ(
        error->as<ModelError::IndexCorrupt>()->detail.rfind("layout.json: packed_experts/layout.json: ", 0),
        0u);
}

} // namespace
} // namespace morva
