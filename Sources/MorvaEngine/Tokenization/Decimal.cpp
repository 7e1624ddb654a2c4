/*
 * Conversions of the exact decimal type. Text and integers both go in through fromParts, which
 * strips trailing zeros and enforces the digit and exponent limits. parse only splits the text
 * into a digit run and an exponent and leaves every range decision to fromParts. plainText writes
 * the normalized value back out without an exponent.
 */
#include "MorvaEngine/Tokenization/Decimal.hpp"

#include <algorithm>

namespace morva {
namespace {

// Computed in the 128-bit significand, where 10^38 still fits, so kMaxSignificand is the largest
// 38-digit value.
constexpr Decimal::Significand pow10(int n) {
    Decimal::Significand v = 1;
    for (int i = 0; i < n; ++i)
        v *= 10;
    return v;
}

constexpr Decimal::Significand kMaxSignificand = pow10(Decimal::maxDigits) - 1;

// Exponent texts saturate here: far beyond any representable value, far below overflow.
constexpr int64_t kExponentSaturation = int64_t{1} << 50;

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

} // namespace

std::optional<Decimal> Decimal::fromParts(bool negative, Significand significand, int64_t exponent) {
    Decimal d;
    // Zero keeps the default sign and exponent, so a negative zero or a zero with any exponent
    // equals Decimal().
    if (significand == 0)
        return d;
    if (significand > kMaxSignificand)
        return std::nullopt;
    // Normalizing turns 1500 with exponent 0 into 15 with exponent 2. This is what makes the
    // defaulted equality numeric.
    while (significand % 10 == 0) {
        significand /= 10;
        ++exponent;
    }
    // A large exponent is moved into the significand while it has room for the zeros.
    while (exponent > maxExponent && significand <= kMaxSignificand / 10) {
        significand *= 10;
        --exponent;
    }
    if (exponent > maxExponent || exponent < minExponent)
        return std::nullopt;
    d.significand_ = significand;
    d.exponent_ = static_cast<int16_t>(exponent);
    d.negative_ = negative;
    return d;
}

Decimal Decimal::fromInteger(int64_t value) {
    const bool negative = value < 0;
    // Negating value + 1 first avoids overflow for the smallest int64: -(INT64_MIN + 1) is
    // INT64_MAX, and the 1 is then added in 128 bits. An int64 has at most 19 digits and an
    // exponent of at most 18 after normalizing, so the dereference never meets an empty result.
    const Significand magnitude = negative ? Significand(-(value + 1)) + 1 : Significand(value);
    return *fromParts(negative, magnitude, 0);
}

std::optional<Decimal> Decimal::parse(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && text[i] == '-') {
        negative = true;
        ++i;
    }
    // Digits of the integer part and the fraction, seen as one run D, value D * 10^(exp - fractionDigits).
    const std::size_t integerBegin = i;
    while (i < text.size() && isDigit(text[i]))
        ++i;
    const std::size_t integerEnd = i;
    std::size_t fractionBegin = i, fractionEnd = i;
    if (i < text.size() && text[i] == '.') {
        fractionBegin = ++i;
        while (i < text.size() && isDigit(text[i]))
            ++i;
        fractionEnd = i;
        if (fractionEnd == fractionBegin)
            return std::nullopt;
    }
    // This runs after the fraction is read, so both ".5" and "-" are rejected: digits are required
    // before any point.
    if (integerEnd == integerBegin)
        return std::nullopt;
    int64_t exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool exponentNegative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            exponentNegative = text[i++] == '-';
        const std::size_t exponentBegin = i;
        while (i < text.size() && isDigit(text[i])) {
            // Clamping at each step keeps exponent * 10 far from int64 overflow. fromParts refuses
            // a saturated exponent unless every digit is zero.
            exponent = std::min(exponent * 10 + (text[i] - '0'), kExponentSaturation);
            ++i;
        }
        if (i == exponentBegin)
            return std::nullopt;
        if (exponentNegative)
            exponent = -exponent;
    }
    if (i != text.size())
        return std::nullopt;

    // Significant digits: from the first non-zero digit to the last one.
    auto digitAt = [&](std::size_t k) {
        const std::size_t integerDigits = integerEnd - integerBegin;
        return k < integerDigits ? text[integerBegin + k] : text[fractionBegin + (k - integerDigits)];
    };
    const std::size_t total = (integerEnd - integerBegin) + (fractionEnd - fractionBegin);
    std::size_t first = 0;
    while (first < total && digitAt(first) == '0')
        ++first;
    // When every digit is zero the value is zero whatever the sign or exponent, so "-0e99999"
    // reads as zero.
    if (first == total)
        return Decimal{};
    std::size_t last = total - 1;
    while (digitAt(last) == '0')
        --last;
    if (last - first + 1 > static_cast<std::size_t>(maxDigits))
        return std::nullopt;
    Significand significand = 0;
    for (std::size_t k = first; k <= last; ++k)
        significand = significand * 10 + Significand(digitAt(k) - '0');
    // Lengths are bounded by the text size, far below the saturation point.
    const int64_t trailingZeros = static_cast<int64_t>(total - 1 - last);
    const int64_t fractionDigits = static_cast<int64_t>(fractionEnd - fractionBegin);
    // Traced with "-12.50e3": the digits 1250 give significand 125 with one trailing zero and two
    // fraction digits. The exponent is 3 - 2 + 1 = 2, so the value is 12500.
    return fromParts(negative, significand, exponent - fractionDigits + trailingZeros);
}

std::string Decimal::plainText() const {
    if (significand_ == 0)
        return "0";
    std::string digits;
    for (Significand s = significand_; s != 0; s /= 10)
        digits.push_back(static_cast<char>('0' + int(s % 10)));
    std::reverse(digits.begin(), digits.end());
    std::string out = negative_ ? "-" : "";
    if (exponent_ >= 0) {
        out += digits;
        out.append(static_cast<std::size_t>(exponent_), '0');
        return out;
    }
    // With a negative exponent the last -exponent digits are the fraction. 125 with exponent -1 is
    // "12.5", and 5 with exponent -3 is padded with zeros in front as "0.005".
    const std::size_t fraction = static_cast<std::size_t>(-exponent_);
    if (digits.size() > fraction) {
        out.append(digits, 0, digits.size() - fraction);
        out.push_back('.');
        out.append(digits, digits.size() - fraction);
    } else {
        out += "0.";
        out.append(fraction - digits.size(), '0');
        out += digits;
    }
    return out;
}

} // namespace morva
