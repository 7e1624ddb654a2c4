#pragma once
// Internal to the template engine: tokens and the syntax tree.

#include "MorvaEngine/Tokenization/Jinja/JinjaValue.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace morva::jinja {

enum class TokenType {
    text,
    variableBegin,
    variableEnd,
    blockBegin,
    blockEnd,
    name,
    string,
    integer,
    floating,
    op,
    end
};

struct Token {
    TokenType type;
    std::string value;
    int line = 1;
};

// Splits a template into text and tag tokens, applying whitespace control (trim_blocks,
// lstrip_blocks, "-" and "+" markers) exactly as Jinja2's lexer does.
std::vector<Token> tokenize(std::string_view source);

struct Node;

struct Expr {
    enum class Kind {
        literal,   // value
        name,      // name
        list,      // children
        tuple,     // children
        dict,      // children: key, value, key, value...
        attribute, // children[0] . name
        subscript, // children[0] [ children[1] ]
        slice,     // children[0] [ children[1] : children[2] : children[3] ] (null parts allowed)
        call,      // children[0] ( children[1..] ), argNames parallel to the arguments
        filter,    // children[0] | name ( children[1..] )
        test,      // children[0] is [not] name ( children[1..] ); negated
        unary,     // name ("-", "+", "not") children[0]
        binary,    // children[0] name children[1]: + - * / // % ** ~ and or in "not in"
        compare,   // children[0] ops[i] children[i+1]...
        condition, // children: then, test, else (null: undefined)
    };
    Kind kind;
    int line = 1;
    Value value;
    std::string name;
    bool negated = false;
    std::vector<std::unique_ptr<Expr>> children;
    std::vector<std::string> argNames; // for call, filter and test arguments; "" when positional
    std::vector<std::string> ops;      // for compare
};

using Body = std::vector<std::unique_ptr<Node>>;

struct Node {
    enum class Kind { text, output, ifChain, forLoop, set, setBlock, macro, breakLoop, continueLoop };
    Kind kind;
    int line = 1;
    std::string text;                              // text; set/setBlock: nothing
    std::unique_ptr<Expr> expr;                    // output, set value, for iterable
    std::vector<std::unique_ptr<Expr>> conditions; // if: one per branch; for: the optional filter
    std::vector<Body> bodies;                      // if: per branch, then else; for: body, else
    std::vector<std::string> targets;              // for and set targets
    std::string attribute;                         // set ns.attribute: targets[0] is the namespace
    std::string name;                              // macro name, setBlock name
    std::vector<std::string> params;               // macro parameters
    std::vector<std::unique_ptr<Expr>> defaults;   // macro defaults (null when none)
};

Body parseTemplate(std::vector<Token> tokens);

// Whether the engine knows a filter or a test of this name.
bool hasFilter(std::string_view name);
bool hasTest(std::string_view name);

// Python's str.isspace() for one character.
bool isPythonSpace(char32_t c);

} // namespace morva::jinja
