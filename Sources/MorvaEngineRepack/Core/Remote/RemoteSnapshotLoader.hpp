#pragma once
// Everything the planners need to know about the source checkpoint, gathered over HTTP without
// downloading weights: the index and configuration (stored in the metadata directory), the
// hub's metadata of every file and each shard's safetensors header, all pinned to the commit
// the index resolved to.

#include "MorvaEngineRepack/Core/Format/ArchInfo.hpp"
#include "MorvaEngineRepack/Core/Format/IndexLoader.hpp"
#include "MorvaEngineRepack/Core/Format/Safetensors.hpp"
#include "MorvaEngineRepack/Core/Remote/HuggingFaceRemote.hpp"
#include "MorvaEngineRepack/Core/Verification/SourceFingerprint.hpp"

#include <map>
#include <stop_token>
#include <string>
#include <vector>

namespace morva {

struct RemoteSnapshot {
    IndexLoader::SourceMetadata metadata;
    ArchInfo arch;
    std::vector<Safetensors::Header> shardHeaders; // in metadata.shardFilenames order
    std::map<std::string, RemoteFileInfo> remoteFiles;
    std::string resolvedCommit;
    std::string metadataDirectory;
};

class RemoteSnapshotLoader {
  public:
    RemoteSnapshotLoader() = delete;

    static constexpr uint64_t indexCapBytes = 4194304;
    static constexpr uint64_t configCapBytes = 1048576;

    // With `requireKnownSource`, an index whose digest is not in `knownSources` (the built-in
    // table when null) is refused.
    static RemoteSnapshot load(const HuggingFaceRemoteSource& remote, bool requireKnownSource,
                               const std::string& metadataDirectory, RepackAudit* audit,
                               std::stop_token stop = {},
                               const SourceFingerprint::Table* knownSources = nullptr);
};

} // namespace morva
