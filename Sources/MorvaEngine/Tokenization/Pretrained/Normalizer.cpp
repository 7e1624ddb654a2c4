/*
 * Applies the normalizer's replacement and prefix steps in order, each step working on the output
 * of the one before.
 */
#include "MorvaEngine/Tokenization/Pretrained/Normalizer.hpp"

namespace morva {

std::string replaceAll(std::string_view text, std::string_view pattern, std::string_view content) {
    std::string out;
    // An empty pattern would be found at every position without advancing, so the text is returned
    // unchanged.
    if (pattern.empty())
        return std::string(text);
    out.reserve(text.size() + text.size() / 8);
    size_t from = 0;
    for (;;) {
        size_t hit = text.find(pattern, from);
        if (hit == std::string_view::npos)
            break;
        out.append(text.substr(from, hit - from));
        out.append(content);
        from = hit + pattern.size();
    }
    out.append(text.substr(from));
    return out;
}

std::string Normalizer::apply(std::string_view text) const {
    std::string current(text);
    // Example: Replace " " with "_" followed by Prepend "_" turns "a b" into "_a_b".
    for (const Step& step : steps) {
        if (const auto* replace = std::get_if<Replace>(&step)) {
            current = replaceAll(current, replace->pattern, replace->content);
        } else {
            const auto& prepend = std::get<Prepend>(step);
            // An empty text stays empty: there is nothing to prefix.
            if (!current.empty())
                current.insert(0, prepend.prefix);
        }
    }
    return current;
}

} // namespace morva
