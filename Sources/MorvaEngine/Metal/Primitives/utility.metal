// Kernel module "utility": small general-purpose kernels.
// Kernel source for the CPU compute device, compiled as C++ (see
// Infrastructure/Compute/KernelSource.hpp for how a kernel is written and registered).
// The ten main modules form one unit in a fixed order, so this one may use what earlier ones declare.

namespace morva::kernels {

// out[i] = value for every i below count. Constant 1 puts constant 0 in force as the count;
// otherwise the count is bytes 2. One thread per element.
static void utilityFillU32(const DispatchArgs& args, GroupRange groups) {
    uint32_t count = args.constantBool(1) ? args.constantUInt(0) : args.bytes<uint32_t>(2);
    uint32_t value = args.bytes<uint32_t>(1);
    std::span<uint32_t> out = args.buffer<uint32_t>(0, count);
    uint64_t width = args.threadsPerThreadgroup.width;
    for (uint64_t g = groups.begin; g < groups.end; ++g) {
        uint64_t begin = g * width;
        uint64_t end = std::min<uint64_t>(begin + width, count);
        for (uint64_t i = begin; i < end; ++i)
            out[i] = value;
    }
}

MORVA_KERNEL(utility_fill_u32, .entry = {.scalar = utilityFillU32},
             .bindings = {bufferBinding(0), bytesBinding<uint32_t>(1)},
             .constants = {uintConstant(0), boolConstant(1)});

} // namespace morva::kernels
