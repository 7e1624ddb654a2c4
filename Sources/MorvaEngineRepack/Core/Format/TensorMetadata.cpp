/*
 * Maps element types between raw codes, header strings, byte widths and message names, and hashes
 * a SourceTensor from all of its fields.
 */
#include "MorvaEngineRepack/Core/Format/TensorMetadata.hpp"

namespace morva {

std::optional<SourceTensor::Dtype> SourceTensor::dtypeFromRaw(uint8_t raw) {
    // Relies on the enumerators holding the raw values 0 to 3 in order.
    if (raw > 3)
        return std::nullopt;
    return static_cast<Dtype>(raw);
}

std::optional<SourceTensor::Dtype> SourceTensor::dtypeFromHeaderString(std::string_view text) {
    if (text == "U32")
        return Dtype::u32;
    if (text == "BF16")
        return Dtype::bf16;
    if (text == "F16")
        return Dtype::fp16;
    if (text == "F32")
        return Dtype::fp32;
    return std::nullopt;
}

uint64_t SourceTensor::bytesPerElement(Dtype dtype) {
    switch (dtype) {
    case Dtype::u32:
    case Dtype::fp32:
        return 4;
    case Dtype::bf16:
    case Dtype::fp16:
        return 2;
    }
    // Reached only for a value outside the four enumerators, such as one cast directly from a raw
    // byte.
    return 0;
}

const char* SourceTensor::caseName(Dtype dtype) {
    switch (dtype) {
    case Dtype::u32:
        return "u32";
    case Dtype::bf16:
        return "bf16";
    case Dtype::fp16:
        return "fp16";
    case Dtype::fp32:
        return "fp32";
    }
    return "?";
}

} // namespace morva

size_t std::hash<morva::SourceTensor>::operator()(const morva::SourceTensor& t) const noexcept {
    size_t h = std::hash<std::string>{}(t.name);
    // Each field's hash is folded in with the constant and the shifts, so the field order changes
    // the result, and each shape dimension is mixed separately.
    auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(std::hash<std::string>{}(t.shardPath));
    mix(static_cast<size_t>(t.dtype));
    for (uint64_t d : t.shape)
        mix(std::hash<uint64_t>{}(d));
    mix(std::hash<uint64_t>{}(t.absoluteOffset));
    mix(std::hash<uint64_t>{}(t.sizeBytes));
    return h;
}
