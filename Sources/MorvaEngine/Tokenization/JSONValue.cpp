/*
 * Implements the JSON document type in three stages that share one depth limit. Checked accessors
 * read its payloads, and equality compares them canonically. parse feeds nlohmann's event reader
 * into ValueBuilder, which keeps every number exact. encodeValue writes compact JSON. sendable and
 * appendToolValue convert a value for the chat template and for the model's tool-call notation.
 * Every recursive walk carries a depth counter checked against JSONValue::maximumDepth, so
 * reading, writing and converting accept the same 512 levels. Reading throws JSONDecodingError and
 * writing throws JSONEncodingError, while the conversions throw
 * GemmaToolCallParserError::malformed.
 */
#include "MorvaEngine/Tokenization/JSONValue.hpp"

#include "MorvaEngine/Tokenization/GemmaToolCallParser.hpp"
#include "MorvaEngine/Tokenization/GemmaToolCallParserError.hpp"
#include "Platform/Check.hpp"
#include "Platform/JsonWriter.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

namespace morva {

// --- Construction and access ---

JSONValue JSONValue::object(Object members) {
    // Objects and arrays sit behind a shared pointer to a const container, so copying a JSONValue
    // copies only the pointer and every copy sees the same members.
    return JSONValue(std::in_place_type<std::shared_ptr<const Object>>,
                     std::make_shared<const Object>(std::move(members)));
}
JSONValue JSONValue::array(Array elements) {
    return JSONValue(std::in_place_type<std::shared_ptr<const Array>>,
                     std::make_shared<const Array>(std::move(elements)));
}
JSONValue JSONValue::string(std::string text) {
    return JSONValue(std::in_place_type<std::string>, std::move(text));
}
JSONValue JSONValue::integer(int64_t value) {
    return JSONValue(std::in_place_type<int64_t>, value);
}
JSONValue JSONValue::unsignedInteger(uint64_t value) {
    return JSONValue(std::in_place_type<uint64_t>, value);
}
JSONValue JSONValue::decimal(Decimal value) {
    return JSONValue(std::in_place_type<Decimal>, value);
}
JSONValue JSONValue::number(double value) {
    return JSONValue(std::in_place_type<double>, value);
}
JSONValue JSONValue::boolean(bool value) {
    return JSONValue(std::in_place_type<bool>, value);
}

const JSONValue::Object* JSONValue::objectValue() const {
    // get_if yields null for any other alternative, so this never fails on a non-object.
    const auto* p = std::get_if<std::shared_ptr<const Object>>(&storage_);
    return p ? p->get() : nullptr;
}

// kind() is the variant's index, so these checks hold only while Kind lists its cases in the same
// order as the Storage alternatives (object, array, string, integer, unsignedInteger, decimal,
// number, boolean, null).
const JSONValue::Object& JSONValue::asObject() const {
    MORVA_CHECK_MSG(kind() == Kind::object, "JSONValue is not an object");
    return *std::get<std::shared_ptr<const Object>>(storage_);
}
const JSONValue::Array& JSONValue::asArray() const {
    MORVA_CHECK_MSG(kind() == Kind::array, "JSONValue is not an array");
    return *std::get<std::shared_ptr<const Array>>(storage_);
}
const std::string& JSONValue::asString() const {
    MORVA_CHECK_MSG(kind() == Kind::string, "JSONValue is not a string");
    return std::get<std::string>(storage_);
}
int64_t JSONValue::asInteger() const {
    MORVA_CHECK_MSG(kind() == Kind::integer, "JSONValue is not an integer");
    return std::get<int64_t>(storage_);
}
uint64_t JSONValue::asUnsignedInteger() const {
    MORVA_CHECK_MSG(kind() == Kind::unsignedInteger, "JSONValue is not an unsigned integer");
    return std::get<uint64_t>(storage_);
}
const Decimal& JSONValue::asDecimal() const {
    MORVA_CHECK_MSG(kind() == Kind::decimal, "JSONValue is not a decimal");
    return std::get<Decimal>(storage_);
}
double JSONValue::asNumber() const {
    MORVA_CHECK_MSG(kind() == Kind::number, "JSONValue is not a number");
    return std::get<double>(storage_);
}
bool JSONValue::asBool() const {
    MORVA_CHECK_MSG(kind() == Kind::boolean, "JSONValue is not a bool");
    return std::get<bool>(storage_);
}

// --- Equality ---

bool operator==(const JSONValue& a, const JSONValue& b) {
    // Cases must match first, so integer 1, unsignedInteger 1 and decimal 1 are all unequal. After
    // this check each branch may read both sides with the same accessor.
    if (a.kind() != b.kind())
        return false;
    switch (a.kind()) {
    case JSONValue::Kind::object: {
        const auto& x = a.asObject();
        const auto& y = b.asObject();
        // Copies share their containers, so two values copied from one object compare equal here
        // without walking the members.
        if (&x == &y)
            return true;
        if (x.size() != y.size())
            return false;
        // Both maps use the same canonical order, so equal key sets line up member by member.
        for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
            if (!unicode::canonicallyEqual(i->first, j->first) || !(i->second == j->second))
                return false;
        return true;
    }
    case JSONValue::Kind::array: {
        const auto& x = a.asArray();
        const auto& y = b.asArray();
        if (&x == &y)
            return true;
        if (x.size() != y.size())
            return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (!(x[i] == y[i]))
                return false;
        return true;
    }
    case JSONValue::Kind::string:
        return unicode::canonicallyEqual(a.asString(), b.asString());
    case JSONValue::Kind::integer:
        return a.asInteger() == b.asInteger();
    case JSONValue::Kind::unsignedInteger:
        return a.asUnsignedInteger() == b.asUnsignedInteger();
    case JSONValue::Kind::decimal:
        return a.asDecimal() == b.asDecimal();
    case JSONValue::Kind::number:
        // Plain double comparison: NaN is unequal to itself, and 0.0 equals -0.0.
        return a.asNumber() == b.asNumber();
    case JSONValue::Kind::boolean:
        return a.asBool() == b.asBool();
    case JSONValue::Kind::null:
        return true;
    }
    return false;
}

bool operator==(const JinjaSendableValue& a, const JinjaSendableValue& b) {
    // With equal indexes, std::get<T> on b cannot fail. Lists and dictionaries recurse through
    // these same operators.
    if (a.value.index() != b.value.index())
        return false;
    return std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            return x == std::get<T>(b.value);
        },
        a.value);
}

