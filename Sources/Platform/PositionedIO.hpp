#pragma once
// The one loop that moves a byte range through a read or write call. A short transfer continues
// where it stopped; a call interrupted by a signal (EINTR) before it moved anything is repeated
// unless the caller asks otherwise; the outcome says how many bytes moved, why the loop stopped
// and the errno it stopped with. The call is a parameter, `call(fd, buffer, count, offset)` with
// the shape of pread/pwrite, so tests can script short counts, interruptions and errors, and
// stream calls (read, write) fit by ignoring the offset.

#include "Platform/Check.hpp"

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <string_view>

namespace morva {

// What a transfer does with a call that a signal interrupted (EINTR).
enum class OnInterrupt { retry, fail };

struct TransferResult {
    // complete: every byte moved. endOfFile: a call returned 0 (a read at the end of the file, or
    // a write that took nothing). failed: a call returned -1.
    enum class End { complete, endOfFile, failed };

    End end = End::complete;
    uint64_t transferred = 0;
    // The thread's errno when the loop stopped: the failing call's error. After a result of 0 no
    // call has set it, so it is whatever the thread held (often 0). 0 when complete.
    int errorNumber = 0;

    bool complete() const noexcept { return end == End::complete; }
};

// One call, repeated while interruptions are retried and it is interrupted. Returns the call's
// own result, with errno as that call left it.
template <typename Call, typename Byte>
ssize_t transferOnce(Call&& call, int fd, Byte* buffer, uint64_t count, uint64_t offset,
                     OnInterrupt onInterrupt = OnInterrupt::retry) {
    MORVA_CHECK_MSG(count <= static_cast<uint64_t>(std::numeric_limits<off_t>::max()) &&
                        offset <= static_cast<uint64_t>(std::numeric_limits<off_t>::max()) - count,
                    "a transfer must end within the file offset range");
    ssize_t n;
    do {
        n = call(fd, buffer, static_cast<size_t>(count), static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR && onInterrupt == OnInterrupt::retry);
    return n;
}

// Moves all `count` bytes between `buffer` and the file from `offset` on. A transfer of no bytes
// makes no call and is complete with errno 0. The range must end at or below 2^63 - 1.
template <typename Call, typename Byte>
TransferResult transferAll(Call&& call, int fd, Byte* buffer, uint64_t count, uint64_t offset,
                           OnInterrupt onInterrupt = OnInterrupt::retry) {
    TransferResult result;
    while (result.transferred < count) {
        const ssize_t n = transferOnce(call, fd, buffer + result.transferred, count - result.transferred,
                                       offset + result.transferred, onInterrupt);
        if (n <= 0) {
            result.end = n == 0 ? TransferResult::End::endOfFile : TransferResult::End::failed;
            result.errorNumber = errno;
            return result;
        }
        result.transferred += static_cast<uint64_t>(n);
    }
    return result;
}

// The loop over the system's calls. pread and pwrite never move the descriptor's offset; writeAll
// writes at it (pipes, terminals, logs).
TransferResult preadAll(int fd, void* buffer, uint64_t count, uint64_t offset,
                        OnInterrupt onInterrupt = OnInterrupt::retry);
TransferResult pwriteAll(int fd, const void* buffer, uint64_t count, uint64_t offset);
TransferResult writeAll(int fd, const void* buffer, uint64_t count);
inline TransferResult writeAll(int fd, std::string_view text) {
    return writeAll(fd, text.data(), text.size());
}

} // namespace morva
