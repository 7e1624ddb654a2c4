#pragma once
// The resident index at the start of model_weights.bin: a 24-byte header, one 72-byte entry per
// dense tensor, the tensors' names, zero padding up to `indexSize`, then the payload. All
// integers little-endian; every offset is absolute from the start of the file.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace morva {

struct VexlorResidentIndexHeaderV1 {
    uint64_t indexSize = 0;    // header, entries, names and padding; a multiple of 16384
    uint64_t residentSize = 0; // payload bytes after the index
    uint64_t entryCount = 0;

    bool operator==(const VexlorResidentIndexHeaderV1&) const = default;
};

struct VexlorResidentIndexEntryV1 {
    std::string name;
    uint8_t dtype = 0;       // raw VexlorFormatV1::DType code, not converted
    uint64_t fileOffset = 0; // the weights
    uint64_t sizeBytes = 0;
    std::vector<uint32_t> shape; // four dimensions in every decoded or written entry
    uint64_t scaleOffset = 0;    // 0 with scaleSize 0: no scales
    uint64_t scaleSize = 0;
    uint64_t biasOffset = 0; // 0 with biasSize 0: no biases
    uint64_t biasSize = 0;

    bool operator==(const VexlorResidentIndexEntryV1&) const = default;
};

struct VexlorResidentIndexCodec {
    VexlorResidentIndexCodec() = delete;

    // The first 24 bytes, unchecked; fewer bytes (or none) throw truncated("resident.header").
    static VexlorResidentIndexHeaderV1 decodeHeader(std::span<const uint8_t> bytes);

    // Checks the whole region (the buffer starts at offset 0 of the file and holds at least
    // `indexSize` bytes; only those are read) and returns the entries in index order. Throws the
    // first broken rule.
    static std::vector<VexlorResidentIndexEntryV1> decodeRegion(std::span<const uint8_t> bytes,
                                                                const VexlorResidentIndexHeaderV1& header);

    // Stores the header in the first 24 bytes of `into`. No checks of the values.
    static void writeHeader(std::span<uint8_t> into, const VexlorResidentIndexHeaderV1& header);

    // Stores one 72-byte entry (not the name's bytes, which the caller copies to `nameOffset`).
    // The entry must have four dimensions and a name of at most 65535 bytes: anything else stops
    // the process.
    static void writeEntry(std::span<uint8_t> into, const VexlorResidentIndexEntryV1& entry,
                           uint32_t nameOffset);
};

} // namespace morva
