#pragma once
// The decoder chain of a tokenizer.json: turns the vocabulary pieces of ids back into text.
// A "Sequence" is flattened into its steps when the file is read.

#include <string>
#include <variant>
#include <vector>

namespace morva {

struct TokenDecoder {
    struct Replace {
        std::string pattern; // literal text, never empty
        std::string content;
    };
    struct ByteFallback {};
    struct Fuse {};
    struct Strip {
        std::string content; // one character
        size_t start = 0;
        size_t stop = 0;
    };
    using Step = std::variant<Replace, ByteFallback, Fuse, Strip>;

    std::vector<Step> steps;
    bool present = false; // false: the file has no decoder, pieces are joined with spaces

    std::string apply(std::vector<std::string> pieces) const;
};

// The byte of a byte-fallback piece "<0xHH>", or -1 for any other piece.
int byteFallbackValue(std::string_view piece) noexcept;

} // namespace morva
