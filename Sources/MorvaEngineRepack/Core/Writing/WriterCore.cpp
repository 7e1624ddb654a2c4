/*
 * Reads a file prefix tile by tile through one aligned 512 KiB buffer into a SHA-256 stream. It
 * also copies a mapped source region to an output descriptor in tiles of the same size. Both
 * update the audit for each tile and advise the kernel to drop pages already handled.
 */
#include "MorvaEngineRepack/Core/Writing/WriterCore.hpp"

#include "MorvaEngineRepack/Core/Verification/Sha256Stream.hpp"
#include "MorvaEngineRepack/Core/Writing/AlignedBuffer.hpp"
#include "Platform/Check.hpp"
#include "Platform/PositionedIO.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace morva {

namespace writer_detail {

std::string hashEntireFileWith(posix_detail::PreadCall readCall, const std::string& path, uint64_t size,
                               RepackAudit& audit, const std::function<void()>& cancellationCheck) {
    // Keeps every `position` below within `off_t`, so advancing it cannot overflow.
    MORVA_CHECK_MSG(size <= static_cast<uint64_t>(std::numeric_limits<off_t>::max()),
                    "hash size must be a representable file offset");
    int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0)
        throw RepackError(RepackError::FileOpenFailed{path, errno});
    // From here on, `UniqueFd` closes the descriptor on every throw, including one thrown by the
    // cancellation check.
    UniqueFd fd(raw);

    AlignedBuffer buffer(static_cast<size_t>(WriterCore::tileBytes));
    audit.largestScratchBytes = std::max(audit.largestScratchBytes, WriterCore::tileBytes);
    Sha256Stream hasher;
    off_t position = 0;
    uint64_t remaining = size;
    while (remaining > 0) {
        if (cancellationCheck)
            cancellationCheck();
        // For example, a size of 1,200,000 asks for 524,288, then 524,288, then 151,424 bytes, if
        // each read is full.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, WriterCore::tileBytes));
        // One read a tile, whatever it returns; an interrupted read moved no bytes and is asked again.
        const ssize_t got =
            transferOnce(readCall, fd.get(), buffer.data(), want, static_cast<uint64_t>(position));
        // Zero means the file ended before `size`, and a negative value is a read error; both are
        // reported with `got` set to 0.
        if (got <= 0)
            throw RepackError(RepackError::PreadShort{path, static_cast<int64_t>(want), 0, errno});
        hasher.update(buffer.data(), static_cast<size_t>(got));
        audit.byteCopyTiles += 1;
        // Hashed bytes are not needed again; keep the page cache for the rest of the system.
        ::posix_fadvise(fd.get(), position, got, POSIX_FADV_DONTNEED);
        position += got;
        // A short read just shrinks `remaining`, and the next tile starts at the advanced
        // position.
        remaining -= static_cast<uint64_t>(got);
    }
    return hasher.finalizeHexString();
}

} // namespace writer_detail

std::string WriterCore::hashEntireFile(const std::string& path, uint64_t size, RepackAudit& audit,
                                       const std::function<void()>& cancellationCheck) {
    // Production reads go through `::pread`.
    return writer_detail::hashEntireFileWith(::pread, path, size, audit, cancellationCheck);
}

void WriterCore::pwriteTensorRegion(const MmapHandle& srcShard, uint64_t srcAbsoluteOffset, uint64_t size,
                                    int dstFd, const std::string& dstPath, uint64_t dstOffset,
                                    RepackAudit& audit) {
    // A size of 0 writes nothing and leaves the audit unchanged.
    while (size > 0) {
        const uint64_t tile = std::min<uint64_t>(size, tileBytes);
        Posix::pwriteAll(dstFd, dstPath, srcShard.base() + srcAbsoluteOffset, static_cast<int64_t>(tile),
                         dstOffset);
        // The same tile length is added to each of the four counters.
        audit.sourceBytesRead += tile;
        audit.outputBytesWritten += tile;
        audit.intentionalCopyBytes += tile;
        audit.byteCopyTiles += 1;
        // The advice comes after the write, once the tile's source pages are no longer needed.
        srcShard.adviseDontNeed(srcAbsoluteOffset, tile);
        srcAbsoluteOffset += tile;
        dstOffset += tile;
        size -= tile;
    }
}

} // namespace morva
