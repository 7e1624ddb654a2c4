#pragma once
// The source checkpoint's architecture as its config.json states it. Values are passed on as
// read; the manifest's validation checks them later.

#include <cstdint>
#include <string>
#include <vector>

namespace morva {

struct ArchInfo {
    int64_t hiddenSize = 0;
    int64_t intermediateSize = 0;
    int64_t moeIntermediateSize = 0;
    int64_t numHeads = 0;
    int64_t numKVHeads = 0;
    int64_t numFullKVHeads = 0;
    int64_t headDim = 0;
    int64_t fullHeadDim = 0;
    int64_t vocabSize = 0;
    int64_t slidingWindow = 0;
    double finalLogitSoftcap = 0;
    double ropeTheta = 10000.0;
    double fullRopeTheta = 1000000.0;
    double partialRotaryFactor = 0.25;
    int64_t numLayers = 0;
    int64_t numExperts = 0;
    int64_t topKExperts = 0;
    bool tieWordEmbeddings = false;
    bool attentionKEqV = false;
    std::vector<uint8_t> fullAttentionLayerMask; // 1 for "full_attention", one byte per "layer_types" element
    std::string hiddenActivation = "gelu_pytorch_tanh";

    bool operator==(const ArchInfo&) const = default;

    // Reads the local copy of config.json. A read or JSON syntax failure is thrown as the
    // platform's own error; a missing "text_config" or required key as RepackError.
    static ArchInfo load(const std::string& configPath);
    // The same rules applied to bytes already in memory (`configPath` names them in errors).
    static ArchInfo parse(const std::string& configPath, const std::vector<char>& bytes);
};

} // namespace morva
