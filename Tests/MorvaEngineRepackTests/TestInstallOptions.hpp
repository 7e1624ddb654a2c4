#pragma once
// The options of a test install: the test repository at the test commit, small ranges and
// tiles so that a small checkpoint still takes many ranges, and fast retries. Shared by the
// tests and by the install child program that the crash tests kill.

#include "MorvaEngineRepack/Core/Remote/SupportedModelSource.hpp"

#include <memory>
#include <string>

namespace morva::testing {

inline constexpr const char* installTestRepo = "morva-test/tiny-model";
inline constexpr const char* installTestCommit = "0123456789abcdef0123456789abcdef01234567";

inline RemoteStreamingRepackOptions testInstallOptions(const std::string& baseURL,
                                                       std::shared_ptr<HttpTransport> transport,
                                                       const std::string& outputDir, bool resume = false,
                                                       bool overwrite = false) {
    RemoteStreamingRepackOptions o;
    o.repoID = installTestRepo;
    o.revision = installTestCommit;
    o.outputDir = outputDir;
    o.token = "hf_install_token";
    o.requireKnownSource = false;
    o.rangeChunkBytes = 262144;
    o.writeTileBytes = 65536;
    o.minFreeReserveBytes = 1048576;
    o.overwrite = overwrite;
    o.resume = resume;
    o.downloadSession =
        std::make_shared<RemoteDownloadSession>(RemoteDownloadSessionPolicy{}, std::move(transport));
    o.baseURL = baseURL;
    o.rangeRetryAttempts = 4;
    o.retryBaseDelayNs = 1000000;
    return o;
}

} // namespace morva::testing
