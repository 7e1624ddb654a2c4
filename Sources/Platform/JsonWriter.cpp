/*
 * Serializes an nlohmann::json value by recursive descent into one string. writeValue dispatches
 * on the type, strings and keys go through a UTF-8 check and appendJsonQuoted, and doubles go
 * through formatJsonDouble. Binary or discarded values, invalid UTF-8 and non-finite numbers throw
 * std::invalid_argument, and writeJson's partial string is discarded.
 */
#include "Platform/JsonWriter.hpp"

#include "Platform/Unicode.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace morva {
namespace {

void writeString(std::string& out, const std::string& s, bool escapeSlashes) {
    if (!unicode::isValidUtf8(s))
        throw std::invalid_argument("JSON string is not valid UTF-8");
    appendJsonQuoted(out, s, escapeSlashes);
}

void newline(std::string& out, bool pretty, int depth) {
    if (!pretty)
        return;
    out.push_back('\n');
    // At depth 2 a line starts with four spaces; compact output adds nothing here.
    out.append(static_cast<size_t>(depth) * 2, ' ');
}

void writeValue(std::string& out, const nlohmann::json& v, const JsonWriteOptions& o, int depth) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
    case T::null:
        out += "null";
        break;
    case T::boolean:
        out += v.get<bool>() ? "true" : "false";
        break;
    case T::number_integer:
        out += std::to_string(v.get<int64_t>());
        break;
    case T::number_unsigned:
        out += std::to_string(v.get<uint64_t>());
        break;
    case T::number_float:
        out += formatJsonDouble(v.get<double>());
        break;
    case T::string:
        writeString(out, v.get_ref<const std::string&>(), o.escapeSlashes);
        break;
    case T::array: {
        // Empty containers stay on one line even when pretty, as [] and {}.
        if (v.empty()) {
            out += "[]";
            break;
        }
        out.push_back('[');
        bool first = true;
        for (const auto& item : v) {
            if (!first)
                out.push_back(',');
            first = false;
            // The comma comes before the line break, so in pretty output every member line but the
            // last ends with a comma.
            newline(out, o.pretty, depth + 1);
            writeValue(out, item, o, depth + 1);
        }
        newline(out, o.pretty, depth);
        out.push_back(']');
        break;
    }
    case T::object: {
        if (v.empty()) {
            out += "{}";
            break;
        }
        // nlohmann::json keeps members in a std::map, so iteration is already in byte order.
        out.push_back('{');
        bool first = true;
        for (const auto& [key, item] : v.items()) {
            if (!first)
                out.push_back(',');
            first = false;
            newline(out, o.pretty, depth + 1);
            writeString(out, key, o.escapeSlashes);
            // Pretty output puts a blank on both sides of the colon, as in "a" : 1.
            out += o.pretty ? " : " : ":";
            writeValue(out, item, o, depth + 1);
        }
        newline(out, o.pretty, depth);
        out.push_back('}');
        break;
    }
    case T::binary:
    case T::discarded:
        throw std::invalid_argument("JSON value cannot be written");
    }
}

} // namespace

void appendJsonQuoted(std::string& out, std::string_view text, bool escapeSlashes) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '/':
            out += escapeSlashes ? "\\/" : "/";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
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
        default:
            if (c < 0x20) {
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 15]);
            } else {
                out.push_back(ch);
            }
        }
    }
    out.push_back('"');
}

std::string formatJsonDouble(double value) {
    if (!std::isfinite(value))
        throw std::invalid_argument("JSON cannot hold a non-finite number");
    char buf[64];
    // Whole values below 1e17 in magnitude print as integers, 30.0 as 30 and -0.0 as 0. The bound
    // keeps the int64_t cast in range, and larger whole values fall through to the shortest form,
    // 1e20 as 1e+20.
    if (value == std::trunc(value) && std::fabs(value) < 1e17) {
        auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(value));
        return std::string(buf, r.ptr);
    }
    // Shortest form that reads back to the same double, 0.1 as 0.1. 64 bytes hold any double's
    // output.
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, r.ptr);
}

std::string writeJson(const nlohmann::json& value, JsonWriteOptions options) {
    std::string out;
    writeValue(out, value, options, 0);
    return out;
}

} // namespace morva
