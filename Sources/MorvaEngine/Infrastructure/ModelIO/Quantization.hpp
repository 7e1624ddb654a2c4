#pragma once
// CPU reference of the model's weight encoding: affine quantization in groups of 64 values,
// 4-bit or 8-bit codes, one BF16 scale and one BF16 bias per group. A value is
// code * scale + bias with scale and bias widened to float. The kernels' packed formats are
// defined by this code, and every quantized kernel is tested against it.

#include <cstdint>
#include <span>
#include <vector>

namespace morva {

struct Quantization {
    static constexpr int64_t groupSize = 64;

    struct Int4AffineRow {
        std::vector<uint8_t> packed;  // two codes per byte: even index in the low nibble
        std::vector<uint16_t> scales; // BF16 bit patterns, one per group
        std::vector<uint16_t> biases; // BF16 bit patterns, one per group
        friend bool operator==(const Int4AffineRow&, const Int4AffineRow&) = default;
    };

    struct Int8AffineRow {
        std::vector<uint8_t> packed; // one code per byte
        std::vector<uint16_t> scales;
        std::vector<uint16_t> biases;
        friend bool operator==(const Int8AffineRow&, const Int8AffineRow&) = default;
    };

    // Round to nearest even on the float's bit pattern. A NaN stays a NaN: the quiet NaN with
    // the input's sign (plain rounding would carry some NaN patterns into zero).
    static uint16_t bf16Bits(float value);
    static float bf16ToFloat(uint16_t bits);

    // The row length must be a multiple of 64 and every value finite (caller contracts).
    static Int4AffineRow quantizeInt4Affine(std::span<const float> values);
    static Int8AffineRow quantizeInt8Affine(std::span<const float> values);

    // n must equal 2 * packed.size() (4-bit) or packed.size() (8-bit). Values after the last
    // full group of 64 stay 0.
    static std::vector<float> dequantizeInt4Affine(std::span<const uint8_t> packed,
                                                   std::span<const uint16_t> scales,
                                                   std::span<const uint16_t> biases, int64_t n);
    static std::vector<float> dequantizeInt8Affine(std::span<const uint8_t> packed,
                                                   std::span<const uint16_t> scales,
                                                   std::span<const uint16_t> biases, int64_t n);
    static std::vector<float> dequantizeInt4Affine(const Int4AffineRow& row, int64_t n) {
        return dequantizeInt4Affine(row.packed, row.scales, row.biases, n);
    }
    static std::vector<float> dequantizeInt8Affine(const Int8AffineRow& row, int64_t n) {
        return dequantizeInt8Affine(row.packed, row.scales, row.biases, n);
    }
};

} // namespace morva
