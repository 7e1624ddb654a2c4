#pragma once
// The one model the installer installs, pinned to one revision, and the option set of one
// install with every tuning value fixed here.

#include "MorvaEngineRepack/Core/Remote/RemoteDownloadSession.hpp"
#include "MorvaEngineRepack/Core/Verification/SupportedSourcePin.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace morva {

struct RemoteChunkPolicy {
    static constexpr int64_t defaultBytes = 67108864;
    static constexpr int64_t maxBytes = 67108864;
};

struct RemoteStreamingRepackOptions {
    std::string repoID;
    std::string revision;
    std::string outputDir;
    std::optional<std::string> token;
    bool requireKnownSource = true;
    std::optional<std::string> copyAuditPath;
    int64_t rangeChunkBytes = RemoteChunkPolicy::defaultBytes;
    int64_t writeTileBytes = 524288;
    uint64_t minFreeReserveBytes = 1073741824;
    bool overwrite = false;
    bool resume = false;
    bool dryRunSpaceCheck = false;
    std::shared_ptr<const RemoteDownloadSession> downloadSession;
    std::string baseURL;
    int64_t rangeRetryAttempts = 4;
    uint64_t retryBaseDelayNs = 1000000000;
};

struct SupportedModelSource {
    static constexpr const char* displayName = "Gemma 4 26B-A4B IT 4-bit";
    static constexpr std::string_view repoID = SupportedSourcePin::repoID;
    static constexpr std::string_view revision = SupportedSourcePin::revision;
    static constexpr std::string_view sourceIndexSHA256 = SupportedSourcePin::indexSha256;
    static constexpr uint64_t approximateDownloadBytes = 14620479420ull;
    static constexpr uint64_t installedBytes = 14291921884ull;
    static constexpr uint64_t reserveBytes = 1073741824ull;
    static constexpr const char* hubBaseURL = "https://huggingface.co";

    // The options of an install of the supported source, with a new download session on the
    // system's HTTPS transport. `outputDirectory` is made absolute against the working directory.
    static RemoteStreamingRepackOptions installOptions(const std::string& outputDirectory, bool overwrite,
                                                       std::optional<std::string> token, bool resume);
};

} // namespace morva
