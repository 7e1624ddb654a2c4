#pragma once
// The table of source checkpoints the installer knows: repository id to the SHA-256 of that
// repository's "model.safetensors.index.json" at its pinned revision.

#include <map>
#include <optional>
#include <string>

namespace morva {

class SourceFingerprint {
  public:
    SourceFingerprint() = delete;

    using Table = std::map<std::string, std::string>;

    // Built once, on first use; read-only afterwards.
    static const Table& knownFingerprints();

    // The repository whose digest equals `indexSha256` character for character (no case
    // folding, trimming or prefix stripping), or nothing.
    static std::optional<std::string> modelID(const std::string& indexSha256);
    // The same lookup in another table (tests use their own digests).
    static std::optional<std::string> modelID(const std::string& indexSha256, const Table& table);
};

} // namespace morva
