/*
 * Builds the syntax tree from the lexer's tokens by recursive descent. parseBody collects text,
 * output and statement nodes until it meets a closing keyword such as endif. parseStatement builds
 * the if, for, set, macro, break and continue nodes and calls parseBody again for their inner
 * bodies. Expressions descend through one method per precedence level, from "or" down to unary
 * signs, primaries, postfix access and filters. A single cursor pos_ moves forward over the tokens
 * and never passes the final end token, a shared depth counter bounds recursion, and each error
 * throws TemplateError with the current token's line.
 */
#include "MorvaEngine/Tokenization/Jinja/JinjaSyntax.hpp"

#include <charconv>
#include <cstdlib>

namespace morva::jinja {
namespace {

// Upper bound on nested bodies and expressions, counted by Nesting guards in parseBody,
// parseExpression, parseNot and parseUnary, so deeply nested input fails with an error instead of
// recursing without limit.
constexpr int maximumNesting = 256;

class Parser {
  public:
    explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    // With no stop keywords, a stray closing tag such as "endif" at top level reaches
    // parseStatement and fails there as an unknown tag.
    Body parseAll() {
        Body body = parseBody({});
        if (current().type != TokenType::end)
            fail("unexpected tag");
        return body;
    }

  private:
    // Requires a non-empty token vector. Because advance never moves past the last token, which
    // tokenize makes the end token, current() stays in range.
    const Token& current() const { return tokens_[pos_]; }
    // Looking past the end clamps to the last token, so lookahead near the end sees the end token.
    const Token& peek(size_t ahead = 1) const { return tokens_[std::min(pos_ + ahead, tokens_.size() - 1)]; }
    void advance() {
        if (pos_ + 1 < tokens_.size())
            ++pos_;
    }

    [[noreturn]] void fail(const std::string& what) const {
        throw TemplateError("template syntax error (line " + std::to_string(current().line) + "): " + what);
    }

    bool isOp(std::string_view op) const { return current().type == TokenType::op && current().value == op; }
    bool isName(std::string_view name) const {
        return current().type == TokenType::name && current().value == name;
    }
    void expectOp(std::string_view op) {
        if (!isOp(op))
            fail("expected '" + std::string(op) + "'");
        advance();
    }
    void expectBlockEnd() {
        if (current().type != TokenType::blockEnd)
            fail("expected end of statement block");
        advance();
    }
    std::string expectName() {
        if (current().type != TokenType::name)
            fail("expected a name");
        std::string name = current().value;
        advance();
        return name;
    }

    struct Nesting {
        Parser& p;
        // The counter is raised before the check, and the destructor lowers it even when fail
        // throws.
        explicit Nesting(Parser& parser) : p(parser) {
            if (++p.depth_ > maximumNesting)
                p.fail("template nested too deeply");
        }
        ~Nesting() { --p.depth_; }
    };

    // Parses nodes until a block tag whose keyword is in `stops` (left unconsumed: the current
    // token is then that keyword's name) or the end of the template.
    Body parseBody(std::initializer_list<std::string_view> stops) {
        Nesting guard(*this);
        Body body;
        for (;;) {
            const Token& t = current();
            if (t.type == TokenType::end) {
                // An unclosed construct reports its first stop keyword. An if missing its endif
                // therefore reports "expected 'elif'".
                if (stops.size() != 0)
                    fail("unexpected end of template, expected '" + std::string(*stops.begin()) + "'");
                return body;
            }
            if (t.type == TokenType::text) {
                auto node = std::make_unique<Node>();
                node->kind = Node::Kind::text;
                node->line = t.line;
                node->text = t.value;
                body.push_back(std::move(node));
                advance();
            } else if (t.type == TokenType::variableBegin) {
                auto node = std::make_unique<Node>();
                node->kind = Node::Kind::output;
                node->line = t.line;
                advance();
                // A parseTuple here lets "{{ a, b }}" print a tuple.
                node->expr = parseTuple(false);
                if (current().type != TokenType::variableEnd)
                    fail("expected end of print statement");
                advance();
                body.push_back(std::move(node));
            } else if (t.type == TokenType::blockBegin) {
                const Token& keyword = peek();
                if (keyword.type != TokenType::name) {
                    // Moves onto the offending token so the error reports its line.
                    advance();
                    fail("expected a statement name");
                }
                for (auto stop : stops)
                    if (keyword.value == stop) {
                        advance(); // at the keyword
                        return body;
                    }
                advance();
                // parseStatement starts with current() on the keyword name.
                body.push_back(parseStatement());
            } else {
                fail("unexpected token");
            }
        }
    }

