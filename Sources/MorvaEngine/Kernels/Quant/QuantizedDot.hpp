#pragma once
// Dot products of one affine-quantized weight row (groups of 64 columns, one BF16 scale and one
// BF16 bias per group) with an FP16 vector, the inner loop of every quantized GEMV.
//
// A row is sum over groups g of s_g * (codes_g . x_g) + b_g * sum(x_g). The vector is prepared once
// per dispatch: widened to f32 (for 4-bit rows, reordered within each group to match the order in
// which the SIMD paths unpack nibbles) and summed per group, so the bias term costs one multiply
// per group.

#include <cstddef>
#include <cstdint>

#include "MorvaEngine/Kernels/Primitives/KernelMath.hpp"

namespace morva::kmath {

inline constexpr std::uint32_t kQuantGroupSize = 64;

// Bytes of one packed row of n columns.
inline constexpr std::size_t int4RowBytes(std::uint32_t n) noexcept { return n / 2; }
inline constexpr std::size_t int8RowBytes(std::uint32_t n) noexcept { return n; }

// `perm` (n floats) receives x reordered for 4-bit rows; `groupSums` (n/64 floats) the group sums.
// Within each group of 64, entries [0,16) hold the low nibbles of bytes 0..15 (x[2j]), [16,32)
// their high nibbles (x[2j+1]), [32,48) and [48,64) the same for bytes 16..31.
void prepareInt4Vector(const std::uint16_t* x, std::uint32_t n, float* perm, float* groupSums) noexcept;
// The same from an f32 vector (used where the input is an f32 intermediate).
void prepareInt4VectorF32(const float* x, std::uint32_t n, float* perm, float* groupSums) noexcept;
// `xf` (n floats) receives x widened, `groupSums` the group sums (8-bit rows keep column order).
void prepareInt8Vector(const std::uint16_t* x, std::uint32_t n, float* xf, float* groupSums) noexcept;
void prepareInt8VectorF32(const float* x, std::uint32_t n, float* xf, float* groupSums) noexcept;

// One row: `codes` points at the row's packed codes, `scales`/`biases` at its n/64 BF16 values.
float dotInt4Row(const std::uint8_t* codes, const std::uint16_t* scales, const std::uint16_t* biases,
                 const float* perm, const float* groupSums, std::uint32_t n, SimdPath path) noexcept;
float dotInt8Row(const std::uint8_t* codes, const std::uint16_t* scales, const std::uint16_t* biases,
                 const float* xf, const float* groupSums, std::uint32_t n, SimdPath path) noexcept;

// Two rows against one vector (halves the vector loads; the results equal two single-row calls).
void dotInt4Rows2(const std::uint8_t* codes0, const std::uint16_t* scales0, const std::uint16_t* biases0,
                  const std::uint8_t* codes1, const std::uint16_t* scales1, const std::uint16_t* biases1,
                  const float* perm, const float* groupSums, std::uint32_t n, SimdPath path,
                  float& out0, float& out1) noexcept;

}  // namespace morva::kmath
