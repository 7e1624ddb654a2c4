/*
 * Implements the template engine's values. Dictionaries are scanned linearly in insertion order.
 * Every list, dictionary and namespace is registered with the thread's innermost ContainerArena,
 * so its contents can be dropped when the arena ends. Python's truthiness, str(), repr(), == and <
 * are reproduced for templates. Nested printing and comparing share a thread-local depth counter
 * through WalkGuard, which stops a walk past 512 levels, so a container that holds itself raises
 * TemplateError instead of recursing without end.
 */
#include "MorvaEngine/Tokenization/Jinja/JinjaValue.hpp"

#include "MorvaEngine/Tokenization/JSONValue.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace morva::jinja {

// Keys match by Python ==, so an integer key 1 also finds an entry stored under 1.0 or True; the
// first match in insertion order wins.
const Value* DictObject::find(const Value& key) const {
    for (const auto& [k, v] : entries)
        if (k == key)
            return &v;
    return nullptr;
}

// Only string keys can match here; entries with non-string keys are skipped.
const Value* DictObject::find(std::string_view key) const {
    for (const auto& [k, v] : entries)
        if (k.isString() && k.asString() == key)
            return &v;
    return nullptr;
}

// An existing key keeps its original key object and position and only takes the new value; a new
// key goes to the end, which keeps Python's insertion order.
void DictObject::set(Value key, Value value) {
    for (auto& [k, v] : entries)
        if (k == key) {
            v = std::move(value);
            return;
        }
    entries.emplace_back(std::move(key), std::move(value));
}

namespace {
// The innermost live arena on this thread, or null when none exists, in which case new containers
// are not tracked at all.
thread_local ContainerArena* currentArena = nullptr;
}

// Arenas form a per-thread stack: each remembers the one it covers and restores it when it ends,
// so arenas must end in the reverse order of their creation.
ContainerArena::ContainerArena() : outer_(currentArena) {
    currentArena = this;
}

// Weak pointers whose container is already gone fail to lock and are skipped. Contents are moved
// into these locals, so every container is emptied first and the moved values are released only
// when the locals go out of scope.
ContainerArena::~ContainerArena() {
    currentArena = outer_;
    // Emptying drops the references that could form cycles; the objects then free themselves.
    std::vector<List> lists;
    std::vector<std::vector<std::pair<Value, Value>>> dicts;
    for (auto& weak : lists_)
        if (auto list = weak.lock())
            lists.push_back(std::move(list->items));
    for (auto& weak : dicts_)
        if (auto dict = weak.lock())
            dicts.push_back(std::move(dict->entries));
}

// Only a weak pointer is kept, so the arena never extends a container's life.
void ContainerArena::adopt(const std::shared_ptr<ListObject>& list) {
    if (currentArena)
        currentArena->lists_.push_back(list);
}

void ContainerArena::adopt(const std::shared_ptr<DictObject>& dict) {
    if (currentArena)
        currentArena->dicts_.push_back(dict);
}

// Every list and tuple is registered here, so no list escapes the arena's cleanup.
Value Value::list(List items, bool isTuple) {
    auto object = std::make_shared<ListObject>();
    object->items = std::move(items);
    object->isTuple = isTuple;
    ContainerArena::adopt(object);
    return Value(Storage(std::move(object)));
}

Value Value::dict(std::vector<std::pair<Value, Value>> entries) {
    auto object = std::make_shared<DictObject>();
    object->entries = std::move(entries);
    ContainerArena::adopt(object);
    return Value(Storage(std::move(object)));
}

// Pairs go through set, so a repeated name keeps its first position and its last value:
// [("a",1),("b",2),("a",3)] becomes {'a': 3, 'b': 2}. The Value-keyed overload above keeps the
// entries exactly as given.
Value Value::dict(std::vector<std::pair<std::string, Value>> entries) {
    auto object = std::make_shared<DictObject>();
    object->entries.reserve(entries.size());
    for (auto& [k, v] : entries)
        object->set(Value::string(std::move(k)), std::move(v));
    ContainerArena::adopt(object);
    return Value(Storage(std::move(object)));
}

