#include "MorvaEngine/Infrastructure/ModelIO/Quantization.hpp"

#include "Platform/Check.hpp"

#include <algorithm>
#include <bit>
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
        const float scale = hi != lo ? (hi - lo) / static_cast<float>(MaxCode) : 1.0f;
        scales[g] = Quantization::bf16Bits(scale);
        biases[g] = Quantization::bf16Bits(lo);
        // From here on the group uses the stored values, as a reader of the file will.
        const float s = Quantization::bf16ToFloat(scales[g]);
        const float b = Quantization::bf16ToFloat(biases[g]);
        const float multiplier = s != 0 ? 1.0f / s : 0.0f;
        for (size_t i = 0; i < group.size(); ++i) {
            const float q = multiplier * (group[i] - b);
            MORVA_CHECK_MSG(std::isfinite(q) && std::fabs(q) < 9.0e18f, "value cannot be quantized");
            const float rounded = std::round(q); // halves away from zero
            const int64_t code = std::clamp<int64_t>(static_cast<int64_t>(rounded), 0, MaxCode);
            store(g, i, static_cast<uint8_t>(code));
        }
    }
}

} // namespace

uint16_t Quantization::bf16Bits(float value) {
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    if (std::isnan(value))
        return static_cast<uint16_t>((bits >> 16) | 0x0040);
    return static_cast<uint16_t>((bits + 0x7FFFu + ((bits >> 16) & 1u)) >> 16);
}

float Quantization::bf16ToFloat(uint16_t bits) {
    return std::bit_cast<float>(static_cast<uint32_t>(bits) << 16);
}

Quantization::Int4AffineRow Quantization::quantizeInt4Affine(std::span<const float> values) {
    MORVA_CHECK_MSG(values.size() % groupSize == 0, "row length must be a multiple of 64");
    Int4AffineRow row;
    row.packed.assign(values.size() / 2, 0);
    row.scales.assign(values.size() / groupSize, 0);
    row.biases.assign(values.size() / groupSize, 0);
    quantizeGroups<15>(values, row.scales, row.biases, [&](size_t g, size_t i, uint8_t code) {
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
    quantizeGroups<255>(values, row.scales, row.biases,
                        [&](size_t g, size_t i, uint8_t code) { row.packed[g * 64 + i] = code; });
    return row;
}

std::vector<float> Quantization::dequantizeInt4Affine(const Int4AffineRow& row, int64_t n) {
    MORVA_CHECK_MSG(n >= 0 && static_cast<uint64_t>(n) == 2 * row.packed.size(),
                    "value count must be twice the packed byte count");
    std::vector<float> out(static_cast<size_t>(n), 0.0f);
    const size_t groups = static_cast<size_t>(n / groupSize);
    for (size_t g = 0; g < groups; ++g) {
        MORVA_CHECK_MSG(g < row.scales.size() && g < row.biases.size(), "group beyond scales or biases");
        const float s = bf16ToFloat(row.scales[g]);
        const float b = bf16ToFloat(row.biases[g]);
        for (size_t i = 0; i < static_cast<size_t>(groupSize); ++i) {
            const uint8_t byte = row.packed[g * 32 + i / 2];
            const uint8_t code = (i % 2 == 0) ? (byte & 0x0F) : (byte >> 4);
            const float scaled = s * static_cast<float>(code);
            out[g * groupSize + i] = scaled + b;
        }
    }
    return out;
}

std::vector<float> Quantization::dequantizeInt8Affine(const Int8AffineRow& row, int64_t n) {
    MORVA_CHECK_MSG(n >= 0 && static_cast<uint64_t>(n) == row.packed.size(),
                    "value count must equal the packed byte count");
    std::vector<float> out(static_cast<size_t>(n), 0.0f);
    const size_t groups = static_cast<size_t>(n / groupSize);
    for (size_t g = 0; g < groups; ++g) {
        MORVA_CHECK_MSG(g < row.scales.size() && g < row.biases.size(), "group beyond scales or biases");
        const float s = bf16ToFloat(row.scales[g]);
        const float b = bf16ToFloat(row.biases[g]);
        for (size_t i = 0; i < static_cast<size_t>(groupSize); ++i) {
            const float scaled = s * static_cast<float>(row.packed[g * groupSize + i]);
            out[g * groupSize + i] = scaled + b;
        }
    }
    return out;
}

} // namespace morva
