/*
 * Hashes an open file with SHA-256 by reading 64 KiB pieces at increasing offsets until a read
 * returns zero bytes. When asked, it has the kernel drop each piece's pages once they are hashed.
 */
#include "MorvaEngineRepack/Core/Verification/Sha256Stream.hpp"

#include "MorvaEngineRepack/Core/Workflow/RepackError.hpp"
#include "MorvaEngineRepack/Core/Writing/AlignedBuffer.hpp"
#include "Platform/PositionedIO.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace morva {

std::string sha256HexOfFile(int fd, const std::string& path, bool dropCache) {
    constexpr size_t chunk = 65536;
    AlignedBuffer buffer(chunk);
    Sha256Stream digest;
    uint64_t offset = 0;
    for (;;) {
        const ssize_t n = transferOnce(::pread, fd, buffer.data(), chunk, offset);
        // A failed read reports the chunk size as the request and zero bytes moved, whatever
        // earlier pieces read. A short read just advances the offset by the bytes that arrived.
        if (n < 0)
            throw RepackError(RepackError::PreadShort{path, int64_t(chunk), 0, errno});
        if (n == 0)
            return digest.finalizeHexString();
        digest.update(buffer.data(), static_cast<size_t>(n));
        // Without a cache switch of its own, the platform drops what was read instead.
        if (dropCache)
            ::posix_fadvise(fd, static_cast<off_t>(offset), n, POSIX_FADV_DONTNEED);
        offset += static_cast<uint64_t>(n);
    }
}

} // namespace morva
