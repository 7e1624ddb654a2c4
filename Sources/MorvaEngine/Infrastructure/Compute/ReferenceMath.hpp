#pragma once
// Plain scalar forms of the math the compute kernels implement. Kernels are tested against these on
// random data; they favour obviousness over speed (double accumulation, no SIMD, no fused
// multiply-add: this file is compiled with contraction off).
//
// Affine quantized weights: a matrix of m rows and n columns (n a multiple of 64) is stored row-major
// as codes, with one BF16 scale and one BF16 bias per group of 64 consecutive columns of a row; an
// element is scale x code + bias. 4-bit codes pack two per byte, the even column in the low nibble.

#include <cstdint>
#include <span>
#include <vector>

namespace morva::reference {

inline constexpr uint64_t affineGroupSize = 64;

// The 4-bit code of element `index` of a packed row.
inline uint32_t int4Code(std::span<const uint8_t> packed, uint64_t index) {
    uint8_t byte = packed[index / 2];
    return (index & 1) ? (byte >> 4) : (byte & 0x0F);
}

// scale x code + bias with the BF16 scale and bias widened to float (a separate multiply and add).
float affineValue(uint32_t code, uint16_t scaleBits, uint16_t biasBits);

// Dequantizes one row of n values (n a multiple of 64; the process stops otherwise).
std::vector<float> dequantizeInt4AffineRow(std::span<const uint8_t> packed, std::span<const uint16_t> scales,
                                           std::span<const uint16_t> biases, uint64_t n);
std::vector<float> dequantizeInt8AffineRow(std::span<const uint8_t> packed, std::span<const uint16_t> scales,
                                           std::span<const uint16_t> biases, uint64_t n);

// y = W x for an affine matrix of `bits` (4 or 8) with m rows and n columns, accumulated in double.
// `codes` holds m x n / 2 (4-bit) or m x n (8-bit) bytes; scales and biases m x n / 64 BF16 patterns.
std::vector<float> affineGemv(unsigned bits, std::span<const uint8_t> codes, std::span<const uint16_t> scales,
                              std::span<const uint16_t> biases, std::span<const float> x, uint64_t m,
                              uint64_t n);

// y = x / sqrt(mean(x^2) + eps) x weight; an empty weight means no scaling.
std::vector<float> rmsNorm(std::span<const float> x, std::span<const float> weight, float eps);

// 0.5 x (1 + tanh(sqrt(2 / pi) x (x + 0.044715 x^3))), the "gelu_pytorch_tanh" activation.
float geluTanh(float x);

// Rotary embedding of one head in place, split-half ("neox") layout: element j is paired with
// element j + headDim / 2. Pair j < rotatedPairs turns by position x theta^(-2j / denominator); the
// other pairs pass unchanged. Requires 2 x rotatedPairs <= headDim, headDim even.
void ropeNeox(std::span<float> head, uint64_t rotatedPairs, uint64_t position, double theta,
              uint64_t denominator);

} // namespace morva::reference
