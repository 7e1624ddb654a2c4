#pragma once
// The normalizer chain of a tokenizer.json: literal replacements and prefixes, applied in order.
// A "Sequence" is flattened into its steps when the file is read.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace morva {

struct Normalizer {
    struct Replace {
        std::string pattern; // literal text, never empty
        std::string content;
    };
    struct Prepend {
        std::string prefix;
    };
    using Step = std::variant<Replace, Prepend>;

    std::vector<Step> steps;

    bool empty() const noexcept { return steps.empty(); }
    std::string apply(std::string_view text) const;
};

// Replaces every non-overlapping occurrence of `pattern` (scanning left to right).
std::string replaceAll(std::string_view text, std::string_view pattern, std::string_view content);

} // namespace morva
