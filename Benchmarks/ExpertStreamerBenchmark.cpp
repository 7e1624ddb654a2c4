// Time to fetch 8 missing routed experts at the real stride (3,358,720 bytes) from the page cache,
// with 1, 2 and 4 I/O threads, next to a plain memcpy of the same 26.9 MB in the same run (the
// ceiling a page-cache read can reach). Compare the bytes_per_second columns.
//   build/bench_ExpertStreamerBenchmark

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "MorvaEngine/Infrastructure/Compute/ComputeDevice.hpp"
#include "MorvaEngine/Infrastructure/Streaming/PreadExpertStreamer.hpp"
#include "Platform/IoPool.hpp"

namespace {

using namespace morva;

constexpr uint64_t kStride = 3358720;
constexpr int64_t kExperts = 16; // two sets of 8, alternated so that every plan misses all 8
constexpr int64_t kFetch = 8;

// A layer file in the page cache: written once, then read through once.
const std::string& layerFile() {
    static const std::string path = [] {
        std::string p =
            (std::filesystem::temp_directory_path() / ("morva-bench-experts-" + std::to_string(::getpid())))
                .string();
        FILE* f = std::fopen(p.c_str(), "wb");
        std::vector<unsigned char> blob(kStride);
        for (int64_t e = 0; e < kExperts; ++e) {
            for (uint64_t j = 0; j < kStride; ++j)
                blob[j] = static_cast<unsigned char>(e * 31 + j);
            std::fwrite(blob.data(), 1, blob.size(), f);
        }
        std::fclose(f);
        int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        while (::read(fd, blob.data(), blob.size()) > 0) {
        }
        ::close(fd);
        std::atexit([] { std::filesystem::remove(layerFile()); });
        return p;
    }();
    return path;
}

void BM_FetchEightMissingExperts(benchmark::State& state) {
    auto device = ComputeDevice::create({.threads = 1});
    IoPool pool(static_cast<unsigned>(state.range(0)));
    StreamLayout layout;
    layout.path = layerFile();
    layout.streamSize = kExperts * kStride;
    layout.expertsPerLayer = kExperts;
    layout.expertStride = kStride;
    PreadExpertStreamer streamer(layout, *device, kFetch, ExpertCachePolicy::lru, std::nullopt, &pool);
    std::vector<int64_t> sets[2];
    for (int64_t e = 0; e < kFetch; ++e) {
        sets[0].push_back(e);
        sets[1].push_back(e + kFetch);
    }
    int which = 0;
    for (auto _ : state) {
        ExpertCachePlan plan = streamer.planExpertsCached(sets[which]);
        if (plan.misses.size() != static_cast<size_t>(kFetch))
            state.SkipWithError("plan did not miss");
        auto ranges = streamer.executeExpertCachePlan(plan);
        benchmark::DoNotOptimize(ranges.data());
        which ^= 1;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFetch *
                            static_cast<int64_t>(kStride));
    state.SetLabel(std::to_string(state.range(0)) + " I/O threads");
}
BENCHMARK(BM_FetchEightMissingExperts)->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_MemcpySameBytes(benchmark::State& state) {
    const size_t bytes = kFetch * kStride;
    std::vector<unsigned char> from(bytes, 1), to(bytes, 0);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
        from[0] ^= 1;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
    state.SetLabel("baseline, one thread");
}
BENCHMARK(BM_MemcpySameBytes)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
