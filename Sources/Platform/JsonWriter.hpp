#pragma once
// Deterministic JSON bytes for the files whose form we fix: object keys in ascending byte
// order, whole doubles without a fraction (30.0 as 30), non-ASCII text as raw UTF-8.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace morva {

struct JsonWriteOptions {
    bool pretty = true;         // two-space indent, one member per line
    bool escapeSlashes = false; // write "/" as "\/"
};

// Throws std::invalid_argument for non-finite numbers and strings that are not valid UTF-8.
std::string writeJson(const nlohmann::json& value, JsonWriteOptions options = {});

// Appends `text` as a quoted JSON string: the two-character escapes where JSON has them, other
// control characters as \u00XX, everything else (UTF-8 included) as it is. `text` must be valid
// UTF-8; each caller decides what to do with text that is not.
void appendJsonQuoted(std::string& out, std::string_view text, bool escapeSlashes);

// Formats a double as the writer does: whole values without a fraction, others in the
// shortest form that reads back to the same value.
std::string formatJsonDouble(double value);

} // namespace morva
