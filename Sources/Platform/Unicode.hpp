#pragma once
// Unicode services over ICU, on UTF-8 strings.
//
// Text that people read is measured in characters, a character being an extended grapheme
// cluster, and two texts are equal when they are canonically equivalent. Most text the engine
// handles is ASCII, so every operation here answers ASCII input without calling into ICU.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace morva::unicode {

// True when every byte is below 0x80.
bool isAscii(std::string_view text) noexcept;

// True when `text` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool isValidUtf8(std::string_view text) noexcept;

// Canonical composition (NFC). Malformed UTF-8 is replaced by U+FFFD first.
std::string nfc(std::string_view text);

// Canonical decomposition (NFD).
std::string nfd(std::string_view text);

// Full (context-sensitive, length-changing) lower-case mapping in the given ICU locale.
std::string lowercased(std::string_view text, const char* locale = "en_US_POSIX");

// --- Characters (extended grapheme clusters, UAX #29) ---

// The characters of `text` in order, as views into `text` (nothing is copied). Malformed
// bytes segment as U+FFFD would.
std::vector<std::string_view> graphemeClusters(std::string_view text);

// The number of characters of `text`.
std::size_t graphemeCount(std::string_view text);

// --- Canonical equivalence ---

// True when the two texts are canonically equivalent (equal NFC forms).
bool canonicallyEqual(std::string_view a, std::string_view b);

// Orders texts by the Unicode scalar values of their NFC forms (negative, zero, positive).
// Zero exactly when the texts are canonically equivalent, so it can key ordered containers.
int canonicalCompare(std::string_view a, std::string_view b);

struct CanonicalLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return canonicalCompare(a, b) < 0; }
};

// --- Character properties, judged by a character's first scalar ---

// The first scalar of `text`; U+FFFD when it is empty or starts with a malformed sequence.
char32_t firstScalar(std::string_view text) noexcept;

bool isAlphabetic(char32_t scalar) noexcept;   // the Alphabetic property
bool hasNumericType(char32_t scalar) noexcept; // any Numeric_Type other than None
bool isWhiteSpace(char32_t scalar) noexcept;   // the White_Space property

// The same tests applied to the first scalar of a character.
inline bool isLetter(std::string_view character) noexcept {
    return isAlphabetic(firstScalar(character));
}
inline bool isNumber(std::string_view character) noexcept {
    return hasNumericType(firstScalar(character));
}
inline bool isWhitespace(std::string_view character) noexcept {
    return isWhiteSpace(firstScalar(character));
}

// `text` without White_Space scalars (spaces of every script, tabs, line and paragraph breaks)
// at either end. Malformed bytes count as U+FFFD, which is kept.
std::string_view trimmingWhiteSpace(std::string_view text) noexcept;

// Appends the UTF-8 form of `scalar` (U+FFFD for surrogates and values past U+10FFFF).
void appendUtf8(std::string& out, char32_t scalar);

// `text` with every malformed sequence replaced by U+FFFD; unchanged when already valid.
std::string replacingInvalidUtf8(std::string_view text);

} // namespace morva::unicode
