/*
 * Tries mlock on each range. On refusal it adds the length to process-wide totals and records the
 * first errno, under one mutex it shares with the reporter and its once-flag. The message is built
 * and handed to the reporter outside the lock, on the refusing thread. Setting a reporter rearms
 * the once-flag.
 */
#include "Platform/MemoryLock.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace morva {
namespace {

std::mutex totalsLock;
MemoryLockTotals totals;     // under totalsLock
MemoryLockReporter reporter; // under totalsLock
bool reported = false;       // under totalsLock: the reporter has had its message

} // namespace

std::string memoryLockRefusalMessage(const char* what, uint64_t length, int errorNumber) {
    // At least 1 MiB is shown in whole MiB rounded down, anything less in KiB rounded up: 1.5 MiB
    // shows as 1 MiB and 1500 bytes as 2 KiB.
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
    // mlock takes in the whole pages around the range itself.
    if (::mlock(pointer, static_cast<size_t>(length)) == 0)
        return true;
    // A refusal that left errno at 0 is recorded as EPERM, so firstError is non-zero once anything
    // was refused.
    const int error = errno != 0 ? errno : EPERM;
    MemoryLockReporter report = nullptr;
    {
        std::lock_guard guard(totalsLock);
        totals.refusedBytes += length;
        if (totals.firstError == 0)
            totals.firstError = error;
        if (!reported && reporter) {
            reported = true;
            report = reporter;
        }
    }
    // Called after totalsLock is released, so a reporter that itself calls lockInMemory does not
    // deadlock on it.
    if (report) {
        try {
            report(memoryLockRefusalMessage(what, length, error));
        } catch (...) {
            // A message that cannot be built or written costs only the message.
        }
    }
    return false;
}

void unlockInMemory(const void* pointer, uint64_t length) noexcept {
    if (length == 0)
        return;
    (void)::munlock(pointer, static_cast<size_t>(length));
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