// A namespace is a dictionary with a flag; it starts empty yet is truthy, and it compares by
// identity.
Value Value::namespaceObject() {
    auto object = std::make_shared<DictObject>();
    object->isNamespace = true;
    ContainerArena::adopt(object);
    return Value(Storage(std::move(object)));
}

Value Value::callable(std::string name, std::function<Value(Interpreter&, CallArguments&)> call) {
    return Value(Storage(std::make_shared<Callable>(Callable{std::move(name), std::move(call)})));
}

// Converts recursively, registering each list and dictionary with the current arena.
Value Value::fromSendable(const JinjaSendableValue& value) {
    return std::visit(
        [](const auto& v) -> Value {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>)
                return Value::none();
            else if constexpr (std::is_same_v<T, bool>)
                return Value::boolean(v);
            else if constexpr (std::is_same_v<T, int64_t>)
                return Value::integer(v);
            else if constexpr (std::is_same_v<T, double>)
                return Value::floating(v);
            else if constexpr (std::is_same_v<T, std::string>)
                return Value::string(v);
            else if constexpr (std::is_same_v<T, JinjaSendableValue::List>) {
                List items;
                items.reserve(v.size());
                for (const auto& item : v)
                    items.push_back(fromSendable(item));
                return Value::list(std::move(items));
            } else {
                // Keys and values pair up by index; if one vector is longer, its extra elements
                // are dropped. Duplicate keys are kept as given, so lookups see the first one.
                std::vector<std::pair<Value, Value>> entries;
                entries.reserve(v.keys.size());
                for (size_t i = 0; i < v.keys.size() && i < v.values.size(); ++i)
                    entries.emplace_back(Value::string(v.keys[i]), fromSendable(v.values[i]));
                return Value::dict(std::move(entries));
            }
        },
        value.value);
}

// Booleans read as 0 or 1; any other non-integer kind makes std::get throw
// std::bad_variant_access, so callers check the kind first.
int64_t Value::asInteger() const {
    if (kind() == Kind::boolean)
        return asBool() ? 1 : 0;
    return std::get<int64_t>(storage_);
}

double Value::asDouble() const {
    if (kind() == Kind::floating)
        return std::get<double>(storage_);
    return static_cast<double>(asInteger());
}

// Follows Python's rules, except that a namespace is true even when empty and a callable is always
// true.
bool Value::truthy() const {
    switch (kind()) {
    case Kind::undefined:
    case Kind::none:
        return false;
    case Kind::boolean:
        return asBool();
    case Kind::integer:
        return asInteger() != 0;
    case Kind::floating:
        return asDouble() != 0.0;
    case Kind::string:
        return !asString().empty();
    case Kind::list:
        return !listObject().items.empty();
    case Kind::dict:
        return isNamespace() || !dictObject().entries.empty();
    case Kind::callable:
        return true;
    }
    return false;
}

// std::to_chars with no precision gives the shortest digits that round-trip; these are then laid
// out by Python's repr rule.
std::string pythonFloatRepr(double d) {
    if (std::isnan(d))
        return "nan";
    if (std::isinf(d))
        return d < 0 ? "-inf" : "inf";
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific);
    std::string sci(buffer, result.ptr);
    // sci: [-]d[.ddd]e[+-]XX
    bool negative = sci[0] == '-';
    if (negative)
        sci.erase(0, 1);
    size_t e = sci.find('e');
    std::string digits = sci.substr(0, e);
    int exponent = std::stoi(sci.substr(e + 1));
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    std::string out = negative ? "-" : "";
    // Python switches to exponent form below 1e-4 or from 1e16 up: 1e16 has digits "1" and
    // exponent 16, giving "1e+16".
    if (exponent < -4 || exponent >= 16) {
        out += digits[0];
        if (digits.size() > 1)
            out += "." + digits.substr(1);
        char exp[16];
        // The exponent has at least two digits, as in Python: 1e-05.
        std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        return out + exp;
    }
    if (exponent < 0) {
        // A small number gets leading zeros: 0.0001 has digits "1" and exponent -4, giving "0."
        // plus three zeros plus "1".
        out += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    } else if (static_cast<size_t>(exponent) + 1 >= digits.size()) {
        // The digits end at or before the decimal point, so zeros are padded and ".0" is added:
        // 100.0 has digits "1" and exponent 2, giving "100.0".
        out += digits + std::string(static_cast<size_t>(exponent) + 1 - digits.size(), '0') + ".0";
    } else {
        // 123.45 has digits "12345" and exponent 2, which splits into "123" and "45".
        out += digits.substr(0, static_cast<size_t>(exponent) + 1) + "." +
               digits.substr(static_cast<size_t>(exponent) + 1);
    }
    return out;
}

