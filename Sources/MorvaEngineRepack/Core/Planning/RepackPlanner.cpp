/*
 * Turns safetensors shard headers and source metadata into a RepackPlan. The plan says which
 * tensors go into the resident model_weights.bin, and for each layer, which routed-expert tensors
 * are cut into per-expert blobs in packed_experts/layer_NN.bin. plan() builds a name registry,
 * then routes each language-model tensor either to the resident list or to a per-layer
 * gate/up/down slot, and sets multimodal tensors aside. planResidentFile lays out a page-rounded
 * index followed by the payload, where each quantized weight is followed by its scales and biases.
 * planLayerFile packs the three roles' weights, scales and biases into one page-rounded expert
 * stride. Size arithmetic is overflow-checked, and errors are raised as RepackError.
 */
#include "MorvaEngineRepack/Core/Planning/RepackPlanner.hpp"

#include "MorvaEngineRepack/Core/Format/VexlorEncoders.hpp"
#include "MorvaEngineRepack/Core/Verification/SourceFingerprint.hpp"
#include "MorvaEngineRepack/Core/Workflow/RepackError.hpp"
#include "Platform/Check.hpp"
#include "Platform/PathJoin.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <tuple>
#include <unordered_map>

namespace morva {
namespace {

// Every tensor must carry this prefix unless it is multimodal or a scales or biases companion.
constexpr std::string_view languageModelPrefix = "language_model.";
constexpr std::string_view embeddingName = "language_model.model.embed_tokens.weight";
constexpr std::string_view finalNormName = "language_model.model.norm.weight";
constexpr std::array<std::string_view, 3> multimodalPrefixes = {"vision_tower.", "embed_vision.",
                                                                "audio_tower."};
// roles and roleInfixes are matched by index: infix r identifies role r.
constexpr std::array<std::string_view, 3> roles = {"gate", "up", "down"};
constexpr std::array<std::string_view, 3> roleInfixes = {".gate_proj.", ".up_proj.", ".down_proj."};

using Registry = std::unordered_map<std::string, SourceTensor>;

// substr clamps to the string's length, so a name shorter than the prefix simply compares unequal.
bool startsWith(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}
bool endsWith(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
bool contains(std::string_view s, std::string_view p) {
    return s.find(p) != std::string_view::npos;
}

bool isMultimodal(std::string_view name) {
    return std::any_of(multimodalPrefixes.begin(), multimodalPrefixes.end(),
                       [&](std::string_view p) { return startsWith(name, p); });
}

// Pads to at least two digits: layer 3 gives "layer_03.bin" and layer 123 gives "layer_123.bin".
std::string layerFileName(int64_t layer) {
    char text[32];
    std::snprintf(text, sizeof text, "layer_%02lld.bin", static_cast<long long>(layer));
    return text;
}

uint64_t checkedAdd(uint64_t a, uint64_t b, const char* what) {
    uint64_t r = 0;
    if (__builtin_add_overflow(a, b, &r))
        throw RepackError(RepackError::ConfigurationInvalid{std::string(what) + " overflows UInt64"});
    return r;
}

// Rounds up to a multiple of Layout::pageBytes: 0 stays 0, 1 becomes one page, and an exact page
// stays the same; the add before dividing is overflow-checked.
uint64_t roundUpToPage(uint64_t value, const char* what) {
    const uint64_t page = Layout::pageBytes;
    const uint64_t rounded = checkedAdd(value, page - 1, what);
    return rounded / page * page;
}

std::string shapeText(const std::vector<uint64_t>& shape) {
    std::string text = "[";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i)
            text += ", ";
        text += std::to_string(shape[i]);
    }
    return text + "]";
}

// Always returns four dimensions: [2048, 256] becomes [2048, 256, 0, 0], and dimensions past the
// fourth are dropped without a check.
std::vector<uint32_t> padTo4(const std::vector<uint64_t>& shape, const std::string& name) {
    std::vector<uint32_t> out(4, 0);
    for (size_t i = 0; i < std::min<size_t>(4, shape.size()); ++i) {
        if (shape[i] > UINT32_MAX)
            throw RepackError(RepackError::ConfigurationInvalid{
                "shape dimension " + std::to_string(shape[i]) + " of " + name + " exceeds UInt32"});
        out[i] = static_cast<uint32_t>(shape[i]);
    }
    return out;
}

// An override keyed by the base name wins over the base bits; a zero or negative result throws
// because logicalShape divides by it.
int64_t bitsFor(const std::string& base, const IndexLoader::SourceMetadata& meta,
                const std::string& weightName) {
    const auto it = meta.bitsOverrides.find(base);
    const int64_t bits = it != meta.bitsOverrides.end() ? it->second.bits : meta.baseBits;
    if (bits <= 0)
        throw RepackError(RepackError::ConfigurationInvalid{"quantization bits " + std::to_string(bits) +
                                                            " for " + weightName + " must be positive"});
    return bits;
}

std::string baseName(const std::string& weightName) {
    // The 7 is the length of ".weight", so "x.proj.weight" gives "x.proj"; other names are
    // returned unchanged.
    return endsWith(weightName, ".weight") ? weightName.substr(0, weightName.size() - 7) : weightName;
}

// The scales and biases companions of a quantized weight; both must be BF16.
std::pair<const SourceTensor*, const SourceTensor*>
companions(const Registry& registry, const std::string& weightName, const std::string& base) {
    // Companions are found by appending ".scales" and ".biases" to the base name; a missing one
    // throws with its own error type.
    const auto scales = registry.find(base + ".scales");
    if (scales == registry.end())
        throw RepackError(RepackError::MissingScalesCompanion{weightName});
    const auto biases = registry.find(base + ".biases");
    if (biases == registry.end())
        throw RepackError(RepackError::MissingBiasesCompanion{weightName});
    if (scales->second.dtype != SourceTensor::Dtype::bf16 ||
        biases->second.dtype != SourceTensor::Dtype::bf16)
        throw RepackError(
            RepackError::DtypeMismatch{weightName, std::string("expected BF16 scales/biases, got ") +
                                                       SourceTensor::caseName(scales->second.dtype) + "/" +
                                                       SourceTensor::caseName(biases->second.dtype)});
    return {&scales->second, &biases->second};
}

// The string table is the base names concatenated without separators, with one 32-bit start offset
// per name. The index size is header plus entries times entry size plus string bytes, rounded up
// to a page, and the payload starts right after it.
ResidentFilePlan planResidentFile(const std::string& path, const std::vector<std::string>& baseNames,
                                  const Registry& registry, const IndexLoader::SourceMetadata& meta) {
    ResidentFilePlan plan;
    plan.path = path;
    plan.stringTableOffsets.reserve(baseNames.size());
    for (const std::string& name : baseNames) {
        // Checked before each append, so every stored start offset fits in 32 bits.
        if (plan.stringTable.size() > UINT32_MAX)
            throw RepackError(
                RepackError::ConfigurationInvalid{"resident string table exceeds 32-bit offsets"});
        plan.stringTableOffsets.push_back(static_cast<uint32_t>(plan.stringTable.size()));
        plan.stringTable.insert(plan.stringTable.end(), name.begin(), name.end());
    }
    uint64_t tables = 0;
    if (__builtin_mul_overflow(uint64_t(baseNames.size()), VexlorBinary::indexEntryBytes, &tables))
        throw RepackError(RepackError::ConfigurationInvalid{"resident index size overflows UInt64"});
    tables = checkedAdd(checkedAdd(VexlorBinary::indexHeaderBytes, tables, "resident index size"),
                        plan.stringTable.size(), "resident index size");
    plan.indexSize = roundUpToPage(tables, "resident index size");

    uint64_t cursor = plan.indexSize;
    plan.entries.reserve(baseNames.size());
    for (const std::string& name : baseNames) {
        const auto found = registry.find(name);
        if (found == registry.end())
            throw RepackError(RepackError::MissingTensor{name});
        const SourceTensor& weight = found->second;
        ResidentEntry entry;
        entry.name = name;
        entry.fileOffset = cursor;
        entry.sizeBytes = weight.sizeBytes;
        entry.sourceWeight = weight;
        // A tensor is treated as quantized only when it is U32 and its name ends in ".weight";
        // anything else is copied as-is with its own shape.
        if (weight.dtype != SourceTensor::Dtype::u32 || !endsWith(name, ".weight")) {
            entry.dtype = static_cast<uint8_t>(weight.dtype);
            entry.logicalShape4 = padTo4(weight.shape, name);
            cursor = checkedAdd(cursor, weight.sizeBytes, "resident payload size");
        } else {
            const std::string base = baseName(name);
            const auto [scales, biases] = companions(registry, name, base);
            const int64_t bits = bitsFor(base, meta, name);
            entry.dtype = static_cast<uint8_t>(SourceTensor::Dtype::u32);
            entry.logicalShape4 = padTo4(RepackPlanner::logicalShape(weight.shape, bits), name);
            // The weight, scales and biases sit back to back. A 4096-byte weight at offset P with
            // 256-byte scales gives scales at P+4096, biases at P+4352, and the next entry at
            // P+4608 when the biases take 256 bytes.
            entry.scaleOffset = checkedAdd(entry.fileOffset, weight.sizeBytes, "resident payload size");
            entry.scaleSize = scales->sizeBytes;
            entry.biasOffset = checkedAdd(entry.scaleOffset, scales->sizeBytes, "resident payload size");
            entry.biasSize = biases->sizeBytes;
            entry.quantSpec = QuantSpec{bits};
            entry.sourceScales = *scales;
            entry.sourceBiases = *biases;
            cursor = checkedAdd(entry.biasOffset, biases->sizeBytes, "resident payload size");
        }
        plan.entries.push_back(std::move(entry));
    }
    // The payload size excludes the page-rounded index.
    plan.residentSize = cursor - plan.indexSize;
    return plan;
}

// For each role in gate, up, down order, the source must be U32, rank 3, with a leading dimension
// equal to num_experts, and its bytes and its companions' bytes must split evenly across the
// experts. Each expert's weights, scales and biases for all three roles are laid out contiguously
// from offset 0.
LayerFilePlan planLayerFile(const std::string& path, int64_t layer, const std::array<std::string, 3>& names,
                            const Registry& registry, const IndexLoader::SourceMetadata& meta,
                            const ArchInfo& arch) {
    const int64_t experts = arch.numExperts;
    LayerFilePlan plan;
    plan.layerIndex = layer;
    plan.path = path;
    uint64_t cursor = 0;
    for (size_t r = 0; r < roles.size(); ++r) {
        const std::string& name = names[r];
        const auto found = registry.find(name);
        if (found == registry.end())
            throw RepackError(RepackError::MissingTensor{name});
        const SourceTensor& weight = found->second;
        // experts < 0 is tested before the cast so a negative count cannot turn into a huge
        // unsigned value.
        if (weight.dtype != SourceTensor::Dtype::u32 || weight.shape.size() != 3 || experts < 0 ||
            weight.shape[0] != static_cast<uint64_t>(experts))
            throw RepackError(RepackError::ShapeMismatch{
                name, "expected U32 rank-3 with leading " + std::to_string(experts) + ", got " +
                          SourceTensor::caseName(weight.dtype) + " " + shapeText(weight.shape)});
        // A leading dimension of 0 passes the shape check when num_experts is 0, so this separate
        // check rejects it.
        if (experts == 0)
            throw RepackError(
                RepackError::ConfigurationInvalid{"num_experts 0 cannot hold routed tensor " + name});
        const std::string base = baseName(name);
        const auto [scales, biases] = companions(registry, name, base);
        const uint64_t e = static_cast<uint64_t>(experts);
        // Even division is required; for example 1048576 weight bytes over 8 experts gives 131072
        // bytes per expert.
        if (weight.sizeBytes % e != 0 || scales->sizeBytes % e != 0 || biases->sizeBytes % e != 0)
            throw RepackError(RepackError::ShapeMismatch{name, "source bytes not evenly divisible by " +
                                                                   std::to_string(experts) + " experts"});
        const uint64_t weightSize = weight.sizeBytes / e, scalesSize = scales->sizeBytes / e,
                       biasesSize = biases->sizeBytes / e;
        const int64_t bits = bitsFor(base, meta, name);
        const std::string role(roles[r]);
        // Removes the expert dimension, so [8, 512, 256] becomes [512, 256]; an empty shape stays
        // empty.
        const auto dropFirst = [](const std::vector<uint64_t>& s) {
            return s.empty() ? s : std::vector<uint64_t>(s.begin() + 1, s.end());
        };
        const uint64_t scalesOffset = checkedAdd(cursor, weightSize, "expert blob size");
        const uint64_t biasesOffset = checkedAdd(scalesOffset, scalesSize, "expert blob size");
        // The per-expert size appears twice: once as the slice's size in the blob and once as the
        // step between consecutive experts in the source tensor, since experts are stored
        // contiguously there.
        plan.subTensors.push_back({role, "weights", uint8_t(SourceTensor::Dtype::u32),
                                   RepackPlanner::logicalShape(dropFirst(weight.shape), bits), cursor,
                                   weightSize, weightSize, weight, bits});
        plan.subTensors.push_back({role, "scales", uint8_t(SourceTensor::Dtype::bf16),
                                   dropFirst(scales->shape), scalesOffset, scalesSize, scalesSize, *scales,
                                   std::nullopt});
        plan.subTensors.push_back({role, "biases", uint8_t(SourceTensor::Dtype::bf16),
                                   dropFirst(biases->shape), biasesOffset, biasesSize, biasesSize, *biases,
                                   std::nullopt});
        cursor = checkedAdd(biasesOffset, biasesSize, "expert blob size");
    }
    // Each blob lies at e times stride from the start of the file, so rounding the stride to a
    // page puts every expert on a page boundary.
    plan.expertStride = roundUpToPage(cursor, "expert blob size");
    plan.expertsPerLayer = experts;
    return plan;
}

// Lists only the roles present, for the incomplete-bundle error, e.g. ["gate": "...", "down":
// "..."].
std::string bundleText(const std::array<std::optional<std::string>, 3>& bundle) {
    std::string text = "[";
    bool first = true;
    for (size_t r = 0; r < roles.size(); ++r) {
        if (!bundle[r])
            continue;
        if (!first)
            text += ", ";
        first = false;
        text += "\"" + std::string(roles[r]) + "\": \"" + *bundle[r] + "\"";
    }
    return text + "]";
}

} // namespace

