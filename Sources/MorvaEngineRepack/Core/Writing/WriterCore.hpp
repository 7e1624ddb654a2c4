#pragma once
// Tiled moving and hashing of large files in fixed memory: hashing the first bytes of a
// file, and copying a region of a mapped source shard into an output file.

#include "MorvaEngineRepack/Core/System/Posix.hpp"
#include "MorvaEngineRepack/Core/Verification/RepackAudit.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace morva {

class WriterCore {
  public:
    WriterCore() = delete;

    static constexpr int64_t tileBytes = 524288; // 512 KiB

    // SHA-256 (lower-case hex) of the first `size` bytes of the file, read in tiles through
    // one aligned buffer. `cancellationCheck` runs before every read and may throw to stop.
    // A file shorter than `size` fails with preadShort (got 0). Each read counts one tile.
    static std::string hashEntireFile(const std::string& path, uint64_t size, RepackAudit& audit,
                                      const std::function<void()>& cancellationCheck);

    // Writes `size` bytes from the mapping at `srcAbsoluteOffset` to `dstFd` at `dstOffset`,
    // tile by tile, letting the kernel drop each source tile's pages behind the copy. The
    // caller keeps the source range within the mapping.
    static void pwriteTensorRegion(const MmapHandle& srcShard, uint64_t srcAbsoluteOffset, uint64_t size,
                                   int dstFd, const std::string& dstPath, uint64_t dstOffset,
                                   RepackAudit& audit);
};

namespace writer_detail {

// hashEntireFile with the read call as a parameter, so tests can script interruptions.
std::string hashEntireFileWith(posix_detail::PreadCall readCall, const std::string& path, uint64_t size,
                               RepackAudit& audit, const std::function<void()>& cancellationCheck);

} // namespace writer_detail

} // namespace morva
