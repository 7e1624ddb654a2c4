#pragma once
// packed_experts/layout.json: where every routed expert's blob lies in its layer file and where
// each sub-tensor lies inside the blob. Rules live in VexlorV1StructuralValidator.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morva {

// One sub-tensor inside an expert blob.
struct VexlorSubTensorV1 {
    uint64_t offset = 0; // from the start of the expert's blob
    uint64_t size = 0;
    std::string dtype;           // "U32" (packed quantized values) or "BF16"
    std::vector<uint32_t> shape; // outermost first
    std::optional<int64_t> bits; // width of the values a "U32" sub-tensor packs

    bool operator==(const VexlorSubTensorV1&) const = default;
};

struct VexlorExpertV1 {
    std::optional<int64_t> expert;       // router id; absent: the position in the layer's list
    std::optional<int64_t> physicalRank; // blob position in the file; absent: the id
    uint64_t offset = 0;                 // physicalRank * expertStride
    uint64_t size = 0;                   // expertStride
    std::map<std::string, VexlorSubTensorV1> tensors;

    bool operator==(const VexlorExpertV1&) const = default;
};

struct VexlorLayerV1 {
    int64_t layer = 0;
    std::string file; // base name inside packed_experts/
    std::vector<VexlorExpertV1> experts;

    bool operator==(const VexlorLayerV1&) const = default;
};

struct VexlorPackedExpertsLayoutV1 {
    uint64_t expertStride = 0;
    int64_t numLayers = 0;
    int64_t expertsPerLayer = 0;
    std::vector<VexlorLayerV1> layers; // any order, each layer number once

    bool operator==(const VexlorPackedExpertsLayoutV1&) const = default;
};

struct VexlorPackedExpertsLayoutCodec {
    VexlorPackedExpertsLayoutCodec() = delete;

    // JSON decoding (failures: VexlorFormatError::invalid("packed_experts/layout.json", ...)),
    // then the structural rules.
    static VexlorPackedExpertsLayoutV1 decode(std::string_view bytes);
    // The structural rules, then pretty JSON with sorted keys and plain slashes.
    static std::string encode(const VexlorPackedExpertsLayoutV1& layout);
};

} // namespace morva
