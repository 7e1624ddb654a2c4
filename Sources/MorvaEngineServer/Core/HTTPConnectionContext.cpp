/*
 * Looks up a request header by name, ignoring letter case, and returns the first matching header's
 * value or nothing when none matches.
 */
#include "MorvaEngineServer/Core/HTTPConnectionContext.hpp"

#include <strings.h>

namespace morva {

std::optional<std::string_view> HTTPRequestHead::firstHeader(std::string_view name) const {
    for (const auto& [field, value] : headers)
        if (field.size() == name.size() && ::strncasecmp(field.data(), name.data(), name.size()) == 0)
            return std::string_view(value);
    return std::nullopt;
}

} // namespace morva
