/*
 * Opens the path read-only and close-on-exec, checks with fstat that it is a regular file, asks
 * the caller for storage of the stat size, then fills it with positioned reads from offset zero.
 * Each failing step returns its own failure, and the descriptor is closed on every return.
 */
#include "Platform/WholeFile.hpp"

#include "Platform/PositionedIO.hpp"
#include "Platform/UniqueFd.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace morva {

std::optional<WholeFileFailure> readWholeFile(const std::string& path,
                                              const std::function<void*(uint64_t size)>& storage) {
    using Step = WholeFileFailure::Step;
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return WholeFileFailure{Step::open, errno};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return WholeFileFailure{Step::status, errno};
    if (!S_ISREG(st.st_mode))
        return WholeFileFailure{Step::notRegular, S_ISDIR(st.st_mode) ? EISDIR : EINVAL};
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // storage runs only after the type check, so a directory or pipe never causes an allocation. A
    // zero-byte file still calls storage(0). Reaching end of file before `size` bytes means the
    // file shrank after fstat.
    const TransferResult read = preadAll(fd.get(), storage(size), size, 0);
    if (read.end == TransferResult::End::failed)
        return WholeFileFailure{Step::read, read.errorNumber};
    if (read.end == TransferResult::End::endOfFile)
        return WholeFileFailure{Step::shrank, EIO};
    return std::nullopt;
}

} // namespace morva
