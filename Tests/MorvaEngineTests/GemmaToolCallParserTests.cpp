/*
 * Checks the tool-call parser from the outside. Each test feeds a text of the form call:name{...}
 * to parse, with the fixed tool list kTools and the id "call_1". It then compares the resulting
 * name, the canonical argumentsJSON and the argument tree, or else the error thrown. The refusal
 * table fixes which rule fails first, such as the byte cap before any syntax and an unknown tool
 * before broken arguments. The cap tests probe the byte limit and the 512-level nesting limit at
 * their edges and one step past them. The last test guards the parser's byte-for-byte matching of
 * ASCII literals.
 */
#include "MorvaEngine/Tokenization/GemmaToolCallParser.hpp"
#include "Platform/Unicode.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

using morva::Decimal;
using morva::GemmaToolCallParser;
using morva::GemmaToolCallParserError;
using morva::JSONValue;
using morva::ParsedToolCall;

namespace {

// The list holds both get_weather and its prefix get, so a name cut short at a hyphen can still
// hit a known tool. It also holds one non-ASCII name, which the canonical-match row spells
// differently in its text.
const std::vector<std::string> kTools = {"get_weather", "get", "f", "caf\xc3\xa9"};

// Every call made through this helper uses a fresh parser, the same tool list and the id "call_1",
// which the accepting test expects back unchanged.
ParsedToolCall parse(const std::string& text) {
    return GemmaToolCallParser().parse(text, kTools, "call_1");
}

// Returns the thrown parser error by value, or nothing when the text is accepted. Any other
// exception type escapes and fails the calling test.
std::optional<GemmaToolCallParserError> errorOf(const std::string& text) {
    try {
        (void)parse(text);
    } catch (const GemmaToolCallParserError& e) {
        return e;
    }
    return std::nullopt;
}

// A call of `f` whose only argument is a string, padded to exactly `bytes` bytes.
std::string callOfSize(std::size_t bytes) {
    const std::string head = "call:f{s:\"";
    const std::string tail = "\"}";
    // The head is 10 bytes and the tail 2, so bytes must be at least 12. For example,
    // callOfSize(262144) pads with 262132 x characters, the string length the inclusive cap test
    // expects.
    return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
}

std::string repeat(const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

} // namespace

// The rows cover both string forms. Text between <|"|> tokens keeps raw spaces, newlines and
// quotes and allows a backslash escape, while ordinary quoted strings follow JSON escapes.
// Whitespace, including non-ASCII whitespace, may sit around the name and inside the braces. A
// repeated key keeps its last value, and -0 becomes the integer 0.
TEST(GemmaToolCallParser, AcceptsWellFormedCalls) {
    struct Row {
        const char* name;
        std::string text;
        std::string tool;
        std::string argumentsJSON;
    } rows[] = {
        {"empty arguments", "call:get_weather{}", "get_weather", "{}"},
        {"whitespace around and between", " \n\tcall: get_weather \r\n{ city : <|\"|>Paris<|\"|> } \n",
         "get_weather", R"({"city":"Paris"})"},
        {"unicode whitespace",
         "\xe3\x80\x80"
         "call:\xc2\xa0"
         "f\xe2\x80\xa8{a:1}\xe3\x80\x80",
         "f", R"({"a":1})"},
        {"quote-token keeps spaces, newlines and quotes", "call:f{s:<|\"|> a \"b\"\n c <|\"|>}", "f",
         R"({"s":" a \"b\"\n c "})"},
        {"quote-token escape", "call:f{s:<|\"|>x\\ny<|\"|>}", "f", R"({"s":"x\ny"})"},
        {"empty quote-token string", "call:f{s:<|\"|><|\"|>}", "f", R"({"s":""})"},
        {"json string keeps inner spaces", "call:f{s:\"  a  b \"}", "f", R"({"s":"  a  b "})"},
        {"json escapes", R"(call:f{s:"\"\\\/\b\f\n\r\t\u00e9\u0000"})", "f",
         R"({"s":"\"\\/\b\f\n\r\t)"
         "\xc3\xa9"
         R"(\u0000"})"},
        {"surrogate pair", R"(call:f{s:"\ud83d\ude00"})", "f", "{\"s\":\"\xf0\x9f\x98\x80\"}"},
        {"full-width hex digits", "call:f{s:\"\\u\xef\xbc\x90\xef\xbc\x90\xef\xbc\x94\xef\xbd\x81\"}", "f",
         R"({"s":"J"})"},
        {"words", "call:f{t:true,f:false,n:null,a:[true,false,null]}", "f",
         R"({"a":[true,false,null],"f":false,"n":null,"t":true})"},
        {"nested values", "call:f{o:{z:[1,[2,{}]],y:\"\"},e:[]}", "f",
         R"({"e":[],"o":{"y":"","z":[1,[2,{}]]}})"},
        {"repeated key keeps the last", "call:f{k:1,k:<|\"|>two<|\"|>}", "f", R"({"k":"two"})"},
        {"key characters", "call:f{a.b-c_d$1:1,$:2}", "f", R"({"$":2,"a.b-c_d$1":1})"},
        {"keys in any script", "call:f{\xe5\x90\x8d\xe5\x89\x8d:1,\xd9\xa3:2}", "f",
         "{\"\xd9\xa3\":2,\"\xe5\x90\x8d\xe5\x89\x8d\":1}"},
        {"sorted, slash unescaped", "call:f{b:\"x/y\",a:1}", "f", R"({"a":1,"b":"x/y"})"},
        {"name matches canonically", "call:cafe\xcc\x81{}", "cafe\xcc\x81", "{}"},
        {"value directly after colon with whitespace", "call:f{a:\n\t-0}", "f", R"({"a":0})"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ParsedToolCall call;
        ASSERT_NO_THROW(call = parse(r.text));
        EXPECT_EQ(call.id, "call_1");
        // In the canonical-match row the text spells the name with different bytes than its kTools
        // entry, and call.name keeps the text's spelling.
        EXPECT_EQ(call.name, r.tool);
        EXPECT_EQ(call.argumentsJSON, r.argumentsJSON);
        EXPECT_EQ(call.arguments.kind(), JSONValue::Kind::object);
        // argumentsJSON must parse back to the same tree as arguments, so the two outputs of one
        // parse cannot drift apart.
        EXPECT_EQ(call.arguments, JSONValue::parse(r.argumentsJSON));
    }
}

