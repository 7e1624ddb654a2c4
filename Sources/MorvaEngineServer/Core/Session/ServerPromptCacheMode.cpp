/*
 * Converts the prompt cache mode to and from its configuration text.
 */
#include "MorvaEngineServer/Core/Session/ServerPromptCacheMode.hpp"

namespace morva {

std::optional<ServerPromptCacheMode> serverPromptCacheModeFromText(std::string_view text) {
    if (text == "off")
        return ServerPromptCacheMode::off;
    if (text == "single-prefix")
        return ServerPromptCacheMode::singlePrefix;
    return std::nullopt;
}

std::string_view text(ServerPromptCacheMode mode) {
    // Any mode other than `off` prints as "single-prefix", so the two functions round-trip.
    return mode == ServerPromptCacheMode::off ? "off" : "single-prefix";
}

} // namespace morva
