// An install of a full-size synthetic checkpoint from the loopback fake hub, next to the
// disk's own sequential write speed measured in the same run. Run by hand, never in CI:
//
//   bench_RemoteInstall --source <dir> --output <dir>/model.vexlor [--layers N] [--rounds R]
//
// The source shards (about 14 GB for the real geometry) are written into --source once and
// served from there on later runs; --layers shrinks the model for a quick check. Figures: wall
// time (and how it splits into the copy, the hashing of the weights and the rest), MB/s of the
// bytes downloaded, the process's peak resident memory (fake hub included), and the disk's write
// rate for as many bytes with the installer's tile size and a final fsync.

#include "MorvaEngineRepack/Core/Remote/RemoteStreamingRepacker.hpp"
#include "MorvaEngineRepack/Core/Writing/AlignedBuffer.hpp"
#include "Platform/PositionedIO.hpp"
#include "Platform/UniqueFd.hpp"
#include "Support/FakeHub.hpp"
#include "Support/SyntheticCheckpoint.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace morva;
using Clock = std::chrono::steady_clock;

constexpr const char* repo = "morva-bench/full-size";
constexpr const char* commit = "89abcdef0123456789abcdef0123456789abcdef";

uint64_t peakRssBytes() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        uint64_t kib = 0;
        if (key == "VmHWM:" && status >> kib)
            return kib * 1024;
    }
    return 0;
}

// Sequential writes of `bytes` in 512 KiB tiles and one fsync: the disk's own rate, in MB/s.
double diskWriteMBps(const std::string& dir, uint64_t bytes) {
    const std::string path = dir + "/.bench-disk-probe";
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd)
        return 0;
    AlignedBuffer tile(524288);
    std::memset(tile.data(), 0x5a, tile.size());
    const auto start = Clock::now();
    for (uint64_t done = 0; done < bytes; done += tile.size())
        if (!pwriteAll(fd.get(), tile.data(), tile.size(), done).complete())
            break;
    ::fsync(fd.get());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::unlink(path.c_str());
    return static_cast<double>(bytes) / seconds / 1e6;
}

// Serves the checkpoint's metadata from memory and its shards from the files in `source`,
// writing those files first when they are missing.
void serveFromFiles(test::FakeHub& hub, const test::SyntheticCheckpoint& checkpoint,
                    const std::string& source) {
    bool complete = std::filesystem::exists(source + "/config.json");
    for (size_t s = 0; s < checkpoint.shardCount() && complete; ++s) {
        const std::string path = source + "/" + checkpoint.shardName(s);
        complete =
            std::filesystem::exists(path) && std::filesystem::file_size(path) == checkpoint.shardSize(s);
    }
    if (!complete) {
        std::printf("writing the source checkpoint into %s (once)\n", source.c_str());
        std::filesystem::create_directories(source);
        checkpoint.writeTo(source);
    }
    hub.addFile(repo, commit, "config.json", checkpoint.configJson());
    hub.addFile(repo, commit, "model.safetensors.index.json", checkpoint.indexJson());
    hub.addFile(repo, commit, "tokenizer.json", "{}");
    hub.addFile(repo, commit, "tokenizer_config.json", "{}");
    for (size_t s = 0; s < checkpoint.shardCount(); ++s) {
        auto fd = std::make_shared<UniqueFd>(
            ::open((source + "/" + checkpoint.shardName(s)).c_str(), O_RDONLY | O_CLOEXEC));
        test::FakeHub::File file;
        file.size = checkpoint.shardSize(s);
        file.large = true;
        file.read = [fd](uint64_t offset, std::span<uint8_t> out) {
            (void)preadAll(fd->get(), out.data(), out.size(), offset);
        };
        hub.addFile(repo, commit, checkpoint.shardName(s), std::move(file));
    }
}

} // namespace

