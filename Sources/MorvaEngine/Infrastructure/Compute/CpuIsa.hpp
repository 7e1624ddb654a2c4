#pragma once
// Run-time choice of the instruction set a kernel runs with. The program is built for x86-64-v3
// (AVX2, FMA, F16C); AVX-512 code is compiled per function and used only where the processor has
// it. Tests may force a lower level to exercise the portable paths.

#include <optional>
#include <string_view>

namespace morva {

enum class CpuIsa { scalar = 0, avx2 = 1, avx512 = 2 };

std::string_view cpuIsaName(CpuIsa isa) noexcept;

// The best level this processor supports (AVX-512 means F, BW, DQ and VL).
CpuIsa detectedCpuIsa() noexcept;

// The level kernels run with: the detected one, or the forced one when lower.
CpuIsa activeCpuIsa() noexcept;

// Forces kernels down to `isa` (never above what the processor has); nullopt restores detection.
void forceCpuIsaForTesting(std::optional<CpuIsa> isa) noexcept;

// Function attribute for AVX-512 code paths.
#define MORVA_TARGET_AVX512 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl")))

} // namespace morva
