#pragma once

#include "MorvaEngine/Infrastructure/ModelIO/ResidentIndex.hpp"

#include <cstdint>
#include <string_view>

namespace morva {

struct ResidentIndexReader {
    static constexpr uint64_t defaultMaxBytes = 16777216;

    // Reads the 24-byte header and then the index region of model_weights.bin with positioned
    // reads (the descriptor's offset is untouched; the descriptor stays open), and checks the
    // region with the format's codec. The display path names the file in errors. Every
    // structural fault is ModelError::indexCorrupt.
    static ResidentIndex load(int fileDescriptor, std::string_view displayPath,
                              uint64_t maxBytes = defaultMaxBytes);
};

} // namespace morva
