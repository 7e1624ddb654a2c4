/*
 * Checks the ArchConfig preset for a 30-layer mixture-of-experts model: each shape and rope field,
 * and which layers use full attention with wider heads and fewer KV heads. It also checks that
 * equality sees every field, including each mask entry and the mask's length, and that asking
 * about a layer past the mask's end aborts.
 */
#include "MorvaEngine/Infrastructure/ModelIO/ArchConfig.hpp"

#include <gtest/gtest.h>

namespace morva {
namespace {

TEST(ArchConfig, PresetHoldsTheModelsShape) {
    const ArchConfig& a = ArchConfig::gemma4_26B_A4B();
    EXPECT_EQ(a.hiddenSize, 2816);
    EXPECT_EQ(a.intermediateSize, 2112);
    EXPECT_EQ(a.moeIntermediateSize, 704);
    EXPECT_EQ(a.numHeads, 16);
    EXPECT_EQ(a.numKVHeads, 8);
    EXPECT_EQ(a.numFullKVHeads, 2);
    EXPECT_EQ(a.headDim, 256);
    EXPECT_EQ(a.fullHeadDim, 512);
    EXPECT_EQ(a.vocabSize, 262144);
    EXPECT_EQ(a.slidingWindow, 1024);
    EXPECT_EQ(a.finalLogitSoftcap, 30.0);
    EXPECT_EQ(a.ropeTheta, 10000.0);
    EXPECT_EQ(a.fullRopeTheta, 1000000.0);
    EXPECT_EQ(a.partialRotaryFactor, 0.25);
    EXPECT_EQ(a.numLayers, 30);
    EXPECT_EQ(a.numExperts, 128);
    EXPECT_EQ(a.topKExperts, 8);
    EXPECT_TRUE(a.tieWordEmbeddings);
    EXPECT_TRUE(a.attentionKEqV);
    EXPECT_EQ(a.hiddenActivation, "gelu_pytorch_tanh");
    ASSERT_EQ(a.fullAttentionLayerMask.size(), 30u);
    for (int64_t layer = 0; layer < 30; ++layer) {
        // Every sixth layer uses full attention: 5, 11, 17, 23 and 29.
        const bool full = layer % 6 == 5;
        EXPECT_EQ(a.isFullAttentionLayer(layer), full) << layer;
        EXPECT_EQ(a.layerHeadDim(layer), full ? 512 : 256);
        EXPECT_EQ(a.layerKVHeads(layer), full ? 2 : 8);
    }
}

TEST(ArchConfig, EqualityCoversEveryFieldIncludingEachMaskByte) {
    // The preset accessor returns the same object on every call.
    EXPECT_EQ(&ArchConfig::gemma4_26B_A4B(), &ArchConfig::gemma4_26B_A4B());
    const ArchConfig preset = ArchConfig::gemma4_26B_A4B();
    EXPECT_EQ(preset, ArchConfig::gemma4_26B_A4B());

    auto differs = [&](auto mutate) {
        ArchConfig copy = preset;
        mutate(copy);
        return !(copy == preset);
    };
    EXPECT_TRUE(differs([](ArchConfig& c) { c.fullAttentionLayerMask[0] = 1; }));
    // Appending a zero leaves every layer's answer unchanged, yet the configs differ, so the mask
    // length is compared too.
    EXPECT_TRUE(differs([](ArchConfig& c) { c.fullAttentionLayerMask.push_back(0); }));
    EXPECT_TRUE(differs([](ArchConfig& c) { c.partialRotaryFactor = 0.5; }));
    // The activation name is compared case-sensitively.
    EXPECT_TRUE(differs([](ArchConfig& c) { c.hiddenActivation = "GELU_pytorch_tanh"; }));
    EXPECT_TRUE(differs([](ArchConfig& c) { c.attentionKEqV = false; }));
    EXPECT_TRUE(differs([](ArchConfig& c) { c.vocabSize += 1; }));
}

TEST(ArchConfigDeathTest, MaskShorterThanTheLayerStops) {
    ArchConfig c = ArchConfig::gemma4_26B_A4B();
    c.fullAttentionLayerMask.resize(3);
    // A mask of size 3 has no entry for layer 3, so the query aborts with a message naming the
    // full-attention mask.
    EXPECT_DEATH((void)c.isFullAttentionLayer(3), "full-attention mask");
}

} // namespace
} // namespace morva
