/*
 * Describes an architecture without writing files: the small test configuration, a manifest record
 * laid out the way the installer writes it, and the byte stride of one routed-expert blob.
 * manifestRecordFor calls expertStrideFor so the record's stride matches the blobs the fixture
 * writes. Its file sizes and digests are placeholders that get replaced once real files are
 * hashed.
 */
#include "Support/VexlorFixture.hpp"

#include "MorvaEngine/Infrastructure/ModelIO/Quantization.hpp"
#include "MorvaEngineFormat/VexlorFormatV1.hpp"
#include "Platform/Sha256.hpp"

// The parts of the fixture that describe an architecture without writing anything.

namespace morva::testing {
namespace {

constexpr uint64_t alignment = VexlorFormatV1::alignmentBytes;
constexpr uint64_t groupSize = Quantization::groupSize;

// Rounds up to the next multiple, which must be nonzero. With 16384, both 1 and 16384 give 16384,
// and 16385 gives 32768.
uint64_t roundUp(uint64_t value, uint64_t multiple) {
    return (value + multiple - 1) / multiple * multiple;
}

} // namespace

ArchConfig tinyArchConfig() {
    return ArchConfig{
        .hiddenSize = 256,
        .intermediateSize = 128,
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
        .numLayers = 4,
        .numExperts = 16,
        .topKExperts = 8,
        .tieWordEmbeddings = true,
        .attentionKEqV = true,
        .fullAttentionLayerMask = {0, 1, 0, 1},
        .hiddenActivation = "gelu_pytorch_tanh",
    };
}

VexlorManifestV1 manifestRecordFor(const ArchConfig& a, int sharedExpertBits) {
    VexlorManifestV1 m;
    m.flags = {{"streamingPresent", true}, {"turboQuantKV", false}, {"aneSharedExpert", false}};
    m.modelID = "mlx-community/gemma-4-26b-a4b-it-4bit";
    m.sourceSnapshotHash = "sha256:" + Sha256::hex("fixture source index");
    m.arch = VexlorManifestArchV1{
        a.hiddenSize,
        a.intermediateSize,
        a.moeIntermediateSize,
        a.numHeads,
        a.numKVHeads,
        a.numFullKVHeads,
        a.headDim,
        a.fullHeadDim,
        a.vocabSize,
        a.slidingWindow,
        a.finalLogitSoftcap,
        a.ropeTheta,
        a.fullRopeTheta,
        a.partialRotaryFactor,
        a.numLayers,
        a.numExperts,
        a.topKExperts,
        a.tieWordEmbeddings,
        a.attentionKEqV,
        a.hiddenActivation,
        std::vector<int64_t>(a.fullAttentionLayerMask.begin(), a.fullAttentionLayerMask.end())};
    // The third slot is fixed at 8 bits and the fourth takes sharedExpertBits. Every slot uses
    // group size 64.
    const VexlorManifestQuantSlotV1 four{4, "affine", "BF16", "BF16", 64};
    m.quant = VexlorManifestQuantV1{four,
                                    four,
                                    {8, "affine", "BF16", "BF16", 64},
                                    {sharedExpertBits, "affine", "BF16", "BF16", 64},
                                    four};
    // Placeholder sizes and 64-character fake digests.
    m.files["model_weights.bin"] = {16384, std::string(64, 'a')};
    m.files["packed_experts/layout.json"] = {2, std::string(64, 'b')};
    m.expertsPerLayer = a.numExperts;
    m.numLayers = a.numLayers;
    m.expertStride = expertStrideFor(a);
    return m;
}

uint64_t expertStrideFor(const ArchConfig& a) {
    const uint64_t hidden = static_cast<uint64_t>(a.hiddenSize),
                   inter = static_cast<uint64_t>(a.moeIntermediateSize);
    // Bytes of one gate or up projection. Its 4-bit weights pack two values per byte
    // (inter*hidden/2, which is 8192 for the tiny arch). Bf16 scales and biases add two bytes each
    // per group of groupSize along the hidden axis.
    const uint64_t role = inter * hidden / 2 + 2 * inter * (hidden / groupSize) * 2;
    // Down has the transposed shape, so its groups run along the intermediate axis. The weight
    // bytes match a gate or up projection, but the scale and bias counts differ.
    const uint64_t down = hidden * inter / 2 + 2 * hidden * (inter / groupSize) * 2;
    return roundUp(2 * role + down, alignment);
}

} // namespace morva::testing