int main(int argc, char** argv) {
    std::string source, output;
    int layers = 30, rounds = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--source")
            source = argv[i + 1];
        else if (arg == "--output")
            output = argv[i + 1];
        else if (arg == "--layers")
            layers = std::stoi(argv[i + 1]);
        else if (arg == "--rounds")
            rounds = std::stoi(argv[i + 1]);
    }
    if (source.empty() || output.empty()) {
        std::fputs("usage: bench_RemoteInstall --source <dir> --output <dir> [--layers N] [--rounds R]\n",
                   stderr);
        return 2;
    }
    auto spec = test::SyntheticCheckpointSpec::gemma4_26B_A4B();
    spec.numLayers = layers;
    spec.fullAttentionLayerMask.resize(static_cast<size_t>(layers), 0);
    spec.includeMultimodal = false;
    test::SyntheticCheckpoint checkpoint(spec);
    test::FakeHub hub;
    serveFromFiles(hub, checkpoint, source);

    std::vector<double> installRates, diskRates, walls;
    uint64_t downloaded = 0;
    for (int round = 0; round < rounds; ++round) {
        std::filesystem::remove_all(output);
        RemoteStreamingRepackOptions options =
            SupportedModelSource::installOptions(output, false, std::nullopt, false);
        options.repoID = repo;
        options.revision = commit;
        options.requireKnownSource = false;
        options.baseURL = hub.baseURL();
        options.downloadSession =
            std::make_shared<RemoteDownloadSession>(options.downloadSession->policy(), hub.transport());
        RepackAudit audit;
        const auto start = Clock::now();
        // When each stage began: the copy, the hashing of the weights, the finalization.
        std::optional<Clock::time_point> copying, hashing, finalizing;
        auto result = RemoteStreamingRepacker(options, audit).run([&](const ModelInstallProgress& event) {
            using P = ModelInstallProgress;
            std::optional<Clock::time_point>* mark = event.is<P::CopyingPayload>()  ? &copying
                                                     : event.is<P::HashingOutput>() ? &hashing
                                                     : event.is<P::Finalizing>()    ? &finalizing
                                                                                    : nullptr;
            if (mark && !*mark)
                *mark = Clock::now();
        });
        const auto end = Clock::now();
        const double seconds = std::chrono::duration<double>(end - start).count();
        auto span = [](std::optional<Clock::time_point> a, std::optional<Clock::time_point> b) {
            return a && b ? std::chrono::duration<double>(*b - *a).count() : 0.0;
        };
        downloaded = result.remoteBytesToDownload;
        walls.push_back(seconds);
        installRates.push_back(static_cast<double>(downloaded) / seconds / 1e6);
        const std::string parent = std::filesystem::path(output).parent_path().string();
        diskRates.push_back(diskWriteMBps(parent, downloaded));
        std::printf(
            "round %d: install %.2f s, %.1f MB/s (copy %.2f s, hashing %.2f s, rest %.2f s); disk write "
            "%.1f MB/s\n",
            round + 1, seconds, installRates.back(), span(copying, hashing), span(hashing, finalizing),
            seconds - span(copying, hashing) - span(hashing, finalizing), diskRates.back());
    }
    auto best = [](std::vector<double> v) { return *std::max_element(v.begin(), v.end()); };
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf("install of %.2f GB (%d layers): best %.1f MB/s, median %.1f MB/s, best wall %.2f s\n",
                static_cast<double>(downloaded) / 1e9, layers, best(installRates), median(installRates),
                *std::min_element(walls.begin(), walls.end()));
    std::printf("disk sequential write, same run: best %.1f MB/s, median %.1f MB/s; install/disk %.2f (aim "
                ">= 0.80)\n",
                best(diskRates), median(diskRates), median(installRates) / median(diskRates));
    std::printf("peak RSS %.1f MiB (aim < 1024; includes the fake hub)\n",
                static_cast<double>(peakRssBytes()) / 1048576.0);
    return 0;
}
