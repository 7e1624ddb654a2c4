/*
 * Resolves an index digest to its repository by exact match; the built-in table holds one entry
 * taken from the supported pin.
 */
#include "MorvaEngineRepack/Core/Verification/SourceFingerprint.hpp"

#include "MorvaEngineRepack/Core/Verification/SupportedSourcePin.hpp"

namespace morva {

const SourceFingerprint::Table& SourceFingerprint::knownFingerprints() {
    static const Table table = {
        {std::string(SupportedSourcePin::repoID), std::string(SupportedSourcePin::indexSha256)},
    };
    return table;
}

std::optional<std::string> SourceFingerprint::modelID(const std::string& indexSha256) {
    return modelID(indexSha256, knownFingerprints());
}

std::optional<std::string> SourceFingerprint::modelID(const std::string& indexSha256, const Table& table) {
    // Scans values, as the keys are repositories; if two repositories share a digest, the first in
    // key order wins.
    for (const auto& [repo, digest] : table) {
        if (digest == indexSha256)
            return repo;
    }
    return std::nullopt;
}

} // namespace morva
