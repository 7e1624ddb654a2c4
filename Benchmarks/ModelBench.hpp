#pragma once
// What the whole-model benchmarks share: the median of a round's figures, the bytes read so far,
// comma-separated options, the model's layer files
// warmed into or evicted from the page cache, and the peer's node bench run as its README says.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "MorvaEngine/Runtime/Inference/Model.hpp"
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
