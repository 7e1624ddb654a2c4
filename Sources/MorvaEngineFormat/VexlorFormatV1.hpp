#pragma once
// Constants of Vexlor format version 1, the element type codes of resident tensors, and the
// checked unsigned arithmetic every size and offset computation of the format goes through.

#include "MorvaEngineFormat/VexlorFormatError.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace morva {

struct VexlorFormatV1 {
    VexlorFormatV1() = delete;

    // Required value of the `magic` field of manifest.json (the index and the layout have none).
    static constexpr std::string_view magic = "VEXLOR";
    static constexpr int64_t versionMajor = 1;
    static constexpr int64_t versionMinor = 0;
    // Alignment of the expert stride and of the resident index size.
    static constexpr uint64_t alignmentBytes = 16384;
    static constexpr int64_t residentHeaderBytes = 24;
    static constexpr int64_t residentEntryBytes = 72;
    static constexpr uint64_t residentIndexMaxBytes = 16777216;
    // The only keys allowed in the `flags` object of manifest.json, compared exactly.
    static constexpr std::array<std::string_view, 3> knownFlags = {"streamingPresent", "turboQuantKV",
                                                                   "aneSharedExpert"};
    static constexpr bool isKnownFlag(std::string_view name) noexcept {
        for (auto flag : knownFlags)
            if (flag == name)
                return true;
        return false;
    }

    // Element type of a resident tensor, as stored in the `dtype` byte of an index entry.
    enum class DType : uint8_t { u32 = 0, bf16 = 1, fp16 = 2, fp32 = 3 };

    // The element type of a raw code, or nothing for codes 4 to 255.
    static constexpr std::optional<DType> dtypeFromRawValue(uint8_t rawValue) noexcept {
        if (rawValue > static_cast<uint8_t>(DType::fp32))
            return std::nullopt;
        return static_cast<DType>(rawValue);
    }
};

// a + b, or VexlorFormatError::overflow(field) when the sum does not fit in 64 bits.
inline uint64_t vexlorCheckedAdd(uint64_t a, uint64_t b, std::string_view field) {
    uint64_t sum;
    if (__builtin_add_overflow(a, b, &sum))
        throw VexlorFormatError::overflow(std::string(field));
    return sum;
}

// a * b, or VexlorFormatError::overflow(field) when the product does not fit in 64 bits.
inline uint64_t vexlorCheckedMultiply(uint64_t a, uint64_t b, std::string_view field) {
    uint64_t product;
    if (__builtin_mul_overflow(a, b, &product))
        throw VexlorFormatError::overflow(std::string(field));
    return product;
}

} // namespace morva
