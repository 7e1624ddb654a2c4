#pragma once
// The JSON header of one safetensors shard, turned into tensors with absolute byte ranges.

#include "MorvaEngineRepack/Core/Format/TensorMetadata.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace morva {

struct Safetensors {
    struct Header {
        std::vector<SourceTensor> tensors;
    };

    // Largest header accepted, in bytes.
    static constexpr uint64_t maxHeaderBytes = 16777216;

    // `headerBytes` are the N bytes after the shard's 8-byte length prefix; `fileSize` is the
    // whole shard's size. Throws RepackError for a header that breaks the rules, and the JSON
    // reader's own error for text that is not JSON. Shape entries and data offsets must be
    // non-negative integers: negative, fractional and out-of-range numbers are refused.
    static Header parseHeaderBytes(const std::string& path, uint64_t fileSize,
                                   std::span<const uint8_t> headerBytes);
};

} // namespace morva
