/*
 * Turns a repack plan into the JSON text of manifest.json and packed_experts/layout.json by
 * filling the format library's record types and passing them to its codecs. encodeManifest copies
 * the plan's architecture field by field and builds five quantization slots. Each slot takes its
 * own bit width but shares the plan's base mode and group size. It also keys the file table by
 * path. encodeLayout writes one record per layer plan. Every expert in that layer carries a copy
 * of the same sub-tensor table, which tensorTable builds once from the layer's slices, and sits at
 * offset e times the layer's stride. Duplicate keys, unsupported dtypes and values that do not fit
 * raise RepackError.
 */
#include "MorvaEngineRepack/Core/Format/VexlorJSON.hpp"

#include "MorvaEngineFormat/VexlorManifestV1.hpp"
#include "MorvaEngineFormat/VexlorPackedExpertsLayoutV1.hpp"
#include "MorvaEngineRepack/Core/Workflow/RepackError.hpp"

#include <array>
#include <map>

namespace morva {
namespace {

// Strips trailing slashes but keeps a lone "/", then returns the text after the last slash. For
// example "out/packed_experts/layer_00.bin/" gives "layer_00.bin", a name with no slash comes back
// whole, and "/" gives an empty string.
std::string lastPathComponent(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    const size_t slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// Weights are keyed by the bare role ("gate"), while scales and biases get a suffix
// ("gate_scales", "gate_biases"). Any other component falls back to role + "_" + component. Keys
// must be unique within a layer, and tensorTable throws on a repeat.
std::string tensorKey(const PerExpertTensorSlice& slice) {
    if (slice.component == "weights")
        return slice.role;
    if (slice.component == "scales")
        return slice.role + "_scales";
    if (slice.component == "biases")
        return slice.role + "_biases";
    return slice.role + "_" + slice.component;
}

// One layer's sub-tensor table, shared by all its experts.
std::map<std::string, VexlorSubTensorV1> tensorTable(const LayerFilePlan& layer) {
    std::map<std::string, VexlorSubTensorV1> table;
    for (const PerExpertTensorSlice& slice : layer.subTensors) {
        const std::string key = tensorKey(slice);
        std::string dtype;
        // Only U32 and BF16 slices map to a format dtype name; any other dtype code is rejected
        // instead of being written.
        if (slice.dtype == static_cast<uint8_t>(VexlorFormatV1::DType::u32))
            dtype = "U32";
        else if (slice.dtype == static_cast<uint8_t>(VexlorFormatV1::DType::bf16))
            dtype = "BF16";
        else
            throw RepackError(RepackError::ConfigurationInvalid{"unsupported packed expert dtype " +
                                                                std::to_string(slice.dtype) + " for " + key});
        std::vector<uint32_t> shape;
        shape.reserve(slice.logicalShape.size());
        // The layout stores dimensions as 32-bit values, so a logical dimension above UINT32_MAX
        // throws and the message names its index.
        for (size_t i = 0; i < slice.logicalShape.size(); ++i) {
            if (slice.logicalShape[i] > UINT32_MAX)
                throw RepackError(RepackError::ConfigurationInvalid{"packed expert shape[" +
                                                                    std::to_string(i) + "] exceeds UInt32"});
            shape.push_back(static_cast<uint32_t>(slice.logicalShape[i]));
        }
        // The offset and size are measured inside one expert's blob, not the layer file. The
        // planner leaves the bit width unset for scales and biases and sets it only for weights.
        VexlorSubTensorV1 entry{slice.offsetInExpertBlob, slice.sizeInExpertBlob, std::move(dtype),
                                std::move(shape), slice.bitsForWeights};
        // emplace leaves an existing entry untouched and returns false, so a second slice that
        // maps to the same key throws instead of being dropped silently.
        if (!table.emplace(key, std::move(entry)).second)
            throw RepackError(RepackError::ConfigurationInvalid{"duplicate packed expert tensor key " + key});
    }
    return table;
}

} // namespace

// The expert count, layer count and stride written at the top level come from the caller's
// arguments, not from the plan's layer records.
std::string VexlorJSON::encodeManifest(const RepackPlan& plan, const std::string& modelID,
                                       const std::string& sourceSnapshotHash,
                                       const std::vector<std::pair<std::string, FileEntry>>& files,
                                       int64_t expertsPerLayer, int64_t numLayers, uint64_t expertStride,
                                       const QuantBitWidths& bitWidths) {
    const ArchInfo& a = plan.arch;
    VexlorManifestArchV1 arch;
    arch.hiddenSize = a.hiddenSize;
    arch.ffnIntermediate = a.intermediateSize;
    arch.moeIntermediateSize = a.moeIntermediateSize;
    arch.numHeads = a.numHeads;
    arch.numKVHeads = a.numKVHeads;
    arch.numFullKVHeads = a.numFullKVHeads;
    arch.headDim = a.headDim;
    arch.fullHeadDim = a.fullHeadDim;
    arch.vocabSize = a.vocabSize;
    arch.slidingWindow = a.slidingWindow;
    arch.finalLogitSoftcap = a.finalLogitSoftcap;
    arch.ropeTheta = a.ropeTheta;
    arch.fullRopeTheta = a.fullRopeTheta;
    arch.partialRotaryFactor = a.partialRotaryFactor;
    arch.numLayers = a.numLayers;
    arch.numExperts = a.numExperts;
    arch.topKExperts = a.topKExperts;
    arch.tieWordEmbeddings = a.tieWordEmbeddings;
    arch.attentionKEqV = a.attentionKEqV;
    arch.hiddenActivation = a.hiddenActivation;
    arch.fullAttentionLayerMask.assign(a.fullAttentionLayerMask.begin(), a.fullAttentionLayerMask.end());

    // Every slot shares the source's scheme and group size; only the bit width differs.
    const std::map<std::string, int64_t> widths = {{"embedding", bitWidths.embedding},
                                                   {"attention", bitWidths.attention},
                                                   {"router", bitWidths.router},
                                                   {"sharedExpert", bitWidths.sharedExpert},
                                                   {"routedExpert", bitWidths.routedExpert}};
    // Looks up a slot's width by name and pairs it with the plan's base mode and group size and
    // the two fixed "BF16" strings. A name missing from the widths map throws.
    const auto slot = [&](const std::string& name) {
        const auto it = widths.find(name);
        if (it == widths.end())
            throw RepackError(
                RepackError::ConfigurationInvalid{"missing manifest quant slot bit width for " + name});
        return VexlorManifestQuantSlotV1{it->second, plan.baseMode, "BF16", "BF16", plan.baseGroupSize};
    };
    VexlorManifestQuantV1 quant{slot("embedding"), slot("attention"), slot("router"), slot("sharedExpert"),
                                slot("routedExpert")};

    // Keyed by output path; a path that appears twice in files throws instead of overwriting the
    // earlier size and hash.
    std::map<std::string, VexlorManifestFileV1> table;
    for (const auto& [path, info] : files)
        if (!table.emplace(path, VexlorManifestFileV1{info.size, info.sha256}).second)
            throw RepackError(RepackError::ConfigurationInvalid{"duplicate manifest file entry " + path});

    VexlorManifestV1 manifest;
    // These flags are fixed here and do not depend on the plan.
    manifest.flags = {{"streamingPresent", true}, {"turboQuantKV", false}, {"aneSharedExpert", false}};
    manifest.modelID = modelID;
    manifest.sourceSnapshotHash = sourceSnapshotHash;
    manifest.arch = std::move(arch);
    manifest.quant = std::move(quant);
    manifest.files = std::move(table);
    manifest.expertsPerLayer = expertsPerLayer;
    manifest.numLayers = numLayers;
    manifest.expertStride = expertStride;
    // Receives the number of per-tensor bit overrides the planner copied from the source metadata.
    manifest.bitWidthOverridesHonored = plan.bitsOverrideCount;
    return VexlorManifestCodec::encode(manifest);
}

// Builds the layout from the plan's own layer records. Only the top-level stride comes from the
// argument; each expert's size and offset use its layer's stride.
std::string VexlorJSON::encodeLayout(const RepackPlan& plan, uint64_t expertStride) {
    VexlorPackedExpertsLayoutV1 layout;
    layout.expertStride = expertStride;
    layout.numLayers = plan.arch.numLayers;
    // Taken from the first layer plan alone; with no layer plans the value is 0.
    layout.expertsPerLayer = plan.layers.empty() ? 0 : plan.layers.front().expertsPerLayer;
    layout.layers.reserve(plan.layers.size());
    for (const LayerFilePlan& layerPlan : plan.layers) {
        VexlorLayerV1 layer{layerPlan.layerIndex, lastPathComponent(layerPlan.path), {}};
        // Layers with no experts skip tensorTable, so their empty slice list is never checked or
        // encoded.
        const auto table = layerPlan.expertsPerLayer > 0 ? tensorTable(layerPlan)
                                                         : std::map<std::string, VexlorSubTensorV1>{};
        for (int64_t e = 0; e < layerPlan.expertsPerLayer; ++e) {
            uint64_t offset = 0;
            // The expert's blob offset is e times stride, with overflow checked; for example a
            // 65536-byte stride puts expert 3 at 196608.
            if (__builtin_mul_overflow(static_cast<uint64_t>(e), layerPlan.expertStride, &offset))
                throw RepackError(RepackError::ConfigurationInvalid{
                    "expert blob offset overflows UInt64 in layer " + std::to_string(layerPlan.layerIndex)});
            // The shared table is a named const value, so each expert record receives its own copy
            // of it.
            layer.experts.push_back(VexlorExpertV1{e, std::nullopt, offset, layerPlan.expertStride, table});
        }
        layout.layers.push_back(std::move(layer));
    }
    return VexlorPackedExpertsLayoutCodec::encode(layout);
}

} // namespace morva
