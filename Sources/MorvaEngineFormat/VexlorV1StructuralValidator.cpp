/*
 * Holds the rules for a packed expert layout and the checks that tie it to the manifest. validate
 * walks each layer once: dimensions and stride first, then a unique layer number, a base-name file
 * distinct under the file-system key, the expert count, id and rank mappings that are
 * permutations, offsets equal to rank times stride, and finally each expert's sub-tensors inside
 * its blob without overlap. crossValidate expects a layout that has already passed validate: it
 * compares the dimensions with the manifest's and requires each layer file to be listed with
 * exactly expertsPerLayer * expertStride bytes.
 */
#include "MorvaEngineFormat/VexlorV1StructuralValidator.hpp"

#include "MorvaEngineFormat/VexlorFormatError.hpp"
#include "MorvaEngineFormat/VexlorFormatV1.hpp"
#include "MorvaEngineFormat/VexlorPathValidator.hpp"
#include "Platform/Check.hpp"

#include <algorithm>
#include <unordered_set>

namespace morva {
namespace {

[[noreturn]] void fail(std::string field, std::string reason) {
    throw VexlorFormatError::invalid(std::move(field), std::move(reason));
}

std::string expertField(int64_t id) {
    return "expert[" + std::to_string(id) + "]";
}

// A sub-tensor passes with dtype "U32" or "BF16", a non-empty name, a non-zero size, a non-empty
// shape with no zero dimension, and bits, if given, from 1 to 32.
bool subTensorWellFormed(const std::string& name, const VexlorSubTensorV1& t) {
    if (t.dtype != "U32" && t.dtype != "BF16")
        return false;
    if (name.empty() || t.size == 0 || t.shape.empty())
        return false;
    if (std::find(t.shape.begin(), t.shape.end(), 0u) != t.shape.end())
        return false;
    return !t.bits || (*t.bits >= 1 && *t.bits <= 32);
}

// name points at a key of the expert's tensors map, so these ranges are only valid while that
// expert is alive.
struct NamedRange {
    uint64_t start;
    uint64_t end;
    const std::string* name;
};

// Every sub-tensor inside the blob, well-formed, and no two sharing a byte.
void validateSubTensors(const VexlorExpertV1& expert, int64_t id, uint64_t expertStride,
                        std::vector<NamedRange>& ranges) {
    // One buffer serves every expert, so it is cleared before each fill.
    ranges.clear();
    for (const auto& [name, t] : expert.tensors) {
        if (!subTensorWellFormed(name, t))
            fail(expertField(id) + ".tensors." + name, "invalid dtype or shape");
        // Checked so that a huge offset cannot wrap past the blob bound below.
        const uint64_t end = vexlorCheckedAdd(t.offset, t.size, "tensor." + name + ".range");
        if (end > expertStride)
            fail(expertField(id) + ".tensors." + name, "range exceeds expert blob");
        ranges.push_back({t.offset, end, &name});
    }
    std::stable_sort(ranges.begin(), ranges.end(), [](const NamedRange& a, const NamedRange& b) {
        return a.start != b.start ? a.start < b.start : a.end < b.end;
    });
    // In a start-sorted list of non-empty ranges, the first overlap is always between neighbours.
    for (size_t k = 1; k < ranges.size(); ++k)
        if (ranges[k].start < ranges[k - 1].end)
            fail(expertField(id) + ".tensors",
                 "overlapping ranges " + *ranges[k - 1].name + " and " + *ranges[k].name);
}

} // namespace

void VexlorV1StructuralValidator::validate(const VexlorPackedExpertsLayoutV1& layout) {
    // numLayers is known positive before the cast, so a negative count cannot wrap to a large
    // size.
    if (layout.numLayers < 1 || layout.expertsPerLayer < 1 || layout.expertStride == 0 ||
        layout.expertStride % VexlorFormatV1::alignmentBytes != 0 ||
        layout.layers.size() != static_cast<uint64_t>(layout.numLayers))
        fail("layout", "invalid dimensions or stride");

    // Both counts are bounded by the records actually present once the checks above and the
    // expert count check below have passed.
    const auto experts = static_cast<uint64_t>(layout.expertsPerLayer);
    // Sized by numLayers; L is range-checked before it indexes this vector.
    std::vector<bool> layerSeen(layout.layers.size());
    std::unordered_set<std::string> fileKeys;
    std::vector<bool> idSeen, rankSeen;
    std::unordered_set<uint64_t> offsetsSeen;
    std::vector<NamedRange> ranges;

    for (const VexlorLayerV1& layer : layout.layers) {
        const int64_t L = layer.layer;
        if (L < 0 || L >= layout.numLayers || layerSeen[static_cast<size_t>(L)])
            fail("layout.layers", "duplicate or invalid layer");
        layerSeen[static_cast<size_t>(L)] = true;

        const std::string prefix = "layout.layers[" + std::to_string(L) + "]";
        const std::string fileField = prefix + ".file";
        VexlorPathValidator::validateRelativePath(layer.file, fileField);
        // A multi-piece path is rejected, so the file is a single name inside packed_experts/.
        if (layer.file.find('/') != std::string::npos)
            fail(fileField, "expected basename");
        // The key folds case and normalization, so "Layout.JSON" is refused as reserved and two
        // names differing only in case count as duplicates.
        std::string key = VexlorPathValidator::appleFilesystemKey(layer.file);
        if (key == "layout.json")
            fail(fileField, "reserved packed-expert filename");
        if (!fileKeys.insert(std::move(key)).second)
            fail(fileField, "duplicate layer filename");

        const std::string expertsField = prefix + ".experts";
        if (layer.experts.size() != experts)
            fail(expertsField, "wrong expert count");
        // Mixed lists are refused; otherwise a positional default could collide with an explicit
        // id.
        const auto explicitIds = std::count_if(layer.experts.begin(), layer.experts.end(),
                                               [](const VexlorExpertV1& e) { return e.expert.has_value(); });
        if (explicitIds != 0 && static_cast<uint64_t>(explicitIds) != experts)
            fail(expertsField, "expert ids must be either all explicit or all positional");

        // Reset per layer, since ids, ranks and offsets need only be unique within one layer.
        idSeen.assign(experts, false);
        rankSeen.assign(experts, false);
        offsetsSeen.clear();
        for (size_t j = 0; j < layer.experts.size(); ++j) {
            const VexlorExpertV1& e = layer.experts[j];
            // Position is the default id and the id is the default rank: an expert at position 2
            // with neither field gets id 2, rank 2 and, with stride 16384, an expected offset of
            // 32768.
            const int64_t id = e.expert.value_or(static_cast<int64_t>(j));
            const int64_t rank = e.physicalRank.value_or(id);
            // Both bounds are checked before id and rank index the seen vectors.
            const bool inRange =
                id >= 0 && id < layout.expertsPerLayer && rank >= 0 && rank < layout.expertsPerLayer;
            if (!inRange || idSeen[static_cast<size_t>(id)] || rankSeen[static_cast<size_t>(rank)] ||
                !offsetsSeen.insert(e.offset).second)
                fail(expertsField, "duplicate or invalid expert mapping");
            idSeen[static_cast<size_t>(id)] = true;
            rankSeen[static_cast<size_t>(rank)] = true;

            // rank is below expertsPerLayer, and the multiply is still overflow-checked against a
            // large stride.
            const uint64_t expectedOffset =
                vexlorCheckedMultiply(static_cast<uint64_t>(rank), layout.expertStride, "expert.offset");
            if (e.offset != expectedOffset || e.size != layout.expertStride)
                fail(expertField(id), "offset or size does not match physical rank");
            validateSubTensors(e, id, layout.expertStride, ranges);
        }
    }
}

void VexlorV1StructuralValidator::crossValidate(const VexlorManifestV1& manifest,
                                                const VexlorPackedExpertsLayoutV1& layout) {
    // Flattens the manifest's file table to sizes so both overloads share one check.
    std::map<std::string, uint64_t> sizes;
    for (const auto& [path, entry] : manifest.files)
        sizes.emplace(path, entry.size);
    crossValidate(manifest.numLayers, manifest.expertsPerLayer, manifest.expertStride, sizes, layout);
}

void VexlorV1StructuralValidator::crossValidate(int64_t manifestNumLayers, int64_t manifestExpertsPerLayer,
                                                uint64_t manifestExpertStride,
                                                const std::map<std::string, uint64_t>& manifestFileSizes,
                                                const VexlorPackedExpertsLayoutV1& layout) {
    // A negative count would wrap in the cast below; validate rejects it, so this catches callers
    // that skipped validate.
    MORVA_CHECK_MSG(layout.expertsPerLayer >= 0, "cross validation needs a structurally valid layout");
    if (manifestNumLayers != layout.numLayers || manifestExpertsPerLayer != layout.expertsPerLayer ||
        manifestExpertStride != layout.expertStride)
        fail("manifest/layout", "dimension mismatch");
    // Each layer file holds every expert blob back to back: 4 experts at stride 16384 give 65536
    // bytes.
    const uint64_t layerSize = vexlorCheckedMultiply(static_cast<uint64_t>(manifestExpertsPerLayer),
                                                     manifestExpertStride, "layout.layerSize");
    for (const VexlorLayerV1& layer : layout.layers) {
        // Manifest paths are relative to the model directory, layer files to packed_experts/,
        // hence the prefix.
        const std::string path = "packed_experts/" + layer.file;
        const auto it = manifestFileSizes.find(path);
        if (it == manifestFileSizes.end() || it->second != layerSize)
            fail("manifest.files." + path, "missing or wrong layer size");
    }
}

} // namespace morva
