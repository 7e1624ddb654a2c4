/*
 * Runs one remote install under the install lock: it validates the options, sorts out leftover
 * state (a promoted install, a saved download or none), then fetches the source metadata and
 * builds the repack plan and the range plan. It checks disk space and creates the output files
 * before the first checkpoint write, and on a resume it reconciles the saved ranges instead.
 * Ranges are then downloaded and each commit rewrites the checkpoint. Weight files, layout,
 * sidecars and manifest are recorded, and the partial directory is renamed or swapped into place
 * before the checkpoint is removed. Static helpers discard or inspect the saved state under the
 * same lock.
 */
#include "MorvaEngineRepack/Core/Remote/RemoteStreamingRepacker.hpp"

#include "MorvaEngineRepack/Core/Format/VexlorJSON.hpp"
#include "MorvaEngineRepack/Core/Format/VexlorLayoutValidator.hpp"
#include "MorvaEngineRepack/Core/Remote/SourceByteProvider.hpp"
#include "MorvaEngineRepack/Core/System/DiskSpaceChecker.hpp"
#include "MorvaEngineRepack/Core/System/Posix.hpp"
#include "MorvaEngineRepack/Core/Workflow/RepackError.hpp"
#include "Platform/Cancellation.hpp"

#include <filesystem>
#include <fstream>
#include <set>

namespace morva {
namespace {

using E = RepackError;
using Kind = Posix::EntryKind;
using Progress = ModelInstallProgress;

// Throws ConfigurationInvalid naming `what` rather than letting the sum wrap, so every size total
// below either is exact or ends the run.
uint64_t checkedAdd(uint64_t a, uint64_t b, const char* what) {
    uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        throw RepackError(E::ConfigurationInvalid{std::string(what) + " overflows UInt64"});
    return sum;
}

// Used for experts-per-layer times stride, for which a wrapped product would understate the output
// size.
uint64_t checkedMul(uint64_t a, uint64_t b, const char* what) {
    uint64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product))
        throw RepackError(E::ConfigurationInvalid{std::string(what) + " overflows UInt64"});
    return product;
}

// An empty callback is allowed; events are then dropped.
void emit(const ModelInstallProgressCallback& progress, Progress::Event event) {
    if (progress)
        progress(Progress{std::move(event)});
}

// Used only on cleanup paths, where a removal error must not replace the error already being
// reported.
void removeTreeIgnoringErrors(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

// The scratch entries of the partial directory: the range file, the source metadata, and the
// temporary downloads an earlier, killed run may have left behind. None may reach the model.
void removeScratchEntries(const RemoteInstallPaths& paths) {
    std::error_code ignored;
    std::filesystem::remove(paths.rangeTemporaryFile, ignored);
    std::filesystem::remove_all(paths.metadataDirectory, ignored);
    // With the error_code overload, a missing partial directory yields an end iterator, so the
    // loop simply does nothing.
    for (const auto& entry : std::filesystem::directory_iterator(paths.partialDirectory, ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("morvaengine-range-") && name.ends_with(".tmp"))
            std::filesystem::remove(entry.path(), ignored);
    }
}

// The pointer refers into `plan.layers` and stays valid only while `plan` lives; nullptr when no
// layer has experts.
const LayerFilePlan* firstLayerWithExperts(const RepackPlan& plan) {
    for (const auto& layer : plan.layers)
        if (layer.expertsPerLayer >= 1)
            return &layer;
    return nullptr;
}

} // namespace

// The start time is taken here, so the audit's wall time covers everything from construction to
// the end of runPrepared.
RemoteStreamingRepacker::RemoteStreamingRepacker(RemoteStreamingRepackOptions options, RepackAudit& audit)
    : options_(std::move(options)), audit_(audit), startTime_(std::chrono::steady_clock::now()) {}

void RemoteStreamingRepacker::validateOptions() const {
    // Inclusive bounds: 1 through RemoteChunkPolicy::maxBytes.
    if (options_.rangeChunkBytes < 1 || options_.rangeChunkBytes > RemoteChunkPolicy::maxBytes)
        throw RepackError(
            E::ConfigurationInvalid{"bad range chunk bytes " + std::to_string(options_.rangeChunkBytes)});
    // Inclusive bounds: 1 through 1048575 bytes per write tile.
    if (options_.writeTileBytes < 1 || options_.writeTileBytes > 1048575)
        throw RepackError(
            E::ConfigurationInvalid{"bad write tile bytes " + std::to_string(options_.writeTileBytes)});
    // Zero retries is accepted; only negative counts are rejected.
    if (options_.rangeRetryAttempts < 0)
        throw RepackError(E::ConfigurationInvalid{"bad range retry attempts " +
                                                  std::to_string(options_.rangeRetryAttempts)});
}

