/*
 * Quantizes rows of floats into 4-bit or 8-bit affine codes, with one BF16 scale and one BF16 bias
 * per group of 64 values, and expands codes back into floats. Both bit widths share
 * quantizeGroups, which finds each group's range, stores scale and bias as BF16, and then codes
 * each value against those rounded-back BF16 values. The public functions differ only in the store
 * callback that packs the codes. dequantizeGroups likewise takes a callback that extracts code i,
 * and computes code * scale + bias for each full group.
 */
#include "MorvaEngine/Infrastructure/ModelIO/Quantization.hpp"

#include "MorvaEngine/Infrastructure/Compute/Float16.hpp"
#include "Platform/Check.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

// Dequantization is a separate multiply and add, exactly as the kernels compute it; a fused
// multiply-add would round once instead of twice and the oracle would drift from them.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace morva {
namespace {

// Affine parameters and codes of one group, shared by both bit widths.
template <int MaxCode, class Store>
void quantizeGroups(std::span<const float> values, std::vector<uint16_t>& scales,
                    std::vector<uint16_t>& biases, Store store) {
    // Only full groups are coded; the public callers check that the length is a multiple of 64, so
    // no values are left over.
    const size_t groups = values.size() / Quantization::groupSize;
    for (size_t g = 0; g < groups; ++g) {
        const std::span<const float> group =
            values.subspan(g * Quantization::groupSize, Quantization::groupSize);
        float lo = std::numeric_limits<float>::infinity();
        float hi = -std::numeric_limits<float>::infinity();
        for (float x : group) {
            lo = std::min(lo, x);
            hi = std::max(hi, x);
        }
        // With MaxCode 15 and a group spanning -1 to 2, the scale is 3 / 15 = 0.2. A constant
        // group (hi == lo) gets scale 1 instead of 0, so its codes stay near zero and the bias
        // carries the value.
        const float scale = hi != lo ? (hi - lo) / static_cast<float>(MaxCode) : 1.0f;
        scales[g] = Quantization::bf16Bits(scale);
        biases[g] = Quantization::bf16Bits(lo);
        // From here on the group uses the stored values, as a reader of the file will.
        const float s = Quantization::bf16ToFloat(scales[g]);
        const float b = Quantization::bf16ToFloat(biases[g]);
        // If the stored scale rounds to zero, a multiplier of 0 makes every code 0 instead of
        // dividing by zero.
        const float multiplier = s != 0 ? 1.0f / s : 0.0f;
        for (size_t i = 0; i < group.size(); ++i) {
            // Coding against the stored bias and scale means their BF16 rounding error is absorbed
            // into the code choice rather than left for the reader.
            const float q = multiplier * (group[i] - b);
            // Rejects NaN, infinities and magnitudes too large for the int64 conversion below,
            // whose result would otherwise be undefined.
            MORVA_CHECK_MSG(std::isfinite(q) && std::fabs(q) < 9.0e18f, "value cannot be quantized");
            const float rounded = std::round(q); // halves away from zero
            // Rounding against the rounded BF16 parameters can push a code just outside the range.
            // For a 4-bit code, q = 15.4 rounds to 15, and q = -0.6 rounds to -1 and is clamped to
            // 0.
            const int64_t code = std::clamp<int64_t>(static_cast<int64_t>(rounded), 0, MaxCode);
            store(g, i, static_cast<uint8_t>(code));
        }
    }
}

// code * scale + bias over every full group of n values; codeAt(i) is the code of value i.
template <class CodeAt>
std::vector<float> dequantizeGroups(std::span<const uint16_t> scales, std::span<const uint16_t> biases,
                                    int64_t n, CodeAt codeAt) {
    // Values after the last full group keep this 0.
    std::vector<float> out(static_cast<size_t>(n), 0.0f);
    const size_t groups = static_cast<size_t>(n / Quantization::groupSize);
    for (size_t g = 0; g < groups; ++g) {
        // Scales and biases arrive separately from the packed bytes, so each group checks that its
        // parameters exist.
        MORVA_CHECK_MSG(g < scales.size() && g < biases.size(), "group beyond scales or biases");
        const float s = Quantization::bf16ToFloat(scales[g]);
        const float b = Quantization::bf16ToFloat(biases[g]);
        for (size_t i = g * Quantization::groupSize; i < (g + 1) * Quantization::groupSize; ++i) {
            const float scaled = s * static_cast<float>(codeAt(i));
            out[i] = scaled + b;
        }
    }
    return out;
}

} // namespace

