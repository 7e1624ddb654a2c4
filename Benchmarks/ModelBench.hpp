#pragma once
// What the whole-model benchmarks share: the median of a round's figures, the bytes read and the
// major page faults so far, comma-separated options, the model's layer files warmed into or evicted
// from the page cache, peak resident memory, the plain-read baseline of the expert blocks, and the
// peer's node bench run as its README says.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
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

// Bytes this process read with read/pread so far, less the reads of /proc/self/io these calls made
// themselves: two calls with nothing read between them differ by 0.
inline uint64_t bytesRead() {
    static std::atomic<uint64_t> ownReads{0};
    char text[1024];
    const UniqueFd fd(::open("/proc/self/io", O_RDONLY | O_CLOEXEC));
    const ssize_t length = fd ? ::read(fd.get(), text, sizeof text - 1) : -1;
    if (length <= 0)
        return 0;
    text[length] = '\0';
    const char* rchar = std::strstr(text, "rchar:");
    // The counter shown leaves out this read, which the next call's counter includes.
    const uint64_t own = ownReads.fetch_add(static_cast<uint64_t>(length));
    return rchar ? std::strtoull(rchar + 6, nullptr, 10) - own : 0;
}

// Page faults of this process so far that had to read from a file (a mapped weight evicted from
// the page cache and read again).
inline uint64_t majorFaults() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<uint64_t>(usage.ru_majflt);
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

// A memory field of /proc/self/status ("VmRSS:"), in MiB.
inline double statusMiB(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0)
            return std::stod(line.substr(field.size())) / 1024;
    return 0;
}

// Peak resident memory of this process since it started or since resetPeakResident(), in MiB.
inline double peakResidentMiB() {
    return statusMiB("VmHWM:");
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

// Expert blocks of one layer that the engine reads together.
struct ReadGroup {
    size_t layer = 0;
    std::vector<int64_t> experts;
};

// Bytes of the expert blocks of `blocks`.
inline double readGroupBytes(const Model& model, const std::vector<std::vector<ReadGroup>>& blocks) {
    double count = 0;
    for (const auto& round : blocks)
        for (const ReadGroup& group : round)
            count += double(group.experts.size());
    return count * double(model.packedExpertsLayout().expertStride);
}

// The plain-read baseline: each round's groups in order, each group's blocks read with plain
// preads in parallel on the I/O pool into 2 MiB-aligned buffers, one group after another, as the
// engine reads them. With `evictEach` the layer files leave the page cache before every round
// (the eviction is not timed). Returns seconds.
inline double plainReadSeconds(const Model& model, const std::vector<std::vector<ReadGroup>>& blocks,
                               bool evictEach) {
    const PackedExpertsLayout& layout = model.packedExpertsLayout();
    const std::vector<std::string> files = layerFiles(model);
    std::vector<UniqueFd> fds;
    for (const std::string& f : files)
        fds.emplace_back(::open(f.c_str(), O_RDONLY | O_CLOEXEC));
    size_t widest = 1;
    for (const auto& round : blocks)
        for (const ReadGroup& group : round)
            widest = std::max(widest, group.experts.size());
    const uint64_t slotBytes = (layout.expertStride + (2u << 20) - 1) / (2u << 20) * (2u << 20);
    std::vector<std::unique_ptr<std::byte, decltype(&std::free)>> buffers;
    for (size_t i = 0; i < widest; ++i) {
        void* memory = nullptr;
        if (::posix_memalign(&memory, 2u << 20, slotBytes) != 0)
            return 0;
        adviseHugePages(memory, slotBytes);
        buffers.emplace_back(static_cast<std::byte*>(memory), &std::free);
    }
    double total = 0;
    for (const auto& round : blocks) {
        if (evictEach)
            evict(files);
        const uint64_t start = monotonicRawNanos();
        for (const ReadGroup& group : round)
            IoPool::shared().parallelFor(group.experts.size(), [&](uint64_t i) {
                const ExpertEntry& e =
                    layout.layers[group.layer].experts[static_cast<size_t>(group.experts[i])];
                (void)preadAll(fds[group.layer].get(), buffers[i].get(), e.size, e.offset);
            });
        total += double(monotonicRawNanos() - start) * 1e-9;
    }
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