namespace {

// Python's str.isprintable() for one character.
bool isPrintable(UChar32 c) {
    // The plain space is the only separator character counted as printable.
    if (c == ' ')
        return true;
    switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
        return false;
    default:
        return true;
    }
}

} // namespace

std::string pythonStringRepr(std::string_view s) {
    bool hasSingle = s.find('\'') != std::string_view::npos;
    bool hasDouble = s.find('"') != std::string_view::npos;
    // Double quotes are used only when the text contains a single quote and no double quote, so
    // "it's" prints with double quotes and no escape.
    char quote = hasSingle && !hasDouble ? '"' : '\'';
    std::string out(1, quote);
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    int32_t length = static_cast<int32_t>(s.size());
    for (int32_t i = 0; i < length;) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) {
            out += "\\udc"; // a lone byte, as Python's surrogateescape would show it
            char hex[8];
            std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(bytes[start]) & 0xFF);
            out += hex;
            i = start + 1;
            continue;
        }
        // Only the chosen quote is escaped; the other quote character passes through unchanged.
        if (c == quote || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x80 && c >= 0x20 && c != 0x7F)
            out += static_cast<char>(c);
        else if (c >= 0x80 && isPrintable(c))
            out.append(s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
        else {
            char hex[16];
            if (c < 0x100)
                std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned>(c));
            else if (c < 0x10000)
                std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned>(c));
            else
                std::snprintf(hex, sizeof hex, "\\U%08x", static_cast<unsigned>(c));
            out += hex;
        }
    }
    out += quote;
    return out;
}

// Undefined prints as empty and strings print raw; everything else prints as repr, so a list of
// strings shows quoted items.
std::string Value::str() const {
    switch (kind()) {
    case Kind::undefined:
        return "";
    case Kind::string:
        return asString();
    default:
        return repr();
    }
}

namespace {

// Lists and dictionaries are shared, so a template can make one contain itself; printing or
// comparing it then recurses without end. Python stops such a walk with RecursionError.
thread_local int walkDepth = 0;

struct WalkGuard {
    // The counter is decremented before throwing because a constructor that throws never runs its
    // destructor.
    WalkGuard() {
        if (++walkDepth > 512) {
            --walkDepth;
            throw TemplateError("maximum recursion depth exceeded while printing or comparing a value");
        }
    }
    ~WalkGuard() { --walkDepth; }
};

} // namespace

std::string Value::repr() const {
    WalkGuard guard;
    switch (kind()) {
    case Kind::undefined:
        return "Undefined";
    case Kind::none:
        return "None";
    case Kind::boolean:
        return asBool() ? "True" : "False";
    case Kind::integer:
        return std::to_string(asInteger());
    case Kind::floating:
        return pythonFloatRepr(asDouble());
    case Kind::string:
        return pythonStringRepr(asString());
    case Kind::list: {
        const ListObject& l = listObject();
        std::string out = l.isTuple ? "(" : "[";
        for (size_t i = 0; i < l.items.size(); ++i) {
            if (i)
                out += ", ";
            out += l.items[i].repr();
        }
        // A one-element tuple needs the trailing comma, as in "(1,)".
        if (l.isTuple && l.items.size() == 1)
            out += ",";
        return out + (l.isTuple ? ")" : "]");
    }
    case Kind::dict: {
        const DictObject& d = dictObject();
        std::string out = d.isNamespace ? "<Namespace {" : "{";
        for (size_t i = 0; i < d.entries.size(); ++i) {
            if (i)
                out += ", ";
            out += d.entries[i].first.repr() + ": " + d.entries[i].second.repr();
        }
        return out + (d.isNamespace ? "}>" : "}");
    }
    case Kind::callable:
        return "<function " + callableObject().name + ">";
    }
    return "";
}

