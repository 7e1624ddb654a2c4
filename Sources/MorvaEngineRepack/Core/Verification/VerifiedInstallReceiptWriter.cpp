/*
 * Turns a set of verified file digests into receipt JSON. encode gathers each file's size and
 * digest under its relative path and adds manifest.json last, so a listed file of that name cannot
 * override it. It then attaches the standardized directory path, the UTC time from iso8601 and the
 * tool name, and hands the object to the shared JSON writer. The short encode overload only
 * supplies the current time, so tests can fix the time through the long one.
 */
#include "MorvaEngineRepack/Core/Verification/VerifiedInstallReceiptWriter.hpp"

#include "MorvaEngineRepack/Core/Workflow/RepackJsonStyle.hpp"
#include "Platform/StandardizedPath.hpp"

#include <ctime>

namespace morva {

std::string VerifiedInstallReceiptWriter::iso8601(std::chrono::system_clock::time_point time) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[32];
    // strftime returns 0 when the text does not fit, which gives an empty string; a four-digit
    // year needs 20 of the 32 bytes, as in 2026-01-31T09:05:07Z.
    size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(text, n);
}

std::string VerifiedInstallReceiptWriter::encode(const std::string& outputDir,
                                                 const std::string& manifestSha256, uint64_t manifestSize,
                                                 const std::optional<std::string>& sourceRepoID,
                                                 const std::optional<std::string>& sourceRevision,
                                                 const std::string& toolVersion,
                                                 const std::vector<RepackAudit::OutputFile>& files) {
    return encode(outputDir, manifestSha256, manifestSize, sourceRepoID, sourceRevision, toolVersion, files,
                  std::chrono::system_clock::now());
}

std::string VerifiedInstallReceiptWriter::encode(const std::string& outputDir,
                                                 const std::string& manifestSha256, uint64_t manifestSize,
                                                 const std::optional<std::string>& sourceRepoID,
                                                 const std::optional<std::string>& sourceRevision,
                                                 const std::string& toolVersion,
                                                 const std::vector<RepackAudit::OutputFile>& files,
                                                 std::chrono::system_clock::time_point verifiedAt) {
    nlohmann::json fileMap = nlohmann::json::object();
    for (const auto& f : files)
        fileMap[f.relativePath] = {{"size", f.size}, {"sha256", f.sha256}};
    fileMap["manifest.json"] = {{"size", manifestSize}, {"sha256", manifestSha256}};

    nlohmann::json receipt = {
        {"schemaVersion", 1},
        {"manifestSha256", manifestSha256},
        {"modelDirectoryPath", standardizedPath(outputDir)},
        {"verificationTimestamp", iso8601(verifiedAt)},
        {"toolVersion", toolVersion},
        {"files", std::move(fileMap)},
    };
    // Absent source fields are left out rather than written as null; verify-install passes no
    // repository, so its receipts never carry sourceRepoID.
    if (sourceRepoID)
        receipt["sourceRepoID"] = *sourceRepoID;
    if (sourceRevision)
        receipt["sourceRevision"] = *sourceRevision;
    return writeJson(receipt, repackDocumentJson);
}

} // namespace morva