uint16_t Quantization::bf16Bits(float value) {
    return floatToBfloat16(value);
}

float Quantization::bf16ToFloat(uint16_t bits) {
    return bfloat16ToFloat(bits);
}

// Half a byte per value and one scale and one bias per group: 128 values give 64 packed bytes, 2
// scales and 2 biases.
Quantization::Int4AffineRow Quantization::quantizeInt4Affine(std::span<const float> values) {
    MORVA_CHECK_MSG(values.size() % groupSize == 0, "row length must be a multiple of 64");
    Int4AffineRow row;
    row.packed.assign(values.size() / 2, 0);
    row.scales.assign(values.size() / groupSize, 0);
    row.biases.assign(values.size() / groupSize, 0);
    quantizeGroups<15>(values, row.scales, row.biases, [&](size_t g, size_t i, uint8_t code) {
        // Each group's 64 codes fill 32 bytes. Value i of group g goes to byte g*32 + i/2, with
        // even i in the low nibble and odd i in the high nibble; masking keeps the other nibble.
        // For g=1, i=5 this writes the high nibble of byte 34.
        uint8_t& byte = row.packed[g * 32 + i / 2];
        byte = (i % 2 == 0) ? static_cast<uint8_t>((byte & 0xF0) | code)
                            : static_cast<uint8_t>((byte & 0x0F) | (code << 4));
    });
    return row;
}

Quantization::Int8AffineRow Quantization::quantizeInt8Affine(std::span<const float> values) {
    MORVA_CHECK_MSG(values.size() % groupSize == 0, "row length must be a multiple of 64");
    Int8AffineRow row;
    row.packed.assign(values.size(), 0);
    row.scales.assign(values.size() / groupSize, 0);
    row.biases.assign(values.size() / groupSize, 0);
    // One byte per code, so group g starts at byte g*64.
    quantizeGroups<255>(values, row.scales, row.biases,
                        [&](size_t g, size_t i, uint8_t code) { row.packed[g * 64 + i] = code; });
    return row;
}

std::vector<float> Quantization::dequantizeInt4Affine(std::span<const uint8_t> packed,
                                                      std::span<const uint16_t> scales,
                                                      std::span<const uint16_t> biases, int64_t n) {
    // n >= 0 is tested before the cast, so a negative count cannot wrap to a huge unsigned value
    // that happens to match.
    MORVA_CHECK_MSG(n >= 0 && static_cast<uint64_t>(n) == 2 * packed.size(),
                    "value count must be twice the packed byte count");
    return dequantizeGroups(scales, biases, n, [&](size_t i) {
        const uint8_t byte = packed[i / 2];
        // Mirrors the packing of quantizeInt4Affine: even index in the low nibble, odd index in
        // the high nibble.
        return (i % 2 == 0) ? (byte & 0x0F) : (byte >> 4);
    });
}

std::vector<float> Quantization::dequantizeInt8Affine(std::span<const uint8_t> packed,
                                                      std::span<const uint16_t> scales,
                                                      std::span<const uint16_t> biases, int64_t n) {
    MORVA_CHECK_MSG(n >= 0 && static_cast<uint64_t>(n) == packed.size(),
                    "value count must equal the packed byte count");
    return dequantizeGroups(scales, biases, n, [&](size_t i) { return packed[i]; });
}

} // namespace morva
