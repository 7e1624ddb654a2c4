#pragma once
// The pre-tokenizer chain of a tokenizer.json: splits a normalized section into the words the
// model encodes one by one. A "Sequence" is flattened into its steps when the file is read.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace morva {

enum class SplitBehavior { removed, isolated, mergedWithPrevious, mergedWithNext, contiguous };
enum class PrependScheme { always, first, never };

struct PreTokenizer {
    struct Split {
        std::string pattern; // literal text, never empty
        SplitBehavior behavior = SplitBehavior::removed;
    };
    struct Metaspace {
        std::string replacement; // one character
        PrependScheme prependScheme = PrependScheme::always;
        bool split = true;
    };
    using Step = std::variant<Split, Metaspace>;

    struct Piece {
        std::string text;
        bool atTextStart = false; // the piece begins at offset 0 of the whole input
    };

    std::vector<Step> steps;

    // Splits one section; `atTextStart` tells whether it begins the whole input.
    std::vector<Piece> apply(std::string text, bool atTextStart) const;
};

} // namespace morva
