/*
 * Turns template source into a flat token stream: text runs, begin and end markers for "{{ }}" and
 * "{% %}" tags, and the names, numbers, strings and operators inside tags. tokenize normalises
 * line breaks and hands the text to Lexer::run, which alternates between copying text up to the
 * next tag and lexing that tag. Along the way it applies the "-" and "+" whitespace markers,
 * lstrip_blocks and trim_blocks. Comments emit no tokens, and a raw block emits at most one text
 * token. Line numbers come from the source's newlines, including stripped ones, and every stream
 * returned ends with an end token that the parser relies on.
 */
#include "MorvaEngine/Tokenization/Jinja/JinjaSyntax.hpp"

#include "Platform/Unicode.hpp"

#include <unicode/utf8.h>

namespace morva::jinja {

bool isPythonSpace(char32_t c) {
    if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F))
        return true;
    return c >= 0x80 && unicode::isWhiteSpace(c);
}

namespace {

// The byte length of the whitespace that ends `text` (Python's rstrip()).
size_t trailingSpace(std::string_view text) {
    // Walks backward one code point at a time, so multi-byte whitespace is removed whole; a
    // malformed sequence (c < 0) ends the walk. For "ab \n" the result is 2.
    size_t end = text.size();
    while (end > 0) {
        int32_t i = static_cast<int32_t>(end);
        UChar32 c;
        U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), 0, i, c);
        if (c < 0 || !isPythonSpace(static_cast<char32_t>(c)))
            break;
        end = static_cast<size_t>(i);
    }
    return text.size() - end;
}

// The byte length of the whitespace that begins `text`.
size_t leadingSpace(std::string_view text) {
    // Mirror of trailingSpace going forward with U8_NEXT; it also stops at the first malformed
    // sequence.
    size_t i = 0;
    while (i < text.size()) {
        int32_t next = static_cast<int32_t>(i);
        UChar32 c;
        U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), next, static_cast<int32_t>(text.size()), c);
        if (c < 0 || !isPythonSpace(static_cast<char32_t>(c)))
            break;
        i = static_cast<size_t>(next);
    }
    return i;
}

