/*
 * Hashes and orders function-constant values so pipeline cache keys can be hashed and sorted.
 */
#include "MorvaEngine/Infrastructure/Metal/MetalFunctionConstant.hpp"

namespace morva {

size_t MetalFunctionConstant::Value::hash() const noexcept {
    uint32_t bits = bits_;
    if (kind_ == Kind::float32 && floatValue() == 0.0f)
        bits = 0; // -0.0 equals 0.0, so it hashes alike
    // Kind goes in the high 32 bits and payload bits in the low 32; e.g. uint32(5) hashes the
    // 64-bit value (1 << 32) | 5.
    return std::hash<uint64_t>{}((uint64_t{static_cast<uint32_t>(kind_)} << 32) | bits);
}

std::string constantSortKey(const MetalFunctionConstant::Value& value) {
    switch (value.kind()) {
    case MetalFunctionConstant::Value::Kind::boolean:
        return value.boolValue() ? "b:1" : "b:0";
    case MetalFunctionConstant::Value::Kind::uint32:
        // Keys compare as strings, so "u:10" sorts before "u:9".
        return "u:" + std::to_string(value.uintValue());
    case MetalFunctionConstant::Value::Kind::float32:
        return "f:" + std::to_string(value.bits());
    }
    return {};
}

} // namespace morva