// A nullopt commit lets the loader resolve the requested revision; a value pins every request to
// that commit. Only the attempt count and base delay of the retry policy come from the options.
HuggingFaceRemoteSource RemoteStreamingRepacker::hubClient(const std::optional<std::string>& resolvedCommit,
                                                           const std::string& tempDirectory) const {
    HuggingFaceRemoteSource remote;
    remote.repoID = options_.repoID;
    remote.requestedRevision = options_.revision;
    remote.resolvedCommit = resolvedCommit;
    remote.token = options_.token;
    remote.downloadSession = options_.downloadSession;
    remote.baseURL = options_.baseURL;
    remote.tempDirectory = tempDirectory;
    remote.retryPolicy = RemoteRetryPolicy{options_.rangeRetryAttempts, options_.retryBaseDelayNs,
                                           16000000000ull, 3600000000000ull};
    return remote;
}

RemoteStreamingRepackResult RemoteStreamingRepacker::run(const ModelInstallProgressCallback& progress,
                                                         std::stop_token stop) {
    // Options are checked before the lock is taken, so bad options never touch the output
    // location.
    validateOptions();
    // The lock lives until run returns or throws, covering runPrepared and the cleanup in the
    // catch block below.
    InstallLock lock = InstallLock::acquire(options_.outputDir);
    const RemoteInstallPaths& paths = lock.paths();
    // A checkpoint write that a killed run left unfinished; the checkpoint itself is whole.
    Posix::removeAtomicWriteTemporary(paths.checkpointFile);
    // Checked before the existing-output test, because an already promoted install has a final
    // directory and would otherwise be rejected when overwrite is off.
    if (auto finished = finishPromotedInstall(paths))
        return *finished;
    if (Posix::entryKind(paths.finalDirectory) == Kind::directory && !options_.overwrite)
        throw RepackError(
            E::ConfigurationInvalid{"output directory already exists: " + paths.finalDirectory});
    const bool partial = Posix::entryKind(paths.partialDirectory) != Kind::absent;
    const Kind checkpointKind = Posix::entryKind(paths.checkpointFile);
    const bool checkpoint = checkpointKind != Kind::absent;
    // Both present or both absent is the only consistent state; one without the other is reported
    // as corrupt.
    if (partial != checkpoint)
        throw RepackError(E::InstallStateCorrupt{paths.partialDirectory,
                                                 "partial directory and checkpoint must exist together"});
    if (options_.resume && !checkpoint)
        throw RepackError(E::InstallStateMissing{paths.checkpointFile});
    if (!options_.resume && checkpoint)
        throw RepackError(E::InstallStateIncompatible{"saved download exists; resume or discard it"});

    // Both branches leave exactly one of "fresh run" (no checkpoint) or "resume" (checkpoint
    // present) going into runPrepared.
    try {
        return runPrepared(paths, progress, stop);
    } catch (...) {
        // Cleanup happens only on a fresh run. If the failure came after the first checkpoint
        // write (for example during the range copy), the checkpoint exists and the partial
        // directory is kept for a resume. If it came earlier (for example during the metadata
        // fetch), the partial directory is removed.
        if (checkpointKind != Kind::regular) {
            bool saved = false;
            try {
                // If even this check fails, the download is treated as unsaved and removed.
                saved = Posix::entryKind(paths.checkpointFile) != Kind::absent;
            } catch (...) {
            }
            if (!saved)
                removeTreeIgnoringErrors(paths.partialDirectory);
        }
        // The original failure is always rethrown, whatever the cleanup did.
        throw;
    }
}

