/*
 * Holds the locale-independent ASCII helpers the remote layer uses for header fields, header
 * numbers, URLs and transport error messages. Header names match without regard to letter case,
 * and setHeader removes every match before appending, so exactly one field of that name remains.
 * The URL parser extracts only the scheme and host, which is what the redirect and credential
 * rules compare.
 */
#include "MorvaEngineRepack/Core/Remote/RemoteHttp.hpp"

#include <algorithm>

namespace morva {
namespace {

// Only A–Z are mapped; every other byte, including those above 0x7F, passes unchanged.
char lowerChar(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lowerChar(x) == lowerChar(y); });
}

// A scheme must begin with a letter; after that, digits and "+", "-" and "." are also allowed.
bool isSchemeChar(char c, bool first) {
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first)
        return alpha;
    return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

} // namespace

std::string asciiLowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = lowerChar(c);
    return out;
}

std::string_view trimWhitespace(std::string_view text) {
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

std::optional<uint64_t> parseHttpUnsigned(std::string_view text) {
    bool negative = false;
    // At most one sign is taken. "+5" gives 5 and "-0" gives 0, "-3" gives nothing, and "--1"
    // fails at the second "-".
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        // Any overflow rejects the text: "18446744073709551616", which is 2^64, fails on the final
        // add.
        if (__builtin_mul_overflow(value, uint64_t{10}, &value) ||
            __builtin_add_overflow(value, uint64_t(c - '0'), &value))
            return std::nullopt;
    }
    if (negative && value != 0)
        return std::nullopt;
    return value;
}

// Later duplicates of the same name are ignored.
std::optional<std::string> headerValue(const HttpHeaders& headers, std::string_view name) {
    for (const auto& h : headers)
        if (equalsIgnoringCase(h.name, name))
            return h.value;
    return std::nullopt;
}

void removeHeader(HttpHeaders& headers, std::string_view name) {
    std::erase_if(headers, [&](const HttpHeader& h) { return equalsIgnoringCase(h.name, name); });
}

void setHeader(HttpHeaders& headers, std::string_view name, std::string value) {
    removeHeader(headers, name);
    // The replacement goes to the end of the list, so field order can change.
    headers.push_back({std::string(name), std::move(value)});
}

std::optional<std::string> remoteHeader(const HttpResponse& response, std::string_view name) {
    return headerValue(response.headers, name);
}

// The message is built once here; equality compares only code and detail, from which the message
// follows.
RemoteTransportError::RemoteTransportError(Code code, std::string detail)
    : code_(code), detail_(std::move(detail)),
      message_(std::string("remote transport failed (") + codeName(code) + "): " + detail_) {}

const char* RemoteTransportError::codeName(Code code) {
    switch (code) {
    case Code::timedOut:
        return "timed out";
    case Code::networkConnectionLost:
        return "connection lost";
    case Code::cannotConnectToHost:
        return "cannot connect to host";
    case Code::dnsLookupFailed:
        return "host lookup failed";
    case Code::notConnectedToInternet:
        return "not connected";
    case Code::resourceUnavailable:
        return "resource unavailable";
    case Code::secureConnectionFailed:
        return "secure connection failed";
    case Code::unsupportedURL:
        return "unsupported URL";
    case Code::badServerResponse:
        return "bad server response";
    case Code::unknown:
        break;
    }
    return "unknown";
}

std::optional<RemoteURLParts> parseRemoteURL(std::string_view url) {
    // Spaces, control bytes and DEL anywhere reject the whole text; bytes at or above 0x80 are let
    // through.
    for (char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            return std::nullopt;
    size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return std::nullopt;
    for (size_t i = 0; i < colon; ++i)
        if (!isSchemeChar(url[i], i == 0))
            return std::nullopt;
    RemoteURLParts parts;
    parts.scheme = std::string(url.substr(0, colon));
    std::string_view rest = url.substr(colon + 1);
    // Without "//" there is no authority, so "mailto:x" yields a scheme and no host.
    if (!rest.starts_with("//"))
        return parts;
    rest.remove_prefix(2);
    // The authority ends at the first "/", "?" or "#", and user info is dropped up to the last
    // "@".
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view host;
    if (authority.starts_with('[')) {
        size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        host = authority.substr(1, close - 1);
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    if (!host.empty())
        parts.host = std::string(host);
    return parts;
}

std::optional<std::string> remoteURLHost(std::string_view url) {
    auto parts = parseRemoteURL(url);
    return parts ? parts->host : std::nullopt;
}

std::string redactRemoteURL(const std::optional<std::string>& url) {
    if (!url)
        return "<unknown>";
    if (!parseRemoteURL(*url))
        return "<redacted>";
    return url->substr(0, url->find_first_of("?#"));
}

// Adds one "/" only if `base` lacks one. Bytes outside letters, digits and the listed marks become
// uppercase %XX, so "a/b c" becomes "a%2Fb%20c", which stays one segment.
std::string appendingPathComponent(std::string_view base, std::string_view component) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out(base);
    if (out.empty() || out.back() != '/')
        out.push_back('/');
    for (unsigned char c : component) {
        bool plain =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

} // namespace morva
