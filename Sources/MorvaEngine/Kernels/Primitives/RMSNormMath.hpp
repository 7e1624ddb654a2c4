#pragma once
// RMS normalization, y = x / sqrt(mean(x^2) + eps) (times a BF16 weight when one is given),
// over FP16 or f32 vectors.

#include <cstdint>

#include "MorvaEngine/Kernels/Primitives/KernelMath.hpp"

namespace morva::kmath {

// 1 / sqrt(mean of squares + eps) of an FP16 vector.
float rmsInverseHalf(const std::uint16_t* x, std::uint32_t n, float eps, SimdPath path) noexcept;
float rmsInverse(const float* x, std::uint32_t n, float eps, SimdPath path) noexcept;

// y = x * inverse * w (w BF16, or no weight when null); y may equal x.
void rmsNormHalf(const std::uint16_t* x, const std::uint16_t* weightBF16, std::uint16_t* y, std::uint32_t n,
                 float eps, SimdPath path) noexcept;
// f32 in, f32 out (fused kernels keep their intermediates in f32).
void rmsNormF32(const float* x, const std::uint16_t* weightBF16, float* y, std::uint32_t n, float eps,
                SimdPath path) noexcept;

} // namespace morva::kmath
