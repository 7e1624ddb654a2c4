#pragma once
// Takes from this thread the right to lock memory, for as long as the guard lives: the soft
// RLIMIT_MEMLOCK of the process goes to 0 and, where the thread holds it, CAP_IPC_LOCK leaves its
// effective set (capabilities are per thread; root locks past any limit with it). `held()` says
// whether the refusal could be set up; a test skips where it could not.

#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace morva::testing {

class ScopedMemoryLockRefusal {
  public:
    ScopedMemoryLockRefusal() {
        if (::getrlimit(RLIMIT_MEMLOCK, &limit_) != 0)
            return;
        rlimit lowered = limit_;
        lowered.rlim_cur = 0;
        if (::setrlimit(RLIMIT_MEMLOCK, &lowered) != 0)
            return;
        limitLowered_ = true;
        header_ = {_LINUX_CAPABILITY_VERSION_3, 0};
        if (::syscall(SYS_capget, &header_, caps_) == 0) {
            capsRead_ = true;
            __user_cap_data_struct dropped[2] = {caps_[0], caps_[1]};
            dropped[CAP_TO_INDEX(CAP_IPC_LOCK)].effective &= ~CAP_TO_MASK(CAP_IPC_LOCK);
            capsChanged_ = ::syscall(SYS_capset, &header_, dropped) == 0;
        }
        // The proof: a page that cannot be locked.
        static char page[4096] __attribute__((aligned(4096)));
        if (::mlock(page, sizeof page) == 0) {
            ::munlock(page, sizeof page);
            return;
        }
        held_ = true;
    }
    ~ScopedMemoryLockRefusal() {
        if (capsChanged_)
            (void)::syscall(SYS_capset, &header_, caps_);
        if (limitLowered_)
            (void)::setrlimit(RLIMIT_MEMLOCK, &limit_);
    }
    ScopedMemoryLockRefusal(const ScopedMemoryLockRefusal&) = delete;
    ScopedMemoryLockRefusal& operator=(const ScopedMemoryLockRefusal&) = delete;

    bool held() const { return held_; }

  private:
    rlimit limit_{};
    __user_cap_header_struct header_{};
    __user_cap_data_struct caps_[2]{};
    bool limitLowered_ = false, capsRead_ = false, capsChanged_ = false, held_ = false;
};

// Bytes of this process locked in memory (VmLck of /proc/self/status), or -1 where unknown.
inline int64_t lockedBytesOfThisProcess() {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (!status)
        return -1;
    char line[256];
    long long kib = -1;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmLck: %lld kB", &kib) == 1)
            break;
    std::fclose(status);
    return kib < 0 ? -1 : kib * 1024;
}

} // namespace morva::testing
