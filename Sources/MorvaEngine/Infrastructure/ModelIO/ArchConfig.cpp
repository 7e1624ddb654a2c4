#include "MorvaEngine/Infrastructure/ModelIO/ArchConfig.hpp"

#include "Platform/Check.hpp"

namespace morva {

// A function-local static set by an immediately invoked lambda: it is built once on the first
// call, with thread-safe initialization, and then shared.
const ArchConfig& ArchConfig::gemma4_26B_A4B() {
    static const ArchConfig preset = [] {
        std::vector<uint8_t> mask(30, 0);
        // Layers 5, 11, 17, 23 and 29 (every sixth) are full attention; the other 25 of the 30
        // layers stay sliding-window.
        for (size_t layer : {5, 11, 17, 23, 29})
            mask[layer] = 1;
        return ArchConfig{
            .hiddenSize = 2816,
            .intermediateSize = 2112,
            .moeIntermediateSize = 704,
            .numHeads = 16,
            .numKVHeads = 8,
            .numFullKVHeads = 2,
            .headDim = 256,
            .fullHeadDim = 512,
            .vocabSize = 262144,
            .slidingWindow = 1024,
            .finalLogitSoftcap = 30.0,
            .ropeTheta = 10000.0,
            .fullRopeTheta = 1000000.0,
            .partialRotaryFactor = 0.25,
            .numLayers = 30,
            .numExperts = 128,
            .topKExperts = 8,
            .tieWordEmbeddings = true,
            .attentionKEqV = true,
            .fullAttentionLayerMask = std::move(mask),
            .hiddenActivation = "gelu_pytorch_tanh",
        };
    }();
    return preset;
}

bool ArchConfig::isFullAttentionLayer(int64_t layer) const {
    // Negative layers, and any at or past the mask's end (30 for the preset), fail the check; the
    // unsigned cast is reached only once the layer is known to be non-negative.
    MORVA_CHECK_MSG(layer >= 0 && static_cast<uint64_t>(layer) < fullAttentionLayerMask.size(),
                    "layer outside the full-attention mask");
    return fullAttentionLayerMask[static_cast<size_t>(layer)] != 0;
}

} // namespace morva
