/*
 * Builds two byte tries of added tokens and scans text for their matches: one trie is keyed by raw
 * content, the other by the normalizer's output for tokens marked normalized. The constructor
 * fills the content and id maps first, so only the last entry for each content reaches a trie.
 * find walks a trie from each byte and keeps the longest token that ends along the path. It then
 * refuses that token or widens it, according to the token's flags. The neighbour tests decode
 * UTF-8 with ICU, where a negative code point stands for empty or malformed text.
 */
#include "MorvaEngine/Tokenization/Pretrained/AddedVocabulary.hpp"

#include <algorithm>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace morva {
namespace {

// Decodes the first code point. U8_NEXT yields a negative value for a malformed sequence and empty
// text gives U_SENTINEL, and the predicates below reject both.
UChar32 firstCharacter(std::string_view text) {
    if (text.empty())
        return U_SENTINEL;
    int32_t i = 0;
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
    return c;
}

UChar32 lastCharacter(std::string_view text) {
    if (text.empty())
        return U_SENTINEL;
    int32_t i = static_cast<int32_t>(text.size());
    UChar32 c;
    // Steps back from the end to the start of the last character, so a multi-byte character is
    // read whole.
    U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), 0, i, c);
    return c;
}

bool isWhitespace(UChar32 c) {
    return c >= 0 && u_isUWhiteSpace(c);
}

// A word character: alphabetic, numeric (Nd, Nl, No) or the underscore.
bool isWordCharacter(UChar32 c) {
    // Negative values mark empty or malformed text and count as non-word characters, so an edge of
    // the text acts as a word boundary.
    if (c < 0)
        return false;
    if (c == '_' || u_hasBinaryProperty(c, UCHAR_ALPHABETIC))
        return true;
    int8_t type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

} // namespace

AddedVocabulary::AddedVocabulary(std::vector<Token> tokens, const Normalizer& normalizer)
    : tokens_(std::move(tokens)) {
    // Both tries start with a root node at index 0 and an all-empty first-byte table, so find can
    // index rootChild with any byte.
    std::fill(std::begin(raw_.rootChild), std::end(raw_.rootChild), -1);
    std::fill(std::begin(normalized_.rootChild), std::end(normalized_.rootChild), -1);
    raw_.nodes.emplace_back();
    normalized_.nodes.emplace_back();
    for (size_t i = 0; i < tokens_.size(); ++i) {
        const Token& t = tokens_[i];
        // A later entry with the same content or id replaces the earlier one, as in the file.
        byContent_[t.content] = i;
        byId_[t.id] = i;
    }
    for (size_t i = 0; i < tokens_.size(); ++i) {
        const Token& t = tokens_[i];
        // Only the entry that byContent_ kept is inserted, so no trie node holds a token whose
        // content a later entry reused; entries with empty content are skipped.
        if (t.content.empty() || byContent_[t.content] != i)
            continue;
        if (t.normalized) {
            std::string key = normalizer.apply(t.content);
            // A token whose normalized form is empty could never be found in normalized text, so
            // it is left out.
            if (!key.empty())
                insert(normalized_, key, static_cast<int32_t>(i));
        } else {
            insert(raw_, t.content, static_cast<int32_t>(i));
        }
    }
}

void AddedVocabulary::insert(Trie& trie, std::string_view text, int32_t token) {
    int32_t node = 0;
    for (size_t k = 0; k < text.size(); ++k) {
        unsigned char b = static_cast<unsigned char>(text[k]);
        // Children stay sorted by byte, so lower_bound finds either the existing edge or the
        // position that keeps the order when a new edge is inserted.
        auto& children = trie.nodes[static_cast<size_t>(node)].children;
        auto it = std::lower_bound(children.begin(), children.end(), b,
                                   [](const auto& child, unsigned char v) { return child.first < v; });
        if (it != children.end() && it->first == b) {
            node = it->second;
            continue;
        }
        int32_t created = static_cast<int32_t>(trie.nodes.size());
        children.insert(it, {b, created});
        // rootChild mirrors the root's children, so find can start a match with one array read
        // instead of a search.
        if (node == 0)
            trie.rootChild[b] = created;
        trie.nodes.emplace_back();
        node = created;
    }
    // The last node reached records the token index; hasEntries lets find skip a trie that holds
    // nothing.
    trie.nodes[static_cast<size_t>(node)].token = token;
    trie.hasEntries = true;
}

