/*
 * Names the four read-ahead advice modes and converts each mode to and from its text. `rawValue`
 * and `rdAdvicePolicyModeFromRawValue` round-trip every enumerator.
 */
#pragma once
// The read-ahead advice policy for routed-expert reads.

#include <optional>
#include <string_view>

namespace morva {

enum class RDAdvicePolicyMode { defaultMode, off, bounded, adaptive };

constexpr std::string_view rawValue(RDAdvicePolicyMode mode) noexcept {
    switch (mode) {
    case RDAdvicePolicyMode::defaultMode:
        return "default";
    case RDAdvicePolicyMode::off:
        return "off";
    case RDAdvicePolicyMode::bounded:
        return "bounded";
    case RDAdvicePolicyMode::adaptive:
        return "adaptive";
    }
    // Reached only for a value outside the four enumerators, such as one cast from an integer; it
    // reads as "off".
    return "off";
}

// Exact and case-sensitive; any other text gives no value.
constexpr std::optional<RDAdvicePolicyMode> rdAdvicePolicyModeFromRawValue(std::string_view raw) noexcept {
    // The text "default" maps to `defaultMode`, whose enumerator name differs from its text.
    if (raw == "default")
        return RDAdvicePolicyMode::defaultMode;
    if (raw == "off")
        return RDAdvicePolicyMode::off;
    if (raw == "bounded")
        return RDAdvicePolicyMode::bounded;
    if (raw == "adaptive")
        return RDAdvicePolicyMode::adaptive;
    return std::nullopt;
}

} // namespace morva
