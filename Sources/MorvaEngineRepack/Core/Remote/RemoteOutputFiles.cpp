// The output files of a partial directory: their creation at full size, the check that a saved
// partial output still fits the plan, the completed ranges that survive a resume, and the
// commit of each finished range to the checkpoint.

#include "MorvaEngineFormat/VexlorManifestV1.hpp"
#include "MorvaEngineRepack/Core/Remote/RemoteStreamingRepacker.hpp"
#include "MorvaEngineRepack/Core/Remote/SourceByteProvider.hpp"
#include "MorvaEngineRepack/Core/System/Posix.hpp"
#include "MorvaEngineRepack/Core/System/VexlorDirectoryAccess.hpp"
#include "MorvaEngineRepack/Core/Verification/Sha256Stream.hpp"
#include "MorvaEngineRepack/Core/Verification/VerifiedInstallTool.hpp"
#include "MorvaEngineRepack/Core/Writing/AlignedBuffer.hpp"
#include "MorvaEngineRepack/Core/Writing/ResidentWriter.hpp"
#include "Platform/Cancellation.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

namespace morva {
namespace {

using E = RepackError;

// Stable, so ranges with equal ids keep their relative order; ids compare as plain strings.
void sortByID(std::vector<RemoteCompletedRange>& ranges) {
    std::stable_sort(
        ranges.begin(), ranges.end(),
        [](const RemoteCompletedRange& a, const RemoteCompletedRange& b) { return a.id < b.id; });
}

} // namespace

// Creates packed_experts and writes the resident file with its index. It then sizes each expert
// layer file to experts times stride before any range is copied, so later positional writes land
// inside existing files.
void RemoteStreamingRepacker::createOutputFiles(const RepackPlan& plan, const RemoteInstallPaths& paths,
                                                std::stop_token stop) const {
    Posix::mkdirP(paths.partialDirectory + "/packed_experts");
    {
        // The scope closes the resident descriptor right after its fsync.
        UniqueFd resident(ResidentWriter::createAndWriteIndex(plan.resident, audit_));
        Posix::fsync(resident.get(), plan.resident.path);
    }
    for (const auto& layer : plan.layers) {
        // Layers without experts get no file.
        if (layer.expertsPerLayer < 1)
            continue;
        throwIfCancelled(stop);
        UniqueFd fd = Posix::openCreateRW(layer.path);
        uint64_t size = 0;
        // Example: 128 experts with a stride of 2^57 overflow 64 bits and fail as a configuration
        // error instead of truncating to a wrong size.
        if (__builtin_mul_overflow(static_cast<uint64_t>(layer.expertsPerLayer), layer.expertStride, &size))
            throw RepackError(E::ConfigurationInvalid{"layer size overflows UInt64 for " + layer.path});
        Posix::ftruncate(fd.get(), layer.path, size);
        Posix::fsync(fd.get(), layer.path);
    }
    // Directory entries are flushed child first, then the partial directory, so the newly created
    // files are durable.
    Posix::fsyncDirectory(paths.partialDirectory + "/packed_experts");
    Posix::fsyncDirectory(paths.partialDirectory);
}

// Returns false instead of throwing when an expected output is missing, is not a regular file or
// has the wrong size. It also returns false when the resident file's leading bytes differ from the
// index re-encoded from the plan.
bool RemoteStreamingRepacker::outputFilesMatch(const RepackPlan& plan, const RangeCopyPlan& rangePlan) {
    // Expected outputs are resolved relative to the resident file's directory.
    const std::string root = std::filesystem::path(plan.resident.path).parent_path().string();
    for (const auto& expected : rangePlan.expectedOutputs) {
        const std::string path = root + "/" + expected.relativePath;
        if (Posix::entryKind(path) != Posix::EntryKind::regular)
            return false;
        UniqueFd fd = Posix::openReadNoFollow(path);
        if (Posix::fileSize(fd.get(), path) != expected.size)
            return false;
    }
    const std::vector<uint8_t> index = ResidentWriter::encodeIndex(plan.resident);
    UniqueFd fd = Posix::openReadNoFollow(plan.resident.path);
    // The clamp keeps the buffer between 1 byte and 512 KiB, and an empty index reads nothing.
    // Example: a 1,200,000-byte index is compared as chunks of 524288, 524288 and 151424 bytes.
    AlignedBuffer chunk(std::clamp<size_t>(index.size(), 1, 524288));
    for (size_t offset = 0; offset < index.size(); offset += chunk.size()) {
        const size_t n = std::min(chunk.size(), index.size() - offset);
        Posix::preadAll(fd.get(), plan.resident.path, chunk.data(), static_cast<int64_t>(n), offset);
        if (std::memcmp(chunk.data(), index.data() + offset, n) != 0)
            return false;
    }
    return true;
}

// A range whose id, source size or destination size disagrees with the copy plan makes the whole
// checkpoint corrupt. A range whose destination digest no longer matches the bytes on disk is only
// dropped, so that range is copied again.
std::vector<RemoteCompletedRange>
RemoteStreamingRepacker::validatedCompletedRanges(const std::vector<RemoteCompletedRange>& ranges,
                                                  const std::vector<CoalescedRangeCopy>& copies,
                                                  const std::string& partialDirectory) {
    std::map<std::string, const CoalescedRangeCopy*> byID;
    // emplace keeps the first copy seen for an id.
    for (const auto& copy : copies)
        byID.emplace(copy.id, &copy);
    std::vector<RemoteCompletedRange> kept;
    for (const auto& range : ranges) {
        auto copy = byID.find(range.id);
        uint64_t destinationBytes = 0;
        if (copy != byID.end())
            for (const auto& d : copy->second->destinations)
                destinationBytes += d.size;
        if (copy == byID.end() || range.sourceBytes != copy->second->size ||
            range.destinationBytes != destinationBytes)
            throw RepackError(
                E::InstallStateCorrupt{partialDirectory, "checkpoint contains an unknown range"});
        if (HTTPRangeSourceByteProvider::destinationDigest(*copy->second, partialDirectory) ==
            range.destinationDigest)
            kept.push_back(range);
    }
    sortByID(kept);
    return kept;
}

// True only when all of these hold: the checkpoint records the whole source as copied; it carries
// the identity of the directory it built; the output is that same directory; its receipt and
// manifest agree with the checkpoint; and the manifest's files have their recorded sizes. Any read
// or parse error yields false.
bool RemoteStreamingRepacker::installedOutputMatches(const RemoteInstallCheckpoint& checkpoint,
                                                     const std::string& finalDirectory) {
    uint64_t recorded = 0;
    for (const auto& range : checkpoint.completedRanges)
        if (__builtin_add_overflow(recorded, range.sourceBytes, &recorded))
            return false;
    if (recorded != checkpoint.totalSourceBytes || !checkpoint.builtDirectory)
        return false;
    try {
        // An older install of the same source at the output passes every check below (its
        // receipt and manifest may even be byte for byte those of this install); only the
        // directory itself tells whether this install was promoted.
        if (Posix::entryIdentity(finalDirectory) != *checkpoint.builtDirectory)
            return false;
        const VexlorDirectoryAccess access(finalDirectory);
        const auto manifestBytes =
            access.readMetadata("manifest.json", VerifiedInstallTool::manifestMaxBytes);
        const auto receipt = nlohmann::json::parse(
            access.readMetadata("verified-install.json", VerifiedInstallTool::metadataMaxBytes));
        Sha256Stream manifestDigest;
        manifestDigest.update(manifestBytes);
        // value with an empty default turns a missing field into a mismatch.
        if (receipt.value("modelDirectoryPath", "") != access.rootPath() ||
            receipt.value("sourceRepoID", "") != checkpoint.repoID ||
            receipt.value("sourceRevision", "") != checkpoint.resolvedCommit ||
            receipt.value("manifestSha256", "") != manifestDigest.finalizeHexString())
            return false;
        const VexlorManifestV1 manifest =
            VexlorManifestCodec::decode(std::string(manifestBytes.begin(), manifestBytes.end()));
        if (manifest.sourceSnapshotHash != "sha256:" + checkpoint.sourceIndexSHA256)
            return false;
        // Only sizes are compared here, not contents.
        for (const auto& [path, file] : manifest.files)
            if (access.fileSize(path) != file.size)
                return false;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Each finished range replaces any entry with the same id, the list is re-sorted, and the whole
// checkpoint is rewritten durably. After a crash, the file holds every range committed before it.
void RemoteStreamingRepacker::commitRange(RemoteInstallCheckpoint& checkpoint,
                                          const RemoteCompletedRange& range,
                                          const RemoteInstallPaths& paths) {
    std::erase_if(checkpoint.completedRanges,
                  [&](const RemoteCompletedRange& r) { return r.id == range.id; });
    checkpoint.completedRanges.push_back(range);
    sortByID(checkpoint.completedRanges);
    checkpoint.write(paths.checkpointFile, paths.parentDirectory);
}

} // namespace morva