std::optional<RemoteStreamingRepackResult>
RemoteStreamingRepacker::finishPromotedInstall(const RemoteInstallPaths& paths) {
    // A run killed between the promotion and the removal of its checkpoint leaves the finished
    // model beside a stale saved download (after an overwrite, the partial path holds the old
    // model). Resuming it must not download the model again.
    if (!options_.resume || options_.dryRunSpaceCheck ||
        Posix::entryKind(paths.finalDirectory) != Kind::directory ||
        Posix::entryKind(paths.checkpointFile) != Kind::regular)
        return std::nullopt;
    // Called outside run's try block, so a failing load here propagates without touching the
    // partial directory.
    const RemoteInstallCheckpoint checkpoint = RemoteInstallCheckpoint::load(paths.checkpointFile);
    // A source mismatch is not an error here; it only means the output is not this checkpoint's
    // install, and the normal rules in run apply.
    if (checkpoint.repoID != options_.repoID || checkpoint.requestedRevision != options_.revision ||
        !installedOutputMatches(checkpoint, paths.finalDirectory))
        return std::nullopt;
    // The partial directory goes first and the checkpoint last, and the parent directory is
    // flushed so both removals are durable.
    std::filesystem::remove_all(paths.partialDirectory);
    std::filesystem::remove(paths.checkpointFile);
    Posix::fsyncDirectory(paths.parentDirectory);

    RemoteStreamingRepackResult result;
    result.outputDir = options_.outputDir;
    result.resolvedCommit = checkpoint.resolvedCommit;
    // Nothing is downloaded, so the counts come from the checkpoint and all source bytes count as
    // reused.
    result.rangeRequestCount = static_cast<int64_t>(checkpoint.completedRanges.size());
    result.remoteBytesToDownload = checkpoint.totalSourceBytes;
    result.reusedBytes = checkpoint.totalSourceBytes;
    return result;
}

