#pragma once
// Plain scalar forms of the math the engine computes, the independent reference its kernels and
// forward pass are tested against. They favour obviousness over speed: double accumulation, no
// SIMD, no fused multiply-add (this library is compiled with contraction off).
//
// Affine quantized weights are the model's own encoding, so their reference is `Quantization`:
// a matrix of m rows and n columns (n a multiple of its group size) is stored row-major as codes,
// with one BF16 scale and one BF16 bias per group of consecutive columns of a row.

#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace morva::reference {

// BF16 bit patterns widened to float.
std::vector<float> bf16Floats(std::span<const uint16_t> bits);

// A row-major affine quantized matrix of `bits` (4 or 8), with its dequantized values.
struct QuantMatrix {
    unsigned bits = 4;
    uint32_t rows = 0, cols = 0;
    std::vector<uint8_t> codes;           // rows x cols / 2 (4-bit) or rows x cols (8-bit) bytes
    std::vector<uint16_t> scales, biases; // rows x cols / 64 BF16 patterns each
    std::vector<float> dense;             // the dequantized values, rows x cols

    // Packed as one blob: codes, then scales, then biases (each 2-byte aligned).
    std::vector<uint8_t> blob() const;
    uint64_t scalesOffset() const { return codes.size(); }
    uint64_t biasesOffset() const { return codes.size() + scales.size() * 2; }
};

// Quantizes `values` (rows x cols, row-major) row by row.
QuantMatrix quantizeMatrix(unsigned bits, uint32_t rows, uint32_t cols, std::span<const float> values);
// Random weights drawn from N(0, sigma), quantized.
QuantMatrix randomQuantMatrix(unsigned bits, uint32_t rows, uint32_t cols, std::mt19937& rng,
                              float sigma = 0.05f);

// Dequantizes m rows of n columns stored as `codes`, `scales` and `biases` (the layout above).
std::vector<float> dequantizeAffine(unsigned bits, std::span<const uint8_t> codes,
                                    std::span<const uint16_t> scales, std::span<const uint16_t> biases,
                                    uint64_t m, uint64_t n);

// y = W x for a dense row-major matrix of m rows and n columns, accumulated in double.
std::vector<double> gemv(std::span<const float> w, uint64_t m, uint64_t n, std::span<const float> x);
inline std::vector<double> gemv(const QuantMatrix& w, std::span<const float> x) {
    return gemv(w.dense, w.rows, w.cols, x);
}

// y = W x for an affine matrix of `bits` with m rows and n columns.
std::vector<double> affineGemv(unsigned bits, std::span<const uint8_t> codes,
                               std::span<const uint16_t> scales, std::span<const uint16_t> biases,
                               std::span<const float> x, uint64_t m, uint64_t n);

// y = x / sqrt(mean(x^2) + eps) x weight; an empty weight means no scaling.
std::vector<float> rmsNorm(std::span<const float> x, std::span<const float> weight, float eps);

// 0.5 x (1 + tanh(sqrt(2 / pi) x (x + 0.044715 x^3))), the "gelu_pytorch_tanh" activation, in
// double (the kernels' own form works in float).
float geluTanh(float x);

// Rotary embedding of one head in place, split-half ("neox") layout: element j is paired with
// element j + headDim / 2. Pair j < rotatedPairs turns by position x theta^(-2j / denominator); the
// other pairs pass unchanged. Requires 2 x rotatedPairs <= headDim, headDim even.
void ropeNeox(std::span<float> head, uint64_t rotatedPairs, uint64_t position, double theta,
              uint64_t denominator);

} // namespace morva::reference
