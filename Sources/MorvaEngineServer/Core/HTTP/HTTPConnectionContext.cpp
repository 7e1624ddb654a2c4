/*
 * Supplies the case-blind comparison, blank trimming and header lookup that request heads use;
 * lookup scans headers in arrival order, so a repeated name yields its earliest value.
 */
#include "MorvaEngineServer/Core/HTTP/HTTPConnectionContext.hpp"

#include <strings.h>

namespace morva {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view withoutSurroundingBlanks(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    // For " a b\t" the first kept index is 1 and the last is 3, so the length is 3 and the result
    // is "a b".
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::optional<std::string_view> HTTPRequestHead::firstHeader(std::string_view name) const {
    for (const auto& [field, value] : headers)
        if (equalsIgnoringCase(field, name))
            return std::string_view(value);
    return std::nullopt;
}

} // namespace morva