bool operator==(const JinjaSendableValue::Dictionary& a, const JinjaSendableValue::Dictionary& b) {
    // The parallel vectors are compared whole, so the same members in another order are unequal.
    // Keys compare bytewise here, not by canonical equivalence.
    return a.keys == b.keys && a.values == b.values;
}

// --- Reading ---

namespace {

// Builds the value from the events of nlohmann's parser, which keeps its own state on the heap,
// so deep input costs no stack; the depth cap keeps the finished value within reach of the
// recursive operations.
class ValueBuilder {
  public:
    using json = nlohmann::json;

    // Set by the put that finds no open frame, that is, when the outermost container closes or the
    // text is a lone scalar.
    std::optional<JSONValue> root;
    // Keeps only the first failure, so the reported cause is the earliest one.
    std::string error;

    bool null() { return put(JSONValue::null()); }
    bool boolean(bool value) { return put(JSONValue::boolean(value)); }
    bool number_integer(json::number_integer_t value) { return put(JSONValue::integer(value)); }
    bool number_unsigned(json::number_unsigned_t value) {
        // nlohmann reports every non-negative integer here; the signed range comes first.
        if (value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return put(JSONValue::integer(static_cast<int64_t>(value)));
        // Only values above INT64_MAX, up to 2^64-1, land here, so reading never yields an
        // unsignedInteger that would fit in integer.
        return put(JSONValue::unsignedInteger(value));
    }
    // The double nlohmann computed is ignored, and the decimal is rebuilt from the literal's own
    // text, so 0.1 stays exactly 0.1. A literal Decimal::parse refuses fails the whole read.
    bool number_float(json::number_float_t, const json::string_t& text) {
        std::optional<Decimal> d = Decimal::parse(text);
        if (!d)
            return fail("number cannot be held exactly");
        return put(JSONValue::decimal(*d));
    }
    bool string(json::string_t& value) { return put(JSONValue::string(std::move(value))); }
    bool binary(json::binary_t&) { return fail("binary values are not JSON"); }

    // The size hint is unused; open pushes a frame that collects members until the matching end
    // event.
    bool start_object(std::size_t) { return open(true); }
    // The key waits in the object's frame until its value arrives; put then moves it into the map.
    bool key(json::string_t& key) {
        frames_.back().key = std::move(key);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(false); }
    bool end_array() { return close(); }

    // Returning false stops nlohmann's reader, so sax_parse returns false with this message held
    // in error.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        return fail(e.what());
    }

