#pragma once

#include <cstdint>

namespace morva {

// Nanoseconds of the monotonic raw clock spent in the phases of one model load.
struct ModelLoadStats {
    uint64_t manifestSha256Nanos = 0;    // hashing the bytes of manifest.json
    uint64_t receiptValidationNanos = 0; // reading and checking the receipt; 0 under full verification
    uint64_t eagerSha256Nanos = 0;       // hashing model_weights.bin (full mode) and the layout bytes

    friend bool operator==(const ModelLoadStats&, const ModelLoadStats&) = default;
};

} // namespace morva
