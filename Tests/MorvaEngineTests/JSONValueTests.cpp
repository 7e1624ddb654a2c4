/*
 * Tests JSONValue as reader, comparer and writer. parse reads strict JSON into the narrowest
 * numeric kind and keeps the last of any duplicate keys. Equality is by kind and value, with
 * canonical comparison of strings and keys and unordered object members. encoded writes compact
 * JSON with sorted keys. Two conversions, for the chat template and for the tool-call notation,
 * refuse what they cannot represent by throwing GemmaToolCallParserError::malformed. A 512-level
 * nesting limit applies to reading, encoding and both conversions.
 */
#include "MorvaEngine/Tokenization/GemmaToolCallParserError.hpp"
#include "MorvaEngine/Tokenization/JSONValue.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>

using morva::Decimal;
using morva::GemmaToolCallParserError;
using morva::JinjaSendableValue;
using morva::JSONDecodingError;
using morva::JSONEncodingError;
using morva::JSONValue;

namespace {

// The result of Decimal::parse is dereferenced unchecked, so every literal passed here must be one
// it accepts.
JSONValue dec(const char* text) {
    return JSONValue::decimal(*Decimal::parse(text));
}
JSONValue str(const char* text) {
    return JSONValue::string(text);
}
JSONValue obj(JSONValue::Object members) {
    return JSONValue::object(std::move(members));
}
JSONValue arr(JSONValue::Array elements) {
    return JSONValue::array(std::move(elements));
}

// Builds depth copies of open, then inner, then depth copies of close. For example, nested(2, "[",
// "]", "") is "[[]]".
std::string nested(std::size_t depth, const std::string& open, const std::string& close,
                   const std::string& inner) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i)
        s += open;
    s += inner;
    for (std::size_t i = 0; i < depth; ++i)
        s += close;
    return s;
}

// Wraps the integer 1 in depth arrays, so nestedArrays(512) has 512 array levels around one
// scalar.
JSONValue nestedArrays(std::size_t depth) {
    JSONValue v = JSONValue::integer(1);
    for (std::size_t i = 0; i < depth; ++i)
        v = arr({v});
    return v;
}

// Passes only when f throws exactly the malformed parser error. Returning normally is reported as
// a failure, and any other exception type escapes and fails the test.
void expectMalformed(const std::function<void()>& f, const std::string& what) {
    try {
        f();
        ADD_FAILURE() << what << ": no error";
    } catch (const GemmaToolCallParserError& e) {
        EXPECT_EQ(e, GemmaToolCallParserError::malformed()) << what;
    }
}

} // namespace

// Reading follows the parser's numeric kinds: int64, then unsigned 64-bit, then decimal for larger
// magnitudes, fractions and exponents, so 2.0 is a decimal. Duplicate keys keep the last value,
// and escapes, including surrogate pairs and \/, are decoded.
TEST(JSONValue, ReadsEachCase) {
    struct Row {
        std::string text;
        JSONValue expected;
    } rows[] = {
        {"0", JSONValue::integer(0)},
        {"-0", JSONValue::integer(0)},
        {"42", JSONValue::integer(42)},
        {"-7", JSONValue::integer(-7)},
        {"9223372036854775807", JSONValue::integer(INT64_MAX)},
        {"-9223372036854775808", JSONValue::integer(INT64_MIN)},
        {"9223372036854775808", JSONValue::unsignedInteger(9223372036854775808ull)},
        {"18446744073709551615", JSONValue::unsignedInteger(UINT64_MAX)},
        {"18446744073709551616", dec("18446744073709551616")},
        {"-9223372036854775809", dec("-9223372036854775809")},
        {"1.5", dec("1.5")},
        {"1e5", dec("1e5")},
        {"2.0", dec("2")},
        {"true", JSONValue::boolean(true)},
        {"false", JSONValue::boolean(false)},
        {"\"1\"", str("1")},
        {"null", JSONValue::null()},
        {"[]", arr({})},
        {"{}", obj({})},
        {" \n[1, \"a\", null] \t", arr({JSONValue::integer(1), str("a"), JSONValue::null()})},
        {R"({"b":{"c":[true]},"a":1.25})",
         obj({{"a", dec("1.25")}, {"b", obj({{"c", arr({JSONValue::boolean(true)})}})}})},
        {R"({"k":1,"k":2})", obj({{"k", JSONValue::integer(2)}})},
        {R"("\ud83d\ude00 \u00e9 \/ \n")", str("\xf0\x9f\x98\x80 \xc3\xa9 / \n")},
    };
    for (const auto& r : rows) {
        const JSONValue v = JSONValue::parse(r.text);
        EXPECT_EQ(v.kind(), r.expected.kind()) << r.text;
        EXPECT_EQ(v, r.expected) << r.text;
    }
}