  private:
    // One currently open container. Only the member matching isObject is filled; the other stays
    // empty.
    struct Frame {
        bool isObject;
        JSONValue::Object object;
        JSONValue::Array array;
        std::string key;
    };

    bool fail(std::string message) {
        if (error.empty())
            error = std::move(message);
        return false;
    }

    // frames_ holds one frame per open level, so with maximumDepth 512 the 512th nested open
    // succeeds and the 513th fails.
    bool open(bool isObject) {
        if (frames_.size() >= JSONValue::maximumDepth)
            return fail("JSON nesting deeper than " + std::to_string(JSONValue::maximumDepth) + " levels");
        frames_.push_back(Frame{isObject, {}, {}, {}});
        return true;
    }

    // The frame is moved out before the pop. The finished container then goes into the frame
    // below, or becomes root when no frame is left.
    bool close() {
        Frame frame = std::move(frames_.back());
        frames_.pop_back();
        return put(frame.isObject ? JSONValue::object(std::move(frame.object))
                                  : JSONValue::array(std::move(frame.array)));
    }

    bool put(JSONValue value) {
        if (frames_.empty()) {
            root = std::move(value);
        } else if (Frame& top = frames_.back(); top.isObject) {
            // insert_or_assign makes a repeated key keep its last value. Keys equal under
            // CanonicalLess count as repeats, and the map keeps the first spelling of the key.
            top.object.insert_or_assign(std::move(top.key), std::move(value));
        } else {
            top.array.push_back(std::move(value));
        }
        return true;
    }

    std::vector<Frame> frames_;
};

} // namespace

JSONValue JSONValue::parse(std::string_view text) {
    // nlohmann's reader takes a NUL byte for the end of the input, so "{}\0garbage" would read as
    // "{}". JSON text never holds one (inside a string it must be escaped), so it is malformed.
    if (text.find('\0') != std::string_view::npos)
        throw JSONDecodingError("JSON text holds a NUL byte");
    // strict mode also refuses anything but whitespace after the first value, so exactly one value
    // is read.
    ValueBuilder builder;
    const bool ok =
        nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                  /*strict=*/true);
    // A false return and a missing root both throw. The builder's own message is preferred over
    // the generic one.
    if (!ok || !builder.root)
        throw JSONDecodingError(builder.error.empty() ? "invalid JSON" : builder.error);
    return std::move(*builder.root);
}

// --- Writing ---

