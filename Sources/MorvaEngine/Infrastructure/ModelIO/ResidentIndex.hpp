#pragma once
// The resident index at the start of model_weights.bin, as the engine keeps it: the header and
// one entry per dense tensor, keyed by name. Offsets are absolute file offsets.

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace morva {

struct ResidentIndexHeader {
    uint64_t indexSize = 0;    // size of the index region, which is also the payload's start
    uint64_t residentSize = 0; // size of the payload after it
    uint64_t entryCount = 0;

    friend bool operator==(const ResidentIndexHeader&, const ResidentIndexHeader&) = default;
};

struct ResidentIndexEntry {
    std::string name;
    uint8_t dtype = 0; // VexlorFormatV1::DType code, as stored
    uint64_t fileOffset = 0;
    uint64_t sizeBytes = 0;
    std::array<uint32_t, 4> shape{}; // zeros after the last real dimension
    uint64_t scaleOffset = 0;        // scaleOffset and scaleSize are both 0 when absent
    uint64_t scaleSize = 0;
    uint64_t biasOffset = 0; // likewise for the biases
    uint64_t biasSize = 0;

    friend bool operator==(const ResidentIndexEntry&, const ResidentIndexEntry&) = default;
};

struct ResidentIndex {
    ResidentIndexHeader header;
    std::unordered_map<std::string, ResidentIndexEntry> entries;

    // The entry of a tensor, or nullptr.
    const ResidentIndexEntry* find(const std::string& name) const {
        const auto it = entries.find(name);
        return it == entries.end() ? nullptr : &it->second;
    }
};

} // namespace morva
