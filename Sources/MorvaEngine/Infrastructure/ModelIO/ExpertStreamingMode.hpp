#pragma once

#include <cstdint>

namespace morva {

// How routed experts reach the device. The one mode reads them with pread into a fixed number
// of cache slots per layer.
struct ExpertStreamingMode {
    int64_t slotCount = 0;

    static ExpertStreamingMode pread(int64_t slotCount) { return ExpertStreamingMode{slotCount}; }

    friend bool operator==(const ExpertStreamingMode&, const ExpertStreamingMode&) = default;
};

} // namespace morva