// Numbers land in the narrowest kind that holds them exactly: int64 up to INT64_MAX, then unsigned
// 64-bit up to UINT64_MAX, then decimal beyond either end. Any fraction or exponent also gives a
// decimal, so 1.0 is the decimal 1, not an integer.
TEST(GemmaToolCallParser, NumberCases) {
    struct Row {
        std::string run;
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
        {"18446744073709551616", JSONValue::decimal(*Decimal::parse("18446744073709551616"))},
        {"-9223372036854775809", JSONValue::decimal(*Decimal::parse("-9223372036854775809"))},
        {"1.0", JSONValue::decimal(*Decimal::parse("1"))},
        {"0.5", JSONValue::decimal(*Decimal::parse("0.5"))},
        {"1e2", JSONValue::decimal(*Decimal::parse("100"))},
        {"1E-3", JSONValue::decimal(*Decimal::parse("0.001"))},
        {"2.5e+10", JSONValue::decimal(*Decimal::parse("25000000000"))},
        {"1.5e3", JSONValue::decimal(*Decimal::parse("1500"))},
    };
    for (const auto& r : rows) {
        const ParsedToolCall call = parse("call:f{n:" + r.run + "}");
        const JSONValue& n = call.arguments.asObject().at("n");
        // Kind is checked on its own so that a row landing in the wrong numeric kind reports that
        // directly.
        EXPECT_EQ(n.kind(), r.expected.kind()) << r.run;
        EXPECT_EQ(n, r.expected) << r.run;
    }
}

