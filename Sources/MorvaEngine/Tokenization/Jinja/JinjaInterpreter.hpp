#pragma once
// Internal to the template engine: evaluation of the syntax tree.

#include "MorvaEngine/Tokenization/Jinja/JinjaSyntax.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morva::jinja {

struct Frame {
    std::vector<std::pair<std::string, Value>> variables;
    std::shared_ptr<Frame> parent;

    const Value* lookup(std::string_view name) const;
    void set(const std::string& name, Value value);
};

class Interpreter {
  public:
    explicit Interpreter(std::shared_ptr<Frame> globals) : globals_(std::move(globals)) {}

    enum class Flow { normal, breakLoop, continueLoop };

    Flow execute(const Body& body, const std::shared_ptr<Frame>& frame, std::string& out);
    Value evaluate(const Expr& expr, const std::shared_ptr<Frame>& frame);
    Value call(const Value& callee, CallArguments& args);

    Value applyFilter(std::string_view name, const Value& input, CallArguments& args);
    bool applyTest(std::string_view name, const Value& input, CallArguments& args);

    // Jinja2's attribute lookup (attribute, then item) and subscript (item, then attribute).
    Value getAttribute(const Value& object, const std::string& name);
    Value getItem(const Value& object, const Value& key);

    const std::shared_ptr<Frame>& globals() const { return globals_; }

    struct Depth {
        Interpreter& in;
        explicit Depth(Interpreter& i);
        ~Depth() { --in.depth_; }
    };

  private:
    Value executeMacro(const Node& macro, const std::shared_ptr<Frame>& closure, CallArguments& args);
    Flow executeFor(const Node& node, const std::shared_ptr<Frame>& frame, std::string& out);
    void assign(const std::vector<std::string>& targets, const Value& value, Frame& frame);
    Value binary(const Expr& e, const std::shared_ptr<Frame>& frame);

    std::shared_ptr<Frame> globals_;
    int depth_ = 0;
};

// Iterating a value as Python's for loop does (keys of a dict, characters of a string).
std::vector<Value> iterate(const Value& v);
// Python's len().
int64_t length(const Value& v);
// Characters of a UTF-8 string.
std::vector<std::string> characters(const std::string& s);
// Fails when a value is undefined (an undefined value used where a value is needed).
void requireDefined(const Value& v);
// Calls a method of a string, list or dict ("split", "items", ...); nothing when there is none.
std::optional<Value> callMethod(Interpreter& in, const Value& object, const std::string& name,
                                CallArguments& args);
bool hasMethod(const Value& object, const std::string& name);

} // namespace morva::jinja
