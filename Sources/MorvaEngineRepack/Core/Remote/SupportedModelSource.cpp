/*
 * Builds the option set for installing the pinned source. Repository and revision come from the
 * pin and the output path is standardized. The tuning values and a fresh download session are
 * fixed here rather than taken from the caller.
 */
#include "MorvaEngineRepack/Core/Remote/SupportedModelSource.hpp"

#include "MorvaEngineRepack/Core/Remote/CurlTransport.hpp"
#include "Platform/PositionedIO.hpp"
#include "Platform/StandardizedPath.hpp"

#include <unistd.h>

namespace morva {

RemoteStreamingRepackOptions SupportedModelSource::installOptions(const std::string& outputDirectory,
                                                                  bool overwrite,
                                                                  std::optional<std::string> token,
                                                                  bool resume) {
    RemoteStreamingRepackOptions options;
    options.repoID = std::string(repoID);
    options.revision = std::string(revision);
    options.outputDir = standardizedPath(outputDirectory);
    options.token = std::move(token);
    options.requireKnownSource = true;
    options.rangeChunkBytes = RemoteChunkPolicy::defaultBytes;
    options.writeTileBytes = 524288;
    options.minFreeReserveBytes = reserveBytes;
    options.overwrite = overwrite;
    options.resume = resume;
    // Each call makes its own session object and transport object, so two option sets never share
    // them; the session's log lines go to standard error behind a fixed prefix.
    options.downloadSession = std::make_shared<RemoteDownloadSession>(
        RemoteDownloadSessionPolicy{300, 604800, true, 1, 5}, std::make_shared<CurlTransport>(),
        [](const std::string& line) { writeAll(STDERR_FILENO, "MorvaEngineRepack: " + line + "\n"); });
    options.baseURL = hubBaseURL;
    options.rangeRetryAttempts = 4;
    options.retryBaseDelayNs = 1000000000;
    return options;
}

} // namespace morva
