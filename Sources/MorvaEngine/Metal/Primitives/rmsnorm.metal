// Kernel module "rmsnorm": RMS normalization kernels.
// Kernel source for the CPU compute device, compiled as C++ (see
// Infrastructure/Compute/KernelSource.hpp for how a kernel is written and registered).
// The ten main modules form one unit in a fixed order, so this one may use what earlier ones declare.

#include "MorvaEngine/Kernels/Primitives/RMSNormMath.hpp"

namespace morva::kernels {

// Constant 30 (the vector length) replaces the runtime length when 31 is set.
static uint32_t rmsnormLength(const DispatchArgs& args, uint32_t bytesIndex) {
    return args.constantBool(31) ? args.constantUInt(30) : args.bytes<uint32_t>(bytesIndex);
}

// y = x / sqrt(mean(x^2) + eps) x w over the whole vector, as one thread group.
// Buffers 0 x, 1 weight (BF16), 2 y (may be x); bytes 3 d, 4 eps.
template <SimdPath P> static void rmsnormBF16W(const DispatchArgs& args, GroupRange groups) {
    if (groups.begin != 0)
        return;
    const uint32_t d = rmsnormLength(args, 3);
    kmath::rmsNormHalf(args.buffer<const uint16_t>(0, d).data(), args.buffer<const uint16_t>(1, d).data(),
                       args.buffer<uint16_t>(2, d).data(), d, args.bytes<float>(4), P);
}

// The same without a weight. Buffers 0 x, 1 y; bytes 2 d, 3 eps.
template <SimdPath P> static void rmsnormNoScale(const DispatchArgs& args, GroupRange groups) {
    if (groups.begin != 0)
        return;
    const uint32_t d = rmsnormLength(args, 2);
    kmath::rmsNormHalf(args.buffer<const uint16_t>(0, d).data(), nullptr, args.buffer<uint16_t>(1, d).data(),
                       d, args.bytes<float>(3), P);
}

// Per head: thread group h normalizes head h (d values from h x d). Buffers 0 x, 1 weight (one
// head long), 2 y; bytes 3 d (head length), 4 eps.
template <SimdPath P> static void rmsnormBF16WPerHead(const DispatchArgs& args, GroupRange groups) {
    const uint32_t d = rmsnormLength(args, 3);
    const float eps = args.bytes<float>(4);
    auto w = args.buffer<const uint16_t>(1, d);
    for (uint64_t h = groups.begin; h < groups.end; ++h)
        kmath::rmsNormHalf(args.buffer<const uint16_t>(0, (h + 1) * d).data() + h * d, w.data(),
                           args.buffer<uint16_t>(2, (h + 1) * d).data() + h * d, d, eps, P);
}

// Per head without a weight. Buffers 0 x, 1 y; bytes 2 d, 3 eps.
template <SimdPath P> static void rmsnormNoScalePerHead(const DispatchArgs& args, GroupRange groups) {
    const uint32_t d = rmsnormLength(args, 2);
    const float eps = args.bytes<float>(3);
    for (uint64_t h = groups.begin; h < groups.end; ++h)
        kmath::rmsNormHalf(args.buffer<const uint16_t>(0, (h + 1) * d).data() + h * d, nullptr,
                           args.buffer<uint16_t>(1, (h + 1) * d).data() + h * d, d, eps, P);
}

#define MORVA_RMSNORM_ENTRY(fn)                                                                              \
    { .scalar = fn<SimdPath::scalar>, .avx2 = fn<SimdPath::avx2> }

MORVA_KERNEL(rmsnorm_bf16w, .entry = MORVA_RMSNORM_ENTRY(rmsnormBF16W),
             .bindings = {bufferBinding(0), bufferBinding(1), bufferBinding(2), bytesBinding<uint32_t>(3),
                          bytesBinding<float>(4)},
             .constants = {uintConstant(30), boolConstant(31)});
MORVA_KERNEL(rmsnorm_no_scale, .entry = MORVA_RMSNORM_ENTRY(rmsnormNoScale),
             .bindings = {bufferBinding(0), bufferBinding(1), bytesBinding<uint32_t>(2),
                          bytesBinding<float>(3)},
             .constants = {uintConstant(30), boolConstant(31)});
MORVA_KERNEL(rmsnorm_bf16w_perhead, .entry = MORVA_RMSNORM_ENTRY(rmsnormBF16WPerHead),
             .bindings = {bufferBinding(0), bufferBinding(1), bufferBinding(2), bytesBinding<uint32_t>(3),
                          bytesBinding<float>(4)},
             .constants = {uintConstant(30), boolConstant(31)});
MORVA_KERNEL(rmsnorm_no_scale_perhead, .entry = MORVA_RMSNORM_ENTRY(rmsnormNoScalePerHead),
             .bindings = {bufferBinding(0), bufferBinding(1), bytesBinding<uint32_t>(2),
                          bytesBinding<float>(3)},
             .constants = {uintConstant(30), boolConstant(31)});

#undef MORVA_RMSNORM_ENTRY

} // namespace morva::kernels
