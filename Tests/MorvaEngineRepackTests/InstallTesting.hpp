#pragma once
// An install against the fake hub: a synthetic checkpoint with tokenizer files served at a test
// commit, options aimed at it, and the events of a run.

#include "MorvaEngineRepack/Core/Remote/RemoteInstallCheckpoint.hpp"
#include "MorvaEngineRepack/Core/Remote/RemoteStreamingRepacker.hpp"
#include "RemoteTesting.hpp"
#include "Support/SyntheticCheckpoint.hpp"
#include "TestInstallOptions.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace morva::testing {

inline std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every regular file below `dir` with its bytes.
inline std::map<std::string, std::string> treeContents(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& entry : listTree(dir))
        if (std::filesystem::is_regular_file(dir + "/" + entry))
            out[entry] = fileText(dir + "/" + entry);
    return out;
}

class InstallHub {
  public:
    explicit InstallHub(test::SyntheticCheckpointSpec spec = test::SyntheticCheckpointSpec::tiny())
        : checkpoint(std::make_shared<test::SyntheticCheckpoint>(std::move(spec))) {
        hub.serveCheckpoint(testRepo, testCommit, checkpoint);
        hub.addFile(testRepo, testCommit, "tokenizer.json", "{\"model\":{\"type\":\"BPE\"}}");
        hub.addFile(testRepo, testCommit, "tokenizer_config.json", "{\"bos_token\":\"<bos>\"}");
        hub.addFile(testRepo, testCommit, "chat_template.jinja", "{{ messages }}");
    }

    RemoteStreamingRepackOptions options(const std::string& outputDir, bool resume = false,
                                         bool overwrite = false) const {
        return testInstallOptions(hub.baseURL(), hub.transport(), outputDir, resume, overwrite);
    }

    // The Range headers the download host was asked for, in order.
    std::vector<std::string> downloadedRanges() const {
        std::vector<std::string> out;
        for (const auto& r : hub.requests())
            if (r.host == test::FakeHub::downloadHost)
                out.push_back(headerValue(r.headers, "Range").value_or(""));
        return out;
    }

    std::shared_ptr<test::SyntheticCheckpoint> checkpoint;
    test::FakeHub hub;
};

// Changes one byte of a file, as damage on disk would.
inline void flipByte(const std::string& path, uint64_t offset) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(offset));
    char c = 0;
    f.read(&c, 1);
    c = static_cast<char>(c ^ 0x5a);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(&c, 1);
}

// The ranges of weights among the requested ones: each run also reads every shard's header
// (two small ranges per shard) for its snapshot.
inline std::multiset<std::string> weightRanges(const std::vector<std::string>& ranges) {
    std::multiset<std::string> out;
    for (const auto& r : ranges)
        if (r != "bytes=0-7" && !r.starts_with("bytes=8-"))
            out.insert(r);
    return out;
}

struct InstallRun {
    std::vector<ModelInstallProgress> events;
    std::optional<RemoteStreamingRepackResult> result;
    std::exception_ptr error;
};

// Runs one install; `stopWhen` may request a stop after any event.
inline InstallRun runInstall(const RemoteStreamingRepackOptions& options,
                             std::function<bool(const ModelInstallProgress&)> stopWhen = {}) {
    InstallRun run;
    RepackAudit audit;
    std::stop_source stop;
    std::mutex mutex;
    RemoteStreamingRepacker repacker(options, audit);
    try {
        run.result = repacker.run(
            [&](const ModelInstallProgress& event) {
                std::lock_guard lock(mutex);
                run.events.push_back(event);
                if (stopWhen && stopWhen(event))
                    stop.request_stop();
            },
            stop.get_token());
    } catch (...) {
        run.error = std::current_exception();
    }
    return run;
}

// Stops once more than `bytes` have been downloaded in this run and, given a checkpoint path,
// that checkpoint holds at least `committedRanges` ranges. Ranges download side by side, so on a
// busy machine the bytes alone can be spread over ranges none of which has been committed yet.
inline std::function<bool(const ModelInstallProgress&)>
stopAfterDownloading(uint64_t bytes, std::string checkpoint = {}, std::size_t committedRanges = 0) {
    return [bytes, checkpoint, committedRanges](const ModelInstallProgress& e) {
        auto* copying = e.as<ModelInstallProgress::CopyingPayload>();
        if (!copying || copying->downloadedThisRunBytes <= bytes)
            return false;
        if (committedRanges == 0)
            return true;
        try {
            return RemoteInstallCheckpoint::load(checkpoint).completedRanges.size() >= committedRanges;
        } catch (const std::exception&) {
            return false; // not written yet
        }
    };
}

} // namespace morva::testing