// Each text must throw JSONDecodingError. The rows cover empty or partial text, trailing content,
// unquoted keys, trailing commas, leading zeros, NaN, single quotes, lone surrogates and invalid
// UTF-8. They also cover raw control characters in strings, oversized exponents and digit counts,
// and nesting past 512 levels of either arrays or objects. Strings built with an explicit length
// keep their NUL byte, which must be refused rather than ending the text.
TEST(JSONValue, RefusesWhatItCannotRead) {
    const std::string rows[] = {
        "",
        "[",
        "{a:1}",
        "1 2",
        std::string("{}\0garbage{", 11), // a NUL byte is no end of the text
        std::string("1\0", 2),
        std::string(" \0 ", 3),
        std::string("\"a\0b\"", 5),
        "[1,]",
        "01",
        "NaN",
        "'x'",
        "\"\\ud800\"",
        "\"\xff\"",
        "\"tab\there\"",
        "1e999999999", // refused when read, never expanded
        "1e-999999999",
        "[1e400]",
        "0.1234567890123456789012345678901234567891", // 40 significant digits
        "[" + std::string(1 << 20, '['),              // a 1 MiB nesting bomb
        nested(513, "[", "]", ""),
        nested(513, "{\"a\":", "}", "1"),
        nested(100000, "{\"a\":", "}", "1"),
    };
    for (const auto& text : rows)
        EXPECT_THROW(JSONValue::parse(text), JSONDecodingError) << text.substr(0, 40);
}

// Both 512-level shapes are read: 512 arrays, and 511 objects around an empty array. The objects
// text is already compact, so encoded(true) returns it byte for byte, and the escaped-slash form
// parses back equal.
TEST(JSONValue, NestingUpToTheCapIsRead) {
    const JSONValue arrays = JSONValue::parse(nested(512, "[", "]", ""));
    EXPECT_EQ(arrays.kind(), JSONValue::Kind::array);
    const JSONValue objects = JSONValue::parse(nested(511, "{\"a\":", "}", "[]"));
    EXPECT_EQ(objects.encoded(true), nested(511, "{\"a\":", "}", "[]"));
    EXPECT_EQ(objects, JSONValue::parse(objects.encoded(false)));
}

// Different number kinds never compare equal, even at the same value, while decimals compare by
// value, so 1.5 equals 1.50. Strings and keys compare under canonical equivalence and are
// otherwise exact. Object members ignore order, array elements do not. Each row is checked in both
// directions so equality stays symmetric.
TEST(JSONValue, Equality) {
    struct Row {
        const char* name;
        JSONValue a, b;
        bool equal;
    } rows[] = {
        {"integer vs decimal", JSONValue::integer(1), dec("1"), false},
        {"integer vs unsigned", JSONValue::integer(1), JSONValue::unsignedInteger(1), false},
        {"decimal vs number", dec("1"), JSONValue::number(1.0), false},
        {"decimal by value", dec("1.5"), dec("1.50"), true},
        {"numbers", JSONValue::number(0.5), JSONValue::number(0.5), true},
        {"nan equals nothing", JSONValue::number(NAN), JSONValue::number(NAN), false},
        {"precomposed vs decomposed", str("caf\xc3\xa9"), str("cafe\xcc\x81"), true},
        {"different accents", str("caf\xc3\xa9"), str("caf\xc3\xa8"), false},
        {"emoji with and without skin tone", str("\xf0\x9f\x91\x8d"), str("\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd"),
         false},
        {"crlf vs lfcr", str("\r\n"), str("\n\r"), false},
        {"member order does not matter", JSONValue::parse(R"({"a":1,"b":[2]})"),
         JSONValue::parse(R"({"b":[2],"a":1})"), true},
        {"keys compare canonically", JSONValue::parse("{\"\xc3\xa9\":1}"),
         JSONValue::parse("{\"e\xcc\x81\":1}"), true},
        {"missing member", JSONValue::parse(R"({"a":1})"), JSONValue::parse(R"({"a":1,"b":2})"), false},
        {"element order matters", JSONValue::parse("[1,2]"), JSONValue::parse("[2,1]"), false},
        {"null", JSONValue::null(), JSONValue::null(), true},
        {"null vs false", JSONValue::null(), JSONValue::boolean(false), false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.a == r.b, r.equal) << r.name;
        EXPECT_EQ(r.b == r.a, r.equal) << r.name;
    }
    // One key under canonical equivalence: the later member replaces the earlier.
    const JSONValue v = JSONValue::parse("{\"\xc3\xa9\":1,\"e\xcc\x81\":2}");
    ASSERT_EQ(v.asObject().size(), 1u);
    EXPECT_EQ(v.asObject().begin()->second, JSONValue::integer(2));
    EXPECT_NE(v.objectValue()->find("e\xcc\x81"), v.objectValue()->end());
    // objectValue gives a null pointer when the value is not an object.
    EXPECT_EQ(JSONValue::integer(1).objectValue(), nullptr);
}