bool isNameStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isNameChar(char c) {
    return isNameStart(c) || (c >= '0' && c <= '9');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

class Lexer {
  public:
    explicit Lexer(std::string source) : src_(std::move(source)) {}

    // Each pass handles the text before one tag and then the tag itself, leaving pos_ just past
    // the tag and any whitespace its end marker consumed.
    std::vector<Token> run() {
        while (pos_ < src_.size()) {
            size_t start = findTagStart(pos_);
            if (start == std::string::npos) {
                emitText(src_.substr(pos_));
                pos_ = src_.size();
                break;
            }
            // findTagStart guarantees start + 1 is in range, so kind is one of '{', '%' or '#'.
            char kind = src_[start + 1];
            size_t inner = start + 2;
            char modifier = 0;
            if (inner < src_.size() && (src_[inner] == '-' || src_[inner] == '+'))
                modifier = src_[inner++];
            std::string text = src_.substr(pos_, start - pos_);
            if (modifier == '-') {
                // "-" after the opening brace strips all whitespace before the tag, including
                // newlines.
                text.resize(text.size() - trailingSpace(text));
            } else if (modifier != '+' && kind != '{') {
                // lstrip_blocks: a block or comment tag alone on its line after indentation.
                size_t lineBegin = text.rfind('\n');
                // lineBegin is where the last line of the text starts. For text "a\n   " before
                // "{%", lineBegin is 2 and the three spaces are all whitespace, so the text
                // shrinks to "a\n". When the text has no newline, stripping happens only if it
                // began at the start of a line (lineStarting_).
                lineBegin = lineBegin == std::string::npos ? 0 : lineBegin + 1;
                if ((lineBegin > 0 || lineStarting_) && lineBegin < text.size() &&
                    trailingSpace(std::string_view(text).substr(lineBegin)) == text.size() - lineBegin)
                    text.resize(lineBegin);
            }
            emitText(text);
            // Counts newlines in the original span, so stripped text still advances line_.
            advanceLines(pos_, start);
            if (kind == '#') {
                comment(inner);
            } else if (kind == '%' && rawBlock(inner)) {
                // handled
            } else {
                tag(kind, inner);
            }
            // Records whether the next text run begins at the start of a line, for the lstrip
            // check when that run has no newline of its own.
            lineStarting_ = pos_ > 0 && src_[pos_ - 1] == '\n';
        }
        // The parser's cursor stops on this final token and never reads past it.
        tokens_.push_back({TokenType::end, "", line_});
        return std::move(tokens_);
    }

  private:
    size_t findTagStart(size_t from) const {
        // A '{' not followed by '{', '%' or '#' stays plain text, and the search resumes just
        // after it.
        for (size_t i = src_.find('{', from); i != std::string::npos; i = src_.find('{', i + 1))
            if (i + 1 < src_.size() && (src_[i + 1] == '{' || src_[i + 1] == '%' || src_[i + 1] == '#'))
                return i;
        return std::string::npos;
    }

    void advanceLines(size_t from, size_t to) {
        for (size_t i = from; i < to; ++i)
            line_ += src_[i] == '\n';
    }

    void emitText(std::string text) {
        // Empty pieces, such as text fully removed by stripping, produce no token.
        if (!text.empty())
            tokens_.push_back({TokenType::text, std::move(text), line_});
    }

    [[noreturn]] void fail(const std::string& what) const {
        throw TemplateError("template syntax error (line " + std::to_string(line_) + "): " + what);
    }

    // After an end marker: "-" strips all following whitespace, "+" keeps it, and a plain
    // block end drops one newline (trim_blocks).
    void afterEnd(size_t end, char modifier, bool isBlock) {
        pos_ = end;
        if (modifier == '-')
            pos_ += leadingSpace(std::string_view(src_).substr(pos_));
        else if (modifier != '+' && isBlock && pos_ < src_.size() && src_[pos_] == '\n')
            ++pos_;
        // Newlines swallowed by stripping still count toward line_.
        advanceLines(end, pos_);
    }

    void comment(size_t inner) {
        size_t close = src_.find("#}", inner);
        if (close == std::string::npos)
            fail("missing end of comment tag");
        advanceLines(inner, close);
        // The modifier is the character just before "#}". The close > inner test keeps the opening
        // '-' of "{#-#}" from also counting as a closing one.
        char modifier =
            close > inner && (src_[close - 1] == '-' || src_[close - 1] == '+') ? src_[close - 1] : 0;
        // Comments are treated as blocks, so a plain "#}" also drops one following newline.
        afterEnd(close + 2, modifier, true);
    }

    // "{% raw %}...{% endraw %}": the text between is output as it stands.
    bool rawBlock(size_t inner) {
        size_t i = inner + leadingSpace(std::string_view(src_).substr(inner));
        // Rejects names that only begin with "raw", such as "rawtext". Any tag that is not exactly
        // "raw" with an optional '-' before "%}" falls back to ordinary tag lexing.
        if (src_.compare(i, 3, "raw") != 0 || (i + 3 < src_.size() && isNameChar(src_[i + 3])))
            return false;
        i += 3;
        i += leadingSpace(std::string_view(src_).substr(i));
        char openModifier = 0;
        if (i < src_.size() && src_[i] == '-')
            openModifier = '-', ++i;
        if (src_.compare(i, 2, "%}") != 0)
            return false;
        size_t contentBegin = i + 2;
        if (openModifier == '-')
            contentBegin += leadingSpace(std::string_view(src_).substr(contentBegin));
        // Scans every "{%" in turn until one holds "endraw" followed by "%}". Tags of any other
        // kind inside the raw content are left untouched.
        for (size_t search = contentBegin;;) {
            size_t open = src_.find("{%", search);
            if (open == std::string::npos)
                fail("missing end of raw directive");
            size_t j = open + 2;
            char modifier = 0;
            if (j < src_.size() && (src_[j] == '-' || src_[j] == '+'))
                modifier = src_[j++];
            j += leadingSpace(std::string_view(src_).substr(j));
            if (src_.compare(j, 6, "endraw") == 0) {
                j += 6;
                j += leadingSpace(std::string_view(src_).substr(j));
                char closeModifier = 0;
                if (j < src_.size() && (src_[j] == '-' || src_[j] == '+'))
                    closeModifier = src_[j++];
                if (src_.compare(j, 2, "%}") == 0) {
                    std::string content = src_.substr(contentBegin, open - contentBegin);
                    if (modifier == '-')
                        content.resize(content.size() - trailingSpace(content));
                    emitText(content);
                    // Counts lines from the opening tag through the end of "endraw", covering the
                    // whole raw content.
                    advanceLines(inner, j);
                    afterEnd(j + 2, closeModifier, true);
                    return true;
                }
            }
            search = open + 2;
        }
    }

    void tag(char kind, size_t inner) {
        bool isBlock = kind == '%';
        // Tokens between this begin token and its matching end token are produced by the loop
        // below.
        tokens_.push_back({isBlock ? TokenType::blockBegin : TokenType::variableBegin, "", line_});
        size_t i = inner;
        int depth = 0;
        const char* close = isBlock ? "%}" : "}}";
        for (;;) {
            size_t space = leadingSpace(std::string_view(src_).substr(i));
            advanceLines(i, i + space);
            i += space;
            if (i >= src_.size())
                fail(std::string("unexpected end of template, expected '") + close + "'");
            // Only at bracket depth 0 can the close marker end the tag. In "{{ {'a': {'b': 1}}
            // }}", the "}}" after 1 arrives at depth 2 and is lexed as two '}' operators, and only
            // the last "}}" ends the tag.
            if (depth == 0) {
                char modifier = 0;
                size_t j = i;
                // A '-' directly before the close marker is a modifier; elsewhere it is the minus
                // operator. '+' is a modifier only in block tags.
                if (src_[j] == '-' || (isBlock && src_[j] == '+'))
                    modifier = src_[j++];
                if (src_.compare(j, 2, close) == 0) {
                    tokens_.push_back({isBlock ? TokenType::blockEnd : TokenType::variableEnd, "", line_});
                    afterEnd(j + 2, modifier, isBlock);
                    return;
                }
            }
            char c = src_[i];
            if (isNameStart(c)) {
                size_t j = i;
                while (j < src_.size() && isNameChar(src_[j]))
                    ++j;
                tokens_.push_back({TokenType::name, src_.substr(i, j - i), line_});
                i = j;
            } else if (isDigit(c)) {
                i = number(i);
            } else if (c == '\'' || c == '"') {
                i = stringLiteral(i);
            } else {
                // Two-character operators come first, so "//" wins over "/" and "==" over "=".
                static const char* operators[] = {"//", "**", "==", "!=", ">=", "<=", "+", "-", "*",
                                                  "/",  "%",  "~",  "<",  ">",  "=",  "(", ")", "[",
                                                  "]",  "{",  "}",  ",",  ".",  ":",  "|"};
                bool matched = false;
                for (const char* op : operators) {
                    size_t n = std::char_traits<char>::length(op);
                    if (src_.compare(i, n, op) == 0) {
                        if (n == 1 && (c == '(' || c == '[' || c == '{'))
                            ++depth;
                        if (n == 1 && (c == ')' || c == ']' || c == '}')) {
                            if (depth == 0)
                                fail(std::string("unexpected '") + c + "'");
                            --depth;
                        }
                        tokens_.push_back({TokenType::op, op, line_});
                        i += n;
                        matched = true;
                        break;
                    }
                }
                if (!matched)
                    fail(std::string("unexpected char '") + c + "'");
            }
        }
    }

    size_t number(size_t i) {
        size_t j = i;
        // An underscore is taken only when a digit follows it, so "1_000" is accepted while a
        // trailing "1_" ends the number before the underscore.
        auto digits = [&] {
            while (j < src_.size() &&
                   (isDigit(src_[j]) || (src_[j] == '_' && j + 1 < src_.size() && isDigit(src_[j + 1]))))
                ++j;
        };
        digits();
        bool isFloat = false;
        // After '.', neither a fraction nor an exponent is read. "x.0.1" therefore lexes as the
        // integers 0 and 1, which the parser turns into two item lookups.
        bool afterDot =
            !tokens_.empty() && tokens_.back().type == TokenType::op && tokens_.back().value == ".";
        if (!afterDot && j + 1 < src_.size() && src_[j] == '.' && isDigit(src_[j + 1])) {
            ++j;
            digits();
            isFloat = true;
        }
        // An exponent counts only when a digit follows the optional sign. In "1e" the number is
        // the integer 1, and "e" becomes a separate name.
        if (!afterDot && j < src_.size() && (src_[j] == 'e' || src_[j] == 'E')) {
            size_t k = j + 1;
            if (k < src_.size() && (src_[k] == '+' || src_[k] == '-'))
                ++k;
            if (k < src_.size() && isDigit(src_[k])) {
                j = k;
                digits();
                isFloat = true;
            }
        }
        std::string text;
        // Underscores are dropped, so "1_000" yields the token text "1000".
        for (size_t k = i; k < j; ++k)
            if (src_[k] != '_')
                text += src_[k];
        tokens_.push_back({isFloat ? TokenType::floating : TokenType::integer, text, line_});
        return j;
    }

    size_t stringLiteral(size_t i) {
        char quote = src_[i];
        std::string value;
        size_t j = i + 1;
        for (;;) {
            if (j >= src_.size())
                fail("unterminated string");
            char c = src_[j];
            if (c == quote)
                break;
            if (c == '\n')
                ++line_;
            if (c != '\\') {
                value += c;
                ++j;
                continue;
            }
            if (j + 1 >= src_.size())
                fail("unterminated string");
            char e = src_[j + 1];
            j += 2;
            switch (e) {
            case 'n':
                value += '\n';
                break;
            case 't':
                value += '\t';
                break;
            case 'r':
                value += '\r';
                break;
            case '0':
                value += '\0';
                break;
            case 'a':
                value += '\a';
                break;
            case 'b':
                value += '\b';
                break;
            case 'f':
                value += '\f';
                break;
            case 'v':
                value += '\v';
                break;
            case '\\':
                value += '\\';
                break;
            case '\'':
                value += '\'';
                break;
            case '"':
                value += '"';
                break;
            case '\n':
                break; // a backslash before a line break joins the lines
            case 'x':
            case 'u':
            case 'U': {
                size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
                if (j + n > src_.size())
                    fail("truncated \\" + std::string(1, e) + " escape");
                uint32_t code = 0;
                for (size_t k = 0; k < n; ++k) {
                    char h = src_[j + k];
                    int d = isDigit(h)               ? h - '0'
                            : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                            : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                                     : -1;
                    if (d < 0)
                        fail("truncated \\" + std::string(1, e) + " escape");
                    code = code * 16 + static_cast<uint32_t>(d);
                }
                j += n;
                if (code > 0x10FFFF)
                    fail("illegal Unicode character in escape");
                unicode::appendUtf8(value, code);
                break;
            }
            default: // an unknown escape keeps its backslash, as in Python
                value += '\\';
                value += e;
            }
        }
        tokens_.push_back({TokenType::string, std::move(value), line_});
        // Returns the index just past the closing quote; the token carries the line on which the
        // literal ends.
        return j + 1;
    }

    std::string src_;
    // Byte index of the next unread character of src_.
    size_t pos_ = 0;
    int line_ = 1;
    // Starts true because the template itself begins at the start of a line.
    bool lineStarting_ = true;
    std::vector<Token> tokens_;
};

} // namespace

std::vector<Token> tokenize(std::string_view source) {
    // Line breaks become "\n" and one final line break is dropped (keep_trailing_newline off).
    std::string text;
    text.reserve(source.size());
    // "\r\n" and a lone "\r" each become a single "\n", so "a\r\nb" becomes "a\nb".
    for (size_t i = 0; i < source.size(); ++i) {
        if (source[i] == '\r') {
            text += '\n';
            if (i + 1 < source.size() && source[i + 1] == '\n')
                ++i;
        } else {
            text += source[i];
        }
    }
    // Only one final newline is removed: "a\n\n" becomes "a\n".
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return Lexer(std::move(text)).run();
}

} // namespace morva::jinja
