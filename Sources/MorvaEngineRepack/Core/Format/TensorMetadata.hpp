#pragma once
// One tensor of the source checkpoint as its safetensors header describes it, and the
// per-tensor quantization override read from the source configuration.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morva {

struct SourceTensor {
    // Element types; the raw values equal the Vexlor format's element type codes.
    enum class Dtype : uint8_t { u32 = 0, bf16 = 1, fp16 = 2, fp32 = 3 };

    std::string name;
    std::string shardPath; // the shard's file name as the source index lists it
    Dtype dtype = Dtype::u32;
    std::vector<uint64_t> shape; // header order; empty for a scalar
    uint64_t absoluteOffset = 0; // from the start of the shard file
    uint64_t sizeBytes = 0;

    bool operator==(const SourceTensor&) const = default;

    // No value for a raw value of 4 or more.
    static std::optional<Dtype> dtypeFromRaw(uint8_t raw);
    // "U32", "BF16", "F16", "F32" (exact, case-sensitive).
    static std::optional<Dtype> dtypeFromHeaderString(std::string_view text);
    static uint64_t bytesPerElement(Dtype dtype);
    // The case name used in messages: "u32", "bf16", "fp16", "fp32".
    static const char* caseName(Dtype dtype);
};

struct QuantSpec {
    int64_t bits = 0;
    bool operator==(const QuantSpec&) const = default;
};

} // namespace morva

template <> struct std::hash<morva::QuantSpec> {
    size_t operator()(const morva::QuantSpec& q) const noexcept { return std::hash<int64_t>{}(q.bits); }
};

template <> struct std::hash<morva::SourceTensor> {
    size_t operator()(const morva::SourceTensor& t) const noexcept;
};
