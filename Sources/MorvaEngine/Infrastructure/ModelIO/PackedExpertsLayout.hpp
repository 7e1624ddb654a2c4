#pragma once
// The engine's form of packed_experts/layout.json: layers sorted by layer index, experts sorted
// by id, ids and physical ranks always filled in. After PackedExpertsLayoutReader the layer at
// position i has `layer` i and expert i of every layer has `expert` i.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace morva {

struct SubTensorEntry {
    uint64_t offset = 0; // inside the expert blob
    uint64_t size = 0;
    std::string dtype; // "BF16" or "U32"
    std::vector<uint32_t> shape;
    std::optional<int64_t> bits;

    friend bool operator==(const SubTensorEntry&, const SubTensorEntry&) = default;
};

struct ExpertEntry {
    int64_t expert = 0;
    int64_t physicalRank = 0; // position of the blob in the layer file
    uint64_t offset = 0;      // of the blob in the layer file
    uint64_t size = 0;
    std::map<std::string, SubTensorEntry> subTensors;

    friend bool operator==(const ExpertEntry&, const ExpertEntry&) = default;
};

struct LayerLayout {
    int64_t layer = 0;
    std::string file; // base name inside packed_experts/
    std::vector<ExpertEntry> experts;

    friend bool operator==(const LayerLayout&, const LayerLayout&) = default;
};

struct PackedExpertsLayout {
    uint64_t expertStride = 0;
    int64_t numLayers = 0;
    int64_t expertsPerLayer = 0;
    std::vector<LayerLayout> layers;

    friend bool operator==(const PackedExpertsLayout&, const PackedExpertsLayout&) = default;
};

} // namespace morva
