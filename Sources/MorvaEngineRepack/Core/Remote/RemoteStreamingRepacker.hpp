#pragma once
// One install of the supported model: the lock, the saved-download rules, the metadata fetch,
// the plans, the output files and their reconciliation on a resume, the range copy with its
// checkpoint, the hashing, tokenizer files, manifest and receipt, and the promotion of the
// finished directory. Also the discarding of a saved download.

#include "MorvaEngineRepack/Core/Planning/RangeCopyPlanner.hpp"
#include "MorvaEngineRepack/Core/Planning/RepackPlanner.hpp"
#include "MorvaEngineRepack/Core/Remote/HuggingFaceRemote.hpp"
#include "MorvaEngineRepack/Core/Remote/RemoteInstallCheckpoint.hpp"
#include "MorvaEngineRepack/Core/Remote/RemoteSnapshotLoader.hpp"
#include "MorvaEngineRepack/Core/Remote/SupportedModelSource.hpp"
#include "MorvaEngineRepack/Core/System/InstallLock.hpp"
#include "MorvaEngineRepack/Core/Verification/RepackAudit.hpp"
#include "MorvaEngineRepack/Core/Workflow/ModelInstallProgress.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace morva {

struct RemoteStreamingRepackResult {
    std::string outputDir;
    std::string resolvedCommit;
    RepackPlan plan;
    int64_t rangeRequestCount = 0;
    uint64_t remoteBytesToDownload = 0;
    uint64_t remoteGapBytesDownloaded = 0;
    uint64_t remoteRetryCount = 0;
    uint64_t reusedBytes = 0;
    uint64_t downloadedThisRunBytes = 0;
    bool dryRun = false;
};

class RemoteStreamingRepacker {
  public:
    RemoteStreamingRepacker(RemoteStreamingRepackOptions options, RepackAudit& audit);

    // The install. Cancellation through `stop` ends it with CancellationError, handled like
    // any other failure.
    RemoteStreamingRepackResult run(const ModelInstallProgressCallback& progress, std::stop_token stop = {});

    // Removes a saved download (or what is left of one).
    static void discardPartial(const std::string& outputDirectory);
    // The saved checkpoint of that source, or nothing when the state is clean.
    static std::optional<RemoteInstallCheckpoint>
    inspectPersistentInstall(const std::string& outputDirectory, const std::string& repoID,
                             const std::string& requestedRevision);

    // Files of a fresh partial directory at their full size, flushed with their directory.
    void createOutputFiles(const RepackPlan& plan, const RemoteInstallPaths& paths,
                           std::stop_token stop) const;
    // True when the partial directory holds exactly the planned files and the resident index.
    static bool outputFilesMatch(const RepackPlan& plan, const RangeCopyPlan& rangePlan);
    // The completed ranges whose destination bytes are still intact, sorted by id.
    static std::vector<RemoteCompletedRange>
    validatedCompletedRanges(const std::vector<RemoteCompletedRange>& ranges,
                             const std::vector<CoalescedRangeCopy>& copies,
                             const std::string& partialDirectory);
    // True when `finalDirectory` already holds the finished install the checkpoint describes:
    // every range recorded, the directory the very one the checkpoint's install built (its
    // `builtDirectory`), the receipt naming that directory, repository and commit and the
    // manifest's digest, the manifest naming the source index, and every listed file present
    // with its listed size. Nothing is hashed; any unreadable piece answers false.
    static bool installedOutputMatches(const RemoteInstallCheckpoint& checkpoint,
                                       const std::string& finalDirectory);
    // Records one finished range in the checkpoint and rewrites it durably.
    static void commitRange(RemoteInstallCheckpoint& checkpoint, const RemoteCompletedRange& range,
                            const RemoteInstallPaths& paths);

    static bool isRemoteNotFound(const std::exception_ptr& error);

  private:
    void validateOptions() const;
    // A resume whose install was already promoted: the stale checkpoint and partial directory
    // are removed and the install is reported done. Nothing when the output is not that install.
    std::optional<RemoteStreamingRepackResult> finishPromotedInstall(const RemoteInstallPaths& paths);
    RemoteStreamingRepackResult runPrepared(const RemoteInstallPaths& paths,
                                            const ModelInstallProgressCallback& progress,
                                            std::stop_token stop);
    HuggingFaceRemoteSource hubClient(const std::optional<std::string>& resolvedCommit,
                                      const std::string& tempDirectory) const;

    // The same for several files, hashed side by side on a few threads; the events and the
    // audit's entries keep the order of `files` (relative path, absolute path).
    void recordOutputFiles(const std::vector<std::pair<std::string, std::string>>& files,
                           const ModelInstallProgressCallback& progress, std::stop_token stop);
    void recordOutputFile(const std::string& relativePath, const std::string& path,
                          const ModelInstallProgressCallback& progress, std::stop_token stop);
    void copyRemoteMetadataSidecars(const RemoteSnapshot& snapshot, const HuggingFaceRemoteSource& remote,
                                    const std::string& partialDir,
                                    const ModelInstallProgressCallback& progress, std::stop_token stop);
    void writeManifest(const RepackPlan& plan, const std::string& partialDir,
                       const IndexLoader::SourceMetadata& metadata, uint64_t expertStride,
                       const std::string& resolvedCommit);

    RemoteStreamingRepackOptions options_;
    RepackAudit& audit_;
    std::chrono::steady_clock::time_point startTime_;
};

} // namespace morva