    std::unique_ptr<Node> parseStatement() {
        std::string keyword = current().value;
        int line = current().line;
        auto node = std::make_unique<Node>();
        node->line = line;
        advance();
        if (keyword == "if") {
            // conditions[i] guards bodies[i]. An else adds one extra body, so with else there is
            // one more body than conditions.
            node->kind = Node::Kind::ifChain;
            node->conditions.push_back(parseTuple(false));
            expectBlockEnd();
            for (;;) {
                node->bodies.push_back(parseBody({"elif", "else", "endif"}));
                std::string which = current().value;
                advance();
                if (which == "elif") {
                    node->conditions.push_back(parseTuple(false));
                    expectBlockEnd();
                } else if (which == "else") {
                    expectBlockEnd();
                    node->bodies.push_back(parseBody({"endif"}));
                    // Steps over the "endif" keyword that parseBody left current.
                    advance();
                    expectBlockEnd();
                    break;
                } else {
                    expectBlockEnd();
                    break;
                }
            }
        } else if (keyword == "for") {
            node->kind = Node::Kind::forLoop;
            // Loop targets are plain names separated by commas, as in "for k, v in items".
            node->targets.push_back(expectName());
            while (isOp(",")) {
                advance();
                node->targets.push_back(expectName());
            }
            if (!isName("in"))
                fail("expected 'in'");
            advance();
            // The simplified form stops at "if", so a trailing "if cond" becomes the loop filter
            // in conditions[0] rather than a conditional expression.
            node->expr = parseTuple(true);
            if (isName("if")) {
                advance();
                node->conditions.push_back(parseTuple(true));
            }
            if (isName("recursive"))
                fail("recursive loops are not supported");
            expectBlockEnd();
            // bodies[0] is the loop body; bodies[1], present only with else, is the else body.
            node->bodies.push_back(parseBody({"else", "endfor"}));
            std::string which = current().value;
            advance();
            expectBlockEnd();
            if (which == "else") {
                node->bodies.push_back(parseBody({"endfor"}));
                advance();
                expectBlockEnd();
            }
        } else if (keyword == "set") {
            // Three forms follow: "set ns.attr = expr" stores the attribute name, "set a, b =
            // expr" stores several targets, and anything else is a block set whose captured body
            // ends at endset.
            std::string first = expectName();
            if (isOp(".")) {
                advance();
                node->kind = Node::Kind::set;
                node->targets.push_back(first);
                node->attribute = expectName();
                expectOp("=");
                node->expr = parseTuple(false);
                expectBlockEnd();
            } else if (isOp("=") || isOp(",")) {
                node->kind = Node::Kind::set;
                node->targets.push_back(first);
                while (isOp(",")) {
                    advance();
                    node->targets.push_back(expectName());
                }
                expectOp("=");
                node->expr = parseTuple(false);
                expectBlockEnd();
            } else {
                node->kind = Node::Kind::setBlock;
                node->name = first;
                if (isOp("|"))
                    fail("filtered set blocks are not supported");
                expectBlockEnd();
                node->bodies.push_back(parseBody({"endset"}));
                advance();
                expectBlockEnd();
            }
        } else if (keyword == "macro") {
            node->kind = Node::Kind::macro;
            node->name = expectName();
            expectOp("(");
            // params and defaults stay parallel, with nullptr for a parameter without a default. A
            // trailing comma is allowed: "(a, b=1,)" gives params [a, b] and defaults [null, 1].
            while (!isOp(")")) {
                if (!node->params.empty())
                    expectOp(",");
                if (isOp(")"))
                    break;
                node->params.push_back(expectName());
                if (isOp("=")) {
                    advance();
                    node->defaults.push_back(parseExpression(true));
                } else {
                    node->defaults.push_back(nullptr);
                }
            }
            // Consumes the ")" that ended the parameter loop.
            advance();
            expectBlockEnd();
            node->bodies.push_back(parseBody({"endmacro"}));
            advance();
            // A name after endmacro is skipped without checking it against the macro's name.
            if (current().type == TokenType::name)
                advance(); // "endmacro name"
            expectBlockEnd();
        } else if (keyword == "break" || keyword == "continue") {
            node->kind = keyword == "break" ? Node::Kind::breakLoop : Node::Kind::continueLoop;
            expectBlockEnd();
        } else {
            // Steps back to the keyword so the error reports its line.
            pos_--;
            fail("encountered unknown tag '" + keyword + "'");
        }
        return node;
    }

