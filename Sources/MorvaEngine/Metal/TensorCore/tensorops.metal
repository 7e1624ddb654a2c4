// Kernel module "tensorops": tensor-operation kernels (compiled as a unit of its own).
// Kernel source for the CPU compute device, compiled as C++ (see
// Infrastructure/Compute/KernelSource.hpp for how a kernel is written and registered).

#include "MorvaEngine/Kernels/Prefill/PrefillInt4Gemm.hpp"

namespace morva::kernels {

using kmath::SimdPath;

// The tensor-operation form of the prefill int4 matrix product: the same bindings (buffers 0-2
// the weight's codes, scales and biases, 3 x, 4 y; bytes 5 count, 6 rows, 7 columns) and the same
// inner routine as prefill_dequant_int4_qmm_f16_block, so the same results; only its grid differs.
template <SimdPath P> static void mppPrefillAffineInt4(const DispatchArgs& args, GroupRange) {
    kmath::prefillInt4GemmKernel(args, P);
}

MORVA_KERNEL(mpp_prefill_affine_threadgroup_f16,
             .entry = {.scalar = mppPrefillAffineInt4<SimdPath::scalar>,
                       .avx2 = mppPrefillAffineInt4<SimdPath::avx2>,
                       .avx512 = mppPrefillAffineInt4<SimdPath::avx512>},
             .bindings = {bufferBinding(0), bufferBinding(1), bufferBinding(2), bufferBinding(3),
                          bufferBinding(4), bytesBinding<uint32_t>(5), bytesBinding<uint32_t>(6),
                          bytesBinding<uint32_t>(7)},
             .splitsGrid = true);

} // namespace morva::kernels
