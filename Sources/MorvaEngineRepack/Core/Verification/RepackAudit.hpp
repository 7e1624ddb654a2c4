#pragma once
// The record of one install run: byte and tile counters, buffer high-water marks, retried
// requests, the source's identity and the finished output files. Its output-file list is
// also the file list of manifest.json and of the receipt.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morva {

class RepackAudit {
  public:
    struct OutputFile {
        std::string relativePath; // relative to the model directory, "/" separated
        uint64_t size = 0;
        std::string sha256; // 64 lower-case hexadecimal characters
        bool operator==(const OutputFile&) const = default;
    };

    struct RemoteRetryRecord {
        std::string label;   // the operation and its file
        int64_t attempt = 0; // 1-based number of the attempt that failed
        std::string detail;  // the error of that attempt
        bool operator==(const RemoteRetryRecord&) const = default;
    };

    // Byte and tile counters wrap modulo 2^64 rather than fail.
    uint64_t sourceBytesRead = 0;
    uint64_t outputBytesWritten = 0;
    uint64_t intentionalCopyBytes = 0;
    uint64_t byteCopyTiles = 0;
    int64_t largestScratchBytes = 0;
    bool wholeFileHeapBuffers = false;
    bool platformMemmoveObserved = false;
    int64_t mallocCountObserved = 0;
    int64_t bitWidthOverridesHonored = 0;
    std::string sourceSnapshotSha256;
    std::vector<std::string> tensorsDroppedMultimodal;
    double wallTimeSeconds = 0.0;
    uint64_t peakRssBytes = 0;
    std::vector<OutputFile> outputFiles; // in the order the files were hashed
    std::vector<uint64_t> rssSamples;
    std::string packedExpertLayoutMode = "identity";
    std::optional<std::string> packedExpertLayoutOrderPath;
    std::optional<std::string> packedExpertLayoutOrderSha256;
    std::optional<std::string> packedExpertLayoutStrategy;
    int64_t packedExpertReorderedLayerCount = 0;
    int64_t packedExpertLayoutAuditLogicalIDCount = 0;
    bool packedExpertLayoutOffsetValidationPassed = false;
    uint64_t remoteBytesDownloaded = 0;
    uint64_t remoteGapBytesDownloaded = 0;
    uint64_t remoteRangeRequests = 0;
    uint64_t remoteRangeRetries = 0;
    bool remoteRangeStreamingSupported = false;
    int64_t largestRemoteTransferBytes = 0;
    int64_t largestRemotePayloadHeapBytes = 0;
    std::optional<std::string> remoteRepoID;
    std::optional<std::string> remoteRequestedRevision;
    std::optional<std::string> remoteResolvedCommit;
    std::vector<RemoteRetryRecord> remoteRetries;
    std::vector<std::string> stalePartialsRemoved;

    // Counts take a non-negative number (the caller's duty).
    void recordRead(int64_t bytes) { sourceBytesRead += static_cast<uint64_t>(bytes); }
    void recordWrite(int64_t bytes) { outputBytesWritten += static_cast<uint64_t>(bytes); }
    void recordTile(int64_t bytes) {
        byteCopyTiles += 1;
        intentionalCopyBytes += static_cast<uint64_t>(bytes);
    }
    void recordRemoteRetry(std::string label, int64_t attempt, std::string detail);

    // Samples the process's resident memory; a failed sample changes nothing.
    void sampleRSS();

    // The copy audit document: pretty JSON, sorted keys, slashes unescaped. `outputDir` is
    // written unchanged. Throws std::invalid_argument for text that is not valid UTF-8 or a
    // non-finite wall time.
    std::string toJSONData(const std::string& outputDir) const;
};

} // namespace morva
