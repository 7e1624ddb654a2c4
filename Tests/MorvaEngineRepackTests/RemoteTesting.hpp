#pragma once
// Helpers of the remote-install tests: catching the error an operation throws, a hub source
// aimed at the fake hub with fast retries, and a directory listing.

#include "MorvaEngineRepack/Core/Remote/HuggingFaceRemote.hpp"
#include "MorvaEngineRepack/Core/Workflow/RepackError.hpp"
#include "Support/FakeHub.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace morva {
inline void PrintTo(const RepackError& e, std::ostream* os) {
    *os << e.description();
}
} // namespace morva

namespace morva::testing {

// The RepackError `f` throws, or nothing (with a test failure) when it throws none or another type.
inline std::optional<RepackError> repackErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const RepackError& e) {
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected exception: " << e.what();
        return std::nullopt;
    }
    ADD_FAILURE() << "no error thrown";
    return std::nullopt;
}

inline const char* testRepo = "morva-test/tiny-model";
inline const char* testCommit = "0123456789abcdef0123456789abcdef01234567";

// Retries every millisecond or so: the schedule itself is tested with a scripted clock.
inline RemoteRetryPolicy fastRetries(int64_t attempts = 4) {
    return RemoteRetryPolicy{attempts, 1000000, 4000000, 3600000000000ull};
}

inline HuggingFaceRemoteSource fakeHubSource(const test::FakeHub& hub, const std::string& tempDirectory,
                                             std::optional<std::string> token = std::nullopt,
                                             int64_t attempts = 4) {
    HuggingFaceRemoteSource source;
    source.repoID = testRepo;
    source.requestedRevision = testCommit;
    source.token = std::move(token);
    source.downloadSession =
        std::make_shared<RemoteDownloadSession>(RemoteDownloadSessionPolicy{}, hub.transport());
    source.baseURL = hub.baseURL();
    source.tempDirectory = tempDirectory;
    source.retryPolicy = fastRetries(attempts);
    return source;
}

// Every entry below `dir`, relative, sorted.
inline std::vector<std::string> listTree(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        out.push_back(std::filesystem::relative(it->path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace morva::testing
