#pragma once
// The installer's client for one repository on the hub: file URLs at a commit, file metadata
// from a HEAD request, small files fetched whole into place, and byte ranges downloaded into
// temporary files. Every operation runs inside the retry loop. The client is a value.

#include "MorvaEngineRepack/Core/Remote/RemoteDownloadSession.hpp"
#include "MorvaEngineRepack/Core/Remote/RemoteRetry.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace morva {

class RepackAudit;

struct RemoteFileInfo {
    std::string filename;
    std::string resolvedCommit; // 40 hexadecimal characters
    uint64_t size = 0;
    std::optional<std::string> etag; // as received
    std::optional<std::string> xetHash;
    bool acceptsRanges = false;

    bool operator==(const RemoteFileInfo&) const = default;
};

struct TemporaryRangeFile {
    std::string path;
    uint64_t byteCount = 0;

    bool operator==(const TemporaryRangeFile&) const = default;
};

struct HuggingFaceRemoteSource {
    std::string repoID;            // owner/name
    std::string requestedRevision; // the pinned commit
    std::optional<std::string> resolvedCommit;
    std::optional<std::string> token; // HF_TOKEN as set; an empty value is still a token
    std::shared_ptr<const RemoteDownloadSession> downloadSession;
    std::string baseURL;       // the hub's HTTPS root
    std::string tempDirectory; // where ranged downloads without a target path go
    RemoteRetryPolicy retryPolicy;
    RemoteRetryClock retryClock = RemoteRetryClock::system();

    // A copy bound to `commit`.
    HuggingFaceRemoteSource pinned(const std::string& commit) const;

    // baseURL/owner/name/resolve/<commit>/<file path>. Throws configurationInvalid.
    std::string fileURL(const std::string& filename) const;

    RemoteFileInfo resolveFileInfo(const std::string& filename, RepackAudit* audit,
                                   std::stop_token stop = {}) const;

    // Downloads the whole file into `outputPath` (replacing a regular file), or throws with
    // nothing left behind.
    void fetchSmallFile(const std::string& filename, const RemoteFileInfo& info, uint64_t capBytes,
                        const std::string& outputPath, RepackAudit* audit, std::stop_token stop = {}) const;

    // Downloads [offset, offset + length) into `targetPath`, or a fresh temporary file in
    // tempDirectory. `progress(0)` starts every attempt. The caller owns the returned file.
    TemporaryRangeFile downloadRangeToTempFile(const std::string& filename, const RemoteFileInfo& info,
                                               uint64_t offset, int64_t length,
                                               const std::optional<std::string>& targetPath,
                                               const RemoteProgress& progress, RepackAudit* audit,
                                               std::stop_token stop = {}) const;

    // Downloads [offset, offset + buffer size) into `buffer`, under the same checks, retries and
    // progress as downloadRangeToTempFile; returns the byte count.
    uint64_t downloadRange(const std::string& filename, const RemoteFileInfo& info, uint64_t offset,
                           std::span<uint8_t> buffer, const RemoteProgress& progress, RepackAudit* audit,
                           std::stop_token stop = {}) const;

    // The headers every request carries: the bearer token to the hub's own host only, and
    // "Accept-Encoding: identity".
    void applyHeaders(HttpRequest& request) const;

  private:
    RemoteFileInfo resolveFileInfoOnce(const std::string& filename, std::stop_token stop) const;
    // The ranged GET of [offset, offset + length) and what its answer must be; nothing for an
    // empty range. Throws for a negative length or a range past the end of the file.
    std::optional<std::pair<HttpRequest, RemoteRangeExpectation>> rangeRequest(const std::string& filename,
                                                                               const RemoteFileInfo& info,
                                                                               uint64_t offset,
                                                                               int64_t length) const;
    TemporaryRangeFile downloadRangeToTempFileOnce(const std::string& filename, const RemoteFileInfo& info,
                                                   uint64_t offset, int64_t length,
                                                   const std::optional<std::string>& targetPath,
                                                   const RemoteProgress& progress,
                                                   std::stop_token stop) const;
};

// True for exactly 40 hexadecimal characters: the only commit text put into URLs and files.
bool isFullCommitHash(std::string_view text);

} // namespace morva
