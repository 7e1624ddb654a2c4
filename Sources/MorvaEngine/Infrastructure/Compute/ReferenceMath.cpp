/*
 * Scalar reference forms the kernels are tested against: affine dequantization of 4- and 8-bit
 * rows, a matrix-vector product built on it, RMS normalization, tanh GELU and split-half rotary
 * embedding. Both row dequantizers feed one template that maps each element to its group's scale
 * and bias. affineGemv slices the row-major codes, scales and biases per row before calling them.
 * Sums run in double and round to float once at the end.
 */
#include "MorvaEngine/Infrastructure/Compute/ReferenceMath.hpp"

#include <cmath>

#include "MorvaEngine/Infrastructure/Compute/Float16.hpp"
#include "Platform/Check.hpp"

namespace morva::reference {

// Two float roundings, the product and then the sum, with no fused multiply-add.
float affineValue(uint32_t code, uint16_t scaleBits, uint16_t biasBits) {
    float product = bfloat16ToFloat(scaleBits) * static_cast<float>(code);
    return product + bfloat16ToFloat(biasBits);
}

namespace {

template <class CodeAt>
std::vector<float> dequantizeRow(std::span<const uint16_t> scales, std::span<const uint16_t> biases,
                                 uint64_t n, CodeAt codeAt) {
    MORVA_CHECK_MSG(n % affineGroupSize == 0, "affine rows hold whole groups of 64 values");
    uint64_t groups = n / affineGroupSize;
    MORVA_CHECK(scales.size() >= groups && biases.size() >= groups);
    std::vector<float> out(n);
    for (uint64_t i = 0; i < n; ++i) {
        // Group g covers elements [64g, 64g + 64); e.g. element 130 uses scales[2] and biases[2].
        uint64_t g = i / affineGroupSize;
        out[i] = affineValue(codeAt(i), scales[g], biases[g]);
    }
    return out;
}

} // namespace

std::vector<float> dequantizeInt4AffineRow(std::span<const uint8_t> packed, std::span<const uint16_t> scales,
                                           std::span<const uint16_t> biases, uint64_t n) {
    // Two codes per byte, so n elements need at least n / 2 bytes; e.g. n = 128 needs 64.
    MORVA_CHECK(packed.size() * 2 >= n);
    return dequantizeRow(scales, biases, n, [&](uint64_t i) { return int4Code(packed, i); });
}

std::vector<float> dequantizeInt8AffineRow(std::span<const uint8_t> packed, std::span<const uint16_t> scales,
                                           std::span<const uint16_t> biases, uint64_t n) {
    MORVA_CHECK(packed.size() >= n);
    return dequantizeRow(scales, biases, n, [&](uint64_t i) { return uint32_t{packed[i]}; });
}

std::vector<float> affineGemv(unsigned bits, std::span<const uint8_t> codes, std::span<const uint16_t> scales,
                              std::span<const uint16_t> biases, std::span<const float> x, uint64_t m,
                              uint64_t n) {
    MORVA_CHECK(bits == 4 || bits == 8);
    MORVA_CHECK(n % affineGroupSize == 0 && x.size() >= n);
    // Example: 4-bit with n = 128 gives 64 bytes and 2 groups per row, so row 3 starts at byte 192
    // and at scale index 6.
    uint64_t rowBytes = bits == 4 ? n / 2 : n;
    uint64_t groups = n / affineGroupSize;
    MORVA_CHECK(codes.size() >= m * rowBytes && scales.size() >= m * groups && biases.size() >= m * groups);
    std::vector<float> y(m);
    for (uint64_t r = 0; r < m; ++r) {
        auto rowCodes = codes.subspan(r * rowBytes, rowBytes);
        auto rowScales = scales.subspan(r * groups, groups);
        auto rowBiases = biases.subspan(r * groups, groups);
        std::vector<float> w = bits == 4 ? dequantizeInt4AffineRow(rowCodes, rowScales, rowBiases, n)
                                         : dequantizeInt8AffineRow(rowCodes, rowScales, rowBiases, n);
        double sum = 0;
        for (uint64_t c = 0; c < n; ++c)
            sum += static_cast<double>(w[c]) * static_cast<double>(x[c]);
        y[r] = static_cast<float>(sum);
    }
    return y;
}

std::vector<float> rmsNorm(std::span<const float> x, std::span<const float> weight, float eps) {
    MORVA_CHECK(!x.empty());
    MORVA_CHECK(weight.empty() || weight.size() == x.size());
    double squares = 0;
    for (float v : x)
        squares += static_cast<double>(v) * v;
    // Example: x = {3, 4} and eps 0 give a mean of squares of 12.5 and an inverse of about 0.2828,
    // so y is about {0.849, 1.131} before weighting.
    double inverse = 1.0 / std::sqrt(squares / static_cast<double>(x.size()) + static_cast<double>(eps));
    std::vector<float> y(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        double scaled = x[i] * inverse;
        y[i] = static_cast<float>(weight.empty() ? scaled : scaled * weight[i]);
    }
    return y;
}

float geluTanh(float x) {
    // k is sqrt(2 / pi), computed in double like the rest of the formula.
    const double k = std::sqrt(2.0 / 3.14159265358979323846);
    double v = x;
    return static_cast<float>(0.5 * v * (1.0 + std::tanh(k * (v + 0.044715 * v * v * v))));
}

void ropeNeox(std::span<float> head, uint64_t rotatedPairs, uint64_t position, double theta,
              uint64_t denominator) {
    uint64_t half = head.size() / 2;
    MORVA_CHECK(head.size() % 2 == 0 && rotatedPairs <= half && denominator > 0);
    // Pair j couples element j with element j + half; e.g. a head of 8 rotates (0, 4), (1, 5) and
    // so on. Pair 0 turns by exactly `position` radians, and later pairs turn more slowly as
    // theta^(-2j / denominator) shrinks for theta > 1.
    for (uint64_t j = 0; j < rotatedPairs; ++j) {
        double angle = static_cast<double>(position) *
                       std::pow(theta, -2.0 * static_cast<double>(j) / static_cast<double>(denominator));
        // Both old values are read before either is written, so each rotation uses the unrotated
        // pair.
        double a = head[j], b = head[j + half];
        head[j] = static_cast<float>(a * std::cos(angle) - b * std::sin(angle));
        head[j + half] = static_cast<float>(a * std::sin(angle) + b * std::cos(angle));
    }
}

} // namespace morva::reference
