/*
 * Runs the pre-tokenizer steps over a list of pieces, each step mapping every piece, in order, to
 * zero or more new pieces. A Split step cuts at a literal pattern. A Metaspace step replaces
 * spaces with a marker, may prefix the marker, and may cut before each marker. Each piece records
 * whether it begins at the start of the whole text; only the first span of such a piece keeps that
 * flag, and Metaspace's "first" scheme reads it.
 */
#include "MorvaEngine/Tokenization/Pretrained/PreTokenizer.hpp"

#include "MorvaEngine/Tokenization/Pretrained/Normalizer.hpp"

namespace morva {
namespace {

// Cuts `piece` at every occurrence of `pattern` and places the delimiters as `behavior` says.
// Empty results are dropped.
void splitPiece(const PreTokenizer::Piece& piece, std::string_view pattern, SplitBehavior behavior,
                std::vector<PreTokenizer::Piece>& out) {
    std::string_view text = piece.text;
    struct Span {
        size_t begin, end;
        bool match;
    };
    // Spans alternate between text and matches and cover the piece from end to end. For example,
    // "a--b" with pattern "-" gives a, -, -, b.
    std::vector<Span> spans;
    size_t from = 0;
    for (;;) {
        size_t hit = text.find(pattern, from);
        if (hit == std::string_view::npos)
            break;
        if (hit > from)
            spans.push_back({from, hit, false});
        spans.push_back({hit, hit + pattern.size(), true});
        from = hit + pattern.size();
    }
    if (from < text.size())
        spans.push_back({from, text.size(), false});

    std::vector<Span> merged;
    switch (behavior) {
    // For "a--b": removed gives a, b; isolated gives a, -, -, b; contiguous gives a, --, b.
    case SplitBehavior::removed:
        for (const Span& s : spans)
            if (!s.match)
                merged.push_back(s);
        break;
    case SplitBehavior::isolated:
        merged = spans;
        break;
    case SplitBehavior::contiguous:
        for (const Span& s : spans) {
            if (s.match && !merged.empty() && merged.back().match && merged.back().end == s.begin)
                merged.back().end = s.end;
            else
                merged.push_back(s);
        }
        break;
    // Each delimiter joins the text before it, and a delimiter that follows another delimiter
    // stands alone, so "a--b" gives a-, -, b.
    case SplitBehavior::mergedWithPrevious:
        for (const Span& s : spans) {
            if (s.match && !merged.empty() && !merged.back().match) {
                merged.back().end = s.end;
                merged.back().match = true; // closed: the next text starts a new piece
            } else {
                merged.push_back(s);
            }
        }
        break;
    // A delimiter waits for the next span and takes it in, so a run of delimiters chains together
    // and "a--b" gives a, --b.
    case SplitBehavior::mergedWithNext: {
        bool pendingDelimiter = false;
        for (const Span& s : spans) {
            if (pendingDelimiter) {
                merged.back().end = s.end;
                pendingDelimiter = s.match;
            } else {
                merged.push_back(s);
                pendingDelimiter = s.match;
            }
        }
        break;
    }
    }
    for (const Span& s : merged) {
        if (s.end == s.begin)
            continue;
        // Only a span at offset 0 of a piece that began the text keeps atTextStart.
        out.push_back(
            {std::string(text.substr(s.begin, s.end - s.begin)), piece.atTextStart && s.begin == 0});
    }
}

} // namespace

std::vector<PreTokenizer::Piece> PreTokenizer::apply(std::string text, bool atTextStart) const {
    std::vector<Piece> pieces;
    pieces.push_back({std::move(text), atTextStart});
    for (const Step& step : steps) {
        std::vector<Piece> next;
        next.reserve(pieces.size());
        if (const auto* split = std::get_if<Split>(&step)) {
            for (const Piece& p : pieces)
                splitPiece(p, split->pattern, split->behavior, next);
        } else {
            const auto& meta = std::get<Metaspace>(step);
            for (Piece& p : pieces) {
                // Example with marker "_", scheme first, split on, at the start of the text:
                // "hello world" becomes "_hello_world" and then the pieces "_hello" and "_world".
                Piece replaced{replaceAll(p.text, " ", meta.replacement), p.atTextStart};
                bool prepend = meta.prependScheme == PrependScheme::always ||
                               (meta.prependScheme == PrependScheme::first && p.atTextStart);
                // No second marker is added when the text already starts with one.
                if (prepend && !replaced.text.starts_with(meta.replacement))
                    replaced.text.insert(0, meta.replacement);
                // Splitting attaches each marker to the word after it; without split, a piece that
                // ended up empty is dropped.
                if (meta.split)
                    splitPiece(replaced, meta.replacement, SplitBehavior::mergedWithNext, next);
                else if (!replaced.text.empty())
                    next.push_back(std::move(replaced));
            }
        }
        pieces = std::move(next);
    }
    return pieces;
}

} // namespace morva
