/*
 * Decodes packed_experts/layout.json into a VexlorPackedExpertsLayoutV1 and encodes one back.
 * Decoding reads the top-level fields, then each layer, each expert and each sub-tensor, passing a
 * JSON path down at every step so that a failure carries the location of the member being read.
 * Only after the whole tree is read does the structural validator run, so a returned layout
 * already meets every rule. Encoding runs the same validator first, then builds the same fields
 * the decoder reads, leaving out optional ones that are absent, and hands the tree to
 * vexlorWriteJson.
 */
#include "MorvaEngineFormat/VexlorPackedExpertsLayoutV1.hpp"

#include "MorvaEngineFormat/VexlorJsonReader.hpp"
#include "MorvaEngineFormat/VexlorV1StructuralValidator.hpp"

namespace morva {

using nlohmann::json;

namespace {

// Names the file in reader errors and in the writer call, so both directions report the same
// field.
constexpr std::string_view kFileField = "packed_experts/layout.json";

VexlorSubTensorV1 decodeSubTensor(const VexlorJsonObject& t) {
    VexlorSubTensorV1 sub{
        .offset = t.uint64("offset"),
        .size = t.uint64("size"),
        .dtype = t.string("dtype"),
        .shape = {},
        .bits = t.optionalInt64("bits"),
    };
    // Each shape element is read through the reader with its own element path, so a bad element's
    // failure carries its index rather than just "shape".
    const json& shape = t.array("shape");
    const VexlorJsonPath shapePath = t.path().member("shape");
    sub.shape.reserve(shape.size());
    for (size_t i = 0; i < shape.size(); ++i)
        sub.shape.push_back(t.reader().uint32(shape[i], shapePath.element(i)));
    return sub;
}

VexlorExpertV1 decodeExpert(const VexlorJsonObject& e) {
    VexlorExpertV1 expert{
        .expert = e.optionalInt64("expert"),
        .physicalRank = e.optionalInt64("physicalRank"),
        .offset = e.uint64("offset"),
        .size = e.uint64("size"),
        .tensors = {},
    };
    const VexlorJsonPath tensorsPath = e.path().member("tensors");
    // Tensors become a std::map keyed by name, so their order in the record does not depend on the
    // order in the JSON text.
    for (const auto& [name, value] : e.object("tensors").items()) {
        const VexlorJsonPath path = tensorsPath.member(name);
        expert.tensors.emplace(name, decodeSubTensor(VexlorJsonObject(e.reader(), value, path)));
    }
    return expert;
}

VexlorLayerV1 decodeLayer(const VexlorJsonObject& l) {
    VexlorLayerV1 layer{.layer = l.int64("layer"), .file = l.string("file"), .experts = {}};
    const json& experts = l.array("experts");
    const VexlorJsonPath expertsPath = l.path().member("experts");
    layer.experts.reserve(experts.size());
    for (size_t i = 0; i < experts.size(); ++i) {
        const VexlorJsonPath path = expertsPath.element(i);
        layer.experts.push_back(decodeExpert(VexlorJsonObject(l.reader(), experts[i], path)));
    }
    return layer;
}

// Absent id and rank are left out rather than written as null, so decoding the output gives back
// empty optionals and the record compares equal to the one encoded.
json encodeExpert(const VexlorExpertV1& e) {
    json j = json::object();
    if (e.expert)
        j["expert"] = *e.expert;
    if (e.physicalRank)
        j["physicalRank"] = *e.physicalRank;
    j["offset"] = e.offset;
    j["size"] = e.size;
    // The assignment returns a reference to the new member, so each sub-tensor is filled in place
    // inside the expert object.
    json& tensors = j["tensors"] = json::object();
    for (const auto& [name, t] : e.tensors) {
        json& sub = tensors[name] = json::object();
        sub["offset"] = t.offset;
        sub["size"] = t.size;
        sub["dtype"] = t.dtype;
        sub["shape"] = t.shape;
        if (t.bits)
            sub["bits"] = *t.bits;
    }
    return j;
}

} // namespace

VexlorPackedExpertsLayoutV1 VexlorPackedExpertsLayoutCodec::decode(std::string_view bytes) {
    const VexlorJsonReader reader(kFileField);
    const json document = reader.parseObject(bytes);
    const VexlorJsonPath root;
    const VexlorJsonObject top(reader, document, root);

    // Designated initializers must follow the declaration order of VexlorPackedExpertsLayoutV1, so
    // this order is fixed by the struct.
    VexlorPackedExpertsLayoutV1 layout{
        .expertStride = top.uint64("expertStride"),
        .numLayers = top.int64("numLayers"),
        .expertsPerLayer = top.int64("expertsPerLayer"),
        .layers = {},
    };
    const json& layers = top.array("layers");
    const VexlorJsonPath layersPath = root.member("layers");
    layout.layers.reserve(layers.size());
    for (size_t i = 0; i < layers.size(); ++i) {
        const VexlorJsonPath path = layersPath.element(i);
        layout.layers.push_back(decodeLayer(VexlorJsonObject(reader, layers[i], path)));
    }
    // Runs after every member is read, so a missing or mistyped field is reported before any
    // structural rule is checked.
    VexlorV1StructuralValidator::validate(layout);
    return layout;
}

std::string VexlorPackedExpertsLayoutCodec::encode(const VexlorPackedExpertsLayoutV1& layout) {
    // An invalid layout throws here, before any JSON is built, so encode never produces a file
    // that decode would reject on structure.
    VexlorV1StructuralValidator::validate(layout);
    json j = json::object();
    j["expertStride"] = layout.expertStride;
    j["numLayers"] = layout.numLayers;
    j["expertsPerLayer"] = layout.expertsPerLayer;
    json& layers = j["layers"] = json::array();
    for (const VexlorLayerV1& layer : layout.layers) {
        json l = json::object();
        l["layer"] = layer.layer;
        l["file"] = layer.file;
        json& experts = l["experts"] = json::array();
        for (const VexlorExpertV1& e : layer.experts)
            experts.push_back(encodeExpert(e));
        layers.push_back(std::move(l));
    }
    return vexlorWriteJson(j, kFileField);
}

} // namespace morva
