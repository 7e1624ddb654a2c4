#pragma once
// The binary resident index at the start of model_weights.bin: header, entries, name table and
// zeros up to the planned index size. Every encoding is checked by the format's own reader
// before it is returned or written.

#include "MorvaEngineRepack/Core/Planning/RepackPlanner.hpp"

#include <cstdint>
#include <vector>

namespace morva {

class RepackAudit;

struct ResidentWriter {
    // The index is built in one in-memory buffer of at most this many bytes.
    static constexpr uint64_t scratchLimitBytes = 1048575;

    // The `indexSize` bytes of the index. Throws RepackError.
    static std::vector<uint8_t> encodeIndex(const ResidentFilePlan& plan);

    // Creates plan.path at its full size (index plus payload, the payload reading as zeros),
    // writes the index at offset 0 and returns the open read-write descriptor, which the caller
    // owns. On failure after the open the descriptor is closed and the file stays on disk.
    static int createAndWriteIndex(const ResidentFilePlan& plan, RepackAudit& audit);

  private:
    static void writeIndex(const ResidentFilePlan& plan, int fd, RepackAudit& audit);
};

} // namespace morva
