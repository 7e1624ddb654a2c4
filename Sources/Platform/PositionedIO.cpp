/*
 * Binds the shared transfer loop to the system's pread, pwrite and write calls, casting each
 * buffer to bytes so the loop can advance through it.
 */
#include "Platform/PositionedIO.hpp"

#include <unistd.h>

namespace morva {

TransferResult preadAll(int fd, void* buffer, uint64_t count, uint64_t offset, OnInterrupt onInterrupt) {
    return transferAll(::pread, fd, static_cast<uint8_t*>(buffer), count, offset, onInterrupt);
}

TransferResult pwriteAll(int fd, const void* buffer, uint64_t count, uint64_t offset) {
    return transferAll(::pwrite, fd, static_cast<const uint8_t*>(buffer), count, offset);
}

TransferResult writeAll(int fd, const void* buffer, uint64_t count) {
    // The lambda gives write the pread shape and ignores the offset.
    return transferAll([](int d, const void* b, size_t n, off_t) { return ::write(d, b, n); }, fd,
                       static_cast<const uint8_t*>(buffer), count, 0);
}

} // namespace morva