// Parses the token between the first ".layers." and the next dot:
// "language_model.model.layers.12.mlp.x" gives 12. Trailing characters such as "12a" give nullopt,
// and so does a name with no dot after the marker. from_chars accepts a leading minus, so "-3"
// gives -3.
std::optional<int64_t> RepackPlanner::layerIndex(std::string_view name) {
    constexpr std::string_view marker = ".layers.";
    const size_t at = name.find(marker);
    if (at == std::string_view::npos)
        return std::nullopt;
    const size_t start = at + marker.size();
    const size_t dot = name.find('.', start);
    if (dot == std::string_view::npos)
        return std::nullopt;
    std::string_view text = name.substr(start, dot - start);
    // An optional sign, then decimal digits only.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-')
            return std::nullopt;
    }
    if (text.empty())
        return std::nullopt;
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Names containing one of the first twelve substrings rank 0 to 11, names ending in one of the
// eight suffixes rank 12 to 19, and everything else ranks 100. The first match wins, so array
// order defines precedence.
int RepackPlanner::slotRank(std::string_view name) {
    static constexpr std::array<std::string_view, 12> containing = {
        ".self_attn.q_proj.weight", ".self_attn.k_proj.weight",
        ".self_attn.v_proj.weight", ".self_attn.o_proj.weight",
        ".self_attn.q_norm.weight", ".self_attn.k_norm.weight",
        ".router.proj.weight",      ".router.scale",
        ".router.per_expert_scale", ".mlp.gate_proj.weight",
        ".mlp.up_proj.weight",      ".mlp.down_proj.weight"};
    static constexpr std::array<std::string_view, 8> ending = {".input_layernorm.weight",
                                                               ".post_attention_layernorm.weight",
                                                               ".pre_feedforward_layernorm.weight",
                                                               ".pre_feedforward_layernorm_2.weight",
                                                               ".post_feedforward_layernorm.weight",
                                                               ".post_feedforward_layernorm_1.weight",
                                                               ".post_feedforward_layernorm_2.weight",
                                                               ".layer_scalar"};
    for (size_t i = 0; i < containing.size(); ++i)
        if (contains(name, containing[i]))
            return static_cast<int>(i);
    for (size_t i = 0; i < ending.size(); ++i)
        if (endsWith(name, ending[i]))
            return static_cast<int>(containing.size() + i);
    return 100;
}

