#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace morva {

// verified-install.json as the server reads it: the installer's record of the digests it
// verified, bound to one directory path and one manifest.
struct VerifiedInstallReceipt {
    struct FileEntry {
        uint64_t size = 0;
        std::string sha256;
        friend bool operator==(const FileEntry&, const FileEntry&) = default;
    };

    int64_t schemaVersion = 0;
    std::string manifestSha256;
    std::string modelDirectoryPath; // absolute, standardized
    std::optional<std::string> sourceRepoID;
    std::optional<std::string> sourceRevision;
    std::string verificationTimestamp;
    std::string toolVersion;
    std::map<std::string, FileEntry> files; // manifest.json included

    friend bool operator==(const VerifiedInstallReceipt&, const VerifiedInstallReceipt&) = default;
};

} // namespace morva
