#pragma once
// The kernel units compiled into this program. The build compiles the kernel source modules as C++
// in two units (the ten main modules joined in their fixed order, and "tensorops" alone) and records
// the SHA-256 of each unit's source text; the device's compile step accepts exactly those texts.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaEngine/Infrastructure/Compute/KernelAbi.hpp"

namespace morva {

struct KernelUnit {
    std::string_view name;
    std::string_view sourceDigest; // lower-case hexadecimal SHA-256 of the unit's source text
    const std::vector<KernelDescriptor>& kernels;
};

std::span<const KernelUnit> builtKernelUnits();

// Lower-case hexadecimal SHA-256 of `text`.
std::string sha256Hex(std::string_view text);

namespace detail {
// Defined by the generated unit sources.
const KernelUnit& kernelUnitMain();
const KernelUnit& kernelUnitTensorOps();
} // namespace detail

} // namespace morva
