/*
 * Checks that Decimal::parse takes only a strict decimal syntax and writes plain text without
 * insignificant zeros, and that parsed values compare by numeric value rather than by spelling.
 */
#include "MorvaEngine/Tokenization/Decimal.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using morva::Decimal;

// The size limit counts significant digits after trailing zeros are dropped: 39 nines are refused
// while a 1 followed by 42 zeros is kept. A zero mantissa is accepted even with an exponent far
// out of range, as the 0e999999999 row shows.
TEST(Decimal, ReadsAndWritesPlainText) {
    struct Row {
        std::string text;
        // An empty optional means parse must return nothing for that text.
        std::optional<std::string> plain; // absent: refused
    } rows[] = {
        {"0", "0"},
        {"-0", "0"},
        {"0.000", "0"},
        {"007", "7"},
        {"1.50", "1.5"},
        {"-12.340", "-12.34"},
        {"1e2", "100"},
        {"1E-3", "0.001"},
        {"2.5e+10", "25000000000"},
        {"0.1", "0.1"},
        {"1e-7", "0.0000001"},
        {"18446744073709551616", "18446744073709551616"},
        {"-9223372036854775809", "-9223372036854775809"},
        {"99999999999999999999999999999999999999", "99999999999999999999999999999999999999"}, // 38 digits
        {"999999999999999999999999999999999999999", std::nullopt},                            // 39 digits
        {"1000000000000000000000000000000000000000000", "1000000000000000000000000000000000000000000"},
        {"1.0000000000000000000000000000000000000000", "1"}, // trailing zeros are not significant
        {"1e127", "1" + std::string(127, '0')},
        {"1e164", "1" + std::string(164, '0')}, // 10^37 * 10^127
        {"1e165", std::nullopt},
        {"1e-128", "0." + std::string(127, '0') + "1"},
        {"1e-129", std::nullopt},
        {"1e999999999", std::nullopt},
        {"1e99999999999999999999999999999", std::nullopt},
        {"-1e-999999999", std::nullopt},
        {"0e999999999", "0"},
        {"5e0000000000000000000000000000000000000001", "50"},
        {"", std::nullopt},
        {"-", std::nullopt},
        {".5", std::nullopt},
        {"1.", std::nullopt},
        {"+1", std::nullopt},
        {"1e", std::nullopt},
        {"1e+", std::nullopt},
        {"1-2", std::nullopt},
        {"1.5x", std::nullopt},
        {"NaN", std::nullopt},
        {" 1", std::nullopt},
    };
    for (const auto& r : rows) {
        const std::optional<Decimal> d = Decimal::parse(r.text);
        // Presence is checked first with ASSERT, so a wrong refusal stops the row before the
        // optional is dereferenced.
        ASSERT_EQ(d.has_value(), r.plain.has_value()) << r.text;
        if (d) {
            EXPECT_EQ(d->plainText(), *r.plain) << r.text;
        }
    }
}

TEST(Decimal, ComparesByValue) {
    EXPECT_EQ(*Decimal::parse("1.5"), *Decimal::parse("1.50"));
    EXPECT_EQ(*Decimal::parse("150e-2"), *Decimal::parse("1.5"));
    // Negative zero equals the default-constructed Decimal, matching the "-0" row that prints as
    // "0".
    EXPECT_EQ(*Decimal::parse("-0.0"), Decimal());
    EXPECT_EQ(*Decimal::parse("1e130"), *Decimal::parse("1000e127"));
    EXPECT_NE(*Decimal::parse("1.5"), *Decimal::parse("-1.5"));
    EXPECT_NE(*Decimal::parse("1.5"), *Decimal::parse("15"));
    // The magnitude of INT64_MIN is one past INT64_MAX, so this row checks that fromInteger
    // converts it without overflowing.
    EXPECT_EQ(Decimal::fromInteger(INT64_MIN).plainText(), "-9223372036854775808");
    EXPECT_EQ(Decimal::fromInteger(-42), *Decimal::parse("-42.0"));
}
