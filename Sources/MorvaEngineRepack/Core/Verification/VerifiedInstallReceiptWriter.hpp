#pragma once
// Encodes verified-install.json: the SHA-256 and size of manifest.json and of every file it
// lists, the model directory's standardized absolute path, when and by which tool. The
// server trusts a receipt only when that path equals its own standardized model path, so
// both sides standardize with the same function.

#include "MorvaEngineRepack/Core/Verification/RepackAudit.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morva {

class VerifiedInstallReceiptWriter {
  public:
    VerifiedInstallReceiptWriter() = delete;

    // The writer names recorded as "toolVersion".
    static constexpr const char* installToolVersion = "MorvaEngineRepack";
    static constexpr const char* verifyInstallToolVersion = "MorvaEngineRepack verify-install";

    // Builds the bytes only (pretty JSON, sorted keys, slashes unescaped); checks nothing and
    // touches no file. A later entry of `files` with the same path replaces an earlier one,
    // and "manifest.json" is always the entry built from the manifest arguments.
    static std::string encode(const std::string& outputDir, const std::string& manifestSha256,
                              uint64_t manifestSize, const std::optional<std::string>& sourceRepoID,
                              const std::optional<std::string>& sourceRevision,
                              const std::string& toolVersion,
                              const std::vector<RepackAudit::OutputFile>& files);

    // The same with the verification time given.
    static std::string encode(const std::string& outputDir, const std::string& manifestSha256,
                              uint64_t manifestSize, const std::optional<std::string>& sourceRepoID,
                              const std::optional<std::string>& sourceRevision,
                              const std::string& toolVersion,
                              const std::vector<RepackAudit::OutputFile>& files,
                              std::chrono::system_clock::time_point verifiedAt);

    // UTC, whole seconds: 2026-01-31T09:05:07Z.
    static std::string iso8601(std::chrono::system_clock::time_point time);
};

} // namespace morva
