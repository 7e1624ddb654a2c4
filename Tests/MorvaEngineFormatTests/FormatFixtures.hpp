/*
 * Builds manifest and packed-experts layout values that agree with each other: two layers of four
 * experts at a 16384-byte stride. Tests change one field and expect a specific VexlorFormatError.
 * The two helpers run a body and compare the thrown error, either exactly or by kind and field. A
 * body that throws any other type is not caught here.
 */
#pragma once
// Small valid format records that tests break one rule at a time.

#include "MorvaEngineFormat/VexlorFormatError.hpp"
#include "MorvaEngineFormat/VexlorManifestV1.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace morva::fixtures {

// Both digests are 64 lowercase hex characters, the length of a SHA-256 hex digest.
inline const std::string kDigestA = std::string(64, 'a');
inline const std::string kDigestB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Two layers of four experts, one 16384-byte blob each.
inline VexlorManifestV1 validManifest() {
    VexlorManifestV1 m;
    // Sets each of the three flags VexlorFormatV1 knows, so removing or renaming one breaks
    // exactly one rule.
    m.flags = {{"streamingPresent", true}, {"turboQuantKV", false}, {"aneSharedExpert", false}};
    m.modelID = "example/model";
    m.sourceSnapshotHash = "sha256:" + kDigestB;
    // fullAttentionLayerMask has one entry per layer, matching numLayers = 2 here and in
    // m.numLayers. numExperts = 4 matches m.expertsPerLayer.
    m.arch = VexlorManifestArchV1{
        .hiddenSize = 256,
        .ffnIntermediate = 128,
        .moeIntermediateSize = 64,
        .numHeads = 4,
        .numKVHeads = 2,
        .numFullKVHeads = 1,
        .headDim = 64,
        .fullHeadDim = 128,
        .vocabSize = 1024,
        .slidingWindow = 32,
        .finalLogitSoftcap = 30.0,
        .ropeTheta = 10000.0,
        .fullRopeTheta = 1000000.0,
        .partialRotaryFactor = 0.25,
        .numLayers = 2,
        .numExperts = 4,
        .topKExperts = 2,
        .tieWordEmbeddings = true,
        .attentionKEqV = true,
        .hiddenActivation = "gelu_pytorch_tanh",
        .fullAttentionLayerMask = {0, 1},
    };
    const VexlorManifestQuantSlotV1 four{
        .weightBits = 4, .scheme = "affine", .scaleType = "BF16", .biasType = "BF16", .groupSize = 64};
    // Only the router slot differs, with 8-bit weights. Every other slot is the 4-bit affine,
    // group-64 slot.
    VexlorManifestQuantSlotV1 eight = four;
    eight.weightBits = 8;
    m.quant = VexlorManifestQuantV1{
        .embedding = four, .attention = four, .router = eight, .sharedExpert = four, .routedExpert = four};
    // Each layer file is 65536 bytes, which is expertsPerLayer times expertStride (4 × 16384).
    m.files = {
        {"model_weights.bin", {.size = 49152, .sha256 = kDigestA}},
        {"packed_experts/layer_00.bin", {.size = 4 * 16384, .sha256 = kDigestA}},
        {"packed_experts/layer_01.bin", {.size = 4 * 16384, .sha256 = kDigestB}},
        {"packed_experts/layout.json", {.size = 1234, .sha256 = kDigestA}},
        {"tokenizer/tokenizer.json", {.size = 99, .sha256 = kDigestB}},
    };
    m.expertsPerLayer = 4;
    m.numLayers = 2;
    m.expertStride = 16384;
    m.bitWidthOverridesHonored = 0;
    return m;
}

// Runs `body` and checks that it throws exactly `expected`.
inline void expectFormatError(const std::function<void()>& body, const VexlorFormatError& expected,
                              const std::string& context) {
    try {
        body();
        // Reached only if body returned. It is a non-fatal failure, so the calling test keeps
        // running.
        ADD_FAILURE() << context << ": no error, expected \"" << expected.description() << "\"";
    } catch (const VexlorFormatError& e) {
        EXPECT_EQ(e, expected) << context << ": got \"" << e.description() << "\", expected \""
                               << expected.description() << "\"";
    }
}

// Runs `body` and checks that it throws `invalid` with this field (any reason).
inline void expectInvalidField(const std::function<void()>& body, const std::string& field,
                               const std::string& context) {
    try {
        body();
        ADD_FAILURE() << context << ": no error, expected one on " << field;
    } catch (const VexlorFormatError& e) {
        // Only the kind, the field and a non-empty reason are checked, so tests need not spell out
        // the exact reason text.
        EXPECT_EQ(e.kind(), VexlorFormatError::Kind::invalid) << context << ": " << e.description();
        EXPECT_EQ(e.field(), field) << context << ": " << e.description();
        EXPECT_FALSE(e.reason().empty()) << context;
    }
}

} // namespace morva::fixtures

#include "MorvaEngineFormat/VexlorPackedExpertsLayoutV1.hpp"

namespace morva::fixtures {

// The nine sub-tensors of a routed expert, one after another from the blob's start.
inline std::map<std::string, VexlorSubTensorV1> expertTensors() {
    std::map<std::string, VexlorSubTensorV1> tensors;
    // Each weight is U32 {64, 8}, giving 512 × 4 = 2048 bytes, followed by BF16 {64, 2} scales and
    // biases of 128 × 2 = 256 bytes each. The offsets run gate 0, gate_scales 2048, gate_biases
    // 2304, up 2560, down 5120, ending at 7680, inside the 16384-byte blob.
    uint64_t offset = 0;
    for (const char* projection : {"gate", "up", "down"}) {
        tensors[projection] = {.offset = offset, .size = 2048, .dtype = "U32", .shape = {64, 8}, .bits = 4};
        offset += 2048;
        for (const char* part : {"_scales", "_biases"}) {
            tensors[std::string(projection) + part] = {
                .offset = offset, .size = 256, .dtype = "BF16", .shape = {64, 2}, .bits = std::nullopt};
            offset += 256;
        }
    }
    return tensors;
}

// As the installer writes it: layers in order, explicit ids, no physical ranks.
inline VexlorPackedExpertsLayoutV1 validLayout(int64_t numLayers = 2, int64_t expertsPerLayer = 4,
                                               uint64_t expertStride = 16384) {
    VexlorPackedExpertsLayoutV1 layout{.expertStride = expertStride,
                                       .numLayers = numLayers,
                                       .expertsPerLayer = expertsPerLayer,
                                       .layers = {}};
    for (int64_t l = 0; l < numLayers; ++l) {
        char name[32];
        // %02lld zero-pads the index, so layer 1 is layer_01.bin, the same names as
        // validManifest's packed_experts files.
        std::snprintf(name, sizeof name, "layer_%02lld.bin", static_cast<long long>(l));
        VexlorLayerV1 layer{.layer = l, .file = name, .experts = {}};
        for (int64_t e = 0; e < expertsPerLayer; ++e)
            layer.experts.push_back({.expert = e,
                                     .physicalRank = std::nullopt,
                                     .offset = static_cast<uint64_t>(e) * expertStride,
                                     .size = expertStride,
                                     .tensors = expertTensors()});
        layout.layers.push_back(std::move(layer));
    }
    return layout;
}

} // namespace morva::fixtures