// encoded(true) sorts keys by bytes, so "zz" comes before the key whose second byte is non-ASCII.
// It leaves / unescaped and normalizes numbers: -2.50 becomes -2.5, 100.0 becomes 100, and 1e-7 is
// written out in full. encoded(false) writes / as \/ and still parses back equal.
TEST(JSONValue, EncodesCompactly) {
    const JSONValue v = JSONValue::parse(
        R"({"b":1,"a":"x/y","c":[true,null,-2.50,18446744073709551615],"z\u00e9":{},"zz":"\u0001\t\"\\"})");
    EXPECT_EQ(v.encoded(true),
              R"({"a":"x/y","b":1,"c":[true,null,-2.5,18446744073709551615],"zz":"\u0001\t\"\\","z)"
              "\xc3\xa9"
              R"(":{}})");
    EXPECT_EQ(v.encoded(false).find("x\\/y") != std::string::npos, true);
    EXPECT_EQ(JSONValue::parse(v.encoded(false)), v);
    EXPECT_EQ(JSONValue::number(0.1).encoded(true), "0.1");
    EXPECT_EQ(JSONValue::number(100.0).encoded(true), "100");
    EXPECT_EQ(dec("1e-7").encoded(true), "0.0000001");
    // Invalid UTF-8 in a string is replaced by a three-byte sequence on output rather than
    // refused. Non-finite numbers and 513 levels of nesting throw JSONEncodingError instead.
    EXPECT_EQ(JSONValue::string("bad\xff").encoded(true), "\"bad\xef\xbf\xbd\"");
    EXPECT_THROW(JSONValue::number(INFINITY).encoded(true), JSONEncodingError);
    EXPECT_THROW(arr({JSONValue::number(NAN)}).encoded(false), JSONEncodingError);
    EXPECT_NO_THROW(nestedArrays(512).encoded(true));
    EXPECT_THROW(nestedArrays(513).encoded(true), JSONEncodingError);
}

// jinjaSendableValue turns unsigned values into int64 only when they fit. It turns short decimals
// such as 0.1, 1e-7 and 1e127 into double, but refuses 21 significant digits, a 23-digit integer
// and values past both integer ranges. Objects become a dictionary of sorted keys with a parallel
// list of values. A refusal anywhere inside refuses the whole value, as does nesting past 512
// levels.
TEST(JSONValue, ConvertsForTheChatTemplate) {
    using L = JinjaSendableValue::List;
    using D = JinjaSendableValue::Dictionary;
    struct Row {
        const char* name;
        JSONValue value;
        std::optional<JinjaSendableValue> expected; // absent: refused
    } rows[] = {
        {"unsigned in signed range", JSONValue::unsignedInteger(5), JinjaSendableValue{int64_t{5}}},
        {"unsigned above signed range", JSONValue::unsignedInteger(9223372036854775808ull), std::nullopt},
        {"decimal 0.1", dec("0.1"), JinjaSendableValue{0.1}},
        {"decimal 2.5", dec("2.5"), JinjaSendableValue{2.5}},
        {"decimal 1e-7", dec("1e-7"), JinjaSendableValue{1e-7}},
        {"decimal from 1e2", JSONValue::parse("1e2"), JinjaSendableValue{100.0}},
        {"decimal 1e127", dec("1e127"), JinjaSendableValue{1e127}},
        {"21 significant digits", dec("3.14159265358979323846"), std::nullopt},
        {"23-digit integer", dec("12345678901234567890123"), std::nullopt},
        {"beyond both integer ranges, read", JSONValue::parse("18446744073709551616"), std::nullopt},
        {"number nan passes", JSONValue::number(-0.0), JinjaSendableValue{-0.0}},
        {"string", str("x/y"), JinjaSendableValue{std::string("x/y")}},
        {"null", JSONValue::null(), JinjaSendableValue{}},
        {"bool", JSONValue::boolean(true), JinjaSendableValue{true}},
        {"object in key order", JSONValue::parse(R"({"b":[1,null],"a":{"c":false}})"),
         JinjaSendableValue{
             D{{std::string("a"), std::string("b")},
               {JinjaSendableValue{D{{"c"}, {JinjaSendableValue{false}}}},
                JinjaSendableValue{L{JinjaSendableValue{int64_t{1}}, JinjaSendableValue{}}}}}}},
        {"refusal deep inside", JSONValue::parse(R"({"a":{"b":[1,{"c":0.30000000000000000000001}]}})"),
         std::nullopt},
        {"nesting past the cap", nestedArrays(513), std::nullopt},
    };
    for (const auto& r : rows) {
        if (r.expected) {
            EXPECT_EQ(r.value.jinjaSendableValue(), *r.expected) << r.name;
        } else {
            expectMalformed([&] { (void)r.value.jinjaSendableValue(); }, r.name);
        }
    }
    // A number already stored as a double passes through as a double, even NaN.
    const JinjaSendableValue nan = JSONValue::number(NAN).jinjaSendableValue();
    ASSERT_TRUE(std::holds_alternative<double>(nan.value));
    EXPECT_TRUE(std::isnan(std::get<double>(nan.value)));
}

