/*
 * Parses one tool call of the form "call:NAME{...}" from model output into a `ParsedToolCall`.
 * `parse` bounds the byte size, requires valid UTF-8, and checks the name against the allowed
 * tools under canonical equivalence. It then has `Reader` read the argument object by walking
 * grapheme clusters with a position. The object syntax is relaxed JSON: keys are bare runs of
 * letters, numbers and "_-.$"; strings are JSON-quoted or delimited by the "<|\"|>" token; numbers
 * follow the JSON grammar. Every failure throws a `GemmaToolCallParserError`, and the arguments
 * are returned both as a `JSONValue` and as re-encoded JSON text.
 */
#include "MorvaEngine/Tokenization/GemmaToolCallParser.hpp"

#include "Platform/Unicode.hpp"

#include <charconv>
#include <optional>
#include <vector>

namespace morva {
namespace {

// Every literal this syntax matches is ASCII, and none of those characters has a canonically
// equivalent spelling outside ASCII (only ";", "`" and "K" have one), so a character equals
// a literal character exactly when it is that one byte.
bool is(std::string_view character, char c) {
    // A multi-byte cluster, such as a letter with a combining mark, never equals an ASCII literal.
    return character.size() == 1 && character[0] == c;
}

bool isNameCharacter(std::string_view character) {
    return unicode::isLetter(character) || unicode::isNumber(character) || is(character, '_');
}

bool isKeyCharacter(std::string_view character) {
    // Key characters extend name characters with "-", "." and "$", so "a.b-c$" reads as one key.
    // `isRepresentableObjectKey` applies the same test.
    return isNameCharacter(character) || is(character, '-') || is(character, '.') || is(character, '$');
}

bool isNumberCharacter(std::string_view character) {
    // Accepts any character a JSON number may use, in any order. `run` collects them greedily and
    // `isJsonNumber` then judges the order; for example "1-2" is taken whole and rejected.
    if (character.size() != 1)
        return false;
    const char c = character[0];
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The value of a hexadecimal digit character: one scalar among 0-9, A-F, a-f and their
// full-width forms.
std::optional<unsigned> hexDigitValue(std::string_view character) {
    // Re-encoding the first scalar must reproduce the whole cluster, so a cluster of two or more
    // scalars is rejected.
    const char32_t c = unicode::firstScalar(character);
    std::string oneScalar;
    unicode::appendUtf8(oneScalar, c);
    if (oneScalar != character)
        return std::nullopt;
    if (c >= U'0' && c <= U'9')
        return c - U'0';
    if (c >= U'A' && c <= U'F')
        return c - U'A' + 10;
    if (c >= U'a' && c <= U'f')
        return c - U'a' + 10;
    // Full-width forms count as digits; for example U+FF13 gives 3 and U+FF21 gives 10.
    if (c >= 0xFF10 && c <= 0xFF19)
        return c - 0xFF10;
    if (c >= 0xFF21 && c <= 0xFF26)
        return c - 0xFF21 + 10;
    if (c >= 0xFF41 && c <= 0xFF46)
        return c - 0xFF41 + 10;
    return std::nullopt;
}

// "^-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?$"
bool isJsonNumber(std::string_view s) {
    // Traces: "-0.5e+3" passes. "01" stops after "0" with i=1≠2 and fails. "1." fails because a
    // digit must follow the dot. The empty string fails at the first branch.
    std::size_t i = 0;
    const std::size_t n = s.size();
    auto digit = [&](std::size_t k) { return k < n && s[k] >= '0' && s[k] <= '9'; };
    if (i < n && s[i] == '-')
        ++i;
    if (i < n && s[i] == '0') {
        ++i;
    } else if (digit(i)) {
        while (digit(i))
            ++i;
    } else {
        return false;
    }
    if (i < n && s[i] == '.') {
        ++i;
        if (!digit(i))
            return false;
        while (digit(i))
            ++i;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-'))
            ++i;
        if (!digit(i))
            return false;
        while (digit(i))
            ++i;
    }
    return i == n;
}

constexpr std::string_view kQuoteToken = "<|\"|>";

// One parse: the text's characters and a position into them.
class Reader {
  public:
    // `chars_` holds views into `text`, so the text must outlive the `Reader`; `parse` keeps it
    // alive for the whole parse.
    explicit Reader(std::string_view text) : chars_(unicode::graphemeClusters(text)) {}

    [[noreturn]] static void malformed() { throw GemmaToolCallParserError::malformed(); }

    bool atEnd() const { return pos_ >= chars_.size(); }
    bool at(char c) const { return !atEnd() && is(chars_[pos_], c); }

    bool atLiteral(std::string_view literal) const {
        // The `atEnd()` test keeps the unsigned subtraction from wrapping, and the length test
        // keeps the loop from reading past the last cluster.
        if (chars_.size() - pos_ < literal.size() || atEnd())
            return false;
        for (std::size_t i = 0; i < literal.size(); ++i)
            if (!is(chars_[pos_ + i], literal[i]))
                return false;
        return true;
    }

    void expect(char c) {
        if (!at(c))
            malformed();
        ++pos_;
    }

    void expectLiteral(std::string_view literal) {
        if (!atLiteral(literal))
            malformed();
        pos_ += literal.size();
    }

    void skipWhitespace() {
        while (!atEnd() && unicode::isWhitespace(chars_[pos_]))
            ++pos_;
    }

    // The text of the longest run of characters that satisfy `accept`, from the position on.
    template <class Accept> std::string_view run(Accept accept) {
        // The clusters are adjacent views into one text, so the result spans from the first
        // accepted cluster's start to the last one's end. It is empty when nothing was accepted.
        const std::size_t start = pos_;
        while (!atEnd() && accept(chars_[pos_]))
            ++pos_;
        if (pos_ == start)
            return {};
        const char* begin = chars_[start].data();
        const char* end = chars_[pos_ - 1].data() + chars_[pos_ - 1].size();
        return {begin, static_cast<std::size_t>(end - begin)};
    }

    // The object that starts at "{", inside `depth` enclosing objects and arrays.
    JSONValue readObject(std::size_t depth) {
        // The top-level object is read at depth 0 and each nested value at one more. Reaching
        // `JSONValue::maximumDepth` throws instead of recursing further.
        if (depth >= JSONValue::maximumDepth)
            malformed();
        expect('{');
        JSONValue::Object members;
        skipWhitespace();
        if (at('}')) {
            ++pos_;
            return JSONValue::object(std::move(members));
        }
        for (;;) {
            skipWhitespace();
            // Keys are unquoted, so a quoted key such as "\"a\":1" fails: '"' is not a key
            // character.
            const std::string_view key = run(isKeyCharacter);
            if (key.empty())
                malformed();
            skipWhitespace();
            expect(':');
            JSONValue value = readValue(depth + 1);
            // A repeated key keeps its last value.
            members.insert_or_assign(std::string(key), std::move(value));
            skipWhitespace();
            if (at('}')) {
                ++pos_;
                return JSONValue::object(std::move(members));
            }
            skipWhitespace();
            // After a comma the loop requires another key, so "{a:1,}" is malformed.
            expect(',');
        }
    }

  private:
    JSONValue readArray(std::size_t depth) {
        if (depth >= JSONValue::maximumDepth)
            malformed();
        expect('[');
        JSONValue::Array elements;
        skipWhitespace();
        if (at(']')) {
            ++pos_;
            return JSONValue::array(std::move(elements));
        }
        for (;;) {
            // A trailing comma such as "[1,]" fails, because `readValue` then meets "]" and hands
            // it to `readNumber`.
            elements.push_back(readValue(depth + 1));
            skipWhitespace();
            if (at(']')) {
                ++pos_;
                return JSONValue::array(std::move(elements));
            }
            expect(',');
        }
    }

    JSONValue readValue(std::size_t depth) {
        skipWhitespace();
        if (atLiteral(kQuoteToken))
            return readQuoteTokenString();
        if (at('"'))
            return readJsonString();
        if (at('{'))
            return readObject(depth);
        if (at('['))
            return readArray(depth);
        // Literals match as prefixes. "trueX" consumes "true", and the leftover "X" then fails at
        // the caller's next expected character.
        if (atLiteral("true")) {
            pos_ += 4;
            return JSONValue::boolean(true);
        }
        if (atLiteral("false")) {
            pos_ += 5;
            return JSONValue::boolean(false);
        }
        if (atLiteral("null")) {
            pos_ += 4;
            return JSONValue::null();
        }
        // Anything unrecognised ends up here; when no number characters follow, the run is empty
        // and this throws.
        return readNumber();
    }

    // <|"|> ... <|"|>: everything between is taken as written except escapes; the closing
    // token is looked for first, so it cannot be escaped.
    JSONValue readQuoteTokenString() {
        pos_ += kQuoteToken.size();
        std::string text;
        for (;;) {
            if (atEnd())
                malformed();
            if (atLiteral(kQuoteToken)) {
                pos_ += kQuoteToken.size();
                return JSONValue::string(std::move(text));
            }
            if (at('\\')) {
                readEscape(text);
                continue;
            }
            // Each cluster is copied as written, including raw newlines and '"' characters.
            text.append(chars_[pos_++]);
        }
    }

    JSONValue readJsonString() {
        ++pos_;
        std::string text;
        for (;;) {
            if (atEnd())
                malformed();
            if (at('"')) {
                ++pos_;
                return JSONValue::string(std::move(text));
            }
            if (at('\\')) {
                readEscape(text);
                continue;
            }
            text.append(chars_[pos_++]);
        }
    }

    // At a reverse solidus: appends what the escape stands for.
    void readEscape(std::string& out) {
        ++pos_;
        if (atEnd())
            malformed();
        const std::string_view c = chars_[pos_++];
        // The character after the reverse solidus must be a single-byte cluster, so an escaped
        // accented letter is malformed.
        if (c.size() != 1)
            malformed();
        switch (c[0]) {
        case '"':
            out.push_back('"');
            return;
        case '\\':
            out.push_back('\\');
            return;
        case '/':
            out.push_back('/');
            return;
        case 'b':
            out.push_back('\b');
            return;
        case 'f':
            out.push_back('\f');
            return;
        case 'n':
            out.push_back('\n');
            return;
        case 'r':
            out.push_back('\r');
            return;
        case 't':
            out.push_back('\t');
            return;
        case 'u':
            break;
        default:
            malformed();
        }
        const unsigned unit = readHexUnit();
        if (unit >= 0xDC00 && unit <= 0xDFFF)
            malformed();
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (!at('\\'))
                malformed();
            ++pos_;
            if (!at('u'))
                malformed();
            ++pos_;
            const unsigned low = readHexUnit();
            if (low < 0xDC00 || low > 0xDFFF)
                malformed();
            unicode::appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
            return;
        }
        unicode::appendUtf8(out, unit);
    }

    unsigned readHexUnit() {
        // Reads exactly four clusters, each a hex digit including the full-width forms; for
        // example "00e9" gives 0xE9. Fewer than four remaining clusters throws.
        if (chars_.size() - pos_ < 4 || atEnd())
            malformed();
        unsigned unit = 0;
        for (int i = 0; i < 4; ++i) {
            const std::optional<unsigned> digit = hexDigitValue(chars_[pos_++]);
            if (!digit)
                malformed();
            unit = unit * 16 + *digit;
        }
        return unit;
    }

    JSONValue readNumber() {
        const std::string_view text = run(isNumberCharacter);
        if (text.empty() || !isJsonNumber(text))
            malformed();
        const char* first = text.data();
        const char* last = text.data() + text.size();
        // Text without ".eE" tries int64, then uint64, then falls through to `Decimal`. For
        // example, "18446744073709551615" overflows int64 and becomes unsigned, while
        // "-9223372036854775809" fits neither and becomes a decimal.
        if (text.find_first_of(".eE") == std::string_view::npos) {
            int64_t signedValue = 0;
            if (const auto r = std::from_chars(first, last, signedValue);
                r.ec == std::errc() && r.ptr == last)
                return JSONValue::integer(signedValue);
            uint64_t unsignedValue = 0;
            if (const auto r = std::from_chars(first, last, unsignedValue);
                r.ec == std::errc() && r.ptr == last)
                return JSONValue::unsignedInteger(unsignedValue);
        }
        const std::optional<Decimal> d = Decimal::parse(text);
        if (!d)
            malformed();
        return JSONValue::decimal(*d);
    }

    std::vector<std::string_view> chars_;
    std::size_t pos_ = 0;
};

} // namespace

ParsedToolCall GemmaToolCallParser::parse(std::string_view text, std::span<const std::string> allowedTools,
                                          std::string id) const {
    // The limit is checked on raw bytes, before the text is validated or split into clusters.
    if (text.size() > maximumBytes)
        throw GemmaToolCallParserError::oversized();
    if (!unicode::isValidUtf8(text))
        throw GemmaToolCallParserError::malformed();

    Reader reader(text);
    reader.skipWhitespace();
    reader.expectLiteral("call:");
    reader.skipWhitespace();
    const std::string_view name = reader.run(isNameCharacter);
    if (name.empty())
        Reader::malformed();
    bool allowed = false;
    for (const std::string& tool : allowedTools) {
        // The returned name is the spelling found in the text, not the allowed list's spelling; an
        // empty allowed list rejects every name.
        if (unicode::canonicallyEqual(name, tool)) {
            allowed = true;
            break;
        }
    }
    if (!allowed)
        throw GemmaToolCallParserError::unknownTool(std::string(name));

    reader.skipWhitespace();
    if (!reader.at('{'))
        Reader::malformed();
    JSONValue arguments = reader.readObject(0);
    reader.skipWhitespace();
    // Anything but whitespace after the closing "}" makes the call malformed.
    if (!reader.atEnd())
        Reader::malformed();

    std::string argumentsJSON = arguments.encoded(true);
    return ParsedToolCall{std::move(id), std::string(name), std::move(arguments), std::move(argumentsJSON)};
}

// True when `Reader`'s bare-key syntax could read the key back. For example, "user_id" qualifies,
// while "" and "a b" do not.
bool GemmaToolCallParser::isRepresentableObjectKey(std::string_view key) {
    if (key.empty())
        return false;
    for (const std::string_view character : unicode::graphemeClusters(key))
        if (!isKeyCharacter(character))
            return false;
    return true;
}

} // namespace morva
