#pragma once
// The plan of a Vexlor model directory made from the source checkpoint's metadata alone: the
// resident tensors of model_weights.bin in file order with their offsets, the index size, and
// each layer's routed-expert file with its blob layout and stride.

#include "MorvaEngineRepack/Core/Format/ArchInfo.hpp"
#include "MorvaEngineRepack/Core/Format/IndexLoader.hpp"
#include "MorvaEngineRepack/Core/Format/Safetensors.hpp"
#include "MorvaEngineRepack/Core/Format/TensorMetadata.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morva {

struct ResidentEntry {
    std::string name;
    uint8_t dtype = 0;                   // element type code of the weight as stored
    std::vector<uint32_t> logicalShape4; // padded with zeros to four dimensions
    uint64_t fileOffset = 0;             // absolute, inside the payload
    uint64_t sizeBytes = 0;
    uint64_t scaleOffset = 0, scaleSize = 0; // both 0 when not quantized
    uint64_t biasOffset = 0, biasSize = 0;   // both 0 when not quantized
    std::optional<QuantSpec> quantSpec;
    SourceTensor sourceWeight;
    std::optional<SourceTensor> sourceScales, sourceBiases;

    bool operator==(const ResidentEntry&) const = default;
};

struct ResidentFilePlan {
    std::string path; // <output>/model_weights.bin
    std::vector<ResidentEntry> entries;
    std::vector<uint8_t> stringTable;         // every name's UTF-8 bytes, concatenated in entry order
    std::vector<uint32_t> stringTableOffsets; // per entry, relative to the start of stringTable
    uint64_t indexSize = 0;                   // a multiple of the page size
    uint64_t residentSize = 0;                // payload bytes after the index region

    bool operator==(const ResidentFilePlan&) const = default;
};

struct PerExpertTensorSlice {
    std::string role;                   // "gate", "up" or "down"
    std::string component;              // "weights", "scales" or "biases"
    uint8_t dtype = 0;                  // u32 for weights, bf16 for scales and biases
    std::vector<uint64_t> logicalShape; // one expert's logical shape
    uint64_t offsetInExpertBlob = 0;
    uint64_t sizeInExpertBlob = 0;
    uint64_t sourceOffsetPerExpert = 0; // equal to sizeInExpertBlob
    SourceTensor sourceTensor;          // all experts, one after another
    std::optional<int64_t> bitsForWeights;

    bool operator==(const PerExpertTensorSlice&) const = default;
};

struct LayerFilePlan {
    int64_t layerIndex = 0;
    std::string path; // <output>/packed_experts/layer_%02d.bin
    int64_t expertsPerLayer = 0;
    uint64_t expertStride = 0;
    std::vector<PerExpertTensorSlice> subTensors; // blob order: gate, up, down x weights, scales, biases

    bool operator==(const LayerFilePlan&) const = default;
};

struct RepackPlan {
    ArchInfo arch;
    std::string baseMode;
    int64_t baseGroupSize = 0;
    int64_t bitsOverrideCount = 0;
    ResidentFilePlan resident;
    std::vector<LayerFilePlan> layers; // layer order 0 ..< arch.numLayers
    std::optional<std::string> matchedModelID;
    std::vector<std::string> excludedMultimodalTensorNames; // ascending

    bool operator==(const RepackPlan&) const = default;
};

struct RepackPlanner {
    // `shardHeaders` in the order of meta.shardFilenames. Throws RepackError.
    static RepackPlan plan(const IndexLoader::SourceMetadata& meta, const ArchInfo& arch,
                           const std::vector<Safetensors::Header>& shardHeaders,
                           const std::string& outputDir);

    // The rules behind the resident order, exposed for their own tests.
    static bool residentOrderBefore(std::string_view a, std::string_view b);
    static int slotRank(std::string_view name);
    static std::optional<int64_t> layerIndex(std::string_view name);
    // The packed shape with its last dimension times 32 / bits.
    static std::vector<uint64_t> logicalShape(const std::vector<uint64_t>& packed, int64_t bits);
};

} // namespace morva
