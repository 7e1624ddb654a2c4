#pragma once
// Memory that must stay in RAM whatever else the machine does: the resident weights and the
// expert slots. The weights are a clean, read-only file mapping, which is the first thing the
// kernel drops when expert reads fill the page cache on a machine short of memory; the kernels
// would then fault them back in from disk, many times a token. A lock keeps them.
//
// Locking is a request, not a requirement: where it is refused (RLIMIT_MEMLOCK, whose default for
// a user who is not root is a few MB, or no CAP_IPC_LOCK), the memory goes on unlocked and the
// first refusal is handed to the reporter, once, so that a program can say so in its log.

#include <cstdint>
#include <string>

namespace morva {

// What was asked to stay in memory, in the process so far.
struct MemoryLockTotals {
    uint64_t refusedBytes = 0; // asked for and refused
    int firstError = 0;        // errno of the first refusal, 0 while none was refused
};

// Locks [pointer, pointer + length) (whole pages around it), faulting every page in. `what` names
// the memory in the refusal's message ("resident weights", "expert slots"). Returns whether it is
// locked; a refusal is counted and, the first time, reported.
bool lockInMemory(const void* pointer, uint64_t length, const char* what) noexcept;

// Unlocks memory locked by lockInMemory before it is freed or reused (unmapping unlocks by itself).
void unlockInMemory(const void* pointer, uint64_t length) noexcept;

MemoryLockTotals memoryLockTotals() noexcept;

// Receives the message of the first refusal after it is set, once, on the refusing thread.
// nullptr (the default) drops it. Set it before anything is locked.
using MemoryLockReporter = void (*)(const std::string& message);
void setMemoryLockReporter(MemoryLockReporter reporter) noexcept;

// The refusal's message: what could not be locked, why, and how to allow it.
std::string memoryLockRefusalMessage(const char* what, uint64_t length, int errorNumber);

} // namespace morva
