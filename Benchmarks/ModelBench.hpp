#pragma once
// What the whole-model benchmarks share: the median of a round's figures, the model's layer files
// warmed into or evicted from the page cache, and the peer's node bench run as its README says.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "MorvaEngine/Runtime/Inference/Model.hpp"
#include "Platform/UniqueFd.hpp"

namespace morva::bench {

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]));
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
