#pragma once
// Where one layer's routed-expert blobs sit in a file.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morva {

struct StreamLayout {
    std::string path;          // opened only when no descriptor is given; named in open errors
    uint64_t streamOffset = 0; // start of the expert stream in the file
    uint64_t streamSize = 0;   // every expert blob must end inside the stream
    int64_t expertsPerLayer = 0;
    uint64_t expertStride = 0;                          // bytes per expert blob, and bytes read per expert
    std::optional<std::vector<uint64_t>> expertOffsets; // offsets inside the stream, by expert id

    // Offset of an expert inside the stream: the listed offset for layer 0 when the list covers
    // the expert, else the packed position layer x (experts x stride) + expert x stride.
    // Negative inputs or an overflow stop the process.
    uint64_t expertOffset(int64_t layer, int64_t expert) const;

    friend bool operator==(const StreamLayout&, const StreamLayout&) = default;
};

} // namespace morva
