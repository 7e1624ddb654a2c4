/*
 * Checks writeJson output byte for byte: keys sorted at every level, the pretty layout with
 * two-space indents and " : " separators, optional slash escaping, how numbers print, how control
 * characters are escaped, and the rejection of invalid UTF-8 and NaN. The last test shows that the
 * same content built in a different insertion order writes identical bytes.
 */
#include "Platform/JsonWriter.hpp"

#include <gtest/gtest.h>

using morva::writeJson;
using nlohmann::json;

TEST(JsonWriter, SortsKeysAndKeepsSlashesPlain) {
    json v = json::parse(R"({"b":1,"a":{"z":"x/y","y":[1,2]}})");
    EXPECT_EQ(writeJson(v), "{\n  \"a\" : {\n    \"y\" : [\n      1,\n      2\n    ],\n    \"z\" : \"x/y\"\n "
                            " },\n  \"b\" : 1\n}");
    // The compact form drops all whitespace, and with escapeSlashes set, "/" is written as "\/".
    EXPECT_EQ(writeJson(v, {.pretty = false, .escapeSlashes = true}),
              R"({"a":{"y":[1,2],"z":"x\/y"},"b":1})");
}

// Whole doubles such as 30.0 print without a fraction, while integers up to UINT64_MAX print
// exactly.
TEST(JsonWriter, NumbersKeepTheirKindAndWholeDoublesLoseTheFraction) {
    struct Row {
        json value;
        const char* text;
    } rows[] = {
        {json(30.0), "30"},    {json(0.25), "0.25"},      {json(1000000.0), "1000000"},
        {json(-2.5), "-2.5"},  {json(int64_t{-7}), "-7"}, {json(UINT64_MAX), "18446744073709551615"},
        {json(1e-7), "1e-07"}, {json(0.1), "0.1"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(writeJson(row.value), row.text) << row.text;
}

TEST(JsonWriter, EscapesControlsAndRefusesBadText) {
    EXPECT_EQ(writeJson(json("a\"\\\n\x01é")), "\"a\\\"\\\\\\n\\u0001é\"");
    // A lone 0xff byte is not valid UTF-8, so writing it throws instead of emitting it.
    EXPECT_THROW(writeJson(json(std::string("\xff"))), std::invalid_argument);
    EXPECT_THROW(writeJson(json(std::nan(""))), std::invalid_argument);
    EXPECT_EQ(writeJson(json::object()), "{}");
    EXPECT_EQ(writeJson(json::array()), "[]");
}

TEST(JsonWriter, SameContentBuiltInAnyOrderGivesSameBytes) {
    json a, b;
    a["x"] = 1;
    a["m"] = "q";
    a["c"] = {{"k", 2}, {"j", 3}};
    b["c"] = {{"j", 3}, {"k", 2}};
    b["m"] = "q";
    b["x"] = 1;
    EXPECT_EQ(writeJson(a), writeJson(b));
}
