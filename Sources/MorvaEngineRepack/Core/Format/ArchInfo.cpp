/*
 * Turns a checkpoint's config.json into ArchInfo. The bytes are parsed whole, and every value is
 * read from the "text_config" object, through helpers that accept loosely typed JSON members.
 * Optional keys keep ArchInfo's defaults when they are absent or of the wrong type. Required
 * integer keys and the softcap throw RepackError::ConfigJsonInvalid when they are missing or
 * cannot be represented.
 */
#include "MorvaEngineRepack/Core/Format/ArchInfo.hpp"

#include "MorvaEngineRepack/Core/Format/LocalFile.hpp"
#include "MorvaEngineRepack/Core/Workflow/RepackError.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <optional>

namespace morva {
namespace {

using nlohmann::json;

// Returns null when `key` is absent; each caller checks the member's type itself.
const json* member(const json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A member that must be an object; anything else reads as an empty object.
const json& objectOrEmpty(const json& object, const char* key) {
    // Static, so the returned reference stays valid after the call when the member is missing or
    // is not an object.
    static const json empty = json::object();
    const json* value = member(object, key);
    return value && value->is_object() ? *value : empty;
}

// Any JSON number (a fraction truncated toward zero) or a boolean as 1 or 0. A value that
// has no signed 64-bit form yields `outOfRange`.
std::optional<int64_t> integerValue(const json* value, bool& outOfRange) {
    outOfRange = false;
    if (!value)
        return std::nullopt;
    if (value->is_boolean())
        return value->get<bool>() ? 1 : 0;
    // Tested before is_number_integer, which is also true for unsigned numbers; without this check
    // a value above INT64_MAX, such as 2^63, would wrap to a negative number.
    if (value->is_number_unsigned()) {
        const uint64_t v = value->get<uint64_t>();
        if (v > uint64_t(INT64_MAX))
            return outOfRange = true, std::nullopt;
        return static_cast<int64_t>(v);
    }
    if (value->is_number_integer())
        return value->get<int64_t>();
    if (value->is_number_float()) {
        const double t = std::trunc(value->get<double>());
        // The bounds are -2^63 and 2^63, both exact doubles, and the range is half-open. The
        // negated comparison also rejects NaN, and infinities fall outside it. For example, 1e19
        // truncates to 1e19, which is not below 2^63, so it sets outOfRange.
        if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0))
            return outOfRange = true, std::nullopt;
        return static_cast<int64_t>(t);
    }
    return std::nullopt;
}

std::optional<double> doubleValue(const json* value) {
    if (!value)
        return std::nullopt;
    if (value->is_boolean())
        return value->get<bool>() ? 1.0 : 0.0;
    if (value->is_number())
        return value->get<double>();
    return std::nullopt;
}

bool boolValue(const json* value) {
    if (!value)
        return false;
    if (value->is_boolean())
        return value->get<bool>();
    // A number counts as true only when it equals exactly 1, so 2 and 0.5 both read as false.
    if (value->is_number())
        return value->get<double>() == 1.0;
    return false;
}

} // namespace

ArchInfo ArchInfo::load(const std::string& configPath) {
    return parse(configPath, readWholeLocalFile(configPath));
}

ArchInfo ArchInfo::parse(const std::string& configPath, const std::vector<char>& bytes) {
    const json root = json::parse(bytes.begin(), bytes.end());
    // A root that is not an object reads as having no text_config.
    const json* text = root.is_object() ? member(root, "text_config") : nullptr;
    if (!text || !text->is_object())
        throw RepackError(RepackError::ConfigJsonInvalid{configPath, "no text_config"});

    ArchInfo arch;
    // The mask is kept only when every element is a string; a single non-string element leaves the
    // mask empty rather than partial. For example, ["sliding_attention", "full_attention"] gives
    // {0, 1}.
    if (const json* types = member(*text, "layer_types"); types && types->is_array()) {
        std::vector<uint8_t> mask;
        mask.reserve(types->size());
        bool allStrings = true;
        for (const json& t : *types) {
            if (!t.is_string()) {
                allStrings = false;
                break;
            }
            mask.push_back(t.get_ref<const std::string&>() == "full_attention" ? 1 : 0);
        }
        if (allStrings)
            arch.fullAttentionLayerMask = std::move(mask);
    }
    // Missing rope sections read as empty objects, so each theta and the rotary factor below keep
    // their defaults.
    const json& rope = objectOrEmpty(*text, "rope_parameters");
    const json& full = objectOrEmpty(rope, "full_attention");
    const json& sliding = objectOrEmpty(rope, "sliding_attention");
    if (auto v = doubleValue(member(full, "partial_rotary_factor")))
        arch.partialRotaryFactor = *v;
    if (auto v = doubleValue(member(full, "rope_theta")))
        arch.fullRopeTheta = *v;
    if (auto v = doubleValue(member(sliding, "rope_theta")))
        arch.ropeTheta = *v;
    arch.attentionKEqV = boolValue(member(*text, "attention_k_eq_v"));
    arch.tieWordEmbeddings = boolValue(member(*text, "tie_word_embeddings"));
    if (const json* act = member(*text, "hidden_activation"); act && act->is_string())
        arch.hiddenActivation = act->get<std::string>();

    // Out-of-range is tested before absence because integerValue returns no value in both cases,
    // and the two need different messages.
    auto required = [&](const char* key) -> int64_t {
        bool outOfRange = false;
        const auto value = integerValue(member(*text, key), outOfRange);
        if (outOfRange)
            throw RepackError(
                RepackError::ConfigJsonInvalid{configPath, std::string(key) + " is out of range"});
        if (!value)
            throw RepackError(RepackError::ConfigJsonInvalid{configPath, std::string("missing ") + key});
        return *value;
    };
    arch.hiddenSize = required("hidden_size");
    arch.intermediateSize = required("intermediate_size");
    arch.moeIntermediateSize = required("moe_intermediate_size");
    arch.numHeads = required("num_attention_heads");
    arch.numKVHeads = required("num_key_value_heads");
    arch.numFullKVHeads = required("num_global_key_value_heads");
    arch.headDim = required("head_dim");
    arch.fullHeadDim = required("global_head_dim");
    arch.vocabSize = required("vocab_size");
    arch.slidingWindow = required("sliding_window");
    // Unlike the integer keys, the softcap accepts any number or boolean, and a fraction is kept
    // as it is.
    const auto softcap = doubleValue(member(*text, "final_logit_softcapping"));
    if (!softcap)
        throw RepackError(RepackError::ConfigJsonInvalid{configPath, "missing final_logit_softcapping"});
    arch.finalLogitSoftcap = *softcap;
    arch.numLayers = required("num_hidden_layers");
    arch.numExperts = required("num_experts");
    arch.topKExperts = required("top_k_experts");
    return arch;
}

} // namespace morva