// Orders the embedding first, then layer tensors by layer and slot rank, then other unlayered
// tensors, and the final norm last. Ties fall back to plain name order so the sort is total.
bool RepackPlanner::residentOrderBefore(std::string_view a, std::string_view b) {
    const auto key = [](std::string_view name) {
        if (name == embeddingName)
            return std::tuple<int, int64_t, int>(0, 0, 0);
        if (const auto layer = layerIndex(name))
            return std::tuple<int, int64_t, int>(1, *layer, slotRank(name));
        if (name == finalNormName)
            return std::tuple<int, int64_t, int>(3, 0, 0);
        return std::tuple<int, int64_t, int>(2, 0, 0);
    };
    const auto ka = key(a), kb = key(b);
    if (ka != kb)
        return ka < kb;
    return a < b;
}

// Multiplies the last packed dimension by 32 / bits using integer division: with 4 bits, [512,
// 256] becomes [512, 2048]; with 3 bits the factor is 10.
std::vector<uint64_t> RepackPlanner::logicalShape(const std::vector<uint64_t>& packed, int64_t bits) {
    MORVA_CHECK(bits > 0);
    std::vector<uint64_t> shape = packed;
    if (!shape.empty()) {
        const uint64_t factor = static_cast<uint64_t>(32 / bits);
        if (__builtin_mul_overflow(shape.back(), factor, &shape.back()))
            throw RepackError(RepackError::ConfigurationInvalid{"logical shape overflows UInt64"});
    }
    return shape;
}

