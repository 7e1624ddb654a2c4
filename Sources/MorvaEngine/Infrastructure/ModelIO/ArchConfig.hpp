#pragma once
// The model architecture the engine is built for. The server always passes the preset;
// tests pass small architectures through the same code paths.

#include <cstdint>
#include <string>
#include <vector>

namespace morva {

struct ArchConfig {
    int64_t hiddenSize = 0;          // residual stream width; columns of every projection reading it
    int64_t intermediateSize = 0;    // hidden width of the shared expert (the dense mlp)
    int64_t moeIntermediateSize = 0; // hidden width of each routed expert
    int64_t numHeads = 0;            // query heads on every layer
    int64_t numKVHeads = 0;          // key/value heads on sliding-window layers
    int64_t numFullKVHeads = 0;      // key/value heads on full-attention layers
    int64_t headDim = 0;             // head width on sliding-window layers
    int64_t fullHeadDim = 0;         // head width on full-attention layers
    int64_t vocabSize = 0;           // rows of the embedding (and of the tied output head)
    int64_t slidingWindow = 0;       // attention window of the sliding-window layers, in tokens
    double finalLogitSoftcap = 0;
    double ropeTheta = 0;           // rotary base of the sliding-window layers
    double fullRopeTheta = 0;       // rotary base of the full-attention layers
    double partialRotaryFactor = 0; // fraction of the head the full-attention layers rotate
    int64_t numLayers = 0;
    int64_t numExperts = 0;                      // routed experts per layer
    int64_t topKExperts = 0;                     // routed experts chosen per token
    bool tieWordEmbeddings = false;              // the output head is the embedding matrix
    bool attentionKEqV = false;                  // full-attention layers use their keys as values
    std::vector<uint8_t> fullAttentionLayerMask; // one byte per layer, nonzero = full attention
    std::string hiddenActivation;

    // Gemma 4 26B-A4B: built once, shared read-only.
    static const ArchConfig& gemma4_26B_A4B();

    // A layer's kind comes from the mask alone. The mask must cover `layer` (caller contract).
    bool isFullAttentionLayer(int64_t layer) const;
    int64_t layerHeadDim(int64_t layer) const { return isFullAttentionLayer(layer) ? fullHeadDim : headDim; }
    int64_t layerKVHeads(int64_t layer) const {
        return isFullAttentionLayer(layer) ? numFullKVHeads : numKVHeads;
    }

    // Field by field in declaration order; reals by floating-point equality (NaN never equal).
    friend bool operator==(const ArchConfig&, const ArchConfig&) = default;
};

} // namespace morva
