/*
 * Builds hub file URLs for a HuggingFaceRemoteSource and runs metadata lookups and ranged
 * downloads against them through downloadSession. fileURL checks the repo ID and filename, then
 * joins base, repo pieces, "resolve", the revision and the filename's pieces; a pinned copy puts
 * the resolved commit in place of the requested revision. resolveFileInfo sends a HEAD and reads
 * commit, size, ETag, xet hash and range support; rangeRequest turns an offset and length into a
 * ranged GET on the pinned commit, downloaded into a temporary file, a caller's buffer or, for
 * small files, a final path. Each public operation wraps one attempt in withRemoteRetries with the
 * source's policy and clock, labelled per filename for the audit.
 */
#include "MorvaEngineRepack/Core/Remote/HuggingFaceRemote.hpp"

#include "MorvaEngineRepack/Core/System/Posix.hpp"
#include "MorvaEngineRepack/Core/System/RandomUUID.hpp"
#include "MorvaEngineRepack/Core/Verification/RepackAudit.hpp"
#include "MorvaEngineRepack/Core/Workflow/RepackError.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

namespace morva {
namespace {

using E = RepackError;

// Splits on '/' and drops empty pieces: "a//b/" gives {"a", "b"}, and "" gives none.
std::vector<std::string> nonEmptyPieces(const std::string& text) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('/', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// An absent or empty header is nullopt; otherwise whatever parseHttpUnsigned makes of the value.
std::optional<uint64_t> sizeHeader(const HttpResponse& response, std::string_view name) {
    auto value = remoteHeader(response, name);
    if (!value || value->empty())
        return std::nullopt;
    return parseHttpUnsigned(*value);
}

} // namespace

// Exactly 40 hexadecimal digits, either case; abbreviated hashes and branch names fail.
bool isFullCommitHash(std::string_view text) {
    if (text.size() != 40)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

HuggingFaceRemoteSource HuggingFaceRemoteSource::pinned(const std::string& commit) const {
    HuggingFaceRemoteSource copy = *this;
    copy.resolvedCommit = commit;
    return copy;
}

// The repo ID must split into exactly two non-empty pieces, and any ".." substring is refused in
// it and in the filename, as are a leading '/', '?' and '#'. For repo "org/model", revision "main"
// and "sub/x.json", the pieces appended are org, model, resolve, main, sub, x.json.
std::string HuggingFaceRemoteSource::fileURL(const std::string& filename) const {
    auto repo = nonEmptyPieces(repoID);
    if (repo.size() != 2 || repo[0].find("..") != std::string::npos ||
        repo[1].find("..") != std::string::npos)
        throw RepackError(E::ConfigurationInvalid{"invalid repo id " + repoID});
    if (filename.empty() || filename.front() == '/' || filename.find("..") != std::string::npos ||
        filename.find_first_of("?#") != std::string::npos)
        throw RepackError(E::ConfigurationInvalid{"invalid remote filename " + filename});
    std::string url = baseURL;
    for (const auto& piece : repo)
        url = appendingPathComponent(url, piece);
    url = appendingPathComponent(url, "resolve");
    url = appendingPathComponent(url, resolvedCommit.value_or(requestedRevision));
    for (const auto& piece : nonEmptyPieces(filename))
        url = appendingPathComponent(url, piece);
    return url;
}

void HuggingFaceRemoteSource::applyHeaders(HttpRequest& request) const {
    if (token) {
        // Exact comparison: the credential goes to the hub's own host and nowhere else.
        if (remoteURLHost(request.url) == remoteURLHost(baseURL))
            setHeader(request.headers, "Authorization", "Bearer " + *token);
    }
    // Set on every request from this source, including ranged GETs, which set it themselves
    // beforehand.
    setHeader(request.headers, "Accept-Encoding", "identity");
}

RemoteFileInfo HuggingFaceRemoteSource::resolveFileInfo(const std::string& filename, RepackAudit* audit,
                                                        std::stop_token stop) const {
    return withRemoteRetries(retryPolicy, "resolveFileInfo:" + filename, audit, retryClock, stop,
                             [&] { return resolveFileInfoOnce(filename, stop); });
}

RemoteFileInfo HuggingFaceRemoteSource::resolveFileInfoOnce(const std::string& filename,
                                                            std::stop_token stop) const {
    const std::string url = fileURL(filename);
    HttpRequest request;
    request.method = "HEAD";
    request.url = url;
    // The transport does not follow redirects, so statuses 200 through 399 are all accepted as a
    // head carrying the file's metadata.
    request.timeoutSeconds = 60;
    applyHeaders(request);
    const HttpResponse response = downloadSession->response(request, stop).response;
    if (response.status < 200 || response.status > 399)
        throw RepackError(E::RemoteHTTPResponse{redactRemoteURL(url), response.status,
                                                remoteHeader(response, "Retry-After")});

    // The commit goes into URLs, files and printed lines: only a full hexadecimal hash is taken.
    auto commit = remoteHeader(response, "X-Repo-Commit");
    // With no header, an already pinned commit is used, and it too must be a full hash.
    if (!commit)
        commit = resolvedCommit;
    if (!commit || !isFullCommitHash(*commit))
        throw RepackError(E::RemoteProtocolInvalid{"missing full X-Repo-Commit for " + filename});

    auto size = sizeHeader(response, "X-Linked-Size");
    // Content-Length is read only on a 2xx head; on a 3xx head it would describe the redirect
    // response, not the file.
    if (!size && response.status >= 200 && response.status <= 299)
        size = sizeHeader(response, "Content-Length");
    if (!size)
        throw RepackError(E::RemoteProtocolInvalid{"missing remote size for " + filename});

    RemoteFileInfo info;
    info.filename = filename;
    info.resolvedCommit = *commit;
    info.size = *size;
    info.etag = remoteHeader(response, "X-Linked-ETag");
    if (!info.etag)
        info.etag = remoteHeader(response, "ETag");
    info.xetHash = remoteHeader(response, "X-Xet-Hash");
    // A case-insensitive substring check, so "Bytes" and lists containing bytes both count.
    info.acceptsRanges = asciiLowercase(remoteHeader(response, "Accept-Ranges").value_or("")).find("bytes") !=
                         std::string::npos;
    return info;
}

TemporaryRangeFile HuggingFaceRemoteSource::downloadRangeToTempFile(
    const std::string& filename, const RemoteFileInfo& info, uint64_t offset, int64_t length,
    const std::optional<std::string>& targetPath, const RemoteProgress& progress, RepackAudit* audit,
    std::stop_token stop) const {
    return withRemoteRetries(
        retryPolicy, "downloadRangeToTempFile:" + filename, audit, retryClock, stop, [&] {
            // Progress is reset to 0 at the start of each attempt, so a retry counts from zero
            // again.
            if (progress)
                progress(0);
            return downloadRangeToTempFileOnce(filename, info, offset, length, targetPath, progress, stop);
        });
}

std::optional<std::pair<HttpRequest, RemoteRangeExpectation>>
HuggingFaceRemoteSource::rangeRequest(const std::string& filename, const RemoteFileInfo& info,
                                      uint64_t offset, int64_t length) const {
    // Zero length yields no request at all; callers treat it as an empty result.
    if (length < 0)
        throw RepackError(E::RemoteProtocolInvalid{"negative range length"});
    if (length == 0)
        return std::nullopt;
    uint64_t last = 0;
    // The last byte is offset + length - 1 and must lie inside the file: offset 100, length 50,
    // size 1000 gives "bytes=100-149", while offset 990 with length 20 throws. On overflow the
    // wrapped last falls below offset, so the message says "overflow".
    if (__builtin_add_overflow(offset, static_cast<uint64_t>(length) - 1, &last) || last >= info.size)
        throw RepackError(E::RemoteProtocolInvalid{"range " + std::to_string(offset) + "-" +
                                                   (last >= offset ? std::to_string(last) : "overflow") +
                                                   " exceeds " + info.filename});
    HttpRequest request;
    request.method = "GET";
    // Ranges are fetched from the commit recorded in info, so every piece of one file comes from
    // the same commit.
    request.url = pinned(info.resolvedCommit).fileURL(filename);
    request.timeoutSeconds = 60;
    setHeader(request.headers, "Range", "bytes=" + std::to_string(offset) + "-" + std::to_string(last));
    setHeader(request.headers, "Accept-Encoding", "identity");
    applyHeaders(request);
    return std::pair{
        std::move(request),
        RemoteRangeExpectation{filename, offset, static_cast<uint64_t>(length), info.size, info.xetHash}};
}

TemporaryRangeFile HuggingFaceRemoteSource::downloadRangeToTempFileOnce(
    const std::string& filename, const RemoteFileInfo& info, uint64_t offset, int64_t length,
    const std::optional<std::string>& targetPath, const RemoteProgress& progress,
    std::stop_token stop) const {
    auto exchange = rangeRequest(filename, info, offset, length);
    // Without a target path, each attempt writes a fresh file named by a random UUID inside
    // tempDirectory.
    const std::string path =
        targetPath ? *targetPath : tempDirectory + "/morvaengine-range-" + randomUUIDString() + ".tmp";
    if (!exchange) {
        std::error_code ignored;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
        // Created (or left as it is) and closed at once: an empty range has nothing to write.
        const UniqueFd created(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, Posix::modelFileMode));
        return {path, 0};
    }
    // tempDirectory is created even when a target path is given.
    Posix::mkdirP(tempDirectory);
    auto result = downloadSession->transfer(exchange->first, path, exchange->second, progress, stop);
    return {result.path, result.byteCount};
}

uint64_t HuggingFaceRemoteSource::downloadRange(const std::string& filename, const RemoteFileInfo& info,
                                                uint64_t offset, std::span<uint8_t> buffer,
                                                const RemoteProgress& progress, RepackAudit* audit,
                                                std::stop_token stop) const {
    // One label with the downloads into files: the audit records the same ranged download.
    return withRemoteRetries(
        retryPolicy, "downloadRangeToTempFile:" + filename, audit, retryClock, stop, [&] {
            if (progress)
                progress(0);
            // The buffer's size is the range length, so an empty buffer returns 0 without a
            // request.
            auto exchange = rangeRequest(filename, info, offset, static_cast<int64_t>(buffer.size()));
            return exchange ? downloadSession->transferInto(exchange->first, buffer, exchange->second,
                                                            progress, stop)
                            : uint64_t{0};
        });
}

void HuggingFaceRemoteSource::fetchSmallFile(const std::string& filename, const RemoteFileInfo& info,
                                             uint64_t capBytes, const std::string& outputPath,
                                             RepackAudit* audit, std::stop_token stop) const {
    // The cap is checked once, against the size from resolveFileInfo, before any attempt.
    if (info.size > capBytes)
        throw RepackError(E::RemoteFileTooLarge{filename, info.size, capBytes});
    withRemoteRetries(retryPolicy, "fetchSmallFile:" + filename, audit, retryClock, stop, [&] {
        // Each attempt downloads the whole file to a new temporary path, without progress
        // reporting.
        auto temporary = downloadRangeToTempFileOnce(filename, info, 0, static_cast<int64_t>(info.size),
                                                     std::nullopt, nullptr, stop);
        try {
            Posix::mkdirP(std::filesystem::path(outputPath).parent_path().string());
            auto kind = Posix::entryKind(outputPath);
            // Only an absent destination or a regular file may be replaced by the rename.
            if (kind != Posix::EntryKind::absent && kind != Posix::EntryKind::regular)
                throw RepackError(
                    E::InstallPathUnsafe{outputPath, "metadata destination has the wrong entry type"});
            Posix::rename(temporary.path, outputPath);
        } catch (...) {
            // The partial temporary file is removed and the error rethrown, so withRemoteRetries
            // still sees it and may retry.
            std::error_code ignored;
            std::filesystem::remove(temporary.path, ignored);
            throw;
        }
    });
}

} // namespace morva
