#pragma once
// An exact base-10 number: a significand of at most 38 decimal digits and a power-of-ten
// exponent from -128 to 127. Numbers outside that range are refused when read, never rounded
// and never expanded, so a text such as 1e999999999 cannot turn into a billion digits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morva {

class Decimal {
  public:
    using Significand = unsigned __int128;

    static constexpr int maxDigits = 38;
    static constexpr int minExponent = -128;
    static constexpr int maxExponent = 127;

    // Zero.
    constexpr Decimal() = default;

    // Reads "-"? digits ("." digits)? ([eE] [+-]? digits)?, with "." as the decimal separator
    // whatever the process locale. Leading zeros are allowed. Absent when the text is not such
    // a number or its value does not fit.
    static std::optional<Decimal> parse(std::string_view text);

    // negative * significand * 10^exponent, normalized; absent when it does not fit.
    static std::optional<Decimal> fromParts(bool negative, Significand significand, int64_t exponent);

    static Decimal fromInteger(int64_t value);

    // The plain text: an optional "-", digits, and "." before any fractional digits; never an
    // exponent and never trailing fractional zeros. Zero is "0".
    std::string plainText() const;

    bool isZero() const { return significand_ == 0; }
    bool isNegative() const { return negative_; }
    Significand significand() const { return significand_; }
    int exponent() const { return exponent_; }

    // Numeric equality: the representation is normalized, so 1.5 and 1.50 compare equal.
    friend bool operator==(const Decimal&, const Decimal&) = default;

  private:
    Significand significand_ = 0; // no trailing zeros, unless needed to keep the exponent in range
    int16_t exponent_ = 0;
    bool negative_ = false; // never set for zero
};

} // namespace morva
