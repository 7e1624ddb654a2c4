#pragma once
// One function-constant value of a kernel: its index and a Bool, UInt or Float payload.

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

namespace morva {

struct MetalFunctionConstant {
    class Value {
      public:
        enum class Kind { boolean, uint32, float32 };
        static Value boolean(bool v) { return Value(Kind::boolean, v ? 1u : 0u); }
        static Value uint32(uint32_t v) { return Value(Kind::uint32, v); }
        static Value float32(float v) {
            uint32_t bits;
            std::memcpy(&bits, &v, sizeof bits);
            return Value(Kind::float32, bits);
        }
        Kind kind() const noexcept { return kind_; }
        bool boolValue() const noexcept { return bits_ != 0; }
        uint32_t uintValue() const noexcept { return bits_; }
        float floatValue() const noexcept {
            float v;
            std::memcpy(&v, &bits_, sizeof v);
            return v;
        }
        uint32_t bits() const noexcept { return bits_; }
        // Same case and equal payloads; floats compare numerically (0.0 equals -0.0).
        friend bool operator==(const Value& a, const Value& b) noexcept {
            if (a.kind_ != b.kind_)
                return false;
            if (a.kind_ == Kind::float32)
                return a.floatValue() == b.floatValue();
            return a.bits_ == b.bits_;
        }
        size_t hash() const noexcept;

      private:
        Value(Kind kind, uint32_t bits) : kind_(kind), bits_(bits) {}
        Kind kind_;
        uint32_t bits_;
    };

    int64_t index = 0;
    Value value = Value::uint32(0);

    friend bool operator==(const MetalFunctionConstant& a, const MetalFunctionConstant& b) noexcept {
        return a.index == b.index && a.value == b.value;
    }
};

// "b:0"/"b:1", "u:" and the decimal value, or "f:" and the decimal value of the float's bit pattern:
// the order of constants sharing an index.
std::string constantSortKey(const MetalFunctionConstant::Value& value);

} // namespace morva