    std::unique_ptr<Expr> make(Expr::Kind kind) {
        auto e = std::make_unique<Expr>();
        e->kind = kind;
        // Each expression node takes the line of the token current when it is created.
        e->line = current().line;
        return e;
    }

    // A comma-separated list becomes a tuple; `simplified` stops at "if" like Jinja2's for-loop.
    std::unique_ptr<Expr> parseTuple(bool simplified) {
        auto first = simplified ? parseOr() : parseExpression(true);
        if (!isOp(","))
            return first;
        auto tuple = make(Expr::Kind::tuple);
        tuple->children.push_back(std::move(first));
        // A trailing comma ends the tuple without a further element, so "a, b," has two children.
        while (isOp(",")) {
            advance();
            if (current().type == TokenType::blockEnd || current().type == TokenType::variableEnd ||
                isOp(")") || isName("if"))
                break;
            tuple->children.push_back(simplified ? parseOr() : parseExpression(true));
        }
        return tuple;
    }

    std::unique_ptr<Expr> parseExpression(bool withCondition) {
        Nesting guard(*this);
        auto expr = parseOr();
        if (!withCondition)
            return expr;
        // Builds children [value, test, otherwise], with otherwise null when there is no else. The
        // else branch recurses, so "a if b else c if d else e" nests to the right.
        while (isName("if")) {
            advance();
            auto cond = make(Expr::Kind::condition);
            auto test = parseOr();
            std::unique_ptr<Expr> otherwise;
            if (isName("else")) {
                advance();
                otherwise = parseExpression(true);
            }
            cond->children.push_back(std::move(expr));
            cond->children.push_back(std::move(test));
            cond->children.push_back(std::move(otherwise));
            expr = std::move(cond);
        }
        return expr;
    }

    std::unique_ptr<Expr> binary(std::string op, std::unique_ptr<Expr> a, std::unique_ptr<Expr> b) {
        auto e = make(Expr::Kind::binary);
        e->name = std::move(op);
        e->children.push_back(std::move(a));
        e->children.push_back(std::move(b));
        return e;
    }

    std::unique_ptr<Expr> parseOr() {
        auto left = parseAnd();
        while (isName("or")) {
            advance();
            left = binary("or", std::move(left), parseAnd());
        }
        return left;
    }

    std::unique_ptr<Expr> parseAnd() {
        auto left = parseNot();
        while (isName("and")) {
            advance();
            left = binary("and", std::move(left), parseNot());
        }
        return left;
    }

    std::unique_ptr<Expr> parseNot() {
        if (isName("not")) {
            Nesting guard(*this);
            auto e = make(Expr::Kind::unary);
            advance();
            e->name = "not";
            e->children.push_back(parseNot());
            return e;
        }
        return parseCompare();
    }