RemoteStreamingRepackResult RemoteStreamingRepacker::runPrepared(const RemoteInstallPaths& paths,
                                                                 const ModelInstallProgressCallback& progress,
                                                                 std::stop_token stop) {
    throwIfCancelled(stop);
    std::optional<RemoteInstallCheckpoint> loaded;
    if (options_.resume) {
        loaded = RemoteInstallCheckpoint::load(paths.checkpointFile);
        // A resume requires the same repository and requested revision as the saved download.
        if (loaded->repoID != options_.repoID || loaded->requestedRevision != options_.revision)
            throw RepackError(E::InstallStateIncompatible{"saved download belongs to a different source"});
    }
    // A resume pins the commit saved in the checkpoint, so the snapshot cannot move to a newer
    // commit of the same revision.
    const HuggingFaceRemoteSource remote =
        hubClient(loaded ? std::optional(loaded->resolvedCommit) : std::nullopt, paths.partialDirectory);

    emit(progress, Progress::DownloadingMetadata{});
    const RemoteSnapshot snapshot = RemoteSnapshotLoader::load(remote, options_.requireKnownSource,
                                                               paths.metadataDirectory, &audit_, stop);
    throwIfCancelled(stop);
    const RepackPlan plan =
        RepackPlanner::plan(snapshot.metadata, snapshot.arch, snapshot.shardHeaders, paths.partialDirectory);
    const RangeCopyPlan rangePlan =
        RangeCopyPlanner::plan(plan, options_.rangeChunkBytes, "identity", std::nullopt);

    RemoteInstallCheckpoint checkpoint;
    // A fresh checkpoint is only filled in here; it is first written after the dry-run return, so
    // a dry run never leaves a checkpoint.
    if (!loaded) {
        checkpoint.repoID = options_.repoID;
        checkpoint.requestedRevision = options_.revision;
        checkpoint.resolvedCommit = snapshot.resolvedCommit;
        checkpoint.sourceIndexSHA256 = snapshot.metadata.indexSha256Hex;
        checkpoint.planFingerprint = rangePlan.canonicalFingerprint;
        checkpoint.totalSourceBytes = rangePlan.remoteBytesToDownload;
    } else {
        checkpoint = *loaded;
        // Any change of commit, source index, byte total or plan fingerprint makes the saved
        // ranges meaningless, so the resume is refused.
        if (checkpoint.resolvedCommit != snapshot.resolvedCommit ||
            checkpoint.totalSourceBytes != rangePlan.remoteBytesToDownload ||
            checkpoint.repoID != options_.repoID || checkpoint.requestedRevision != options_.revision ||
            checkpoint.sourceIndexSHA256 != snapshot.metadata.indexSha256Hex ||
            checkpoint.planFingerprint != rangePlan.canonicalFingerprint)
            throw RepackError(E::InstallStateIncompatible{"saved download source or copy plan changed"});
        // When the files still fit the plan, only ranges whose destination bytes still match their
        // digest are kept; otherwise every range is downloaded again.
        if (outputFilesMatch(plan, rangePlan)) {
            checkpoint.completedRanges = validatedCompletedRanges(
                checkpoint.completedRanges, rangePlan.coalescedCopies, paths.partialDirectory);
        } else {
            // The saved files do not fit the plan: empty the partial directory, but keep the source
            // metadata this run just fetched, from which the tokenizer's "config.json" is copied.
            checkpoint.completedRanges.clear();
            for (const auto& entry : std::filesystem::directory_iterator(paths.partialDirectory))
                if (entry.path() != paths.metadataDirectory)
                    std::filesystem::remove_all(entry.path());
            Posix::mkdirP(paths.partialDirectory);
            createOutputFiles(plan, paths, stop);
        }
        // The pruned checkpoint is made durable before any new download, so a kill now cannot
        // revive a range that failed validation.
        checkpoint.write(paths.checkpointFile, paths.parentDirectory);
    }

    // The total is the index, plus the resident file, plus experts times stride for each expert
    // layer. Example: 4096 + 1000000 + 2 layers × 8 × 1048576 = 17781312 bytes.
    uint64_t outputBytes = checkedAdd(plan.resident.indexSize, plan.resident.residentSize, "output size");
    for (const auto& layer : plan.layers)
        if (layer.expertsPerLayer >= 1)
            outputBytes = checkedAdd(
                outputBytes,
                checkedMul(static_cast<uint64_t>(layer.expertsPerLayer), layer.expertStride, "layer size"),
                "output size");
    emit(progress, Progress::Planning{rangePlan.remoteBytesToDownload, outputBytes});

    uint64_t done = 0;
    for (const auto& r : checkpoint.completedRanges)
        done = checkedAdd(done, r.destinationBytes, "completed bytes");
    // The reserve is the output not yet written plus one range chunk. Example: 17781312 output
    // with 8388608 done and a 1048576 chunk gives 10441280. When done is at least the output, only
    // the chunk remains.
    const uint64_t toReserve =
        checkedAdd(outputBytes > done ? outputBytes - done : 0,
                   static_cast<uint64_t>(options_.rangeChunkBytes), "bytes to reserve");
    // The output directory does not exist yet: measure the directory that will hold it.
    Posix::mkdirP(paths.parentDirectory);
    const DiskSpaceRequirement requirement =
        DiskSpaceChecker::measure(paths.parentDirectory, toReserve, options_.minFreeReserveBytes);
    // On a fresh run this throws before any output file is created; the run's catch then removes
    // the partial directory holding the fetched metadata.
    if (!requirement.canInstall())
        throw RepackError(E::DiskSpaceInsufficient{requirement.path, requirement.requiredBytes,
                                                   requirement.availableBytes});
    emit(progress, Progress::CheckingDisk{requirement});
    throwIfCancelled(stop);

    audit_.remoteRepoID = options_.repoID;
    audit_.remoteRequestedRevision = options_.revision;
    audit_.remoteResolvedCommit = snapshot.resolvedCommit;
    audit_.remoteRangeStreamingSupported = true;
    audit_.remoteGapBytesDownloaded = rangePlan.remoteGapBytesDownloaded;
    audit_.sourceSnapshotSha256 = snapshot.metadata.indexSha256Hex;
    audit_.bitWidthOverridesHonored = static_cast<int64_t>(snapshot.metadata.bitsOverrides.size());
    audit_.tensorsDroppedMultimodal = plan.excludedMultimodalTensorNames;
    audit_.packedExpertLayoutMode = "identity";

    RemoteStreamingRepackResult result;
    result.outputDir = options_.outputDir;
    result.resolvedCommit = snapshot.resolvedCommit;
    result.plan = plan;
    result.rangeRequestCount = static_cast<int64_t>(rangePlan.coalescedCopies.size());
    result.remoteBytesToDownload = rangePlan.remoteBytesToDownload;
    result.remoteGapBytesDownloaded = rangePlan.remoteGapBytesDownloaded;
    // Reuse is counted in source bytes, while the disk reserve above counts destination bytes.
    uint64_t reused = 0;
    for (const auto& r : checkpoint.completedRanges)
        reused = checkedAdd(reused, r.sourceBytes, "reused bytes");
    result.reusedBytes = reused;

    if (options_.dryRunSpaceCheck) {
        // A fresh dry run removes the metadata it fetched into the partial directory. A resumed
        // one keeps the saved download, whose checkpoint was already rewritten.
        if (!loaded)
            removeTreeIgnoringErrors(paths.partialDirectory);
        result.remoteRetryCount = audit_.remoteRangeRetries;
        result.dryRun = true;
        return result;
    }
    // From here on, a fresh run has both the partial directory and the checkpoint, which is the
    // pairing that run and inspectPersistentInstall require.
    if (!loaded) {
        emit(progress, Progress::ReservingOutput{outputBytes});
        createOutputFiles(plan, paths, stop);
        checkpoint.write(paths.checkpointFile, paths.parentDirectory);
    }

    // The ranges are read from the commit the snapshot resolved, whatever a later answer says.
    const HTTPRangeSourceByteProvider provider(hubClient(snapshot.resolvedCommit, paths.partialDirectory),
                                               snapshot.remoteFiles, options_.writeTileBytes);
    // The audit counter is cumulative; the difference taken at the end gives the bytes fetched by
    // this run alone.
    const uint64_t downloadedBefore = audit_.remoteBytesDownloaded;
    const uint64_t total = rangePlan.remoteBytesToDownload;
    emit(progress, Progress::CopyingPayload{reused, 0, total});
    std::set<std::string> completedIDs;
    for (const auto& r : checkpoint.completedRanges)
        completedIDs.insert(r.id);
    // Ranges whose id is in `completedIDs` are skipped. Each finished range goes through
    // commitRange, which rewrites the checkpoint, and progress reports `reused` plus the bytes
    // downloaded so far in this run.
    provider.copyBatch(
        rangePlan.coalescedCopies, completedIDs, paths.partialDirectory, paths.rangeTemporaryFile, audit_,
        [&](uint64_t n) {
            emit(progress, Progress::CopyingPayload{reused, n, total});
        },
        [&](const RemoteCompletedRange& r) { commitRange(checkpoint, r, paths); }, stop);

    // Pairs of (path inside the model, path on disk): the resident file as model_weights.bin and
    // each expert layer under packed_experts by its file name.
    std::vector<std::pair<std::string, std::string>> weightFiles = {
        {"model_weights.bin", plan.resident.path}};
    for (const auto& layer : plan.layers)
        if (layer.expertsPerLayer >= 1)
            weightFiles.emplace_back(
                "packed_experts/" + std::filesystem::path(layer.path).filename().string(), layer.path);
    recordOutputFiles(weightFiles, progress, stop);

    const LayerFilePlan* first = firstLayerWithExperts(plan);
    // A stride of 0 is passed on when no layer has experts.
    const uint64_t expertStride = first ? first->expertStride : 0;
    const std::string layout = VexlorJSON::encodeLayout(plan, expertStride);
    const std::string packedDirectory = paths.partialDirectory + "/packed_experts";
    const std::string layoutPath = packedDirectory + "/layout.json";
    Posix::mkdirP(packedDirectory);
    // Flushed with its directory: the finished model must survive a crash after promotion.
    Posix::atomicWrite(std::span(reinterpret_cast<const uint8_t*>(layout.data()), layout.size()), layoutPath,
                       packedDirectory, {}, Posix::modelFileMode);
    audit_.recordWrite(static_cast<int64_t>(layout.size()));
    // The layout is validated against the plan from the file just written, before it is recorded
    // in the audit.
    VexlorLayoutValidator::validate(layoutPath, plan);
    recordOutputFile("packed_experts/layout.json", layoutPath, progress, stop);
    throwIfCancelled(stop);

    copyRemoteMetadataSidecars(snapshot, remote, paths.partialDirectory, progress, stop);
    // Runs after the sidecars are copied and before the directory identity is taken, so the
    // promoted directory holds no scratch entries.
    removeScratchEntries(paths);
    // Recorded before the promotion, so that a resume after a kill tells this directory, once
    // promoted, from an older install that stays at the output until the swap.
    checkpoint.builtDirectory = Posix::entryIdentity(paths.partialDirectory);
    checkpoint.write(paths.checkpointFile, paths.parentDirectory);
    emit(progress, Progress::Finalizing{});
    throwIfCancelled(stop);
    // The manifest comes after the checkpoint names the built directory, so it is written into the
    // directory the checkpoint already identifies.
    writeManifest(plan, paths.partialDirectory, snapshot.metadata, expertStride, snapshot.resolvedCommit);
    throwIfCancelled(stop);

    // With an existing output, the swap leaves the old model at the partial path; it is removed
    // only after the swap is flushed. Otherwise a plain rename promotes the directory.
    if (Posix::entryKind(paths.finalDirectory) == Kind::directory) {
        Posix::renameSwap(paths.partialDirectory, paths.finalDirectory);
        Posix::fsyncDirectory(paths.parentDirectory);
        removeTreeIgnoringErrors(paths.partialDirectory);
    } else {
        Posix::rename(paths.partialDirectory, paths.finalDirectory);
        Posix::fsyncDirectory(paths.parentDirectory);
    }
    {
        // The checkpoint is removed last. If a kill comes before this, the next resume is
        // completed by finishPromotedInstall.
        std::error_code ignored;
        std::filesystem::remove(paths.checkpointFile, ignored);
    }
    audit_.wallTimeSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime_).count();
    audit_.wholeFileHeapBuffers = false;
    if (options_.copyAuditPath) {
        const std::string bytes = audit_.toJSONData(options_.outputDir);
        // The audit copy's parent directory is created first. The copy is written in place, and a
        // failed write throws.
        Posix::mkdirP(std::filesystem::path(*options_.copyAuditPath).parent_path().string());
        std::ofstream out(*options_.copyAuditPath, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out)
            throw std::system_error(errno, std::generic_category(), "write " + *options_.copyAuditPath);
    }
    result.remoteRetryCount = audit_.remoteRangeRetries;
    result.downloadedThisRunBytes = audit_.remoteBytesDownloaded - downloadedBefore;
    return result;
}

