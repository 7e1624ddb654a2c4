#include "MorvaEngine/Infrastructure/ModelIO/ResidentBuffer.hpp"

#include "MorvaEngine/Infrastructure/Compute/ComputeDevice.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/ModelError.hpp"
#include "Platform/MemoryLock.hpp"
#include "Platform/UniqueFd.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace morva {

ResidentBuffer::ResidentBuffer(const std::string& filePath, uint64_t fileOffset, uint64_t residentSize,
                               ComputeDevice& device, std::optional<int> fileDescriptor) {
    const uint64_t pageSize = static_cast<uint64_t>(::getpagesize());

    // A private descriptor: the mapping outlives it, and the caller's stays untouched.
    const UniqueFd fd(fileDescriptor ? ::fcntl(*fileDescriptor, F_DUPFD_CLOEXEC, 0)
                                     : ::open(filePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        throw ModelError::posixFailed("open(" + filePath + ")", errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        throw ModelError::posixFailed("fstat(" + filePath + ")", errno);
    if (!S_ISREG(st.st_mode) || st.st_size < 0)
        throw ModelError::indexCorrupt("resident weights are not a regular file");

    constexpr uint64_t maxSigned = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    uint64_t end = 0;
    if (residentSize == 0 || __builtin_add_overflow(fileOffset, residentSize, &end) ||
        fileOffset > maxSigned || static_cast<uint64_t>(st.st_size) < end)
        throw ModelError::indexCorrupt("resident mapping exceeds the weights file");

    const uint64_t mapOffset = fileOffset / pageSize * pageSize;
    const uint64_t delta = fileOffset - mapOffset;
    if (residentSize > maxSigned - delta)
        throw ModelError::indexCorrupt("resident mapping exceeds addressable memory");
    const uint64_t mapLength = delta + residentSize;

    void* base = ::mmap(nullptr, static_cast<size_t>(mapLength), PROT_READ, MAP_PRIVATE, fd.get(),
                        static_cast<off_t>(mapOffset));
    if (base == MAP_FAILED)
        throw ModelError::posixFailed("mmap", errno);
    // Kernels touch tensors sparsely, not front to back: read-ahead would only waste I/O.
    (void)::posix_madvise(base, static_cast<size_t>(mapLength), POSIX_MADV_RANDOM);
    // Dense weights are read by every token; when memory is short the kernel would drop these
    // clean pages first, to make room for expert reads, and the kernels would read them back
    // from disk. The lock goes with the mapping.
    locked_ = lockInMemory(static_cast<uint8_t*>(base) + delta, residentSize, "resident weights");

    try {
        buffer_ = device.newBufferNoCopy(
            static_cast<uint8_t*>(base) + delta, residentSize,
            [base, mapLength](void*, uint64_t) { ::munmap(base, static_cast<size_t>(mapLength)); });
    } catch (...) {
        ::munmap(base, static_cast<size_t>(mapLength));
        throw;
    }
    if (!buffer_) {
        ::munmap(base, static_cast<size_t>(mapLength));
        throw ModelError::residentBufferWrapFailed();
    }
}

} // namespace morva
