#include "Platform/MemoryLock.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace morva {
namespace {

std::mutex totalsLock;
MemoryLockTotals totals;     // under totalsLock
MemoryLockReporter reporter; // under totalsLock
bool reported = false;       // under totalsLock: the reporter has had its message

// The whole pages that hold [pointer, pointer + length).
struct PageSpan {
    void* start;
    size_t length;
};

PageSpan pagesOf(const void* pointer, uint64_t length) noexcept {
    const auto page = static_cast<uintptr_t>(::getpagesize());
    const auto first = reinterpret_cast<uintptr_t>(pointer) / page * page;
    const uintptr_t end = reinterpret_cast<uintptr_t>(pointer) + static_cast<uintptr_t>(length);
    return {reinterpret_cast<void*>(first), static_cast<size_t>((end + page - 1) / page * page - first)};
}

} // namespace

std::string memoryLockRefusalMessage(const char* what, uint64_t length, int errorNumber) {
    const std::string size = length >= 1048576 ? std::to_string(length / 1048576) + " MiB"
                                               : std::to_string((length + 1023) / 1024) + " KiB";
    return std::string("warning: could not lock the ") + what + " (" + size +
           ") in memory: " + std::strerror(errorNumber) + " (errno " + std::to_string(errorNumber) +
           "); they stay in memory only while memory is plentiful. To allow it, raise the locked-memory "
           "limit (ulimit -l, or LimitMEMLOCK= in a systemd unit) above the model's resident size and "
           "expert slots, or grant CAP_IPC_LOCK";
}

bool lockInMemory(const void* pointer, uint64_t length, const char* what) noexcept {
    if (length == 0)
        return true;
    const PageSpan span = pagesOf(pointer, length);
    const bool locked = ::mlock(span.start, span.length) == 0;
    const int error = locked ? 0 : errno;
    MemoryLockReporter report = nullptr;
    {
        std::lock_guard guard(totalsLock);
        if (locked) {
            totals.lockedBytes += length;
        } else {
            totals.refusedBytes += length;
            if (totals.firstError == 0)
                totals.firstError = error != 0 ? error : EPERM;
            if (!reported && reporter) {
                reported = true;
                report = reporter;
            }
        }
    }
    if (report) {
        try {
            report(memoryLockRefusalMessage(what, length, error != 0 ? error : EPERM));
        } catch (...) {
            // A message that cannot be built or written costs only the message.
        }
    }
    return locked;
}

void unlockInMemory(const void* pointer, uint64_t length) noexcept {
    if (length == 0)
        return;
    const PageSpan span = pagesOf(pointer, length);
    (void)::munlock(span.start, span.length);
}

MemoryLockTotals memoryLockTotals() noexcept {
    std::lock_guard guard(totalsLock);
    return totals;
}

void setMemoryLockReporter(MemoryLockReporter newReporter) noexcept {
    std::lock_guard guard(totalsLock);
    reporter = newReporter;
    reported = false;
}

} // namespace morva