    std::unique_ptr<Expr> parseCompare() {
        auto first = parseMath1();
        std::unique_ptr<Expr> cmp;
        for (;;) {
            std::string op;
            // Chained comparisons share one node: "a < b <= c" gives children [a, b, c] and ops
            // ["<", "<="].
            if (current().type == TokenType::op &&
                (isOp("==") || isOp("!=") || isOp("<") || isOp(">") || isOp("<=") || isOp(">="))) {
                op = current().value;
                advance();
            } else if (isName("in")) {
                op = "in";
                advance();
            } else if (isName("not") && peek().type == TokenType::name && peek().value == "in") {
                // "not in" is two name tokens, and both are consumed.
                op = "not in";
                advance();
                advance();
            } else {
                break;
            }
            if (!cmp) {
                cmp = make(Expr::Kind::compare);
                cmp->children.push_back(std::move(first));
            }
            cmp->ops.push_back(op);
            cmp->children.push_back(parseMath1());
        }
        // A lone operand is returned unwrapped, so no compare node exists without an operator.
        return cmp ? std::move(cmp) : std::move(first);
    }

    std::unique_ptr<Expr> parseMath1() {
        auto left = parseConcat();
        while (isOp("+") || isOp("-")) {
            std::string op = current().value;
            advance();
            left = binary(op, std::move(left), parseConcat());
        }
        return left;
    }

    std::unique_ptr<Expr> parseConcat() {
        auto left = parseMath2();
        // ~ binds tighter than + and -, so "a + b ~ c" parses as a + (b ~ c).
        while (isOp("~")) {
            advance();
            left = binary("~", std::move(left), parseMath2());
        }
        return left;
    }

    std::unique_ptr<Expr> parseMath2() {
        auto left = parsePow();
        while (isOp("*") || isOp("/") || isOp("//") || isOp("%")) {
            std::string op = current().value;
            advance();
            left = binary(op, std::move(left), parsePow());
        }
        return left;
    }

    std::unique_ptr<Expr> parsePow() {
        auto left = parseUnary(true);
        // The loop makes ** left-associative: "2 ** 3 ** 2" parses as (2 ** 3) ** 2, which is 64.
        while (isOp("**")) {
            advance();
            left = binary("**", std::move(left), parseUnary(true));
        }
        return left;
    }

    std::unique_ptr<Expr> parseUnary(bool withFilter) {
        Nesting guard(*this);
        std::unique_ptr<Expr> node;
        if (isOp("-") || isOp("+")) {
            node = make(Expr::Kind::unary);
            node->name = current().value;
            advance();
            // The operand of a sign takes no filters; the outer call filters the signed result, so
            // "-x|abs" is abs applied to -x.
            node->children.push_back(parseUnary(false));
        } else {
            node = parsePrimary();
        }
        node = parsePostfix(std::move(node));
        if (withFilter)
            node = parseFilterExpr(std::move(node));
        return node;
    }

