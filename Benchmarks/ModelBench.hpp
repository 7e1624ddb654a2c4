#pragma once
// What the whole-model benchmarks share: the median of a round's figures, the bytes read so far,
// comma-separated options, the model's layer files warmed into or evicted from the page cache,
// peak resident memory, the plain-read baseline of the expert blocks, and the peer's node bench
// run as its README says.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "MorvaEngine/Runtime/Inference/Model.hpp"
#include "Platform/IoPool.hpp"
#include "Platform/MonotonicClock.hpp"
#include "Platform/PageMemory.hpp"
#include "Platform/PositionedIO.hpp"
#include "Platform/UniqueFd.hpp"

namespace morva::bench {

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]));
}

// Bytes this process read with read/pread so far.
inline uint64_t bytesRead() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return 0;
}

// "8,4,1" as numbers.
template <class Number> std::vector<Number> commaList(const std::string& text) {
    std::vector<Number> values;
    std::istringstream list(text);
    for (std::string item; std::getline(list, item, ',');)
        values.push_back(static_cast<Number>(std::stoll(item)));
    return values;
}

inline std::vector<std::string> layerFiles(const Model& model) {
    std::vector<std::string> files;
    for (const LayerLayout& layer : model.packedExpertsLayout().layers)
        files.push_back(model.directoryURL() + "/packed_experts/" + layer.file);
    return files;
}

// Reads every file once so the timed rounds find it in the page cache.
inline void warm(const std::vector<std::string>& files) {
    std::vector<char> buffer(8 << 20);
    for (const std::string& file : files) {
        const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        while (::read(fd.get(), buffer.data(), buffer.size()) > 0) {
        }
    }
}

inline void evict(const std::vector<std::string>& files) {
    for (const std::string& file : files) {
        const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
    }
}

// Peak resident memory of this process since it started or since resetPeakResident(), in MiB.
inline double peakResidentMiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stod(line.substr(6)) / 1024;
    return 0;
}

// Starts the peak over from the current resident memory (a benchmark's own probe buffers left out).
inline void resetPeakResident() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// The largest peak resident memory of any finished child process (the peer), in MiB.
inline double childrenPeakResidentMiB() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return double(usage.ru_maxrss) / 1024;
}

// The plain-read baseline: `blocks[t][l]` lists the experts read in layer l of round t; each
// layer's blocks are read with plain preads in parallel on the I/O pool into 2 MiB-aligned
// buffers, one layer after another, as the engine reads them. With `evictEach` the layer files
// leave the page cache before every round (the eviction is not timed). Returns seconds.
inline double plainReadSeconds(const Model& model,
                               const std::vector<std::vector<std::vector<int64_t>>>& blocks, bool evictEach) {
    const PackedExpertsLayout& layout = model.packedExpertsLayout();
    const std::vector<std::string> files = layerFiles(model);
    std::vector<UniqueFd> fds;
    for (const std::string& f : files)
        fds.emplace_back(::open(f.c_str(), O_RDONLY | O_CLOEXEC));
    size_t widest = 1;
    for (const auto& round : blocks)
        for (const auto& layer : round)
            widest = std::max(widest, layer.size());
    const uint64_t slotBytes = (layout.expertStride + (2u << 20) - 1) / (2u << 20) * (2u << 20);
    std::vector<std::byte*> buffers(widest);
    for (std::byte*& b : buffers) {
        void* memory = nullptr;
        if (::posix_memalign(&memory, 2u << 20, slotBytes) != 0)
            return 0;
        adviseHugePages(memory, slotBytes);
        b = static_cast<std::byte*>(memory);
    }
    double total = 0;
    for (const auto& round : blocks) {
        if (evictEach)
            evict(files);
        const uint64_t start = monotonicRawNanos();
        for (size_t layer = 0; layer < round.size(); ++layer) {
            const std::vector<int64_t>& experts = round[layer];
            IoPool::shared().parallelFor(experts.size(), [&](uint64_t i) {
                const ExpertEntry& e = layout.layers[layer].experts[static_cast<size_t>(experts[i])];
                (void)preadAll(fds[layer].get(), buffers[i], e.size, e.offset);
            });
        }
        total += double(monotonicRawNanos() - start) * 1e-9;
    }
    for (std::byte* b : buffers)
        std::free(b);
    return total;
}

// The peer's bench (`node bench.mjs <model> --threads N <arguments>` in `peerDir`), its standard
// output whole; empty when it could not be started.
inline std::string runPeerBench(const std::string& peerDir, const std::string& peerModel, unsigned threads,
                                const std::string& arguments) {
    const std::string command = "cd '" + peerDir + "' && node bench.mjs '" + peerModel + "' --threads " +
                                std::to_string(threads) + " " + arguments + " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return {};
    std::string out;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe))
        out += line;
    ::pclose(pipe);
    return out;
}

} // namespace morva::bench