std::string Value::typeName() const {
    switch (kind()) {
    case Kind::undefined:
        return "Undefined";
    case Kind::none:
        return "NoneType";
    case Kind::boolean:
        return "bool";
    case Kind::integer:
        return "int";
    case Kind::floating:
        return "float";
    case Kind::string:
        return "str";
    case Kind::list:
        return listObject().isTuple ? "tuple" : "list";
    case Kind::dict:
        return isNamespace() ? "Namespace" : "dict";
    case Kind::callable:
        return "function";
    }
    return "object";
}

// Numbers are checked before kinds, so True == 1 and 1 == 1.0 hold even though their kinds differ.
bool operator==(const Value& a, const Value& b) {
    WalkGuard guard;
    if (a.isNumber() && b.isNumber()) {
        if (a.kind() == Value::Kind::floating || b.kind() == Value::Kind::floating)
            return a.asDouble() == b.asDouble();
        return a.asInteger() == b.asInteger();
    }
    if (a.kind() != b.kind())
        return false;
    switch (a.kind()) {
    case Value::Kind::undefined:
    case Value::Kind::none:
        return true;
    case Value::Kind::string:
        return a.asString() == b.asString();
    case Value::Kind::list: {
        const ListObject &x = a.listObject(), &y = b.listObject();
        // A list never equals a tuple, even when the items match: [1] differs from (1,).
        if (x.isTuple != y.isTuple || x.items.size() != y.items.size())
            return false;
        for (size_t i = 0; i < x.items.size(); ++i)
            if (!(x.items[i] == y.items[i]))
                return false;
        return true;
    }
    case Value::Kind::dict: {
        // A namespace equals only the very same namespace object.
        if (a.isNamespace() || b.isNamespace())
            return &a.dictObject() == &b.dictObject();
        const DictObject &x = a.dictObject(), &y = b.dictObject();
        if (x.entries.size() != y.entries.size())
            return false;
        // The sizes are equal, so finding every key of x in y with an equal value proves equality
        // regardless of order.
        for (const auto& [k, v] : x.entries) {
            const Value* other = y.find(k);
            if (!other || !(*other == v))
                return false;
        }
        return true;
    }
    case Value::Kind::callable:
        return &a.callableObject() == &b.callableObject();
    default:
        return false;
    }
}

// Lists compare lexicographically: the first unequal pair decides, and otherwise the shorter list
// is less, so [1, 2] < [1, 2, 3]. Comparing a list with a tuple, or any other mix of kinds,
// throws.
bool lessThan(const Value& a, const Value& b) {
    if (a.isNumber() && b.isNumber()) {
        if (a.kind() == Value::Kind::floating || b.kind() == Value::Kind::floating)
            return a.asDouble() < b.asDouble();
        return a.asInteger() < b.asInteger();
    }
    if (a.isString() && b.isString())
        return a.asString() < b.asString(); // UTF-8 order is code point order
    if (a.isList() && b.isList() && a.listObject().isTuple == b.listObject().isTuple) {
        const auto &x = a.listObject().items, &y = b.listObject().items;
        for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
            if (x[i] == y[i])
                continue;
            return lessThan(x[i], y[i]);
        }
        return x.size() < y.size();
    }
    throw TemplateError("'<' not supported between instances of '" + a.typeName() + "' and '" + b.typeName() +
                        "'");
}

// A positional argument at the index takes precedence over a named argument with the same name.
Value CallArguments::get(size_t index, std::string_view name, Value fallback) const {
    if (index < positional.size())
        return positional[index];
    for (const auto& [n, v] : named)
        if (n == name)
            return v;
    return fallback;
}

// The function name is used only to build Python-style error messages.
void CallArguments::expectAtMost(std::string_view function, size_t count,
                                 std::initializer_list<std::string_view> names) const {
    if (positional.size() > count)
        throw TemplateError(std::string(function) + "() takes at most " + std::to_string(count) +
                            " positional arguments");
    for (const auto& [n, v] : named) {
        bool known = false;
        for (auto allowed : names)
            known = known || allowed == n;
        if (!known)
            throw TemplateError(std::string(function) + "() got an unexpected keyword argument '" + n + "'");
    }
}

} // namespace morva::jinja