std::vector<AddedVocabulary::Match> AddedVocabulary::find(const Trie& trie, std::string_view text) const {
    std::vector<Match> matches;
    if (!trie.hasEntries)
        return matches;
    size_t consumed = 0; // end of the previous accepted match (with its stripped whitespace)
    size_t pos = 0;
    while (pos < text.size()) {
        int32_t node = trie.rootChild[static_cast<unsigned char>(text[pos])];
        if (node < 0) {
            ++pos;
            continue;
        }
        int32_t best = -1;
        size_t bestEnd = 0;
        // Example: with tokens "<s" and "<s>" and text "<s>x", the walk from position 0 finds a
        // token at k=2 and another at k=3, then stops at 'x', so best ends at 3, the longer one.
        for (size_t k = pos + 1;; ++k) {
            const Node& n = trie.nodes[static_cast<size_t>(node)];
            if (n.token >= 0)
                best = n.token, bestEnd = k;
            if (k >= text.size())
                break;
            unsigned char b = static_cast<unsigned char>(text[k]);
            auto it = std::lower_bound(n.children.begin(), n.children.end(), b,
                                       [](const auto& child, unsigned char v) { return child.first < v; });
            if (it == n.children.end() || it->first != b)
                break;
            node = it->second;
        }
        // No token ends along the path from this byte, so the scan moves one byte on and tries
        // again.
        if (best < 0) {
            ++pos;
            continue;
        }
        // Leftmost-longest: this match is final; a refused one is not retried shorter.
        const Token& token = tokens_[static_cast<size_t>(best)];
        size_t begin = pos, end = bestEnd;
        pos = bestEnd;
        if (begin < consumed)
            continue; // inside whitespace an earlier match swallowed
        // A single-word token must not touch a word character on either side. For example, "cat"
        // is refused inside "cats", and pos still stays past it.
        if (token.singleWord) {
            bool spaceBefore = begin == 0 || !isWordCharacter(lastCharacter(text.substr(0, begin)));
            bool spaceAfter = end == text.size() || !isWordCharacter(firstCharacter(text.substr(end)));
            if (!spaceBefore || !spaceAfter)
                continue;
        }
        if (token.lstrip) {
            // Walks back over whitespace characters but never before consumed, so the widened
            // match cannot overlap the previous one. c is non-negative here, so U8_LENGTH gives
            // its byte count.
            while (begin > consumed) {
                std::string_view before = text.substr(consumed, begin - consumed);
                UChar32 c = lastCharacter(before);
                if (!isWhitespace(c))
                    break;
                begin -= static_cast<size_t>(U8_LENGTH(c));
            }
        }
        if (token.rstrip) {
            while (end < text.size()) {
                UChar32 c = firstCharacter(text.substr(end));
                if (!isWhitespace(c))
                    break;
                end += static_cast<size_t>(U8_LENGTH(c));
            }
            // Scanning resumes after the swallowed whitespace, so no match can start inside it.
            pos = end;
        }
        // Offsets are bytes into text, and id is the token's own id rather than its index in
        // tokens_.
        matches.push_back({begin, end, token.id});
        consumed = end;
    }
    return matches;
}

std::optional<int32_t> AddedVocabulary::tokenToId(std::string_view content) const {
    // Content shared by several entries resolves to the last of them, the one the constructor
    // kept.
    auto it = byContent_.find(std::string(content));
    if (it == byContent_.end())
        return std::nullopt;
    return tokens_[it->second].id;
}

std::optional<std::string_view> AddedVocabulary::idToToken(int64_t id) const {
    auto it = byId_.find(id);
    if (it == byId_.end())
        return std::nullopt;
    return std::string_view(tokens_[it->second].content);
}

bool AddedVocabulary::isSpecial(int64_t id) const {
    auto it = byId_.find(id);
    // An id the vocabulary lacks is reported as not special.
    return it != byId_.end() && tokens_[it->second].special;
}

} // namespace morva