// Removes the atomic-write temporary, then the partial directory, then the checkpoint, and flushes
// the parent directory. It throws InstallStateMissing only when neither the partial directory nor
// the checkpoint existed, after the temporary has already been removed.
void RemoteStreamingRepacker::discardPartial(const std::string& outputDirectory) {
    InstallLock lock = InstallLock::acquire(outputDirectory);
    const RemoteInstallPaths& paths = lock.paths();
    const bool partial = Posix::entryKind(paths.partialDirectory) != Kind::absent;
    const bool checkpoint = Posix::entryKind(paths.checkpointFile) != Kind::absent;
    Posix::removeAtomicWriteTemporary(paths.checkpointFile);
    if (partial)
        std::filesystem::remove_all(paths.partialDirectory);
    if (!partial && !checkpoint)
        throw RepackError(E::InstallStateMissing{paths.checkpointFile});
    if (checkpoint)
        std::filesystem::remove(paths.checkpointFile);
    Posix::fsyncDirectory(paths.parentDirectory);
}

// Returns nothing when neither entry exists. It returns the checkpoint only for a directory plus a
// regular checkpoint file saved for the same source, and throws for a different source. Any other
// combination, such as only one entry or wrong entry kinds, is reported as corrupt.
std::optional<RemoteInstallCheckpoint> RemoteStreamingRepacker::inspectPersistentInstall(
    const std::string& outputDirectory, const std::string& repoID, const std::string& requestedRevision) {
    InstallLock lock = InstallLock::acquire(outputDirectory);
    const RemoteInstallPaths& paths = lock.paths();
    const Kind partial = Posix::entryKind(paths.partialDirectory);
    const Kind checkpoint = Posix::entryKind(paths.checkpointFile);
    if (partial == Kind::absent && checkpoint == Kind::absent)
        return std::nullopt;
    if (partial == Kind::directory && checkpoint == Kind::regular) {
        auto saved = RemoteInstallCheckpoint::load(paths.checkpointFile);
        if (saved.repoID == repoID && saved.requestedRevision == requestedRevision)
            return saved;
        throw RepackError(E::InstallStateIncompatible{"saved download belongs to a different source"});
    }
    throw RepackError(E::InstallStateCorrupt{paths.partialDirectory,
                                             "partial directory and checkpoint must exist together"});
}

} // namespace morva
