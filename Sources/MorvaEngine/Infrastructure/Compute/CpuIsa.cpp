/*
 * Chooses the instruction-set level kernels run with. probe reads the processor's features, and
 * detectedCpuIsa stores that result in a function-local static, so the probe runs only once.
 * activeCpuIsa then lowers the detected level to one forced for testing, which
 * forceCpuIsaForTesting writes to an atomic.
 */
#include "MorvaEngine/Infrastructure/Compute/CpuIsa.hpp"

#include <algorithm>
#include <atomic>

namespace morva {

namespace {
constexpr int notForced = -1;
std::atomic<int> forcedIsa{notForced};

CpuIsa probe() noexcept {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl"))
        return CpuIsa::avx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
        return CpuIsa::avx2;
    return CpuIsa::scalar;
}
} // namespace

std::string_view cpuIsaName(CpuIsa isa) noexcept {
    switch (isa) {
    case CpuIsa::scalar:
        return "scalar";
    case CpuIsa::avx2:
        return "avx2";
    case CpuIsa::avx512:
        return "avx512";
    }
    return "unknown";
}

CpuIsa detectedCpuIsa() noexcept {
    static const CpuIsa detected = probe();
    return detected;
}

CpuIsa activeCpuIsa() noexcept {
    int forced = forcedIsa.load(std::memory_order_relaxed);
    CpuIsa detected = detectedCpuIsa();
    if (forced == notForced)
        return detected;
    // Enum values rise with capability, so the smaller of the two is taken: forcing avx512 on an
    // avx2 processor gives min(2, 1), which is avx2.
    return static_cast<CpuIsa>(std::min(forced, static_cast<int>(detected)));
}

void forceCpuIsaForTesting(std::optional<CpuIsa> isa) noexcept {
    forcedIsa.store(isa ? static_cast<int>(*isa) : notForced, std::memory_order_relaxed);
}

} // namespace morva
