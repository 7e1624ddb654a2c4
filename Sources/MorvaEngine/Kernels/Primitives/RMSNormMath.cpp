/*
 * Computes RMS normalization on the CPU. The two inverse functions return 1/sqrt(mean of squares +
 * eps), using the sum-of-squares helpers on the chosen SIMD path. The two normalize functions
 * scale each element by that inverse, and by a BF16 weight when one is given.
 */
#include "MorvaEngine/Kernels/Primitives/RMSNormMath.hpp"

#include <cmath>
#include <vector>

namespace morva::kmath {

float rmsInverseHalf(const std::uint16_t* x, std::uint32_t n, float eps, SimdPath path) noexcept {
    // With n = 0 the mean is taken as 0 rather than divided by zero, so the result is 1/sqrt(eps),
    // e.g. 1000 for eps = 1e-6.
    float mean = n ? sumSquaresHalf(x, n, path) / static_cast<float>(n) : 0.0f;
    return 1.0f / std::sqrt(mean + eps);
}

float rmsInverse(const float* x, std::uint32_t n, float eps, SimdPath path) noexcept {
    float mean = n ? sumSquares(x, n, path) / static_cast<float>(n) : 0.0f;
    return 1.0f / std::sqrt(mean + eps);
}

void rmsNormHalf(const std::uint16_t* x, const std::uint16_t* weightBF16, std::uint16_t* y, std::uint32_t n,
                 float eps, SimdPath path) noexcept {
    // The inverse is computed from all of x before any element is written, which is what lets y
    // alias x.
    const float inv = rmsInverseHalf(x, n, eps, path);
    for (std::uint32_t i = 0; i < n; ++i) {
        float v = halfToFloat(x[i]) * inv;
        if (weightBF16)
            v *= bf16ToFloat(weightBF16[i]);
        y[i] = floatToHalf(v);
    }
}

void rmsNormF32(const float* x, const std::uint16_t* weightBF16, float* y, std::uint32_t n, float eps,
                SimdPath path) noexcept {
    const float inv = rmsInverse(x, n, eps, path);
    for (std::uint32_t i = 0; i < n; ++i) {
        float v = x[i] * inv;
        if (weightBF16)
            v *= bf16ToFloat(weightBF16[i]);
        y[i] = v;
    }
}

} // namespace morva::kmath