// gemmaToolArgumentBody accepts only an object and returns its members without the outer braces.
// Keys are unquoted, must be representable, and are sorted by byte order, as in $ - . 1 B _ a.
// Strings are escaped as in JSON but leave / alone. A bad key at any depth, a non-finite number or
// an object holding 512 arrays (513 levels) is refused.
TEST(JSONValue, WritesTheToolCallNotation) {
    struct Row {
        const char* name;
        JSONValue value;
        std::optional<std::string> body; // absent: refused
    } rows[] = {
        {"sorted keys, slash unescaped", obj({{"b", JSONValue::integer(1)}, {"a", str("x/y")}}),
         R"(a:"x/y",b:1)"},
        {"empty object", obj({}), ""},
        {"array refused", arr({}), std::nullopt},
        {"string refused", str("x"), std::nullopt},
        {"null refused", JSONValue::null(), std::nullopt},
        {"empty key", obj({{"", JSONValue::integer(1)}}), std::nullopt},
        {"key with space", obj({{"a b", JSONValue::integer(1)}}), std::nullopt},
        {"key with colon", obj({{"a:b", JSONValue::integer(1)}}), std::nullopt},
        {"key with quote", obj({{"a\"", JSONValue::integer(1)}}), std::nullopt},
        {"representable key", obj({{"a.b-c_d$1", JSONValue::integer(1)}}), "a.b-c_d$1:1"},
        {"ascii key order",
         obj({{"a", JSONValue::integer(1)},
              {"_", JSONValue::integer(2)},
              {"B", JSONValue::integer(3)},
              {"1", JSONValue::integer(4)},
              {".", JSONValue::integer(5)},
              {"-", JSONValue::integer(6)},
              {"$", JSONValue::integer(7)}}),
         "$:7,-:6,.:5,1:4,B:3,_:2,a:1"},
        {"non-ascii keys",
         obj({{"\xc3\xa9t\xc3\xa9", JSONValue::integer(1)}, {"\xd9\xa3", JSONValue::integer(2)}}),
         "\xc3\xa9t\xc3\xa9:1,\xd9\xa3:2"},
        {"nested object sorted",
         obj({{"o", obj({{"y", JSONValue::null()}, {"x", JSONValue::boolean(false)}})}}),
         "o:{x:false,y:null}"},
        {"bad key deep inside", obj({{"o", obj({{"y z", JSONValue::null()}})}}), std::nullopt},
        {"array of words",
         obj({{"a", arr({JSONValue::boolean(true), JSONValue::boolean(false), JSONValue::null()})}}),
         "a:[true,false,null]"},
        {"numbers",
         obj({{"d", dec("-1e-3")},
              {"i", JSONValue::integer(-5)},
              {"n", JSONValue::number(0.5)},
              {"u", JSONValue::unsignedInteger(UINT64_MAX)}}),
         "d:-0.001,i:-5,n:0.5,u:18446744073709551615"},
        {"string escapes", obj({{"s", str("a\"b\\c\nd\x01")}}), R"(s:"a\"b\\c\nd\u0001")"},
        {"non-finite number", obj({{"n", JSONValue::number(INFINITY)}}), std::nullopt},
        {"nesting past the cap", obj({{"a", nestedArrays(512)}}), std::nullopt},
    };
    for (const auto& r : rows) {
        if (r.body) {
            EXPECT_EQ(r.value.gemmaToolArgumentBody(), *r.body) << r.name;
        } else {
            expectMalformed([&] { (void)r.value.gemmaToolArgumentBody(); }, r.name);
        }
    }
    // gemmaToolValue writes any single value in the notation, here an array, which the body writer
    // would refuse.
    EXPECT_EQ(arr({JSONValue::integer(1), str("/")}).gemmaToolValue(), R"([1,"/"])");
}

// Copying shares the underlying object, so both copies return the same address from asObject. A
// default-constructed value is null.
TEST(JSONValue, CopiesShareStructureAndStayEqual) {
    const JSONValue a = JSONValue::parse(R"({"a":[1,2,{"b":"c"}]})");
    const JSONValue b = a;
    EXPECT_EQ(&a.asObject(), &b.asObject());
    EXPECT_EQ(a, b);
    EXPECT_EQ(JSONValue().kind(), JSONValue::Kind::null);
}
