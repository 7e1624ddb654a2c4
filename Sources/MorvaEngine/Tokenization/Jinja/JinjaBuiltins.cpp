// The filters, tests and methods of the template engine, as Jinja2 and Python define them.

#include "MorvaEngine/Tokenization/Jinja/JinjaInterpreter.hpp"

#include "Platform/Unicode.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace morva::jinja {

namespace {

// Every builtin reports errors by throwing TemplateError with a Python-like message. [[noreturn]]
// lets callers such as jsonKey end a switch branch with it.
[[noreturn]] void fail(const std::string& what) {
    throw TemplateError(what);
}

// Decodes UTF-8 into code points. U8_NEXT reports a malformed sequence as a negative value, which
// becomes U+FFFD, so lengths and indexes built on this count scalars, not bytes. "héllo" gives 5
// entries.
std::vector<char32_t> scalars(const std::string& s) {
    std::vector<char32_t> out;
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    int32_t n = static_cast<int32_t>(s.size());
    for (int32_t i = 0; i < n;) {
        UChar32 c;
        U8_NEXT(bytes, i, n, c);
        out.push_back(c < 0 ? 0xFFFD : static_cast<char32_t>(c));
    }
    return out;
}

// Re-encodes the half-open range [begin, end), so strings are cut at scalar boundaries rather than
// byte boundaries.
std::string fromScalars(const std::vector<char32_t>& cs, size_t begin, size_t end) {
    std::string out;
    for (size_t i = begin; i < end; ++i)
        unicode::appendUtf8(out, cs[i]);
    return out;
}

std::string upper(const std::string& s) {
    std::string out;
    // ICU's root locale applies no language-specific rules. A full case mapping can change length:
    // "ß" becomes "SS".
    icu::UnicodeString::fromUTF8(s).toUpper(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

std::string lower(const std::string& s) {
    return unicode::lowercased(s, "en_US_POSIX");
}

std::string capitalize(const std::string& s) {
    // Empty input comes back unchanged. Only the first scalar is title-cased and the rest is
    // lowercased, so "hELLO wORLD" gives "Hello world".
    auto cs = scalars(s);
    if (cs.empty())
        return s;
    std::string first;
    icu::UnicodeString(static_cast<UChar32>(cs[0]))
        .toTitle(nullptr, icu::Locale::getRoot())
        .toUTF8String(first);
    return first + lower(fromScalars(cs, 1, cs.size()));
}

// Jinja2's title filter: each run of word characters (after a space, dash, bracket or brace)
// starts upper case, the rest lower.
std::string title(const std::string& s) {
    auto cs = scalars(s);
    std::string out;
    bool atStart = true;
    for (char32_t c : cs) {
        std::string one;
        unicode::appendUtf8(one, c);
        out += atStart ? upper(one) : lower(one);
        // This decides the case of the next scalar. A new word starts after whitespace or one of -
        // ( [ { <, so "foo-bar baz" gives "Foo-Bar Baz", while "o'neil" gives "O'neil".
        atStart = isPythonSpace(c) || c == '-' || c == '(' || c == '[' || c == '{' || c == '<';
    }
    return out;
}

// With no explicit set, Python whitespace is stripped. With a set, each scalar is tested for
// membership, not matched as a substring.
bool isStripped(char32_t c, const std::vector<char32_t>* chars) {
    if (!chars)
        return isPythonSpace(c);
    return std::find(chars->begin(), chars->end(), c) != chars->end();
}

std::string strip(const std::string& s, const Value& charsValue, bool left, bool right) {
    std::vector<char32_t> chars;
    const std::vector<char32_t>* set = nullptr;
    // chars may be a string, None or undefined. An empty string strips nothing, since no scalar is
    // found in an empty set.
    if (charsValue.isString()) {
        chars = scalars(charsValue.asString());
        set = &chars;
    } else if (!charsValue.isNone() && !charsValue.isUndefined()) {
        fail("strip arg must be None or str");
    }
    auto cs = scalars(s);
    size_t begin = 0, end = cs.size();
    // The two loops can meet at begin == end, so a string made only of stripped characters yields
    // "".
    if (left)
        while (begin < end && isStripped(cs[begin], set))
            ++begin;
    if (right)
        while (end > begin && isStripped(cs[end - 1], set))
            --end;
    return fromScalars(cs, begin, end);
}

// With no separator, the string splits on whitespace runs and empty pieces are dropped. An
// explicit separator keeps empty pieces. A negative maxSplit means no limit.
std::vector<Value> splitString(const std::string& s, const Value& sep, int64_t maxSplit) {
    std::vector<Value> out;
    if (sep.isNone() || sep.isUndefined()) {
        auto cs = scalars(s);
        size_t i = 0;
        while (i < cs.size()) {
            while (i < cs.size() && isPythonSpace(cs[i]))
                ++i;
            if (i >= cs.size())
                break;
            // Once maxSplit pieces exist, the rest from the next word onward, minus trailing
            // whitespace, becomes the final piece. " a b  c " with maxsplit 1 gives ["a", "b  c"].
            if (maxSplit >= 0 && static_cast<int64_t>(out.size()) == maxSplit) {
                size_t end = cs.size();
                while (end > i && isPythonSpace(cs[end - 1]))
                    --end;
                out.push_back(Value::string(fromScalars(cs, i, end)));
                return out;
            }
            size_t j = i;
            while (j < cs.size() && !isPythonSpace(cs[j]))
                ++j;
            out.push_back(Value::string(fromScalars(cs, i, j)));
            i = j;
        }
        return out;
    }
    if (!sep.isString())
        fail("must be str or None, not " + sep.typeName());
    const std::string& d = sep.asString();
    // An empty separator is refused, as Python does, instead of looping on empty matches.
    if (d.empty())
        fail("empty separator");
    size_t from = 0;
    // The search runs on bytes, and a match in valid UTF-8 can only start at a scalar boundary.
    // The tail after the last hit is always appended, so "a,b," split on "," gives ["a", "b", ""].
    for (;;) {
        if (maxSplit >= 0 && static_cast<int64_t>(out.size()) == maxSplit)
            break;
        size_t hit = s.find(d, from);
        if (hit == std::string::npos)
            break;
        out.push_back(Value::string(s.substr(from, hit - from)));
        from = hit + d.size();
    }
    out.push_back(Value::string(s.substr(from)));
    return out;
}

std::string replace(const std::string& s, const std::string& old, const std::string& replacement,
                    int64_t count) {
    std::string out;
    if (old.empty()) { // Python inserts the replacement between characters
        auto chars = characters(s);
        int64_t done = 0;
        // The loop runs one step past the last character, so the replacement can also go at the
        // end. replace("ab", "", "-") gives "-a-b-", and with count 1 it gives "-ab".
        for (size_t i = 0; i <= chars.size(); ++i) {
            if (count < 0 || done < count)
                out += replacement, ++done;
            if (i < chars.size())
                out += chars[i];
        }
        return out;
    }
    size_t from = 0;
    int64_t done = 0;
    for (;;) {
        // A negative count means no limit; count 0 returns the input unchanged.
        if (count >= 0 && done >= count)
            break;
        size_t hit = s.find(old, from);
        if (hit == std::string::npos)
            break;
        out.append(s, from, hit - from);
        out += replacement;
        // The search resumes after each match, so matches never overlap: replacing "aa" once in
        // "aaa" leaves the final "a".
        from = hit + old.size();
        ++done;
    }
    out.append(s, from);
    return out;
}

// A tuple of affixes succeeds on its first match. A list is not taken as a group; it fails as a
// non-string.
bool startsOrEnds(const std::string& s, const Value& affix, bool starts) {
    auto one = [&](const Value& v) {
        if (!v.isString())
            fail(std::string(starts ? "startswith" : "endswith") +
                 " first arg must be str or a tuple of str");
        return starts ? s.starts_with(v.asString()) : s.ends_with(v.asString());
    };
    if (affix.isList() && affix.listObject().isTuple) {
        for (const Value& v : affix.listObject().items)
            if (one(v))
                return true;
        return false;
    }
    return one(affix);
}

// Methods need a real string argument, unlike the filters, which call str(). The error names the
// offending type.
std::string requireString(const Value& v, const char* what) {
    if (!v.isString())
        fail(std::string(what) + " must be a string, not " + v.typeName());
    return v.asString();
}

// ---- tojson: Python's json.dumps(sort_keys=True) with HTML-safe escapes, as Jinja2 writes it ----

void jsonString(std::string& out, const std::string& s) {
    out += '"';
    auto cs = scalars(s);
    for (char32_t c : cs) {
        char buf[16];
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        // These four are escaped so the JSON can sit inside HTML, matching Jinja2's tojson.
        case '<':
            out += "\\u003c";
            break;
        case '>':
            out += "\\u003e";
            break;
        case '&':
            out += "\\u0026";
            break;
        case '\'':
            out += "\\u0027";
            break;
        default:
            if (c < 0x20 || c >= 0x7F) {
                if (c >= 0x10000) {
                    char32_t v = c - 0x10000;
                    std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x",
                                  static_cast<unsigned>(0xD800 + (v >> 10)),
                                  static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
                } else {
                    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
                }
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

// Non-string keys become their JSON text, as json.dumps does: True becomes "true", None becomes
// "null" and 3 becomes "3". Lists, dicts and other kinds fail.
std::string jsonKey(const Value& k) {
    switch (k.kind()) {
    case Value::Kind::string:
        return k.asString();
    case Value::Kind::boolean:
        return k.asBool() ? "true" : "false";
    case Value::Kind::none:
        return "null";
    case Value::Kind::integer:
        return std::to_string(k.asInteger());
    case Value::Kind::floating:
        return pythonFloatRepr(k.asDouble());
    default:
        fail("keys must be str, int, float, bool or None, not " + k.typeName());
    }
}

// A None or undefined indent gives the compact separators ", " and ": ". A string indent repeats
// that string per level, and an integer gives that many spaces, with negatives counted as zero.
// When pretty, items are separated by "," and a newline.
void toJson(std::string& out, const Value& v, const Value& indent, int level) {
    bool pretty = !indent.isNone() && !indent.isUndefined();
    std::string unit = !pretty ? ""
                       : indent.isString()
                           ? indent.asString()
                           : std::string(static_cast<size_t>(std::max<int64_t>(0, indent.asInteger())), ' ');
    auto newline = [&](int l) {
        out += '\n';
        for (int i = 0; i < l; ++i)
            out += unit;
    };
    // level counts the containers above this value; past 512 the walk stops with an error instead
    // of recursing further.
    if (level > 512)
        fail("object too deeply nested to serialize");
    switch (v.kind()) {
    case Value::Kind::none:
        out += "null";
        return;
    case Value::Kind::boolean:
        out += v.asBool() ? "true" : "false";
        return;
    case Value::Kind::integer:
        out += std::to_string(v.asInteger());
        return;
    case Value::Kind::floating: {
        double d = v.asDouble();
        // Non-finite floats are written as NaN, Infinity and -Infinity, as json.dumps does by
        // default.
        if (std::isnan(d))
            out += "NaN";
        else if (std::isinf(d))
            out += d < 0 ? "-Infinity" : "Infinity";
        else
            out += pythonFloatRepr(d);
        return;
    }
    case Value::Kind::string:
        jsonString(out, v.asString());
        return;
    case Value::Kind::list: {
        const List& items = v.listObject().items;
        // Empty containers print as [] or {} even when pretty, with no newline inside.
        if (items.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        for (size_t i = 0; i < items.size(); ++i) {
            if (i)
                out += pretty ? "," : ", ";
            if (pretty)
                newline(level + 1);
            toJson(out, items[i], indent, level + 1);
        }
        if (pretty)
            newline(level);
        out += ']';
        return;
    }
    case Value::Kind::dict: {
        // A namespace object is held as a dict but is refused here, as in Jinja2.
        if (v.isNamespace())
            fail("Object of type Namespace is not JSON serializable");
        std::vector<std::pair<std::string, const Value*>> members;
        for (const auto& [k, value] : v.dictObject().entries)
            members.emplace_back(jsonKey(k), &value);
        // Keys are converted before sorting. Keys that convert to the same text, such as 1 and
        // "1", are both written, in insertion order, since stable_sort keeps ties as they were.
        std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
            return scalars(a.first) < scalars(b.first); // Python sorts str keys by code point
        });
        if (members.empty()) {
            out += "{}";
            return;
        }
        out += '{';
        for (size_t i = 0; i < members.size(); ++i) {
            if (i)
                out += pretty ? "," : ", ";
            if (pretty)
                newline(level + 1);
            jsonString(out, members[i].first);
            out += ": ";
            toJson(out, *members[i].second, indent, level + 1);
        }
        if (pretty)
            newline(level);
        out += '}';
        return;
    }
    case Value::Kind::undefined:
        fail("Object of type Undefined is not JSON serializable");
    case Value::Kind::callable:
        fail("Object of type function is not JSON serializable");
    }
}

// Bools and integers pass through, floats are truncated toward zero, and strings are tried as
// integers in base, then as floats. Anything that fails returns the default, and an undefined
// default counts as 0.
int64_t toInt(const Value& v, const Value& fallback, int64_t base) {
    auto fallbackInt = [&] { return fallback.isUndefined() ? int64_t{0} : fallback.asInteger(); };
    if (v.isInteger() || v.isBool())
        return v.asInteger();
    if (v.kind() == Value::Kind::floating) {
        double d = v.asDouble();
        // 9.2e18 stays just below the int64 limit of about 9.22e18, so the cast cannot overflow.
        // Larger and non-finite floats take the default.
        if (!std::isfinite(d) || std::fabs(d) > 9.2e18)
            return fallbackInt();
        return static_cast<int64_t>(d);
    }
    if (v.isString()) {
        std::string s = strip(v.asString(), Value::none(), true, true);
        std::string digits;
        // Underscores are dropped wherever they appear, so "1_000" reads as 1000. A leading "+" is
        // skipped because from_chars does not accept one.
        for (char c : s)
            if (c != '_')
                digits += c;
        int64_t out = 0;
        const char* begin = digits.data();
        if (!digits.empty() && digits[0] == '+')
            ++begin;
        auto r = std::from_chars(begin, digits.data() + digits.size(), out, static_cast<int>(base));
        // The whole text must be consumed, with at least one digit. "12abc" fails here, fails the
        // float attempt too, and gives the default.
        if (r.ec == std::errc() && r.ptr == digits.data() + digits.size() &&
            begin != digits.data() + digits.size())
            return out;
        char* end = nullptr;
        // The float fallback reads s with its underscores and truncates, so "3.7" gives 3.
        double d = std::strtod(s.c_str(), &end);
        if (!s.empty() && end == s.c_str() + s.size() && std::isfinite(d) && std::fabs(d) < 9.2e18)
            return static_cast<int64_t>(d);
    }
    return fallbackInt();
}

const Value& attributeOf(Interpreter& in, const Value& item, const Value& attribute, Value& storage) {
    // "a.b" walks nested attributes; an integer looks an index up.
    if (attribute.isInteger()) {
        storage = in.getItem(item, attribute);
        return storage;
    }
    // Each dotted part is looked up as a string key on the previous result, so "user.name" reads
    // item["user"]["name"], and a part like "0" is looked up as the string "0". The returned
    // reference lives in the caller's storage.
    std::string path = attribute.str();
    storage = item;
    size_t from = 0;
    for (;;) {
        size_t dot = path.find('.', from);
        std::string part = path.substr(from, dot == std::string::npos ? std::string::npos : dot - from);
        storage = in.getItem(storage, Value::string(part));
        if (dot == std::string::npos)
            break;
        from = dot + 1;
    }
    return storage;
}

// Case-insensitive ordering compares lowercased copies of strings only; other kinds compare as
// they are.
Value sortKey(const Value& v, bool caseSensitive) {
    if (!caseSensitive && v.isString())
        return Value::string(lower(v.asString()));
    return v;
}

} // namespace

// Splits into code points as byte substrings. A malformed sequence becomes its own piece with its
// original bytes, unlike scalars, which replaces it. reserve(s.size()) is an upper bound, since
// each piece is at least one byte.
std::vector<std::string> characters(const std::string& s) {
    std::vector<std::string> out;
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    int32_t n = static_cast<int32_t>(s.size());
    out.reserve(s.size());
    for (int32_t i = 0; i < n;) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, n, c);
        out.emplace_back(s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
    return out;
}

// Undefined walks as empty. Lists give a copy of their items, strings give one piece per code
// point, and dicts give their keys in entry order. A namespace and every other kind fail.
std::vector<Value> iterate(const Value& v) {
    switch (v.kind()) {
    case Value::Kind::undefined:
        return {};
    case Value::Kind::list:
        return v.listObject().items;
    case Value::Kind::string: {
        std::vector<Value> out;
        for (auto& c : characters(v.asString()))
            out.push_back(Value::string(std::move(c)));
        return out;
    }
    case Value::Kind::dict: {
        if (v.isNamespace())
            break;
        std::vector<Value> out;
        for (const auto& [k, value] : v.dictObject().entries)
            out.push_back(k);
        return out;
    }
    default:
        break;
    }
    fail("'" + v.typeName() + "' object is not iterable");
}

int64_t length(const Value& v) {
    switch (v.kind()) {
    case Value::Kind::undefined:
        return 0;
    case Value::Kind::string:
        // String length counts code points, so an "e" followed by a combining accent has length 2.
        return static_cast<int64_t>(scalars(v.asString()).size());
    case Value::Kind::list:
        return static_cast<int64_t>(v.listObject().items.size());
    case Value::Kind::dict:
        if (!v.isNamespace())
            return static_cast<int64_t>(v.dictObject().entries.size());
        break;
    default:
        break;
    }
    fail("object of type '" + v.typeName() + "' has no len()");
}

// ---------------------------------------------------------------- methods

bool hasMethod(const Value& object, const std::string& name) {
    // Each name listed here has a branch in callMethod for the same kind. String index shares
    // find's branch.
    static const char* stringMethods[] = {"split",      "rsplit",     "strip",   "lstrip",  "rstrip",
                                          "startswith", "endswith",   "upper",   "lower",   "replace",
                                          "title",      "capitalize", "find",    "count",   "join",
                                          "splitlines", "isdigit",    "isalpha", "isspace", "index"};
    static const char* listMethods[] = {"append", "index", "count", "pop", "extend"};
    static const char* dictMethods[] = {"get", "items", "keys", "values", "copy", "update", "pop"};
    auto in = [&](const auto& names) {
        for (const char* n : names)
            if (name == n)
                return true;
        return false;
    };
    if (object.isString())
        return in(stringMethods);
    if (object.isList())
        return in(listMethods);
    if (object.isDict())
        return in(dictMethods);
    return false;
}

std::optional<Value> callMethod(Interpreter& in, const Value& object, const std::string& name,
                                CallArguments& args) {
    (void)in;
    if (object.isString()) {
        const std::string& s = object.asString();
        if (name == "split" || name == "rsplit") {
            // At most two arguments, sep and maxsplit. maxsplit defaults to -1, meaning no limit.
            args.expectAtMost(name, 2, {"sep", "maxsplit"});
            int64_t maxSplit = args.get(1, "maxsplit", Value::integer(-1)).asInteger();
            // Without a limit, rsplit gives the same pieces as split, so it takes split's path;
            // with a limit it is refused.
            if (name == "rsplit" && maxSplit >= 0)
                fail("rsplit with maxsplit is not supported");
            return Value::list(splitString(s, args.get(0, "sep", Value::none()), maxSplit));
        }
        if (name == "strip")
            return Value::string(strip(s, args.get(0, "chars", Value::none()), true, true));
        if (name == "lstrip")
            return Value::string(strip(s, args.get(0, "chars", Value::none()), true, false));
        if (name == "rstrip")
            return Value::string(strip(s, args.get(0, "chars", Value::none()), false, true));
        if (name == "startswith")
            return Value::boolean(startsOrEnds(s, args.get(0, "prefix"), true));
        if (name == "endswith")
            return Value::boolean(startsOrEnds(s, args.get(0, "suffix"), false));
        if (name == "upper")
            return Value::string(upper(s));
        if (name == "lower")
            return Value::string(lower(s));
        if (name == "title")
            return Value::string(title(s));
        if (name == "capitalize")
            return Value::string(capitalize(s));
        if (name == "replace") {
            Value count = args.get(2, "count", Value::integer(-1));
            return Value::string(replace(s, requireString(args.get(0, "old"), "replace() argument 1"),
                                         requireString(args.get(1, "new"), "replace() argument 2"),
                                         count.asInteger()));
        }
        // The byte offset found is converted to a code point index, so "héllo".find("l") gives 2,
        // not 3. index fails where find gives -1.
        if (name == "find" || name == "index") {
            std::string needle = requireString(args.get(0, "sub"), "find() argument");
            size_t hit = s.find(needle);
            if (hit == std::string::npos) {
                if (name == "index")
                    fail("substring not found");
                return Value::integer(-1);
            }
            return Value::integer(static_cast<int64_t>(scalars(s.substr(0, hit)).size()));
        }
        if (name == "count") {
            std::string needle = requireString(args.get(0, "sub"), "count() argument");
            // An empty needle counts every gap between scalars plus both ends, as Python does:
            // "abc".count("") is 4.
            if (needle.empty())
                return Value::integer(static_cast<int64_t>(scalars(s).size()) + 1);
            int64_t n = 0;
            // Each search resumes after the previous match, so matches never overlap:
            // "aaaa".count("aa") is 2.
            for (size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + needle.size()))
                ++n;
            return Value::integer(n);
        }
        if (name == "join") {
            std::string out;
            bool first = true;
            // The receiver is the separator, as in Python's sep.join(items). Every item must be a
            // string, and a string argument is joined code point by code point.
            for (const Value& item : iterate(args.get(0, "iterable"))) {
                if (!item.isString())
                    fail("sequence item: expected str instance, " + item.typeName() + " found");
                if (!first)
                    out += s;
                out += item.asString();
                first = false;
            }
            return Value::string(std::move(out));
        }
        // Splits only on \n, \r and \r\n and drops the terminators. A trailing break adds no empty
        // line, so "a\nb\n" gives ["a", "b"] and "" gives [].
        if (name == "splitlines") {
            List lines;
            size_t from = 0;
            while (from < s.size()) {
                size_t nl = s.find_first_of("\n\r", from);
                if (nl == std::string::npos) {
                    lines.push_back(Value::string(s.substr(from)));
                    break;
                }
                lines.push_back(Value::string(s.substr(from, nl - from)));
                // \r\n counts as one break; a lone \r or \n counts as one break each.
                from = nl + (s[nl] == '\r' && nl + 1 < s.size() && s[nl + 1] == '\n' ? 2 : 1);
            }
            return Value::list(std::move(lines));
        }
        auto all = [&](auto predicate) {
            auto cs = scalars(s);
            // An empty string gives false for all three tests.
            return Value::boolean(!cs.empty() && std::all_of(cs.begin(), cs.end(), predicate));
        };
        if (name == "isdigit")
            return all([](char32_t c) { return u_isdigit(static_cast<UChar32>(c)) != 0; });
        if (name == "isalpha")
            return all([](char32_t c) { return u_isalpha(static_cast<UChar32>(c)) != 0; });
        if (name == "isspace")
            return all([](char32_t c) { return isPythonSpace(c); });
    } else if (object.isList()) {
        // items is changed in place through the list object the value refers to, not through a
        // copy.
        List& items = object.listObject().items;
        if (object.listObject().isTuple && (name == "append" || name == "pop" || name == "extend"))
            fail("'tuple' object has no attribute '" + name + "'");
        if (name == "append") {
            items.push_back(args.get(0, "object"));
            return Value::none();
        }
        if (name == "extend") {
            for (Value& v : iterate(args.get(0, "iterable")))
                items.push_back(std::move(v));
            return Value::none();
        }
        // Negative indexes count from the end: with 3 items, -1 pops index 2 and -4 is out of
        // range.
        if (name == "pop") {
            if (items.empty())
                fail("pop from empty list");
            int64_t index = args.get(0, "index", Value::integer(-1)).asInteger();
            if (index < 0)
                index += static_cast<int64_t>(items.size());
            if (index < 0 || index >= static_cast<int64_t>(items.size()))
                fail("pop index out of range");
            Value v = items[static_cast<size_t>(index)];
            items.erase(items.begin() + index);
            return v;
        }
        // Both compare with ==. index returns the first match and fails when there is none; count
        // tallies every match.
        if (name == "index" || name == "count") {
            Value needle = args.get(0, "value");
            int64_t n = 0;
            for (size_t i = 0; i < items.size(); ++i)
                if (items[i] == needle) {
                    if (name == "index")
                        return Value::integer(static_cast<int64_t>(i));
                    ++n;
                }
            if (name == "index")
                fail(needle.repr() + " is not in list");
            return Value::integer(n);
        }
    } else if (object.isDict()) {
        DictObject& d = object.dictObject();
        if (name == "get") {
            // get takes the key and an optional default, which is None rather than undefined.
            args.expectAtMost("get", 2, {});
            if (const Value* v = d.find(args.get(0, "key")))
                return *v;
            return args.get(1, "default", Value::none());
        }
        // Entries come in insertion order, and items gives (key, value) tuples.
        if (name == "items" || name == "keys" || name == "values") {
            List out;
            for (const auto& [k, v] : d.entries) {
                if (name == "items")
                    out.push_back(Value::list({k, v}, true));
                else
                    out.push_back(name == "keys" ? k : v);
            }
            return Value::list(std::move(out));
        }
        if (name == "copy")
            return Value::dict(d.entries);
        // Positional mappings are merged first, then keyword arguments as string keys.
        if (name == "update") {
            for (const Value& p : args.positional) {
                if (!p.isDict())
                    fail("update() argument must be a mapping");
                for (const auto& [k, v] : p.dictObject().entries)
                    d.set(k, v);
            }
            for (auto& [k, v] : args.named)
                d.set(Value::string(k), v);
            return Value::none();
        }
        if (name == "pop") {
            Value key = args.get(0, "key");
            for (size_t i = 0; i < d.entries.size(); ++i)
                if (d.entries[i].first == key) {
                    Value v = d.entries[i].second;
                    d.entries.erase(d.entries.begin() + static_cast<long>(i));
                    return v;
                }
            // With the key absent, a second positional argument is returned as the default;
            // without one, the call raises KeyError. A keyword default is not read.
            if (args.positional.size() > 1)
                return args.positional[1];
            fail("KeyError: " + key.repr());
        }
    }
    // nullopt means this kind has no method of that name, which includes names listed only for
    // another kind.
    return std::nullopt;
}

// ---------------------------------------------------------------- filters

bool hasFilter(std::string_view name) {
    // Each name here has a branch in applyFilter. map refuses a name missing from this list before
    // calling applyFilter.
    static const char* names[] = {
        "abs",     "capitalize", "count",  "d",      "default",    "dictsort", "e",          "escape",
        "first",   "float",      "indent", "int",    "items",      "join",     "last",       "length",
        "list",    "lower",      "map",    "max",    "min",        "reject",   "rejectattr", "replace",
        "reverse", "round",      "safe",   "select", "selectattr", "sort",     "string",     "sum",
        "title",   "tojson",     "trim",   "unique", "upper",      "wordcount"};
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

Value Interpreter::applyFilter(std::string_view name, const Value& input, CallArguments& args) {
    // Only undefined is replaced unless boolean is true, in which case any falsy value is. ""
    // stays "" with default("x"), but gives "x" with default("x", true).
    if (name == "default" || name == "d") {
        Value fallback = args.get(0, "default_value", Value::string(""));
        bool boolean = args.get(1, "boolean", Value::boolean(false)).truthy();
        if (input.isUndefined() || (boolean && !input.truthy()))
            return fallback;
        return input;
    }
    // safe marks nothing here; like string, it turns a non-string into its str() text.
    if (name == "safe" || name == "string")
        return input.isString() ? input : Value::string(input.str());
    if (name == "e" || name == "escape") {
        std::string out;
        // Escaping is byte by byte. The five special characters are ASCII, so multibyte UTF-8
        // passes through untouched.
        for (char c : input.str()) {
            switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
            }
        }
        return Value::string(std::move(out));
    }
    if (name == "trim")
        return Value::string(strip(input.str(), args.get(0, "chars", Value::none()), true, true));
    if (name == "upper")
        return Value::string(upper(input.str()));
    if (name == "lower")
        return Value::string(lower(input.str()));
    if (name == "capitalize")
        return Value::string(capitalize(input.str()));
    if (name == "title")
        return Value::string(title(input.str()));
    if (name == "replace") {
        // Unlike the replace method, the filter stringifies old and new, and treats a None count
        // as no limit.
        Value count = args.get(2, "count", Value::none());
        return Value::string(replace(input.str(), args.get(0, "old").str(), args.get(1, "new").str(),
                                     count.isNone() ? -1 : count.asInteger()));
    }
    // length and count are aliases: code points for strings, entries for dicts, 0 for undefined.
    if (name == "length" || name == "count")
        return Value::integer(length(input));
    // Counts whitespace-separated pieces: "  a b\tc " gives 3.
    if (name == "wordcount")
        return Value::integer(static_cast<int64_t>(splitString(input.str(), Value::none(), -1).size()));
    if (name == "list") {
        requireDefined(input);
        return Value::list(iterate(input));
    }
    if (name == "first" || name == "last") {
        requireDefined(input);
        auto items = iterate(input);
        // An empty sequence yields an undefined value that carries a message, not an error.
        if (items.empty())
            return Value::undefined("No first item, sequence was empty.");
        return name == "first" ? items.front() : items.back();
    }
    if (name == "reverse") {
        requireDefined(input);
        // Strings reverse by code point, so a combining accent ends up before its base letter.
        if (input.isString()) {
            auto chars = characters(input.asString());
            std::string out;
            for (auto it = chars.rbegin(); it != chars.rend(); ++it)
                out += *it;
            return Value::string(std::move(out));
        }
        auto items = iterate(input);
        std::reverse(items.begin(), items.end());
        return Value::list(std::move(items));
    }
    if (name == "join") {
        // The separator and each item go through str(). With an attribute, each item is first
        // resolved by attributeOf.
        std::string separator = args.get(0, "d", Value::string("")).str();
        Value attribute = args.get(1, "attribute", Value::none());
        std::string out;
        bool first = true;
        for (const Value& item : iterate(input)) {
            if (!first)
                out += separator;
            Value storage;
            out += attribute.isNone() ? item.str() : attributeOf(*this, item, attribute, storage).str();
            first = false;
        }
        return Value::string(std::move(out));
    }
    if (name == "int")
        return Value::integer(toInt(input, args.get(0, "default", Value::integer(0)),
                                    args.get(1, "base", Value::integer(10)).asInteger()));
    // Numbers become floats. A string is stripped and must be fully consumed by strtod. Anything
    // else gives the default, 0.0 unless one is passed.
    if (name == "float") {
        if (input.isNumber())
            return Value::floating(input.asDouble());
        if (input.isString()) {
            std::string s = strip(input.asString(), Value::none(), true, true);
            char* end = nullptr;
            double d = std::strtod(s.c_str(), &end);
            if (!s.empty() && end == s.c_str() + s.size())
                return Value::floating(d);
        }
        return args.get(0, "default", Value::floating(0.0));
    }
    if (name == "abs") {
        if (input.kind() == Value::Kind::floating)
            return Value::floating(std::fabs(input.asDouble()));
        if (input.isInteger() || input.isBool()) {
            // INT64_MIN has no positive counterpart in int64, so it is refused rather than passed
            // to llabs.
            if (input.asInteger() == INT64_MIN)
                fail("integer overflow");
            return Value::integer(std::llabs(input.asInteger()));
        }
        fail("bad operand type for abs(): '" + input.typeName() + "'");
    }
    if (name == "round") {
        if (!input.isNumber())
            fail("round() needs a number");
        int64_t precision = args.get(0, "precision", Value::integer(0)).asInteger();
        std::string method = args.get(1, "method", Value::string("common")).str();
        // Scales by 10^precision, rounds, then scales back. 2.675 with precision 2 becomes
        // 267.49999999999997 and gives 2.67. Any method other than ceil or floor uses std::round,
        // which rounds halves away from zero.
        double scale = std::pow(10.0, static_cast<double>(precision));
        double v = input.asDouble() * scale;
        double r = method == "ceil" ? std::ceil(v) : method == "floor" ? std::floor(v) : std::round(v);
        return Value::floating(r / scale);
    }
    if (name == "items") {
        if (input.isUndefined())
            return Value::list({});
        if (!input.isDict())
            fail("items filter needs a mapping");
        List out;
        for (const auto& [k, v] : input.dictObject().entries)
            out.push_back(Value::list({k, v}, true));
        return Value::list(std::move(out));
    }
    if (name == "dictsort") {
        requireDefined(input);
        if (!input.isDict())
            fail("dictsort filter needs a mapping");
        bool caseSensitive = args.get(0, "case_sensitive", Value::boolean(false)).truthy();
        std::string by = args.get(1, "by", Value::string("key")).str();
        bool reverse = args.get(2, "reverse", Value::boolean(false)).truthy();
        if (by != "key" && by != "value")
            fail("You can only sort by either \"key\" or \"value\"");
        // The list holds (key, value) tuples sorted on position 0 or 1 with lessThan. Strings
        // compare lowercased unless case_sensitive is set, and ties keep insertion order.
        size_t position = by == "key" ? 0 : 1;
        List out;
        for (const auto& [k, v] : input.dictObject().entries)
            out.push_back(Value::list({k, v}, true));
        std::stable_sort(out.begin(), out.end(), [&](const Value& a, const Value& b) {
            Value x = sortKey(a.listObject().items[position], caseSensitive);
            Value y = sortKey(b.listObject().items[position], caseSensitive);
            return reverse ? lessThan(y, x) : lessThan(x, y);
        });
        return Value::list(std::move(out));
    }
    if (name == "sort" || name == "unique" || name == "min" || name == "max") {
        requireDefined(input);
        // sort takes reverse first, then case_sensitive and attribute. unique, min and max take
        // case_sensitive first, hence the shifted positions.
        bool caseSensitive =
            args.get(name == "sort" ? 1 : 0, "case_sensitive", Value::boolean(false)).truthy();
        Value attribute = args.get(name == "sort" ? 2 : 1, "attribute", Value::none());
        bool reverse = name == "sort" && args.get(0, "reverse", Value::boolean(false)).truthy();
        auto key = [&](const Value& item) {
            Value storage;
            return sortKey(attribute.isNone() ? item : attributeOf(*this, item, attribute, storage),
                           caseSensitive);
        };
        auto items = iterate(input);
        // unique keeps the first item for each key and checks each key against every key seen so
        // far with ==.
        if (name == "unique") {
            List out, seen;
            for (const Value& item : items) {
                Value k = key(item);
                if (std::find(seen.begin(), seen.end(), k) != seen.end())
                    continue;
                seen.push_back(k);
                out.push_back(item);
            }
            return Value::list(std::move(out));
        }
        if (name == "sort") {
            // The key is recomputed on every comparison. reverse swaps the operands instead of
            // negating, so equal items keep their order.
            std::stable_sort(items.begin(), items.end(), [&](const Value& a, const Value& b) {
                return reverse ? lessThan(key(b), key(a)) : lessThan(key(a), key(b));
            });
            return Value::list(std::move(items));
        }
        if (items.empty())
            return Value::undefined("No aggregated item, sequence was empty.");
        // Only a strictly better key replaces best, so min and max return the earliest of equal
        // items.
        Value best = items[0];
        for (size_t i = 1; i < items.size(); ++i)
            if (name == "min" ? lessThan(key(items[i]), key(best)) : lessThan(key(best), key(items[i])))
                best = items[i];
        return best;
    }
    if (name == "sum") {
        Value attribute = args.get(0, "attribute", Value::none());
        Value total = args.get(1, "start", Value::integer(0));
        for (const Value& item : iterate(input)) {
            Value storage;
            const Value& v = attribute.isNone() ? item : attributeOf(*this, item, attribute, storage);
            if (!v.isNumber() || !total.isNumber())
                fail("unsupported operand type(s) for +");
            // Integers add with an overflow check. Once either side is a float, the total stays a
            // float for the rest of the walk.
            if (v.kind() == Value::Kind::floating || total.kind() == Value::Kind::floating)
                total = Value::floating(total.asDouble() + v.asDouble());
            else {
                int64_t r;
                if (__builtin_add_overflow(total.asInteger(), v.asInteger(), &r))
                    fail("integer overflow");
                total = Value::integer(r);
            }
        }
        return total;
    }
    if (name == "map") {
        List out;
        // Index 99 lies past any positional argument, so attribute and default are read only in
        // keyword form.
        Value attribute = args.get(99, "attribute", Value::undefined());
        if (!attribute.isUndefined()) {
            Value fallback = args.get(99, "default", Value::undefined());
            for (const Value& item : iterate(input)) {
                Value storage;
                Value v = attributeOf(*this, item, attribute, storage);
                out.push_back(v.isUndefined() && !fallback.isUndefined() ? fallback : v);
            }
            return Value::list(std::move(out));
        }
        if (args.positional.empty())
            fail("map requires a filter argument");
        // Without an attribute, the first positional argument names a filter. The remaining
        // positional arguments and all keyword arguments go to that filter for each item.
        std::string filter = args.positional[0].str();
        if (!hasFilter(filter))
            fail("No filter named '" + filter + "'");
        CallArguments rest;
        rest.positional.assign(args.positional.begin() + 1, args.positional.end());
        rest.named = args.named;
        for (const Value& item : iterate(input))
            out.push_back(applyFilter(filter, item, rest));
        return Value::list(std::move(out));
    }
    if (name == "select" || name == "reject" || name == "selectattr" || name == "rejectattr") {
        bool byAttribute = name == "selectattr" || name == "rejectattr";
        bool keep = name == "select" || name == "selectattr";
        // selectattr and rejectattr take the attribute first and the test second. With no test
        // name, the subject's truthiness decides.
        size_t first = byAttribute ? 1 : 0;
        std::string test = args.positional.size() > first ? args.positional[first].str() : "";
        if (!test.empty() && !hasTest(test))
            fail("No test named '" + test + "'");
        // Only the positional arguments after the test name reach the test; keyword arguments are
        // not forwarded.
        CallArguments rest;
        if (args.positional.size() > first + 1)
            rest.positional.assign(args.positional.begin() + static_cast<long>(first) + 1,
                                   args.positional.end());
        List out;
        for (const Value& item : iterate(input)) {
            Value storage;
            const Value& subject =
                byAttribute ? attributeOf(*this, item, args.get(0, "attribute"), storage) : item;
            bool passed = test.empty() ? subject.truthy() : applyTest(test, subject, rest);
            if (passed == keep)
                out.push_back(item);
        }
        return Value::list(std::move(out));
    }
    if (name == "tojson") {
        std::string out;
        toJson(out, input, args.get(0, "indent", Value::none()), 0);
        return Value::string(std::move(out));
    }
    // Lines after the first are padded unless they are blank or whitespace-only, unless blank is
    // set. The first line is padded only when first is set. "a\n\nb" with width 2 gives "a\n\n
    // b", and a string width is used as the pad itself.
    if (name == "indent") {
        Value width = args.get(0, "width", Value::integer(4));
        std::string pad =
            width.isString() ? width.asString()
                             : std::string(static_cast<size_t>(std::max<int64_t>(0, width.asInteger())), ' ');
        bool indentFirst = args.get(1, "first", Value::boolean(false)).truthy();
        bool blank = args.get(2, "blank", Value::boolean(false)).truthy();
        std::string s = input.str();
        std::string out;
        size_t from = 0;
        bool firstLine = true;
        for (;;) {
            size_t nl = s.find('\n', from);
            std::string line = s.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
            bool pad_ = firstLine ? indentFirst : (blank || !strip(line, Value::none(), true, true).empty());
            if (pad_)
                out += pad;
            out += line;
            if (nl == std::string::npos)
                break;
            out += '\n';
            from = nl + 1;
            firstLine = false;
        }
        return Value::string(std::move(out));
    }
    fail("no filter named '" + std::string(name) + "'");
}

// ---------------------------------------------------------------- tests

bool hasTest(std::string_view name) {
    // Each name here has a branch in applyTest, and "==" is an alias of eq.
    static const char* names[] = {
        "boolean", "callable", "defined",  "divisibleby", "eq",      "equalto",   "escaped", "even",
        "false",   "float",    "ge",       "greaterthan", "gt",      "in",        "integer", "iterable",
        "le",      "lower",    "lessthan", "lt",          "mapping", "ne",        "none",    "number",
        "odd",     "sameas",   "sequence", "string",      "true",    "undefined", "upper",   "=="};
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

bool Interpreter::applyTest(std::string_view name, const Value& v, CallArguments& args) {
    if (name == "defined")
        return !v.isUndefined();
    if (name == "undefined")
        return v.isUndefined();
    if (name == "none")
        return v.isNone();
    if (name == "boolean")
        return v.isBool();
    if (name == "true")
        return v.isBool() && v.asBool();
    if (name == "false")
        return v.isBool() && !v.asBool();
    if (name == "string")
        return v.isString();
    if (name == "mapping")
        return v.isDict();
    if (name == "number")
        return v.isNumber();
    if (name == "integer")
        return v.isInteger();
    if (name == "float")
        return v.kind() == Value::Kind::floating;
    if (name == "callable")
        return v.isCallable();
    if (name == "escaped")
        return false;
    // Anything with a length and item access; Jinja2's Undefined has both.
    if (name == "sequence")
        return v.isString() || v.isList() || v.isDict() || v.isUndefined();
    if (name == "iterable")
        return v.isString() || v.isList() || v.isDict() || v.isUndefined();
    // A string passes when case mapping leaves it unchanged, so a string with no cased letters,
    // such as "123", passes both lower and upper.
    if (name == "lower")
        return v.isString() && lower(v.asString()) == v.asString();
    if (name == "upper")
        return v.isString() && upper(v.asString()) == v.asString();
    if (name == "odd" || name == "even") {
        if (!v.isInteger() && !v.isBool())
            fail("odd/even test needs an integer");
        // Bools count as integers, so true is odd. A negative odd number leaves remainder -1,
        // which is still non-zero.
        return (v.asInteger() % 2 != 0) == (name == "odd");
    }
    if (name == "divisibleby") {
        Value n = args.get(0, "num");
        // A zero divisor is refused before the % is reached.
        if (!n.isNumber() || n.asInteger() == 0 || !v.isNumber())
            fail("divisibleby needs a non-zero integer");
        return v.asInteger() % n.asInteger() == 0;
    }
    // Every test past this point takes one argument, other.
    Value other = args.get(0, "other");
    if (name == "eq" || name == "equalto" || name == "==")
        return v == other;
    if (name == "ne")
        return !(v == other);
    // Lists and dicts are compared by the address of their object, other kinds by value. Two equal
    // but separately built lists are not the same.
    if (name == "sameas") {
        if (v.kind() != other.kind())
            return false;
        if (v.isNone() || v.isUndefined())
            return true;
        if (v.isBool())
            return v.asBool() == other.asBool();
        if (v.isList())
            return &v.listObject() == &other.listObject();
        if (v.kind() == Value::Kind::dict)
            return &v.dictObject() == &other.dictObject();
        return v == other;
    }
    if (name == "lt" || name == "lessthan")
        return lessThan(v, other);
    if (name == "gt" || name == "greaterthan")
        return lessThan(other, v);
    // le is the negation of other < v, and ge the negation of v < other; no separate equality
    // check is made.
    if (name == "le")
        return !lessThan(other, v);
    if (name == "ge")
        return !lessThan(v, other);
    if (name == "in") {
        // On a string, in tests substring containment, and a non-string needle is false rather
        // than an error. Other containers go through iterate, so on a dict it tests keys.
        if (other.isString())
            return v.isString() && other.asString().find(v.asString()) != std::string::npos;
        for (const Value& item : iterate(other))
            if (item == v)
                return true;
        return false;
    }
    fail("no test named '" + std::string(name) + "'");
}

} // namespace morva::jinja
