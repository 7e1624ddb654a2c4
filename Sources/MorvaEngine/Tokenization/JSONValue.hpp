#pragma once
// The engine's one in-memory JSON document: tool parameter schemas, the arguments of replayed
// tool calls and the arguments the tool-call parser reads from the model's output.
//
// A value is immutable once built; copies share their nested objects and arrays, so a value
// may be copied cheaply and shared between threads. Numbers keep what their text said: an
// integer in the signed 64-bit range is `integer`, a larger one up to 2^64-1 `unsignedInteger`,
// and every other number an exact `decimal`; `number` (a double) is never produced by reading.
//
// Readers refuse values nested deeper than `maximumDepth`, and so does every conversion here,
// so the recursive walks below stay within a few hundred frames.

#include "MorvaEngine/Tokenization/Decimal.hpp"
#include "Platform/Unicode.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace morva {

// A text that is not one JSON value this type can hold.
class JSONDecodingError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A value that JSON cannot express (a non-finite double, or nesting past the depth limit).
class JSONEncodingError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A plain value as the chat-template engine takes it in: none, a boolean, a signed 64-bit
// integer, a double, a string, a list, or a dictionary whose members come in key order.
struct JinjaSendableValue {
    using List = std::vector<JinjaSendableValue>;
    // Held as two parallel lists: a list of pairs cannot name this still incomplete type.
    struct Dictionary {
        std::vector<std::string> keys;          // in key order
        std::vector<JinjaSendableValue> values; // values[i] belongs to keys[i]
        friend bool operator==(const Dictionary& a, const Dictionary& b);
    };
    std::variant<std::monostate, bool, int64_t, double, std::string, List, Dictionary> value;

    friend bool operator==(const JinjaSendableValue& a, const JinjaSendableValue& b);
};

class JSONValue {
  public:
    enum class Kind : uint8_t {
        object,
        array,
        string,
        integer,
        unsignedInteger,
        decimal,
        number,
        boolean,
        null
    };

    // Keys are unique under canonical equivalence and iterate in the order of the scalar values
    // of their composed forms (byte order for ASCII keys).
    using Object = std::map<std::string, JSONValue, unicode::CanonicalLess>;
    using Array = std::vector<JSONValue>;

    // The deepest nesting of objects and arrays that reading, the tool-call parser and the
    // conversions accept.
    static constexpr std::size_t maximumDepth = 512;

    JSONValue() = default; // null

    static JSONValue object(Object members);
    static JSONValue array(Array elements);
    static JSONValue string(std::string text);
    static JSONValue integer(int64_t value);
    static JSONValue unsignedInteger(uint64_t value);
    static JSONValue decimal(Decimal value);
    static JSONValue number(double value);
    static JSONValue boolean(bool value);
    static JSONValue null() { return JSONValue(); }

    // Reads exactly one JSON value (RFC 8259; surrounding whitespace allowed). Throws
    // JSONDecodingError for malformed text, nesting past `maximumDepth` and numbers that a
    // `Decimal` cannot hold exactly. A repeated key keeps its last value.
    static JSONValue parse(std::string_view text);

    Kind kind() const { return static_cast<Kind>(storage_.index()); }
    bool isNull() const { return kind() == Kind::null; }

    // The members of an object; null for every other case.
    const Object* objectValue() const;

    // Payload accessors: calling one for another case is a broken caller contract.
    const Object& asObject() const;
    const Array& asArray() const;
    const std::string& asString() const;
    int64_t asInteger() const;
    uint64_t asUnsignedInteger() const;
    const Decimal& asDecimal() const;
    double asNumber() const;
    bool asBool() const;

    // Compact JSON. With `sortedKeys` members are written in key order and "/" as itself;
    // without it "/" is written as "\/" (member order is then not part of the contract).
    // Invalid UTF-8 in strings is written as U+FFFD. Throws JSONEncodingError.
    std::string encoded(bool sortedKeys) const;
    void encode(std::string& out, bool sortedKeys) const;

    // The value for the chat template. Throws GemmaToolCallParserError::malformed when some
    // part cannot be represented: an unsigned integer above the signed range, or a decimal
    // that no double holds exactly.
    JinjaSendableValue jinjaSendableValue() const;

    // The members of an object in the model's tool-call notation: key:value pairs in key
    // order joined by ",", keys bare, strings as JSON literals. Throws
    // GemmaToolCallParserError::malformed for a non-object, a key the model cannot write, or a
    // value that cannot be written.
    std::string gemmaToolArgumentBody() const;

    // One value in that notation.
    std::string gemmaToolValue() const;

    // Same case and equal payloads: strings and keys by canonical equivalence, decimals by
    // value, doubles by floating-point equality. `integer` 1 and `decimal` 1 differ.
    friend bool operator==(const JSONValue& a, const JSONValue& b);

  private:
    using Storage = std::variant<std::shared_ptr<const Object>, std::shared_ptr<const Array>, std::string,
                                 int64_t, uint64_t, Decimal, double, bool, std::monostate>;

    template <class T>
    explicit JSONValue(std::in_place_type_t<T> tag, T payload) : storage_(tag, std::move(payload)) {}

    Storage storage_{std::in_place_type<std::monostate>};
};

} // namespace morva
