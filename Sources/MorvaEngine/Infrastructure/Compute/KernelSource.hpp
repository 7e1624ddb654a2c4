#pragma once
// Included at the top of every kernel unit the build compiles from the bundle's .metal modules
// (never by other code). It gives the modules the kernel ABI, the FP16/BF16 helpers, and the
// registry through which each module adds its kernels to the unit.
//
// Adding a kernel: write its function in the module file that owns it, then register it right
// below, at namespace scope, with the fields of KernelDescriptor in their declared order:
//
//     static void fooKernel(const morva::DispatchArgs& args, morva::GroupRange groups) { ... }
//     MORVA_KERNEL(foo_kernel,
//                  .entry = {.scalar = fooKernel},   // optional .avx2 / .avx512 variants
//                  .bindings = {morva::bufferBinding(0), morva::bytesBinding<uint32_t>(1)},
//                  .constants = {morva::uintConstant(20), morva::boolConstant(22)});
//
// The first argument is the function name callers ask the library for. Every binding the kernel
// reads must be declared (each dispatch is checked against the list). Nothing else to edit: the
// build recompiles the unit and its digest when a module changes.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <immintrin.h>
#include <vector>

#include "MorvaEngine/Infrastructure/Compute/ComputePool.hpp"
#include "MorvaEngine/Infrastructure/Compute/Float16.hpp"
#include "MorvaEngine/Infrastructure/Compute/KernelAbi.hpp"
#include "MorvaEngine/Infrastructure/Compute/KernelUnits.hpp"

namespace morva::detail {

struct KernelRegistration {
    KernelRegistration(std::vector<KernelDescriptor>& unit, KernelDescriptor descriptor) {
        for (const auto& k : unit)
            MORVA_CHECK_MSG(k.name != descriptor.name, "kernel registered twice");
        unit.push_back(std::move(descriptor));
    }
};

namespace {
// The kernels of the unit being compiled (each unit is one translation unit).
[[maybe_unused]] std::vector<KernelDescriptor>& unitKernels() {
    static std::vector<KernelDescriptor> kernels;
    return kernels;
}
} // namespace

} // namespace morva::detail

namespace morva {

// Runs body(begin, end) over the items [0, count), one item per chunk, on the device's pool: for a
// kernel that spreads its own work (one thread group over a whole vector, or `splitsGrid`). A
// dispatch without a pool runs them all on this thread.
template <class Body> void spreadOverPool(const DispatchArgs& args, uint64_t count, Body&& body) {
    if (args.pool)
        args.pool->parallelFor(count, 1, body);
    else
        body(0, count);
}

} // namespace morva

#define MORVA_KERNEL(kernelName, ...)                                                                        \
    [[maybe_unused]] static const ::morva::detail::KernelRegistration morvaKernelRegistration_##kernelName { \
        ::morva::detail::unitKernels(), ::morva::KernelDescriptor {                                          \
            .name = #kernelName, __VA_ARGS__                                                                 \
        }                                                                                                    \
    }

// Closes a generated unit: its name and source digest with the kernels registered above.
#define MORVA_KERNEL_UNIT_END(accessor, unitName, digest)                                                    \
    namespace morva::detail {                                                                                \
    const KernelUnit& accessor() {                                                                           \
        static const KernelUnit unit{unitName, digest, unitKernels()};                                       \
        return unit;                                                                                         \
    }                                                                                                        \
    }
