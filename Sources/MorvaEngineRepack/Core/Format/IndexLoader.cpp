/*
 * Loads the source snapshot's index and configuration into SourceMetadata. It reads the weight map
 * from the index, hashes the index bytes, and reads the base quantization bits, group size, mode
 * and per-key bit overrides from config.json. It then derives the shard order from the weight map.
 * A failure to read or parse either file becomes a RepackError of the matching kind, and the index
 * checks finish before config.json is opened.
 */
#include "MorvaEngineRepack/Core/Format/IndexLoader.hpp"

#include "MorvaEngineRepack/Core/Format/LocalFile.hpp"
#include "MorvaEngineRepack/Core/System/Posix.hpp"
#include "MorvaEngineRepack/Core/Verification/Sha256Stream.hpp"
#include "MorvaEngineRepack/Core/Workflow/RepackError.hpp"
#include "Platform/PathJoin.hpp"
#include "Platform/Unicode.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace morva {
namespace {

using nlohmann::json;

// Reads and parses a metadata file; any failure to read or parse becomes `wrap(text)`.
template <typename Wrap> json readJson(const std::string& path, Wrap wrap) {
    // Only std::system_error from readWholeLocalFile and JSON exceptions are wrapped; any other
    // exception propagates unchanged.
    try {
        const std::vector<char> bytes = readWholeLocalFile(path);
        return json::parse(bytes.begin(), bytes.end());
    } catch (const std::system_error& e) {
        throw wrap(e.what());
    } catch (const json::exception& e) {
        throw wrap(e.what());
    }
}

// Accepts integer JSON numbers only. A float, a string or an unsigned value above INT64_MAX gives
// no value, so callers fall back to their defaults.
std::optional<int64_t> integerMember(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end())
        return std::nullopt;
    if (it->is_number_unsigned()) {
        const uint64_t v = it->get<uint64_t>();
        if (v > uint64_t(INT64_MAX))
            return std::nullopt;
        return static_cast<int64_t>(v);
    }
    if (it->is_number_integer())
        return it->get<int64_t>();
    return std::nullopt;
}

} // namespace

IndexLoader::SourceMetadata IndexLoader::load(const std::string& snapshotDir) {
    SourceMetadata meta;
    meta.indexPath = joinPath(snapshotDir, indexFileName);
    meta.configPath = joinPath(snapshotDir, configFileName);

    const json index = readJson(meta.indexPath, [&](const std::string& text) {
        return RepackError(RepackError::IndexJsonInvalid{meta.indexPath, text});
    });
    const json* weightMap = nullptr;
    if (index.is_object()) {
        const auto it = index.find("weight_map");
        // Every value must be a string, so a single non-string entry rejects the whole map as
        // missing.
        if (it != index.end() && it->is_object() &&
            std::all_of(it->begin(), it->end(), [](const json& v) { return v.is_string(); }))
            weightMap = &*it;
    }
    if (!weightMap)
        throw RepackError(RepackError::IndexJsonInvalid{meta.indexPath, "no weight_map"});
    for (const auto& [name, shard] : weightMap->items())
        meta.weightMap.emplace(name, shard.get<std::string>());

    // Opens the index file a second time to hash its exact bytes as they are on disk.
    meta.indexSha256Hex = sha256HexOfFile(Posix::openRead(meta.indexPath).get(), meta.indexPath);

    const json config = readJson(meta.configPath, [&](const std::string& text) {
        return RepackError(RepackError::ConfigJsonInvalid{meta.configPath, text});
    });
    if (!config.is_object())
        throw RepackError(RepackError::ConfigJsonInvalid{meta.configPath, "not a JSON object"});
    const auto quantIt = config.find("quantization");
    if (quantIt == config.end() || !quantIt->is_object())
        throw RepackError(RepackError::ConfigJsonInvalid{meta.configPath, "no quantization slot"});
    const json& quant = *quantIt;

    // A missing or non-integer bits or group_size falls back to 4 or 64; mode keeps "affine"
    // unless the file gives a string.
    meta.baseBits = integerMember(quant, "bits").value_or(4);
    meta.baseGroupSize = integerMember(quant, "group_size").value_or(64);
    if (const auto it = quant.find("mode"); it != quant.end() && it->is_string())
        meta.baseMode = it->get<std::string>();

    // Every other object-valued member is an override. Its bits default to the base bits, and its
    // group_size, if stated, must equal the base. For example, a base group of 64 with an override
    // stating 32 throws.
    for (const auto& [key, value] : quant.items()) {
        if (key == "bits" || key == "group_size" || key == "mode" || !value.is_object())
            continue;
        const int64_t bits = integerMember(value, "bits").value_or(meta.baseBits);
        if (const auto group = integerMember(value, "group_size"); group && *group != meta.baseGroupSize)
            throw RepackError(RepackError::ConfigJsonInvalid{
                meta.configPath, "quantization override " + key + " group_size " + std::to_string(*group) +
                                     " != base " + std::to_string(meta.baseGroupSize)});
        meta.bitsOverrides[key] = QuantSpec{bits};
    }

    // Shards in the order of the smallest (canonically composed) tensor name each holds.
    std::vector<std::pair<std::string, const std::string*>> names;
    // Names are composed to NFC before sorting, so the order does not depend on how they were
    // encoded. stable_sort keeps map order when two spellings compose to the same name.
    names.reserve(meta.weightMap.size());
    for (const auto& [name, shard] : meta.weightMap)
        names.emplace_back(unicode::nfc(name), &shard);
    std::stable_sort(names.begin(), names.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // A shard is listed at the smallest name it holds. For example, a->s2, b->s1, c->s2 gives the
    // order s2, s1.
    std::set<std::string> seen;
    for (const auto& [name, shard] : names)
        if (seen.insert(*shard).second)
            meta.shardFilenames.push_back(*shard);
    return meta;
}

} // namespace morva
