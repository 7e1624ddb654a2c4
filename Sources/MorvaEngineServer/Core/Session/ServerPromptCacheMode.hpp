#pragma once
// Whether the model session keeps the key-value rows of the last conversation for the next
// request ("single-prefix") or starts every request from position 0 ("off").

#include <optional>
#include <string_view>

namespace morva {

enum class ServerPromptCacheMode { off, singlePrefix };

// Exactly "off" or "single-prefix"; nothing for any other text.
std::optional<ServerPromptCacheMode> serverPromptCacheModeFromText(std::string_view text);
std::string_view text(ServerPromptCacheMode mode);

} // namespace morva
