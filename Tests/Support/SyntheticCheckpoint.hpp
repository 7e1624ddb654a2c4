#pragma once
// A small, valid MLX-style source checkpoint for tests: config.json, the safetensors index and
// shard files whose headers and bytes follow from the architecture and a seed. Tensor bytes are
// produced on demand, so a checkpoint with the real model's geometry can serve its headers
// without ever holding its 15 GB of weights.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace morva::test {

// What a tensor's bytes hold; chosen so that a model built from them stays well-conditioned.
enum class SyntheticContent : uint8_t {
    packedWeights, // random 32-bit words of quantized values
    scales,        // small positive BF16 values
    biases,        // small negative BF16 values, centring the quantized weights
    norm,          // BF16 values near 1
    unit,          // BF16 1.0
    random,        // BF16 values in [-1, 1)
};

struct SyntheticTensor {
    std::string name;
    std::string dtype; // safetensors string: "U32", "BF16", "F16" or "F32"
    std::vector<uint64_t> shape;
    SyntheticContent content = SyntheticContent::random;
    // Filled in by the layout:
    uint64_t sizeBytes = 0;
    size_t shard = 0;
    uint64_t absoluteOffset = 0; // from the start of the shard file
};

struct SyntheticCheckpointSpec {
    int64_t hiddenSize = 256;
    int64_t intermediateSize = 128; // shared expert
    int64_t moeIntermediateSize = 64;
    int64_t numHeads = 4;
    int64_t numKVHeads = 2;
    int64_t numFullKVHeads = 1;
    int64_t headDim = 64;
    int64_t fullHeadDim = 128;
    int64_t vocabSize = 1024;
    int64_t slidingWindow = 32;
    double finalLogitSoftcap = 30.0;
    double ropeTheta = 10000.0;
    double fullRopeTheta = 1000000.0;
    double partialRotaryFactor = 0.25;
    int64_t numLayers = 4;
    int64_t numExperts = 16;
    int64_t topKExperts = 8;
    bool tieWordEmbeddings = true;
    bool attentionKEqV = true; // full-attention layers then have no value projection
    std::vector<uint8_t> fullAttentionLayerMask = {0, 1, 0, 1};
    std::string hiddenActivation = "gelu_pytorch_tanh";

    int64_t groupSize = 64;
    int64_t bits = 4;             // embedding, attention and routed experts
    int64_t routerBits = 8;       // written as per-tensor overrides
    int64_t sharedExpertBits = 4; // overrides when it differs from `bits`

    int shardCount = 2;
    bool includeMultimodal = true; // vision and audio tensors the installer drops
    uint64_t dataAlignment = 1;    // > 1 leaves zero gaps between tensors in a shard
    uint64_t seed = 1;

    // Applied to the tensor list before it is laid out in shards: drop, rename or reshape
    // tensors to build failure cases.
    std::function<void(std::vector<SyntheticTensor>&)> adjustTensors;

    static SyntheticCheckpointSpec tiny();
    static SyntheticCheckpointSpec gemma4_26B_A4B(); // the real geometry: 30 layers, 128 experts
};

class SyntheticCheckpoint {
  public:
    explicit SyntheticCheckpoint(SyntheticCheckpointSpec spec);

    const SyntheticCheckpointSpec& spec() const { return spec_; }
    const std::vector<SyntheticTensor>& tensors() const { return tensors_; }
    const SyntheticTensor& tensor(const std::string& name) const; // aborts when absent

    size_t shardCount() const { return shards_.size(); }
    const std::string& shardName(size_t shard) const { return shards_.at(shard).name; }
    uint64_t shardSize(size_t shard) const { return shards_.at(shard).size; }
    // The JSON header: the bytes after the 8-byte little-endian length prefix.
    const std::string& shardHeader(size_t shard) const { return shards_.at(shard).header; }

    std::string configJson() const;
    std::string indexJson() const;

    // Bytes [offset, offset + out.size()) of a shard file, computed on demand.
    void readShard(size_t shard, uint64_t offset, std::span<uint8_t> out) const;
    std::vector<uint8_t> shardBytes(size_t shard) const;
    std::vector<uint8_t> tensorBytes(const SyntheticTensor& tensor) const;

    // Writes config.json and model.safetensors.index.json into `dir` (created if needed).
    void writeMetadataTo(const std::string& dir) const;
    // Also writes every shard file.
    void writeTo(const std::string& dir) const;

  private:
    struct Shard {
        std::string name;
        std::string header;
        uint64_t dataStart = 0;
        uint64_t size = 0;
        std::vector<size_t> tensors; // indices, in data order
    };

    void fillTensor(const SyntheticTensor& tensor, uint64_t offsetInTensor, std::span<uint8_t> out) const;

    SyntheticCheckpointSpec spec_;
    std::vector<SyntheticTensor> tensors_;
    std::vector<Shard> shards_;
};

} // namespace morva::test