RepackPlan RepackPlanner::plan(const IndexLoader::SourceMetadata& meta, const ArchInfo& arch,
                               const std::vector<Safetensors::Header>& shardHeaders,
                               const std::string& outputDir) {
    if (arch.numLayers < 0)
        throw RepackError(RepackError::ConfigurationInvalid{"num_hidden_layers " +
                                                            std::to_string(arch.numLayers) + " is negative"});

    // The registry holds what the headers describe; a name seen again replaces the earlier entry.
    Registry registry;
    // The weight map's size only sizes the registry up front.
    registry.reserve(meta.weightMap.size());
    std::vector<const std::string*> names; // first-seen order, for a reproducible walk
    for (const auto& header : shardHeaders)
        for (const SourceTensor& tensor : header.tensors) {
            // Only a name's first sighting is recorded in names. The pointer targets the map's
            // stored key, and references to unordered_map elements survive rehashing.
            auto [it, inserted] = registry.insert_or_assign(tensor.name, tensor);
            if (inserted)
                names.push_back(&it->first);
        }

    std::vector<std::string> baseNames, excluded;
    std::vector<std::array<std::optional<std::string>, 3>> routed(static_cast<size_t>(arch.numLayers));
    for (const std::string* namePtr : names) {
        const std::string& name = *namePtr;
        // Multimodal tensors are set aside before the prefix check, so they never raise
        // UnknownTensorPrefix.
        if (isMultimodal(name)) {
            excluded.push_back(name);
            continue;
        }
        // Companions are found through their weight's name; one without a weight is ignored.
        if (endsWith(name, ".scales") || endsWith(name, ".biases"))
            continue;
        if (!startsWith(name, languageModelPrefix))
            throw RepackError(RepackError::UnknownTensorPrefix{name});
        std::optional<size_t> role;
        // A tensor is routed only when its name contains ".experts.switch_glu." and a role infix;
        // the first matching infix decides the role.
        if (contains(name, ".experts.switch_glu."))
            for (size_t r = 0; r < roleInfixes.size() && !role; ++r)
                if (contains(name, roleInfixes[r]))
                    role = r;
        const auto layer = role ? layerIndex(name) : std::nullopt;
        // A routed-looking name with no parseable layer, or a layer outside [0, numLayers), goes
        // to the resident list instead.
        if (layer && *layer >= 0 && *layer < arch.numLayers) {
            auto& slot = routed[static_cast<size_t>(*layer)][*role];
            if (slot)
                throw RepackError(RepackError::ConfigurationInvalid{"two routed-expert tensors for layer " +
                                                                    std::to_string(*layer) + " role " +
                                                                    std::string(roles[*role])});
            slot = name;
        } else {
            baseNames.push_back(name);
        }
    }

    // Ties are already broken by name, and names are unique, so the order is fully determined.
    std::stable_sort(baseNames.begin(), baseNames.end(),
                     [](const std::string& a, const std::string& b) { return residentOrderBefore(a, b); });
    std::sort(excluded.begin(), excluded.end());

    RepackPlan plan;
    plan.arch = arch;
    plan.baseMode = meta.baseMode;
    plan.baseGroupSize = meta.baseGroupSize;
    plan.bitsOverrideCount = static_cast<int64_t>(meta.bitsOverrides.size());
    plan.resident = planResidentFile(joinPath(outputDir, "model_weights.bin"), baseNames, registry, meta);

    const std::string expertsDir = joinPath(outputDir, "packed_experts");
    plan.layers.reserve(routed.size());
    // Each layer gets a record even without experts. All three roles present produce a full file
    // plan, none produce an empty one, and a partial set throws.
    for (int64_t layer = 0; layer < arch.numLayers; ++layer) {
        const auto& bundle = routed[static_cast<size_t>(layer)];
        const std::string path = joinPath(expertsDir, layerFileName(layer));
        const auto present =
            std::count_if(bundle.begin(), bundle.end(), [](const auto& n) { return n.has_value(); });
        if (present == 3) {
            plan.layers.push_back(
                planLayerFile(path, layer, {*bundle[0], *bundle[1], *bundle[2]}, registry, meta, arch));
        } else if (present == 0) {
            // The empty record keeps its path but has zero counts and no sub-tensors, which the
            // layout and range-copy stages skip.
            plan.layers.push_back(LayerFilePlan{layer, path, 0, 0, {}});
        } else {
            throw RepackError(
                RepackError::ConfigurationInvalid{"layer " + std::to_string(layer) +
                                                  " routed-expert bundle incomplete: " + bundleText(bundle)});
        }
    }
    // The matched model ID is derived from the source index's SHA-256.
    plan.matchedModelID = SourceFingerprint::modelID(meta.indexSha256Hex);
    plan.excludedMultimodalTensorNames = std::move(excluded);
    return plan;
}

} // namespace morva
