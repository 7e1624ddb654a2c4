#pragma once
// Unicode services over ICU, on UTF-8 strings.

#include <string>
#include <string_view>

namespace morva::unicode {

// True when `text` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool isValidUtf8(std::string_view text) noexcept;

// Canonical composition (NFC). Malformed UTF-8 is replaced by U+FFFD first.
std::string nfc(std::string_view text);

// Canonical decomposition (NFD).
std::string nfd(std::string_view text);

// Full (context-sensitive, length-changing) lower-case mapping in the given ICU locale.
std::string lowercased(std::string_view text, const char* locale = "en_US_POSIX");

} // namespace morva::unicode
