#pragma once
// The 4-bit affine matrix product of a prefill chunk: y[t][r] = sum over c of x[t][c] W[r][c] for
// `count` FP16 input rows of `columns` values and a weight of `rows` x `columns` in the model's
// format (packed 4-bit codes, one BF16 scale and bias per group of 64 columns of a row). The output
// is `count` FP16 rows of `rows` values.
//
// How it is computed: each input row is quantized once per dispatch to 8-bit integers, one f32
// step per group of 64 (the group's largest magnitude maps to 127). A weight element is s x q + b,
// so with x ~ dx xq
//     y[t][r] = sum over groups g of s[r][g] dx[t][g] (q[r][g] . xq[t][g]) + b[r][g] dx[t][g] sum(xq[t][g]),
// where the integer dot products of 64 codes by 64 activations are exact. The bias term takes the
// quantized inputs' sum too, so the product is exactly that of the weights with the quantized
// inputs: the codes (0 to 15) are far from centred, and an exact sum beside quantized products
// would leave their error uncancelled (about seven times larger on random weights). The rows are
// cut into blocks of a few rows; a block's codes are unpacked to bytes once and then multiplied
// against every input row, sixteen input rows to a vector (u8 x s8 dot products of four columns per
// lane), so each weight byte is read from memory once for the whole chunk. Per group the exact
// integer sums are widened to f32 and added in group order with the same operations on every path
// (the scalar one included), so all paths and every thread count give identical results.
//
// Accuracy: each activation is off by at most half a step (1/254 of its group's largest value),
// about 0.5 % of the outputs' spread on random data; tests allow 2 FP16 ulp plus 1 % of the
// largest output.

#include <cstdint>

#include "MorvaEngine/Kernels/Primitives/KernelMath.hpp"

namespace morva {
class ComputePool;
struct DispatchArgs;
} // namespace morva

namespace morva::kmath {

struct Int4GemmProblem {
    const std::uint8_t* weights = nullptr; // rows x columns / 2 bytes
    const std::uint16_t* scales = nullptr; // rows x columns / 64 BF16
    const std::uint16_t* biases = nullptr; // rows x columns / 64 BF16
    const std::uint16_t* x = nullptr;      // count x columns FP16
    std::uint16_t* y = nullptr;            // count x rows FP16
    std::uint32_t count = 0;
    std::uint32_t rows = 0;
    std::uint32_t columns = 0; // a multiple of 64
};

// Runs the product on `pool` (null: on this thread). Results do not depend on the pool's size.
void prefillInt4Gemm(const Int4GemmProblem& problem, SimdPath path, ComputePool* pool);

// The product as a kernel runs it on the device's pool: buffers 0-2 the weight's codes, scales
// and biases, 3 x, 4 y; bytes 5 count, 6 rows, 7 columns. Shared by the block and the
// tensor-operation kernels, which differ only in their grids.
void prefillInt4GemmKernel(const DispatchArgs& args, SimdPath path);

} // namespace morva::kmath