    std::unique_ptr<Expr> parsePrimary() {
        const Token& t = current();
        auto e = make(Expr::Kind::literal);
        switch (t.type) {
        case TokenType::name:
            // Both lower- and capitalised spellings of true, false and none are literals; any
            // other name becomes a variable reference.
            if (t.value == "true" || t.value == "True")
                e->value = Value::boolean(true);
            else if (t.value == "false" || t.value == "False")
                e->value = Value::boolean(false);
            else if (t.value == "none" || t.value == "None")
                e->value = Value::none();
            else {
                e->kind = Expr::Kind::name;
                e->name = t.value;
            }
            advance();
            return e;
        case TokenType::string: {
            std::string text;
            // Adjacent string tokens join, so 'a' "b" is the single literal "ab".
            while (current().type == TokenType::string) { // adjacent literals join
                text += current().value;
                advance();
            }
            e->value = Value::string(std::move(text));
            return e;
        }
        case TokenType::integer: {
            int64_t v = 0;
            // from_chars reports values above the int64 range, such as 9223372036854775808, which
            // then fail.
            auto r = std::from_chars(t.value.data(), t.value.data() + t.value.size(), v);
            if (r.ec != std::errc())
                fail("integer literal out of range");
            e->value = Value::integer(v);
            advance();
            return e;
        }
        case TokenType::floating:
            e->value = Value::floating(std::strtod(t.value.c_str(), nullptr));
            advance();
            return e;
        case TokenType::op:
            if (t.value == "(") {
                advance();
                // "()" is an empty tuple. A single parenthesised expression without a comma is
                // returned as it is, and the literal node made above is discarded.
                if (isOp(")")) {
                    advance();
                    e->kind = Expr::Kind::tuple;
                    return e;
                }
                auto inner = parseExpression(true);
                if (isOp(",")) {
                    auto tuple = make(Expr::Kind::tuple);
                    tuple->children.push_back(std::move(inner));
                    while (isOp(",")) {
                        advance();
                        if (isOp(")"))
                            break;
                        tuple->children.push_back(parseExpression(true));
                    }
                    inner = std::move(tuple);
                }
                expectOp(")");
                return inner;
            }
            if (t.value == "[") {
                advance();
                e->kind = Expr::Kind::list;
                // Trailing commas are accepted; the "]" consumed after the loop is always current
                // there, either from the loop test or the break.
                while (!isOp("]")) {
                    if (!e->children.empty())
                        expectOp(",");
                    if (isOp("]"))
                        break;
                    e->children.push_back(parseExpression(true));
                }
                advance();
                return e;
            }
            if (t.value == "{") {
                advance();
                e->kind = Expr::Kind::dict;
                while (!isOp("}")) {
                    if (!e->children.empty())
                        expectOp(",");
                    if (isOp("}"))
                        break;
                    // Children alternate key, value, key, value, in source order.
                    e->children.push_back(parseExpression(true));
                    expectOp(":");
                    e->children.push_back(parseExpression(true));
                }
                advance();
                return e;
            }
            // Reached by any other operator at the start of an operand, such as ")" or "|".
            fail("unexpected '" + t.value + "'");
        default:
            fail("unexpected token");
        }
    }

    void parseArguments(Expr& e) {
        // At "(": positional arguments, then name=value ones.
        expectOp("(");
        while (!isOp(")")) {
            // children[0] is already the callee or filter input, so argNames indexes the remaining
            // children in parallel; an empty name marks a positional argument. The lexer emits
            // "==" as one operator, so "x == 1" is never mistaken for a keyword argument.
            if (e.argNames.size() > 0)
                expectOp(",");
            if (isOp(")"))
                break;
            if (current().type == TokenType::name && peek().type == TokenType::op && peek().value == "=") {
                std::string name = current().value;
                advance();
                advance();
                e.argNames.push_back(name);
            } else {
                // Keyword arguments must come after all positional ones; "f(a=1, 2)" fails.
                for (const auto& n : e.argNames)
                    if (!n.empty())
                        fail("positional argument follows keyword argument");
                e.argNames.push_back("");
            }
            e.children.push_back(parseExpression(true));
        }
        advance();
    }