namespace {

// The auto parameter instantiates this for both int64_t and uint64_t. 32 bytes hold the 20 digits
// of 2^64-1, or the sign and 19 digits of INT64_MIN, so to_chars never runs short.
void appendInteger(std::string& out, auto value) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

// The shortest text that reads back as the same double; `value` must be finite.
void appendShortestDouble(std::string& out, double value) {
    // to_chars with no format picks the shortest form that round-trips, for example 0.1 as "0.1"
    // and 1e21 as "1e+21". Both are valid JSON numbers.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void appendJsonString(std::string& out, std::string_view text, bool escapeSlashes) {
    // Validity is checked first, so the common valid case is quoted without building a repaired
    // copy.
    if (unicode::isValidUtf8(text))
        appendJsonQuoted(out, text, escapeSlashes);
    else
        appendJsonQuoted(out, unicode::replacingInvalidUtf8(text), escapeSlashes);
}

// depth counts the containers already entered. Only containers check it, so a root container is at
// depth 0, and a container at depth 512 (the 513th level) throws, while a scalar there is still
// written.
void encodeValue(const JSONValue& value, std::string& out, bool sortedKeys, std::size_t depth) {
    using Kind = JSONValue::Kind;
    switch (value.kind()) {
    case Kind::object: {
        if (depth >= JSONValue::maximumDepth)
            throw JSONEncodingError("JSON nesting too deep to encode");
        out.push_back('{');
        bool first = true;
        for (const auto& [key, member] : value.asObject()) {
            if (!first)
                out.push_back(',');
            first = false;
            // Keys are quoted like strings, so the slash escaping follows the same inverse of
            // sortedKeys. Members come in the map's order either way.
            appendJsonString(out, key, !sortedKeys);
            out.push_back(':');
            encodeValue(member, out, sortedKeys, depth + 1);
        }
        out.push_back('}');
        return;
    }
    case Kind::array: {
        if (depth >= JSONValue::maximumDepth)
            throw JSONEncodingError("JSON nesting too deep to encode");
        out.push_back('[');
        bool first = true;
        for (const auto& element : value.asArray()) {
            if (!first)
                out.push_back(',');
            first = false;
            encodeValue(element, out, sortedKeys, depth + 1);
        }
        out.push_back(']');
        return;
    }
    case Kind::string:
        appendJsonString(out, value.asString(), !sortedKeys);
        return;
    case Kind::integer:
        appendInteger(out, value.asInteger());
        return;
    case Kind::unsignedInteger:
        appendInteger(out, value.asUnsignedInteger());
        return;
    // Decimals are written from their own text, not through a double, so no digits are lost to
    // rounding.
    case Kind::decimal:
        out += value.asDecimal().plainText();
        return;
    case Kind::number:
        // JSON has no NaN or infinity, so these throw instead of writing text a reader would
        // refuse.
        if (!std::isfinite(value.asNumber()))
            throw JSONEncodingError("non-finite number cannot be encoded as JSON");
        appendShortestDouble(out, value.asNumber());
        return;
    case Kind::boolean:
        out += value.asBool() ? "true" : "false";
        return;
    case Kind::null:
        out += "null";
        return;
    }
}

} // namespace

void JSONValue::encode(std::string& out, bool sortedKeys) const {
    encodeValue(*this, out, sortedKeys, 0);
}

std::string JSONValue::encoded(bool sortedKeys) const {
    std::string out;
    encode(out, sortedKeys);
    return out;
}

// --- Conversions ---

