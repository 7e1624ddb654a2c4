#pragma once
// The shared expert of every row of a chunk, y[t] = down(gelu_tanh(gate(x[t])) x up(x[t])), through
// the prefill's quantized matrix product (PrefillInt4Gemm.hpp): each weight row is read once for
// the whole chunk instead of once per row, and each row gets what the decode shared expert computes
// for it, to rounding. The activation rows are FP16, as the decode expert's are.

#include <cstdint>

#include "MorvaEngine/Kernels/Prefill/PrefillInt4Gemm.hpp"

namespace morva::kmath {

struct SharedExpertRows {
    AffineMatrix gate, up; // intermediate x hidden
    AffineMatrix down;     // hidden x intermediate
    const std::uint16_t* x = nullptr;
    std::uint16_t* y = nullptr;
    std::uint64_t xStride = 0, yStride = 0; // elements between rows
    std::uint32_t count = 0, hidden = 0, intermediate = 0;
};

// Runs on `pool` (null: on this thread); results do not depend on the pool's size.
void prefillSharedExpertRows(const SharedExpertRows& problem, SimdPath path, ComputePool* pool);

// The kernel form: buffers 0-2 gate codes, scales, biases, 3-5 up, 6-8 down, 9 x, 10 y; bytes
// 11 count, 12 hidden, 13 intermediate, 14 code bits (4 or 8), 15 x and 16 y row strides (elements).
void prefillSharedExpertKernel(const DispatchArgs& args, SimdPath path);

} // namespace morva::kmath
