/*
 * Evaluates a parsed template tree against caller variables and returns the rendered text.
 * Template::parse tokenizes and parses the source once, and render then builds a globals frame
 * (built-in callables plus the caller's variables) and a root frame under it, and runs the body
 * through an Interpreter that appends to one output string. execute walks statement nodes and
 * evaluate walks expression trees. Frames form a parent chain that lookup searches outward, while
 * set writes only to the innermost frame, so loops and macros get child frames that vanish with
 * them. Break and continue travel back up as Flow values to the nearest executeFor, and the Depth
 * guard caps nesting across calls.
 */
#include "MorvaEngine/Tokenization/Jinja/JinjaTemplate.hpp"

#include "MorvaEngine/Tokenization/Jinja/JinjaInterpreter.hpp"

#include <cmath>

namespace morva::jinja {

namespace {

// Deep enough for recursive macros over nested schemas, shallow enough for the native stack.
constexpr int maximumCallDepth = 200;
// The sandbox refuses larger ranges.
constexpr int64_t maximumRange = 100000;

// Marked noreturn so that lambdas and branches ending in it, such as the unsupported lambda in
// binary, need no return statement after the call.
[[noreturn]] void typeError(const std::string& what) {
    throw TemplateError(what);
}

using Overflowing = bool (*)(int64_t, int64_t, int64_t*);

// op has the shape of the compiler's overflow builtins, so the captureless lambdas in binary
// convert to it; when op reports overflow it throws instead of wrapping.
Value checkedArithmetic(int64_t a, int64_t b, Overflowing op) {
    int64_t r = 0;
    if (op(a, b, &r))
        throw TemplateError("integer overflow");
    return Value::integer(r);
}

// Python floor division: C++ truncates toward zero, so the quotient is lowered by one when there
// is a remainder and the signs differ. Example: -7 // 2 gives q = -3 and remainder -1, so the
// result is -4. INT64_MIN // -1 is rejected because the true result does not fit.
int64_t floorDiv(int64_t a, int64_t b) {
    if (b == 0)
        throw TemplateError("integer division or modulo by zero");
    if (a == INT64_MIN && b == -1)
        throw TemplateError("integer overflow");
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

int64_t floorMod(int64_t a, int64_t b) {
    if (b == 0)
        throw TemplateError("integer division or modulo by zero");
    // x % -1 is always 0, and returning early avoids INT64_MIN % -1, which overflows in C++.
    if (b == -1)
        return 0;
    // The remainder is moved to take the sign of the divisor. Example: -7 % 2 gives r = -1, the
    // signs differ, so r becomes 1.
    int64_t r = a % b;
    if (r != 0 && ((r < 0) != (b < 0)))
        r += b;
    return r;
}

// Python float modulo, with the result signed like the divisor. Example: fmod(-7.5, 2) = -1.5, and
// adding 2 gives 0.5.
double floatMod(double a, double b) {
    if (b == 0)
        throw TemplateError("float modulo");
    double r = std::fmod(a, b);
    if (r != 0 && ((r < 0) != (b < 0)))
        r += b;
    return r;
}

// Python's range() built eagerly as a list. Booleans pass as integers, and keyword arguments are
// refused. Example: range(10, 0, -3) yields 10, 7, 4, 1.
Value makeRange(CallArguments& args) {
    if (!args.named.empty())
        typeError("range() takes no keyword arguments");
    int64_t start = 0, stop = 0, step = 1;
    auto integer = [](const Value& v) {
        if (!v.isInteger() && !v.isBool())
            typeError("'" + v.typeName() + "' object cannot be interpreted as an integer");
        return v.asInteger();
    };
    if (args.positional.size() == 1)
        stop = integer(args.positional[0]);
    else if (args.positional.size() == 2)
        start = integer(args.positional[0]), stop = integer(args.positional[1]);
    else if (args.positional.size() == 3)
        start = integer(args.positional[0]), stop = integer(args.positional[1]),
        step = integer(args.positional[2]);
    else
        typeError("range expected 1 to 3 arguments");
    // A zero step would never reach stop, so it is refused before the loop.
    if (step == 0)
        typeError("range() arg 3 must not be zero");
    List items;
    for (int64_t i = start; step > 0 ? i < stop : i > stop; i += step) {
        // The size check comes before the push, so a list never holds more than maximumRange
        // items.
        if (static_cast<int64_t>(items.size()) >= maximumRange)
            typeError("Range too big. The sandbox blocks ranges larger than MAX_RANGE (100000).");
        items.push_back(Value::integer(i));
        // When the next i += step would pass the int64 limits, the loop stops after the last
        // representable value instead of overflowing. Example: start INT64_MAX - 1, stop
        // INT64_MAX, step 5 pushes one item and breaks.
        if ((step > 0 && i > INT64_MAX - step) || (step < 0 && i < INT64_MIN - step))
            break;
    }
    return Value::list(std::move(items));
}

// Built afresh for each render. Caller variables are set after the built-ins, and Frame::set
// replaces an existing name, so a caller variable called "range" or "dict" overrides the built-in.
std::shared_ptr<Frame> makeGlobals(const std::vector<std::pair<std::string, Value>>& variables) {
    auto globals = std::make_shared<Frame>();
    globals->set("range",
                 Value::callable("range", [](Interpreter&, CallArguments& args) { return makeRange(args); }));
    // Mappings given positionally are merged first and keyword arguments after, so on a duplicate
    // key the keyword value wins.
    globals->set("namespace", Value::callable("namespace", [](Interpreter&, CallArguments& args) {
                     Value ns = Value::namespaceObject();
                     for (const Value& p : args.positional) {
                         if (!p.isDict())
                             typeError("namespace() positional argument must be a mapping");
                         for (const auto& [k, v] : p.dictObject().entries)
                             ns.dictObject().set(k, v);
                     }
                     for (auto& [k, v] : args.named)
                         ns.dictObject().set(Value::string(k), v);
                     return ns;
                 }));
    globals->set("dict", Value::callable("dict", [](Interpreter&, CallArguments& args) {
                     Value d = Value::dict();
                     for (const Value& p : args.positional) {
                         if (!p.isDict())
                             typeError("dict() positional argument must be a mapping");
                         for (const auto& [k, v] : p.dictObject().entries)
                             d.dictObject().set(k, v);
                     }
                     for (auto& [k, v] : args.named)
                         d.dictObject().set(Value::string(k), v);
                     return d;
                 }));
    // Accepts the message positionally or as the keyword "message", and always throws, so the
    // template aborts with that text.
    globals->set("raise_exception",
                 Value::callable("raise_exception", [](Interpreter&, CallArguments& args) -> Value {
                     throw TemplateError(args.get(0, "message").str());
                 }));
    for (const auto& [name, value] : variables)
        globals->set(name, value);
    return globals;
}

} // namespace

// Searches from this frame outward through its parents, and within each frame in insertion order,
// so the innermost binding of a name shadows outer ones. Returns null when no frame has it, which
// callers turn into an undefined value.
const Value* Frame::lookup(std::string_view name) const {
    for (const Frame* f = this; f; f = f->parent.get())
        for (const auto& [n, v] : f->variables)
            if (n == name)
                return &v;
    return nullptr;
}

// Replaces an existing binding in place, keeping its position, and otherwise appends. Only this
// frame is touched, never a parent, so an assignment inside a loop or macro frame does not reach
// the enclosing scope.
void Frame::set(const std::string& name, Value value) {
    for (auto& [n, v] : variables)
        if (n == name) {
            v = std::move(value);
            return;
        }
    variables.emplace_back(name, std::move(value));
}

// Counts nesting of calls on the interpreter.
Interpreter::Depth::Depth(Interpreter& i) : in(i) {
    // When the limit is passed the counter is restored before throwing, so a refused entry leaves
    // the depth as it was.
    if (++in.depth_ > maximumCallDepth) {
        --in.depth_;
        throw TemplateError("maximum template recursion depth exceeded");
    }
}

// Turns an undefined value into an error when it is about to be used. The hint recorded at
// creation names what was missing, for example "'x' is undefined".
void requireDefined(const Value& v) {
    if (v.isUndefined())
        throw TemplateError(v.undefinedHint().empty() ? "value is undefined"
                                                      : v.undefinedHint() + " is undefined");
}

Value Interpreter::call(const Value& callee, CallArguments& args) {
    // Checked first so that calling an undefined name reports "is undefined" rather than "not
    // callable".
    requireDefined(callee);
    if (!callee.isCallable())
        typeError("'" + callee.typeName() + "' object is not callable");
    Depth guard(*this);
    return callee.callableObject().call(*this, args);
}

// Appends the body's output to out. It returns early with breakLoop or continueLoop when a break
// or continue is reached, including one inside a nested if, so the enclosing executeFor can act on
// it.
Interpreter::Flow Interpreter::execute(const Body& body, const std::shared_ptr<Frame>& frame,
                                       std::string& out) {
    for (const auto& node : body) {
        switch (node->kind) {
        case Node::Kind::text:
            out += node->text;
            break;
        case Node::Kind::output:
            out += evaluate(*node->expr, frame).str();
            break;
        case Node::Kind::ifChain: {
            // branch ends equal to conditions.size() when no condition holds. bodies carries one
            // extra entry only when there is an else, so without an else the check below skips
            // output entirely.
            size_t branch = 0;
            for (; branch < node->conditions.size(); ++branch)
                if (evaluate(*node->conditions[branch], frame).truthy())
                    break;
            if (branch < node->bodies.size()) {
                Flow flow = execute(node->bodies[branch], frame, out);
                if (flow != Flow::normal)
                    return flow;
            }
            break;
        }
        case Node::Kind::forLoop: {
            Flow flow = executeFor(*node, frame, out);
            if (flow != Flow::normal)
                return flow;
            break;
        }
        case Node::Kind::set: {
            Value value = evaluate(*node->expr, frame);
            // Namespace attribute assignment goes through lookup, so it can reach a namespace
            // defined in an outer frame, which plain assignment cannot do.
            if (!node->attribute.empty()) {
                const Value* target = frame->lookup(node->targets[0]);
                if (!target || !target->isNamespace())
                    typeError("cannot assign attribute on non-namespace object");
                target->dictObject().set(Value::string(node->attribute), std::move(value));
            } else {
                assign(node->targets, value, *frame);
            }
            break;
        }
        case Node::Kind::setBlock: {
            std::string captured;
            // The body is rendered into its own string and not into out. The captured text is then
            // bound as a string in the current frame.
            execute(node->bodies[0], frame, captured);
            frame->set(node->name, Value::string(std::move(captured)));
            break;
        }
        case Node::Kind::macro: {
            const Node* macro = node.get();
            std::shared_ptr<Frame> closure = frame;
            // The lambda holds the defining frame weakly, because that frame stores the lambda
            // itself. If the frame has been destroyed when the macro is called later, the lambda
            // falls back to the globals frame.
            std::weak_ptr<Frame> weakClosure = closure; // the frame holds the macro: no cycle
            // The lambda keeps a raw pointer to the macro node and the interpreter, so both must
            // outlive every copy of this callable.
            frame->set(node->name, Value::callable(node->name, [this, macro, weakClosure](
                                                                   Interpreter&, CallArguments& args) {
                           auto closure = weakClosure.lock();
                           if (!closure)
                               closure = globals_;
                           return executeMacro(*macro, closure, args);
                       }));
            break;
        }
        case Node::Kind::breakLoop:
            return Flow::breakLoop;
        case Node::Kind::continueLoop:
            return Flow::continueLoop;
        }
    }
    return Flow::normal;
}

// Binds arguments into a fresh frame whose parent is the defining frame, renders the macro body
// and returns the text as a string.
Value Interpreter::executeMacro(const Node& macro, const std::shared_ptr<Frame>& closure,
                                CallArguments& args) {
    if (args.positional.size() > macro.params.size())
        typeError("macro '" + macro.name + "' takes not more than " + std::to_string(macro.params.size()) +
                  " argument(s)");
    auto frame = std::make_shared<Frame>();
    frame->parent = closure;
    // Each parameter takes, in order of precedence, a positional argument, then a matching
    // keyword, then its default, and otherwise an undefined value. A parameter given both
    // positionally and by keyword is an error.
    for (size_t i = 0; i < macro.params.size(); ++i) {
        const std::string& param = macro.params[i];
        const Value* given = i < args.positional.size() ? &args.positional[i] : nullptr;
        for (const auto& [n, v] : args.named)
            if (n == param) {
                if (given)
                    typeError("macro '" + macro.name + "' got multiple values for argument '" + param + "'");
                given = &v;
            }
        // Defaults are evaluated in the new frame, so a default can refer to parameters bound
        // before it. Example: for macro m(a, b=a), calling m(1) binds b to 1.
        if (given)
            frame->set(param, *given);
        else if (macro.defaults[i])
            frame->set(param, evaluate(*macro.defaults[i], frame));
        else
            frame->set(param, Value::undefined("'" + param + "'"));
    }
    // Unknown keywords are rejected only after all parameters are bound, so a duplicate-value
    // error on a known parameter is reported first.
    for (const auto& [n, v] : args.named) {
        bool known = false;
        for (const auto& p : macro.params)
            known = known || p == n;
        if (!known)
            typeError("macro '" + macro.name + "' takes no keyword argument '" + n + "'");
    }
    // Output is captured here and not written to the caller's stream. Any break or continue flow
    // from the body is discarded.
    std::string out;
    execute(macro.bodies[0], frame, out);
    return Value::string(std::move(out));
}

// A single target binds the whole value. Several targets unpack it through iterate and need an
// exact count. Example: targets (k, v) with [1, 2] bind k=1, v=2, while [1, 2, 3] fails with "too
// many values to unpack (expected 2)".
void Interpreter::assign(const std::vector<std::string>& targets, const Value& value, Frame& frame) {
    if (targets.size() == 1) {
        frame.set(targets[0], value);
        return;
    }
    std::vector<Value> items = iterate(value);
    if (items.size() != targets.size())
        typeError(items.size() > targets.size()
                      ? "too many values to unpack (expected " + std::to_string(targets.size()) + ")"
                      : "not enough values to unpack (expected " + std::to_string(targets.size()) + ", got " +
                            std::to_string(items.size()) + ")");
    for (size_t i = 0; i < targets.size(); ++i)
        frame.set(targets[i], items[i]);
}

Interpreter::Flow Interpreter::executeFor(const Node& node, const std::shared_ptr<Frame>& frame,
                                          std::string& out) {
    // Undefined values are allowed through, so looping over a missing variable is handed to
    // iterate rather than rejected here.
    Value iterable = evaluate(*node.expr, frame);
    if (!iterable.isUndefined() && !iterable.isList() && !iterable.isString() &&
        iterable.kind() != Value::Kind::dict)
        typeError("'" + iterable.typeName() + "' object is not iterable");
    std::vector<Value> items = iterate(iterable);
    // All iterations share one child frame, so targets and any sets in the body are overwritten
    // each pass and disappear after the loop.
    auto loopFrame = std::make_shared<Frame>();
    loopFrame->parent = frame;
    // The filter runs with the targets bound in loopFrame. Items that fail are dropped before
    // counting, so loop.index and loop.length reflect only the kept items.
    if (!node.conditions.empty()) { // "for x in xs if cond": filtered before the loop counts
        std::vector<Value> kept;
        for (const Value& item : items) {
            assign(node.targets, item, *loopFrame);
            if (evaluate(*node.conditions[0], loopFrame).truthy())
                kept.push_back(item);
        }
        items = std::move(kept);
    }
    // The else body runs in the outer frame and only when nothing is left after filtering.
    if (items.empty()) {
        if (node.bodies.size() > 1)
            execute(node.bodies[1], frame, out);
        return Flow::normal;
    }
    const int64_t count = static_cast<int64_t>(items.size());
    for (int64_t i = 0; i < count; ++i) {
        assign(node.targets, items[static_cast<size_t>(i)], *loopFrame);
        // Rebuilt for every item. Example: with 3 items at i = 1, index is 2, revindex is 2,
        // revindex0 is 1, first and last are false, and previtem and nextitem are items 0 and 2.
        // depth is fixed at 1.
        Value loop = Value::dict(std::vector<std::pair<std::string, Value>>{
            {"index", Value::integer(i + 1)},
            {"index0", Value::integer(i)},
            {"revindex", Value::integer(count - i)},
            {"revindex0", Value::integer(count - i - 1)},
            {"first", Value::boolean(i == 0)},
            {"last", Value::boolean(i == count - 1)},
            {"length", Value::integer(count)},
            {"depth", Value::integer(1)},
            {"depth0", Value::integer(0)},
            {"previtem", i > 0 ? items[static_cast<size_t>(i - 1)] : Value::undefined("'loop.previtem'")},
            {"nextitem",
             i + 1 < count ? items[static_cast<size_t>(i + 1)] : Value::undefined("'loop.nextitem'")},
            {"cycle",
             Value::callable("cycle",
                             [i](Interpreter&, CallArguments& args) {
                                 // cycle picks argument i modulo the argument count. Example: on
                                 // the third pass (i = 2), loop.cycle("a", "b") gives "a".
                                 if (args.positional.empty())
                                     typeError("no items for cycling given");
                                 return args.positional[static_cast<size_t>(i) % args.positional.size()];
                             })},
        });
        loopFrame->set("loop", loop);
        Flow flow = execute(node.bodies[0], loopFrame, out);
        // continueLoop needs no handling here, since the body simply ended early and the next item
        // follows. A break stops the loop.
        if (flow == Flow::breakLoop)
            break;
    }
    // Break and continue are consumed by this loop and never reach an enclosing one.
    return Flow::normal;
}

// A namespace looks up only its own keys. For other values a method of that name wins over a dict
// key with the same name, and a missing name becomes an undefined value carrying a hint rather
// than an error.
Value Interpreter::getAttribute(const Value& object, const std::string& name) {
    requireDefined(object);
    if (object.isNamespace()) {
        if (const Value* v = object.dictObject().find(name))
            return *v;
        return Value::undefined("'" + name + "'");
    }
    if (hasMethod(object, name)) {
        // The bound method captures a copy of the receiver, so it can be called after the
        // expression that produced it is gone.
        Value self = object;
        return Value::callable(name, [self, name](Interpreter& in, CallArguments& args) {
            return *callMethod(in, self, name, args);
        });
    }
    if (object.kind() == Value::Kind::dict)
        if (const Value* v = object.dictObject().find(name))
            return *v;
    return Value::undefined("'" + object.typeName() + " object' has no attribute '" + name + "'");
}

// For lists and strings, negative indices count from the end. Example: with 3 items, index -1
// becomes 2, and -4 stays out of range and falls through. Strings are indexed by the pieces
// characters() returns, not by bytes.
Value Interpreter::getItem(const Value& object, const Value& key) {
    requireDefined(object);
    if (object.isDict()) {
        if (const Value* v = object.dictObject().find(key))
            return *v;
    } else if (object.isList() || object.isString()) {
        if (key.isInteger() || key.isBool()) {
            int64_t index = key.asInteger();
            if (object.isList()) {
                int64_t n = static_cast<int64_t>(object.listObject().items.size());
                if (index < 0)
                    index += n;
                if (index >= 0 && index < n)
                    return object.listObject().items[static_cast<size_t>(index)];
            } else {
                auto chars = characters(object.asString());
                int64_t n = static_cast<int64_t>(chars.size());
                if (index < 0)
                    index += n;
                if (index >= 0 && index < n)
                    return Value::string(chars[static_cast<size_t>(index)]);
            }
        }
    }
    // Any lookup that misses, including a string key on a dict, falls back to attribute access. So
    // s["upper"] on a string can return the method.
    if (key.isString())
        return getAttribute(object, key.asString());
    return Value::undefined("'" + object.typeName() + " object' has no element " + key.repr());
}

namespace {

// Python slice indices for a sequence of `n` items.
std::vector<size_t> sliceIndices(int64_t n, const Value& startV, const Value& stopV, const Value& stepV) {
    // Computes the positions a Python slice selects from n items, clamping out-of-range bounds
    // instead of failing. Example: with n = 5, [1:10] gives 1 to 4, and [::-2] starts at 4, stops
    // before -1 and gives 4, 2, 0.
    auto integer = [](const Value& v) {
        if (!v.isInteger() && !v.isBool())
            typeError("slice indices must be integers or None");
        return v.asInteger();
    };
    int64_t step = stepV.isNone() || stepV.isUndefined() ? 1 : integer(stepV);
    if (step == 0)
        typeError("slice step cannot be zero");
    // Negative bounds are shifted by n first. For a negative step the range is -1 to n - 1, so
    // that -1 as a stop means "past the front".
    auto clamp = [&](const Value& v, int64_t fallback) {
        if (v.isNone() || v.isUndefined())
            return fallback;
        int64_t i = integer(v);
        if (i < 0)
            i += n;
        if (step > 0)
            return std::clamp<int64_t>(i, 0, n);
        return std::clamp<int64_t>(i, -1, n - 1);
    };
    int64_t start = clamp(startV, step > 0 ? 0 : n - 1);
    int64_t stop = clamp(stopV, step > 0 ? n : -1);
    std::vector<size_t> out;
    for (int64_t i = start; step > 0 ? i < stop : i > stop; i += step)
        out.push_back(static_cast<size_t>(i));
    return out;
}

} // namespace

// and/or short-circuit and return one of the operands rather than a boolean, so "x or 'default'"
// yields the string. All other operators evaluate both sides first.
Value Interpreter::binary(const Expr& e, const std::shared_ptr<Frame>& frame) {
    const std::string& op = e.name;
    if (op == "and") {
        Value a = evaluate(*e.children[0], frame);
        return a.truthy() ? evaluate(*e.children[1], frame) : a;
    }
    if (op == "or") {
        Value a = evaluate(*e.children[0], frame);
        return a.truthy() ? a : evaluate(*e.children[1], frame);
    }
    Value a = evaluate(*e.children[0], frame);
    Value b = evaluate(*e.children[1], frame);
    // "~" stringifies both sides before the undefined check, so it also accepts undefined
    // operands.
    if (op == "~")
        return Value::string(a.str() + b.str());
    requireDefined(a);
    requireDefined(b);
    auto unsupported = [&]() -> Value {
        typeError("unsupported operand type(s) for " + op + ": '" + a.typeName() + "' and '" + b.typeName() +
                  "'");
    };
    bool numbers = a.isNumber() && b.isNumber();
    // A single floating operand makes the operation floating. Otherwise integer arithmetic runs
    // with overflow checks.
    bool floats = numbers && (a.kind() == Value::Kind::floating || b.kind() == Value::Kind::floating);
    if (op == "+") {
        if (numbers && !floats)
            return checkedArithmetic(a.asInteger(), b.asInteger(), [](int64_t x, int64_t y, int64_t* r) {
                return __builtin_add_overflow(x, y, r);
            });
        if (numbers)
            return Value::floating(a.asDouble() + b.asDouble());
        if (a.isString() && b.isString())
            return Value::string(a.asString() + b.asString());
        // Lists join only with lists and tuples only with tuples, and the result keeps that kind.
        if (a.isList() && b.isList() && a.listObject().isTuple == b.listObject().isTuple) {
            List items = a.listObject().items;
            items.insert(items.end(), b.listObject().items.begin(), b.listObject().items.end());
            return Value::list(std::move(items), a.listObject().isTuple);
        }
        if (a.isString() || b.isString())
            typeError(a.isString() ? "can only concatenate str (not \"" + b.typeName() + "\") to str"
                                   : "unsupported operand type(s) for +: '" + a.typeName() + "' and 'str'");
        return unsupported();
    }
    if (op == "-") {
        if (numbers && !floats)
            return checkedArithmetic(a.asInteger(), b.asInteger(), [](int64_t x, int64_t y, int64_t* r) {
                return __builtin_sub_overflow(x, y, r);
            });
        if (numbers)
            return Value::floating(a.asDouble() - b.asDouble());
        return unsupported();
    }
    if (op == "*") {
        if (numbers && !floats)
            return checkedArithmetic(a.asInteger(), b.asInteger(), [](int64_t x, int64_t y, int64_t* r) {
                return __builtin_mul_overflow(x, y, r);
            });
        if (numbers)
            return Value::floating(a.asDouble() * b.asDouble());
        // The sequence may be on either side of "*". Negative counts act as 0, and the total
        // element count is capped at 2^26 (67108864). Example: "ab" * 3 gives "ababab", and "ab" *
        // -1 gives "".
        const Value* seq = a.isString() || a.isList() ? &a : &b;
        const Value* count = seq == &a ? &b : &a;
        if ((seq->isString() || seq->isList()) && (count->isInteger() || count->isBool())) {
            int64_t n = std::max<int64_t>(0, count->asInteger());
            size_t unit = seq->isString() ? seq->asString().size() : seq->listObject().items.size();
            if (unit != 0 && static_cast<uint64_t>(n) > (uint64_t{1} << 26) / unit)
                typeError("repeated sequence too large");
            if (seq->isString()) {
                std::string out;
                for (int64_t i = 0; i < n; ++i)
                    out += seq->asString();
                return Value::string(std::move(out));
            }
            List items;
            for (int64_t i = 0; i < n; ++i)
                items.insert(items.end(), seq->listObject().items.begin(), seq->listObject().items.end());
            return Value::list(std::move(items), seq->listObject().isTuple);
        }
        return unsupported();
    }
    // True division always produces a float, even for integer operands: 7 / 2 gives 3.5.
    if (op == "/") {
        if (!numbers)
            return unsupported();
        if (b.asDouble() == 0)
            typeError("division by zero");
        return Value::floating(a.asDouble() / b.asDouble());
    }
    if (op == "//") {
        if (!numbers)
            return unsupported();
        // Integer floor division follows Python: -7 // 2 gives -4.
        if (!floats)
            return Value::integer(floorDiv(a.asInteger(), b.asInteger()));
        if (b.asDouble() == 0)
            typeError("float floor division by zero");
        return Value::floating(std::floor(a.asDouble() / b.asDouble()));
    }
    // The result takes the sign of the divisor, as in Python: -7 % 2 gives 1.
    if (op == "%") {
        if (!numbers)
            return unsupported();
        if (!floats)
            return Value::integer(floorMod(a.asInteger(), b.asInteger()));
        return Value::floating(floatMod(a.asDouble(), b.asDouble()));
    }
    if (op == "**") {
        if (!numbers)
            return unsupported();
        // A non-negative integer exponent is computed by repeated checked multiplication. Any
        // float operand or a negative exponent falls through to pow, so 2 ** -1 gives 0.5.
        if (!floats && b.asInteger() >= 0) {
            int64_t result = 1, base = a.asInteger();
            for (int64_t i = 0; i < b.asInteger(); ++i)
                if (__builtin_mul_overflow(result, base, &result))
                    typeError("integer overflow");
            return Value::integer(result);
        }
        return Value::floating(std::pow(a.asDouble(), b.asDouble()));
    }
    typeError("unknown operator " + op);
}

namespace {

// Implements "in" with the container on the right. Strings test for a substring, lists test
// equality with each element, and dicts test their keys. An undefined container reports false,
// while namespaces and other kinds raise an error.
bool contains(const Value& container, const Value& item) {
    if (container.isString()) {
        if (!item.isString())
            typeError("'in <string>' requires string as left operand, not " + item.typeName());
        return container.asString().find(item.asString()) != std::string::npos;
    }
    if (container.isUndefined())
        return false;
    if (container.isList()) {
        for (const Value& v : container.listObject().items)
            if (v == item)
                return true;
        return false;
    }
    if (container.kind() == Value::Kind::dict && !container.isNamespace())
        return container.dictObject().find(item) != nullptr;
    typeError("argument of type '" + container.typeName() + "' is not iterable");
}

} // namespace

Value Interpreter::evaluate(const Expr& e, const std::shared_ptr<Frame>& frame) {
    switch (e.kind) {
    case Expr::Kind::literal:
        return e.value;
    case Expr::Kind::name: {
        // A missing name yields an undefined value naming it, so the error surfaces only when the
        // value is actually used.
        if (const Value* v = frame->lookup(e.name))
            return *v;
        return Value::undefined("'" + e.name + "'");
    }
    case Expr::Kind::list:
    case Expr::Kind::tuple: {
        List items;
        items.reserve(e.children.size());
        for (const auto& c : e.children)
            items.push_back(evaluate(*c, frame));
        return Value::list(std::move(items), e.kind == Expr::Kind::tuple);
    }
    case Expr::Kind::dict: {
        Value d = Value::dict();
        // Children alternate key and value, and each pair is evaluated key first.
        for (size_t i = 0; i + 1 < e.children.size(); i += 2)
            d.dictObject().set(evaluate(*e.children[i], frame), evaluate(*e.children[i + 1], frame));
        return d;
    }
    case Expr::Kind::attribute:
        return getAttribute(evaluate(*e.children[0], frame), e.name);
    case Expr::Kind::subscript:
        return getItem(evaluate(*e.children[0], frame), evaluate(*e.children[1], frame));
    case Expr::Kind::slice: {
        Value object = evaluate(*e.children[0], frame);
        requireDefined(object);
        // An omitted bound becomes none, which sliceIndices treats as the default for its
        // position.
        auto part = [&](size_t i) { return e.children[i] ? evaluate(*e.children[i], frame) : Value::none(); };
        Value start = part(1), stop = part(2), step = part(3);
        if (object.isList()) {
            const List& items = object.listObject().items;
            List out;
            for (size_t i : sliceIndices(static_cast<int64_t>(items.size()), start, stop, step))
                out.push_back(items[i]);
            return Value::list(std::move(out), object.listObject().isTuple);
        }
        if (object.isString()) {
            auto chars = characters(object.asString());
            std::string out;
            for (size_t i : sliceIndices(static_cast<int64_t>(chars.size()), start, stop, step))
                out += chars[i];
            return Value::string(std::move(out));
        }
        typeError("'" + object.typeName() + "' object is not subscriptable");
    }
    case Expr::Kind::call: {
        CallArguments args;
        // Arguments are evaluated before the callee expression. argNames[i - 1] is empty for a
        // positional argument and holds the name for a keyword one.
        for (size_t i = 1; i < e.children.size(); ++i) {
            Value v = evaluate(*e.children[i], frame);
            if (e.argNames[i - 1].empty())
                args.positional.push_back(std::move(v));
            else
                args.named.emplace_back(e.argNames[i - 1], std::move(v));
        }
        // A method call evaluates without building the bound method first.
        if (e.children[0]->kind == Expr::Kind::attribute) {
            Value object = evaluate(*e.children[0]->children[0], frame);
            requireDefined(object);
            // For a method call on a non-namespace value, the method is invoked directly under the
            // depth guard, without creating a bound callable. Namespaces go through getAttribute
            // so that their keys are used.
            if (!object.isNamespace() && hasMethod(object, e.children[0]->name)) {
                Depth guard(*this);
                return *callMethod(*this, object, e.children[0]->name, args);
            }
            return call(getAttribute(object, e.children[0]->name), args);
        }
        return call(evaluate(*e.children[0], frame), args);
    }
    case Expr::Kind::filter:
    case Expr::Kind::test: {
        Value input = evaluate(*e.children[0], frame);
        CallArguments args;
        for (size_t i = 1; i < e.children.size(); ++i) {
            Value v = evaluate(*e.children[i], frame);
            if (e.argNames[i - 1].empty())
                args.positional.push_back(std::move(v));
            else
                args.named.emplace_back(e.argNames[i - 1], std::move(v));
        }
        if (e.kind == Expr::Kind::filter)
            return applyFilter(e.name, input, args);
        // The test result is inverted by XOR with negated, so "x is not defined" flips the test's
        // answer.
        return Value::boolean(applyTest(e.name, input, args) != e.negated);
    }
    case Expr::Kind::unary: {
        Value v = evaluate(*e.children[0], frame);
        // "not" works on undefined values and gives true. The numeric operators require a defined
        // number.
        if (e.name == "not")
            return Value::boolean(!v.truthy());
        requireDefined(v);
        if (!v.isNumber())
            typeError("bad operand type for unary " + e.name + ": '" + v.typeName() + "'");
        // Unary plus turns a boolean into an integer and leaves other numbers as they are.
        if (e.name == "+")
            return v.isBool() ? Value::integer(v.asInteger()) : v;
        if (v.kind() == Value::Kind::floating)
            return Value::floating(-v.asDouble());
        // The negation of INT64_MIN does not fit in int64, so it is refused.
        if (v.asInteger() == INT64_MIN)
            typeError("integer overflow");
        return Value::integer(-v.asInteger());
    }
    case Expr::Kind::binary:
        return binary(e, frame);
    case Expr::Kind::compare: {
        Value left = evaluate(*e.children[0], frame);
        // Chained comparisons such as 1 < x < 3 compare each adjacent pair. The first false pair
        // returns at once, without evaluating the remaining operands.
        for (size_t i = 0; i < e.ops.size(); ++i) {
            Value right = evaluate(*e.children[i + 1], frame);
            const std::string& op = e.ops[i];
            bool result;
            if (op == "==")
                result = left == right;
            else if (op == "!=")
                result = !(left == right);
            else if (op == "in")
                result = contains(right, left);
            else if (op == "not in")
                result = !contains(right, left);
            else {
                requireDefined(left);
                requireDefined(right);
                // Every ordering is derived from lessThan: a > b is b < a, and a <= b is not (b <
                // a).
                if (op == "<")
                    result = lessThan(left, right);
                else if (op == ">")
                    result = lessThan(right, left);
                else if (op == "<=")
                    result = !lessThan(right, left);
                else
                    result = !lessThan(left, right);
            }
            if (!result)
                return Value::boolean(false);
            // The right operand becomes the next left, so each middle operand is evaluated only
            // once.
            left = std::move(right);
        }
        return Value::boolean(true);
    }
    case Expr::Kind::condition: {
        if (evaluate(*e.children[1], frame).truthy())
            return evaluate(*e.children[0], frame);
        if (e.children[2])
            return evaluate(*e.children[2], frame);
        // An inline if without else produces an undefined value when the test is false, so it
        // prints as whatever an undefined value's str() gives.
        return Value::undefined("the conditional expression's else branch");
    }
    }
    return Value();
}

Template::Template() = default;
Template::~Template() = default;

// Tokenizes and parses once. The result is shared and const, so it can be rendered any number of
// times.
std::shared_ptr<const Template> Template::parse(std::string_view source) {
    std::shared_ptr<Template> t(new Template());
    t->body_ = parseTemplate(tokenize(source));
    return t;
}

std::string Template::render(const std::vector<std::pair<std::string, Value>>& variables) const {
    ContainerArena arena; // declared first: it empties the render's containers after everything else
    // A globals frame is built fresh for each render, so built-ins and caller variables never
    // carry over from one render to the next.
    auto globals = makeGlobals(variables);
    // Top-level set statements write to root, which leaves the globals frame holding only the
    // built-ins and caller variables.
    auto root = std::make_shared<Frame>();
    root->parent = globals;
    // The interpreter keeps the globals frame as the fallback closure for macros whose defining
    // frame no longer exists.
    Interpreter interpreter(globals);
    std::string out;
    interpreter.execute(body_, root, out);
    return out;
}

} // namespace morva::jinja
