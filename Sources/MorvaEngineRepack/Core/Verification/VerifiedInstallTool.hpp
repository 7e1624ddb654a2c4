#pragma once
// --verify-install: an installed model directory checked again against its own manifest and
// layout, every listed file hashed, stray entries reported, and the receipt rewritten durably.

#include <cstdint>
#include <string>
#include <vector>

namespace morva {

struct VerifyInstallOptions {
    std::string inputVexlor; // as typed on the command line
};

struct VerifyInstallResult {
    std::string receiptPath;
    int64_t fileCount = 0;                      // listed files plus manifest.json
    uint64_t bytesVerified = 0;                 // their sizes
    std::vector<std::string> unexpectedEntries; // sorted; reported, never fatal
};

class VerifiedInstallTool {
  public:
    VerifiedInstallTool() = delete;

    static constexpr uint64_t manifestMaxBytes = 4194304;
    static constexpr uint64_t layoutMaxBytes = 16777216;
    static constexpr uint64_t metadataMaxBytes = 16777216;

    static VerifyInstallResult run(const VerifyInstallOptions& options);
};

} // namespace morva