namespace {

// The double that holds `d` exactly, found as the round trip decimal -> double -> shortest
// text -> decimal; absent when the trip changes the value.
std::optional<double> exactDouble(const Decimal& d) {
    const std::string text = d.plainText();
    double value = 0;
    // The whole text must be consumed and give a finite double; a decimal beyond double's range
    // fails here as out of range.
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
    if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    // Scientific form: the fewest significant digits that read back (the plain form would
    // spell out every digit of a large integral double, such as 2^64).
    char shortest[64];
    const auto written =
        std::to_chars(shortest, shortest + sizeof shortest, value, std::chars_format::scientific);
    const std::optional<Decimal> back = Decimal::parse(std::string_view(shortest, written.ptr));
    // The decimals are compared by value, not as text. 0.1 passes, because its shortest form
    // "1e-01" reads back as 0.1. 0.1000000000000000000001 fails, because its nearest double also
    // prints as "1e-01".
    if (!back || !(*back == d))
        return std::nullopt;
    return value;
}

// depth counts the containers already entered, as in encodeValue. Nesting that is too deep, and
// values the template cannot hold, both become GemmaToolCallParserError::malformed.
JinjaSendableValue sendable(const JSONValue& value, std::size_t depth) {
    using Kind = JSONValue::Kind;
    switch (value.kind()) {
    case Kind::object: {
        if (depth >= JSONValue::maximumDepth)
            throw GemmaToolCallParserError::malformed();
        JinjaSendableValue::Dictionary members;
        members.keys.reserve(value.asObject().size());
        members.values.reserve(value.asObject().size());
        for (const auto& [key, member] : value.asObject()) {
            // Keys are pushed in the map's canonical order, which gives Dictionary the key order
            // it promises.
            members.keys.push_back(key);
            members.values.push_back(sendable(member, depth + 1));
        }
        return {std::move(members)};
    }
    case Kind::array: {
        if (depth >= JSONValue::maximumDepth)
            throw GemmaToolCallParserError::malformed();
        JinjaSendableValue::List elements;
        elements.reserve(value.asArray().size());
        for (const auto& element : value.asArray())
            elements.push_back(sendable(element, depth + 1));
        return {std::move(elements)};
    }
    case Kind::string:
        return {value.asString()};
    case Kind::integer:
        return {value.asInteger()};
    case Kind::unsignedInteger:
        // Template integers are signed 64-bit, so 2^63 and above are refused rather than wrapped.
        if (value.asUnsignedInteger() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            throw GemmaToolCallParserError::malformed();
        return {static_cast<int64_t>(value.asUnsignedInteger())};
    case Kind::decimal:
        // 2.5 and 0.3 pass because their shortest doubles read back as the same decimal, while
        // 0.30000000000000000001 is refused.
        if (const auto d = exactDouble(value.asDecimal()))
            return {*d};
        throw GemmaToolCallParserError::malformed();
    case Kind::number:
        return {value.asNumber()};
    case Kind::boolean:
        return {value.asBool()};
    case Kind::null:
        return {std::monostate{}};
    }
    throw GemmaToolCallParserError::malformed();
}

// Declared ahead because appendArgumentBody and appendToolValue call each other.
void appendToolValue(const JSONValue& value, std::string& out, std::size_t depth);

void appendArgumentBody(const JSONValue::Object& object, std::string& out, std::size_t depth) {
    // The map's order is the scalar order of the composed keys, the order the model was taught.
    bool first = true;
    for (const auto& [key, member] : object) {
        // A key that cannot be written bare fails the whole conversion instead of being emitted.
        // "a_b" is written as a_b, while "a b" is refused.
        if (!GemmaToolCallParser::isRepresentableObjectKey(key))
            throw GemmaToolCallParserError::malformed();
        if (!first)
            out.push_back(',');
        first = false;
        out += key;
        out.push_back(':');
        // The member gets depth+1. appendToolValue passes its own depth on to a nested body, so
        // each object level adds exactly one.
        appendToolValue(member, out, depth + 1);
    }
}

void appendToolValue(const JSONValue& value, std::string& out, std::size_t depth) {
    using Kind = JSONValue::Kind;
    switch (value.kind()) {
    case Kind::object:
        // Same limit as reading: a container at depth 512 is refused.
        if (depth >= JSONValue::maximumDepth)
            throw GemmaToolCallParserError::malformed();
        out.push_back('{');
        appendArgumentBody(value.asObject(), out, depth);
        out.push_back('}');
        return;
    case Kind::array: {
        if (depth >= JSONValue::maximumDepth)
            throw GemmaToolCallParserError::malformed();
        out.push_back('[');
        bool first = true;
        for (const auto& element : value.asArray()) {
            if (!first)
                out.push_back(',');
            first = false;
            appendToolValue(element, out, depth + 1);
        }
        out.push_back(']');
        return;
    }
    case Kind::string:
        // Strings are written as JSON literals with "/" left plain, not in quote tokens. Invalid
        // UTF-8 becomes U+FFFD through appendJsonString.
        appendJsonString(out, value.asString(), false);
        return;
    case Kind::integer:
        appendInteger(out, value.asInteger());
        return;
    case Kind::unsignedInteger:
        appendInteger(out, value.asUnsignedInteger());
        return;
    case Kind::decimal:
        out += value.asDecimal().plainText();
        return;
    case Kind::number:
        // A non-finite double has no text form here, so it fails as malformed, like other values
        // that cannot be written.
        if (!std::isfinite(value.asNumber()))
            throw GemmaToolCallParserError::malformed();
        appendShortestDouble(out, value.asNumber());
        return;
    case Kind::boolean:
        out += value.asBool() ? "true" : "false";
        return;
    case Kind::null:
        out += "null";
        return;
    }
}

} // namespace

JinjaSendableValue JSONValue::jinjaSendableValue() const {
    return sendable(*this, 0);
}

std::string JSONValue::gemmaToolArgumentBody() const {
    // Only an object has a body, and the result has no braces. For {a:1,b:"x"} it is a:1,b:"x";
    // the top-level object itself never meets the depth check.
    if (kind() != Kind::object)
        throw GemmaToolCallParserError::malformed();
    std::string out;
    appendArgumentBody(asObject(), out, 0);
    return out;
}

// Unlike the body, any kind is accepted here, and an object comes out wrapped in braces.
std::string JSONValue::gemmaToolValue() const {
    std::string out;
    appendToolValue(*this, out, 0);
    return out;
}

} // namespace morva