// Each row names the one error the parser must throw. Where a text breaks several rules, the row
// fixes which check runs first: the byte cap before anything else, then the call word and name,
// then the tool lookup, and only then the arguments.
TEST(GemmaToolCallParser, RefusesWithTheFirstFailingRule) {
    const auto malformed = GemmaToolCallParserError::malformed();
    struct Row {
        const char* name;
        std::string text;
        GemmaToolCallParserError error;
    } rows[] = {
        {"empty text", "", malformed},
        {"whitespace only", " \n", malformed},
        {"whitespace inside call:", "call :f{}", malformed},
        {"no call word", "f{}", malformed},
        {"empty name", "call:{}", malformed},
        {"name stops at a hyphen", "call:get-weather{}", malformed},
        {"unknown tool", "call:other{}", GemmaToolCallParserError::unknownTool("other")},
        {"unknown tool before broken arguments", "call:other{broken",
         GemmaToolCallParserError::unknownTool("other")},
        {"unknown name stops at a hyphen", "call:set-x{}", GemmaToolCallParserError::unknownTool("set")},
        {"no brace", "call:f", malformed},
        {"unterminated object", "call:f{a:1", malformed},
        {"quoted key", "call:f{\"a\":1}", malformed},
        {"empty key", "call:f{:1}", malformed},
        {"key with a space", "call:f{a b:1}", malformed},
        {"key with a slash", "call:f{a/b:1}", malformed},
        {"brace after comma", "call:f{a:1,}", malformed},
        {"bracket after comma", "call:f{a:[1,]}", malformed},
        {"missing comma", "call:f{a:1 b:2}", malformed},
        {"missing value", "call:f{a:}", malformed},
        {"bad quote-token escape", "call:f{s:<|\"|>a\\qb<|\"|>}", malformed},
        {"unterminated quote-token", "call:f{s:<|\"|>abc}", malformed},
        {"unterminated json string", "call:f{s:\"abc}", malformed},
        {"escape at the end", "call:f{s:\"abc\\", malformed},
        {"short unicode escape", "call:f{s:\"\\u12\"}", malformed},
        {"non-hex unicode escape", "call:f{s:\"\\u12g4\"}", malformed},
        {"lone low surrogate", "call:f{s:\"\\udc00\"}", malformed},
        {"high surrogate alone", "call:f{s:\"\\ud83d x\"}", malformed},
        {"high surrogate then non-low", "call:f{s:\"\\ud83d\\u0041\"}", malformed},
        {"leading zero", "call:f{n:01}", malformed},
        {"negative leading zero", "call:f{n:-01}", malformed},
        {"plus sign", "call:f{n:+1}", malformed},
        {"bare fraction", "call:f{n:.5}", malformed},
        {"trailing point", "call:f{n:1.}", malformed},
        {"bare exponent", "call:f{n:1e}", malformed},
        {"signed bare exponent", "call:f{n:1e+}", malformed},
        {"lone minus", "call:f{n:-}", malformed},
        {"inner minus", "call:f{n:1-2}", malformed},
        {"number then letter", "call:f{n:1x}", malformed},
        {"exponent past the decimal's range", "call:f{n:1e999999999}", malformed},
        {"word with a tail", "call:f{b:trueish}", malformed},
        {"bare word", "call:f{b:yes}", malformed},
        {"second call", "call:f{} call:f{}", malformed},
        {"stray brace", "call:f{}}", malformed},
        {"invalid utf-8", "call:f{s:\"\xff\"}", malformed},
        {"exactly the byte cap", callOfSize(GemmaToolCallParser::maximumBytes - 1) + "!", malformed},
        {"one byte over the cap", callOfSize(GemmaToolCallParser::maximumBytes + 1),
         GemmaToolCallParserError::oversized()},
        {"over the cap before anything else", std::string(GemmaToolCallParser::maximumBytes + 1, '{'),
         GemmaToolCallParserError::oversized()},
        {"array nesting bomb", "call:f{a:" + std::string(GemmaToolCallParser::maximumBytes - 9, '['),
         malformed},
        {"object nesting bomb", "call:f{" + repeat("a:{", 80000), malformed},
        {"closed nesting past the cap", "call:f{a:" + repeat("[", 512) + repeat("]", 512) + "}", malformed},
    };
    // The size rows count bytes. callOfSize(maximumBytes - 1) plus "!" is exactly the cap and
    // fails only on the stray character. The array bomb's 9-byte head plus maximumBytes - 9
    // brackets is also exactly the cap, so the nesting limit refuses it, as it refuses the
    // 240007-byte object bomb.
    for (const auto& r : rows) {
        const std::optional<GemmaToolCallParserError> error = errorOf(r.text);
        ASSERT_TRUE(error.has_value()) << r.name;
        EXPECT_EQ(*error, r.error) << r.name << ": got " << error->what();
        // Also compares the tool name the error carries, which for unknownTool is the name cut at
        // the first hyphen, such as set for set-x.
        EXPECT_EQ(error->toolName(), r.error.toolName()) << r.name;
    }
}

