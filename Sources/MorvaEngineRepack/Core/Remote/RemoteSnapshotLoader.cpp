/*
 * Builds a RemoteSnapshot by resolving the index file first and pinning every later request to the
 * commit it resolved to. The configuration and each shard must then report that same commit. The
 * index and configuration are fetched, with size caps, into the metadata directory and parsed from
 * there. An optional fingerprint check can refuse an unknown index. For each shard, two small
 * range downloads read the safetensors header into temporary files, which are removed when that
 * shard's loop pass ends.
 */
#include "MorvaEngineRepack/Core/Remote/RemoteSnapshotLoader.hpp"

#include "MorvaEngineRepack/Core/Format/LocalFile.hpp"
#include "MorvaEngineRepack/Core/System/Posix.hpp"
#include "MorvaEngineRepack/Core/Workflow/RepackError.hpp"

#include <cstring>
#include <filesystem>

namespace morva {
namespace {

using E = RepackError;

// Removes the files it holds when it goes out of scope, whatever happened.
struct TemporaryFiles {
    std::vector<std::string> paths;
    // Removes in reverse order of addition and ignores removal errors, so an exception already in
    // flight is never replaced.
    ~TemporaryFiles() {
        for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
            std::error_code ignored;
            std::filesystem::remove(*it, ignored);
        }
    }
};

} // namespace

RemoteSnapshot RemoteSnapshotLoader::load(const HuggingFaceRemoteSource& remote, bool requireKnownSource,
                                          const std::string& metadataDirectory, RepackAudit* audit,
                                          std::stop_token stop,
                                          const SourceFingerprint::Table* knownSources) {
    Posix::mkdirP(metadataDirectory);
    // The index is resolved through the unpinned source; its commit becomes the pin for everything
    // else, so a branch that moves during loading cannot mix files of two commits.
    const RemoteFileInfo indexInfo = remote.resolveFileInfo(IndexLoader::indexFileName, audit, stop);
    const std::string commit = indexInfo.resolvedCommit;
    const HuggingFaceRemoteSource source = remote.pinned(commit);

    const RemoteFileInfo configInfo = source.resolveFileInfo(IndexLoader::configFileName, audit, stop);
    if (configInfo.resolvedCommit != commit)
        throw RepackError(E::RemoteProtocolInvalid{"config commit differs from index commit"});
    // Both files are written only after the config commit matched, so a mismatch leaves the
    // metadata directory without new files.
    source.fetchSmallFile(IndexLoader::indexFileName, indexInfo, indexCapBytes,
                          metadataDirectory + "/" + IndexLoader::indexFileName, audit, stop);
    source.fetchSmallFile(IndexLoader::configFileName, configInfo, configCapBytes,
                          metadataDirectory + "/" + IndexLoader::configFileName, audit, stop);

    RemoteSnapshot snapshot;
    snapshot.metadata = IndexLoader::load(metadataDirectory);
    // The digest checked is the one IndexLoader computed over the downloaded index file.
    if (requireKnownSource) {
        auto known = knownSources
                         ? SourceFingerprint::modelID(snapshot.metadata.indexSha256Hex, *knownSources)
                         : SourceFingerprint::modelID(snapshot.metadata.indexSha256Hex);
        if (!known)
            throw RepackError(
                E::SourceFingerprintRejected{snapshot.metadata.indexPath, snapshot.metadata.indexSha256Hex});
    }
    snapshot.arch = ArchInfo::load(snapshot.metadata.configPath);
    snapshot.remoteFiles.emplace(IndexLoader::indexFileName, indexInfo);
    snapshot.remoteFiles.emplace(IndexLoader::configFileName, configInfo);

    for (const auto& name : snapshot.metadata.shardFilenames) {
        const RemoteFileInfo info = source.resolveFileInfo(name, audit, stop);
        if (info.resolvedCommit != commit)
            throw RepackError(
                E::RemoteProtocolInvalid{"shard " + name + " commit differs from index commit"});
        // The header is read with range requests, so a shard without byte-range support cannot be
        // inspected.
        if (!info.acceptsRanges)
            throw RepackError(E::RemoteProtocolInvalid{"shard " + name + " does not advertise byte ranges"});
        snapshot.remoteFiles[name] = info;

        // Declared inside the loop so each shard's two temporary files are removed at the end of
        // its pass, or when anything in it throws.
        TemporaryFiles temporaries;
        auto prefixFile = source.downloadRangeToTempFile(
            name, info, 0, 8, std::nullopt, [](uint64_t) {}, audit, stop);
        temporaries.paths.push_back(prefixFile.path);
        const std::vector<char> prefix = readWholeLocalFile(prefixFile.path);
        if (prefix.size() != 8)
            throw RepackError(E::SafetensorsHeaderInvalid{name, "short header prefix"});
        uint64_t headerLength = 0;
        // The 8-byte prefix is a little-endian length: bytes 10 01 00 00 00 00 00 00 give 0x0110,
        // a header of 272 bytes.
        for (int i = 7; i >= 0; --i)
            headerLength = (headerLength << 8) | static_cast<uint8_t>(prefix[static_cast<size_t>(i)]);
        // The header must lie within the file after the prefix and within the parser's limit
        // before any of it is downloaded.
        if (headerLength > Safetensors::maxHeaderBytes || headerLength > info.size - 8)
            throw RepackError(E::SafetensorsHeaderTooLarge{name, headerLength});

        auto headerFile = source.downloadRangeToTempFile(
            name, info, 8, static_cast<int64_t>(headerLength), std::nullopt, [](uint64_t) {}, audit, stop);
        temporaries.paths.push_back(headerFile.path);
        const std::vector<char> header = readWholeLocalFile(headerFile.path);
        // The whole file size is passed along with the header bytes.
        snapshot.shardHeaders.push_back(Safetensors::parseHeaderBytes(
            name, info.size,
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(header.data()), header.size())));
    }
    // The commit and directory are set only after every shard header parsed, just before
    // returning.
    snapshot.resolvedCommit = commit;
    snapshot.metadataDirectory = metadataDirectory;
    return snapshot;
}

} // namespace morva
