/*
 * Decodes layout.json into the engine's PackedExpertsLayout: the format codec parses it, an
 * optional cross-check against the manifest runs, and then layers and experts are copied, given
 * defaults and sorted. Format errors become indexCorrupt with a layout.json prefix.
 */
#include "MorvaEngine/Infrastructure/ModelIO/PackedExpertsLayoutReader.hpp"

#include "MorvaEngine/Infrastructure/ModelIO/ModelError.hpp"
#include "MorvaEngineFormat/VexlorFormatError.hpp"
#include "MorvaEngineFormat/VexlorPackedExpertsLayoutV1.hpp"
#include "MorvaEngineFormat/VexlorV1StructuralValidator.hpp"

#include <algorithm>
#include <string_view>

namespace morva {

PackedExpertsLayout PackedExpertsLayoutReader::decode(std::span<const uint8_t> bytes,
                                                      const Manifest* manifest) {
    VexlorPackedExpertsLayoutV1 wire;
    try {
        wire = VexlorPackedExpertsLayoutCodec::decode(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        // With a manifest, the layout is checked against its layer count, experts per layer,
        // stride and the file sizes listed by path; a null manifest skips that check.
        if (manifest) {
            std::map<std::string, uint64_t> fileSizes;
            for (const auto& [path, entry] : manifest->files)
                fileSizes.emplace(path, entry.size);
            VexlorV1StructuralValidator::crossValidate(manifest->numLayers, manifest->expertsPerLayer,
                                                       manifest->expertStride, fileSizes, wire);
        }
    } catch (const VexlorFormatError& error) {
        throw ModelError::indexCorrupt("layout.json: " + error.description());
    }

    PackedExpertsLayout layout{wire.expertStride, wire.numLayers, wire.expertsPerLayer, {}};
    // Stable sorts keep the file's order among equal keys, here by layer and below by expert id.
    std::stable_sort(wire.layers.begin(), wire.layers.end(),
                     [](const VexlorLayerV1& a, const VexlorLayerV1& b) { return a.layer < b.layer; });
    layout.layers.reserve(wire.layers.size());
    for (const VexlorLayerV1& wireLayer : wire.layers) {
        LayerLayout layer{wireLayer.layer, wireLayer.file, {}};
        layer.experts.reserve(wireLayer.experts.size());
        for (size_t position = 0; position < wireLayer.experts.size(); ++position) {
            const VexlorExpertV1& wireExpert = wireLayer.experts[position];
            ExpertEntry expert;
            // A missing id defaults to the expert's position in the file's list, taken before
            // sorting, and a missing rank defaults to the id. E.g. an unnumbered third entry gets
            // id 2 and rank 2, and id 5 without a rank gets rank 5.
            expert.expert = wireExpert.expert.value_or(static_cast<int64_t>(position));
            expert.physicalRank = wireExpert.physicalRank.value_or(expert.expert);
            expert.offset = wireExpert.offset;
            expert.size = wireExpert.size;
            for (const auto& [name, sub] : wireExpert.tensors)
                expert.subTensors.emplace(
                    name, SubTensorEntry{sub.offset, sub.size, sub.dtype, sub.shape, sub.bits});
            layer.experts.push_back(std::move(expert));
        }
        std::stable_sort(layer.experts.begin(), layer.experts.end(),
                         [](const ExpertEntry& a, const ExpertEntry& b) { return a.expert < b.expert; });
        layout.layers.push_back(std::move(layer));
    }
    return layout;
}

} // namespace morva