// Both caps are inclusive. A text of exactly maximumBytes is parsed, and its string keeps
// everything except the 12 bytes of head and tail.
TEST(GemmaToolCallParser, ByteCapAndNestingCapAreInclusive) {
    const std::string atCap = callOfSize(GemmaToolCallParser::maximumBytes);
    ASSERT_EQ(atCap.size(), 262144u);
    EXPECT_EQ(parse(atCap).arguments.asObject().at("s").asString().size(), 262144u - 12);
    // The arguments object and 511 arrays inside it: 512 levels.
    const ParsedToolCall deep = parse("call:f{a:" + repeat("[", 511) + repeat("]", 511) + "}");
    // argumentsJSON keeps all 512 levels, so the encoder accepts the same depth that the reader
    // does.
    EXPECT_EQ(deep.argumentsJSON, "{\"a\":" + repeat("[", 511) + repeat("]", 511) + "}");
}

// A key is representable when it can be written unquoted in the call notation. That covers letters
// and digits of any script, including a letter with a combining mark, plus the characters . - _ $.
// Empty keys, ASCII or ideographic spaces, colons, quotes, slashes and emoji are refused.
TEST(GemmaToolCallParser, RepresentableKeys) {
    struct Row {
        std::string key;
        bool representable;
    } rows[] = {
        {"", false},
        {"a.b-c_d$1", true},
        {"a b", false},
        {"a:b", false},
        {"a\"", false},
        {"a/b", false},
        {"\xe5\x90\x8d\xe5\x89\x8d", true}, // 名前
        {"\xd9\xa3\xd9\xa4", true},         // Arabic-Indic digits
        {"\xd0\xb8\xd0\xbc\xd1\x8f", true}, // имя
        {"e\xcc\x81", true},                // e with a combining accent: one character, a letter
        {"\xf0\x9f\x98\x80", false},        // emoji
        {"a\xe3\x80\x80"
         "b",
         false}, // ideographic space
    };
    for (const auto& r : rows)
        EXPECT_EQ(GemmaToolCallParser::isRepresentableObjectKey(r.key), r.representable) << r.key;
}

// The parser compares characters with its ASCII literals byte for byte. That equals canonical
// equivalence only while no literal character has a canonical equivalent outside ASCII.
TEST(GemmaToolCallParser, LiteralCharactersHaveNoNonAsciiEquivalents) {
    // Every ASCII character the parser matches literally: the call word, punctuation, the quote
    // token, the word literals, number and escape characters, hex digits and the key symbols.
    const std::string literals = "call:{}[],\"\\/<|>truefalsenbu-+0123456789.eEABCDEFabcdef_$";
    std::set<char> found;
    // Walks every Unicode scalar above ASCII, skipping the surrogate range, which holds no scalar
    // values. A one-byte NFD result means that character decomposes to a single ASCII character.
    for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF)
            continue;
        std::string s;
        morva::unicode::appendUtf8(s, c);
        const std::string d = morva::unicode::nfd(s);
        if (d.size() == 1)
            found.insert(d[0]);
    }
    // Exactly three ASCII characters have such equivalents, and none of them is a literal. Adding
    // ;, ` or K to the parser's literals would make this test fail.
    EXPECT_EQ(found, (std::set<char>{';', '`', 'K'}));
    for (const char c : found)
        EXPECT_EQ(literals.find(c), std::string::npos) << c;
}
