#pragma once
// The values of the chat-template engine, with Python's semantics where templates can see them:
// truthiness, equality, ordering, and printing as Python's str() and repr() print.
// Lists, dictionaries and namespaces are shared by reference, as Python objects are.

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace morva {
struct JinjaSendableValue;
}

namespace morva::jinja {

// A template that does not parse, or a render that fails (an undefined value used, a type
// error, raise_exception). The message says what went wrong.
class TemplateError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class Value;
struct CallArguments;
class Interpreter;

using List = std::vector<Value>;

struct ListObject {
    List items;
    bool isTuple = false;
};

// Insertion-ordered, as Python dictionaries are. Keys are values (strings in practice).
struct DictObject {
    std::vector<std::pair<Value, Value>> entries;
    bool isNamespace = false;

    const Value* find(const Value& key) const;
    const Value* find(std::string_view key) const;
    void set(Value key, Value value);
};

struct Callable {
    std::string name;
    std::function<Value(Interpreter&, CallArguments&)> call;
};

class Value {
  public:
    enum class Kind : uint8_t { undefined, none, boolean, integer, floating, string, list, dict, callable };

    struct Undefined {
        std::string hint; // what was looked up, for error messages
    };

    Value() : storage_(Undefined{}) {}
    static Value undefined(std::string hint = {}) { return Value(Storage(Undefined{std::move(hint)})); }
    static Value none() { return Value(Storage(std::monostate{})); }
    static Value boolean(bool b) { return Value(Storage(b)); }
    static Value integer(int64_t i) { return Value(Storage(i)); }
    static Value floating(double d) { return Value(Storage(d)); }
    static Value string(std::string s) { return Value(Storage(std::move(s))); }
    static Value list(List items, bool isTuple = false);
    static Value dict(std::vector<std::pair<Value, Value>> entries = {});
    static Value dict(std::vector<std::pair<std::string, Value>> entries);
    static Value namespaceObject();
    static Value callable(std::string name, std::function<Value(Interpreter&, CallArguments&)> call);
    static Value fromSendable(const JinjaSendableValue& value);

    Kind kind() const noexcept { return static_cast<Kind>(storage_.index()); }
    bool isUndefined() const noexcept { return kind() == Kind::undefined; }
    bool isNone() const noexcept { return kind() == Kind::none; }
    bool isString() const noexcept { return kind() == Kind::string; }
    bool isList() const noexcept { return kind() == Kind::list; }
    bool isDict() const noexcept { return kind() == Kind::dict && !dictObject().isNamespace; }
    bool isNamespace() const noexcept { return kind() == Kind::dict && dictObject().isNamespace; }
    bool isBool() const noexcept { return kind() == Kind::boolean; }
    bool isInteger() const noexcept { return kind() == Kind::integer; } // not booleans
    bool isNumber() const noexcept {
        return kind() == Kind::integer || kind() == Kind::floating || kind() == Kind::boolean;
    }
    bool isCallable() const noexcept { return kind() == Kind::callable; }

    bool asBool() const { return std::get<bool>(storage_); }
    int64_t asInteger() const; // booleans count as 0 and 1
    double asDouble() const;   // any number
    const std::string& asString() const { return std::get<std::string>(storage_); }
    const std::string& undefinedHint() const { return std::get<Undefined>(storage_).hint; }
    ListObject& listObject() const { return *std::get<std::shared_ptr<ListObject>>(storage_); }
    DictObject& dictObject() const { return *std::get<std::shared_ptr<DictObject>>(storage_); }
    const Callable& callableObject() const { return *std::get<std::shared_ptr<Callable>>(storage_); }

    bool truthy() const;
    std::string str() const;      // Python str()
    std::string repr() const;     // Python repr()
    std::string typeName() const; // Python's type name, for error messages

    // Python ==; numbers compare by value across int, float and bool.
    friend bool operator==(const Value& a, const Value& b);

  private:
    using Storage =
        std::variant<Undefined, std::monostate, bool, int64_t, double, std::string,
                     std::shared_ptr<ListObject>, std::shared_ptr<DictObject>, std::shared_ptr<Callable>>;
    explicit Value(Storage s) : storage_(std::move(s)) {}
    Storage storage_;
};

// While one exists on a thread, every list, dictionary and namespace made on that thread is
// emptied when it ends. A render owns one: its containers are shared by reference, so a
// template can make one contain itself, and the cycle would otherwise never be freed.
class ContainerArena {
  public:
    ContainerArena();
    ~ContainerArena();
    ContainerArena(const ContainerArena&) = delete;
    ContainerArena& operator=(const ContainerArena&) = delete;

    static void adopt(const std::shared_ptr<ListObject>& list);
    static void adopt(const std::shared_ptr<DictObject>& dict);

  private:
    ContainerArena* outer_;
    std::vector<std::weak_ptr<ListObject>> lists_;
    std::vector<std::weak_ptr<DictObject>> dicts_;
};

// Python's < between two values (numbers, strings, lists); throws TemplateError otherwise.
bool lessThan(const Value& a, const Value& b);

// Python's repr() of a float.
std::string pythonFloatRepr(double d);
// Python's repr() of a string.
std::string pythonStringRepr(std::string_view s);

struct CallArguments {
    std::vector<Value> positional;
    std::vector<std::pair<std::string, Value>> named;

    // The argument at `index` or named `name`; `fallback` when neither was given.
    Value get(size_t index, std::string_view name, Value fallback = Value()) const;
    // Refuses more positional arguments than `count` or names outside `names`.
    void expectAtMost(std::string_view function, size_t count,
                      std::initializer_list<std::string_view> names) const;
};

} // namespace morva::jinja