    std::unique_ptr<Expr> parsePostfix(std::unique_ptr<Expr> node) {
        for (;;) {
            if (isOp(".")) {
                advance();
                auto e = make(Expr::Kind::attribute);
                if (current().type == TokenType::name) {
                    e->name = current().value;
                } else if (current().type == TokenType::integer) {
                    // The integer token here never includes a fraction, because the lexer
                    // suppresses it after '.'.
                    e->kind = Expr::Kind::subscript; // "x.0" is "x[0]"
                    auto index = make(Expr::Kind::literal);
                    index->value = Value::integer(std::strtoll(current().value.c_str(), nullptr, 10));
                    e->children.push_back(std::move(node));
                    e->children.push_back(std::move(index));
                    advance();
                    node = std::move(e);
                    continue;
                } else {
                    fail("expected an attribute name");
                }
                advance();
                e->children.push_back(std::move(node));
                node = std::move(e);
            } else if (isOp("[")) {
                advance();
                // A missing slice part becomes nullptr. "x[::2]" gives children [x, null, null,
                // 2].
                auto parseSlicePart = [&]() -> std::unique_ptr<Expr> {
                    if (isOp(":") || isOp("]"))
                        return nullptr;
                    return parseExpression(true);
                };
                auto start = parseSlicePart();
                if (isOp(":")) {
                    advance();
                    auto e = make(Expr::Kind::slice);
                    auto stop = parseSlicePart();
                    std::unique_ptr<Expr> step;
                    if (isOp(":")) {
                        advance();
                        step = parseSlicePart();
                    }
                    e->children.push_back(std::move(node));
                    e->children.push_back(std::move(start));
                    e->children.push_back(std::move(stop));
                    e->children.push_back(std::move(step));
                    node = std::move(e);
                } else {
                    if (!start)
                        fail("expected a subscript");
                    auto e = make(Expr::Kind::subscript);
                    if (isOp(",")) { // x[a, b] indexes with a tuple
                        auto tuple = make(Expr::Kind::tuple);
                        tuple->children.push_back(std::move(start));
                        while (isOp(",")) {
                            advance();
                            if (isOp("]"))
                                break;
                            tuple->children.push_back(parseExpression(true));
                        }
                        start = std::move(tuple);
                    }
                    e->children.push_back(std::move(node));
                    e->children.push_back(std::move(start));
                    node = std::move(e);
                }
                expectOp("]");
            } else if (isOp("(")) {
                auto e = make(Expr::Kind::call);
                e->children.push_back(std::move(node));
                parseArguments(*e);
                node = std::move(e);
            } else {
                return node;
            }
        }
    }

    std::unique_ptr<Expr> parseFilterExpr(std::unique_ptr<Expr> node) {
        for (;;) {
            if (isOp("|")) {
                advance();
                auto e = make(Expr::Kind::filter);
                e->name = expectName();
                // Dotted filter names are joined into one name, as in "a.b", before the lookup.
                while (isOp(".")) { // dotted filter names
                    advance();
                    e->name += "." + expectName();
                }
                // Unknown filter and test names are rejected while parsing, before any rendering.
                if (!hasFilter(e->name))
                    fail("no filter named '" + e->name + "'");
                e->children.push_back(std::move(node));
                if (isOp("("))
                    parseArguments(*e);
                // Chained filters nest left to right: "x|a|b" applies b to the result of a.
                node = std::move(e);
            } else if (isName("is")) {
                advance();
                auto e = make(Expr::Kind::test);
                if (isName("not")) {
                    e->negated = true;
                    advance();
                }
                e->name = expectName();
                if (!hasTest(e->name))
                    fail("no test named '" + e->name + "'");
                e->children.push_back(std::move(node));
                if (isOp("(")) {
                    parseArguments(*e);
                } else if ((current().type == TokenType::name && !isName("else") && !isName("or") &&
                            !isName("and") && !isName("if") && !isName("in") && !isName("not") &&
                            !isName("is")) ||
                           current().type == TokenType::string || current().type == TokenType::integer ||
                           current().type == TokenType::floating || isOp("[") || isOp("{")) {
                    // One argument without parentheses: "is divisibleby 3", "is sameas none".
                    e->argNames.push_back("");
                    e->children.push_back(parsePostfix(parsePrimary()));
                }
                node = std::move(e);
            } else if (isOp("(")) {
                auto e = make(Expr::Kind::call);
                e->children.push_back(std::move(node));
                parseArguments(*e);
                node = std::move(e);
            } else {
                return node;
            }
        }
    }

    std::vector<Token> tokens_;
    // Index into tokens_ of the current token.
    size_t pos_ = 0;
    // Current nesting count, shared by all Nesting guards and checked against maximumNesting.
    int depth_ = 0;
};

} // namespace

Body parseTemplate(std::vector<Token> tokens) {
    // Expects tokens as produced by tokenize, ending with the end token.
    return Parser(std::move(tokens)).parseAll();
}

} // namespace morva::jinja
