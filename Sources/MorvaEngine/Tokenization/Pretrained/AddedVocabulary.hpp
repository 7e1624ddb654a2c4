#pragma once
// The added tokens of a tokenizer.json: texts that are cut out of the input before the model
// sees it and become one id each. Matching is leftmost-longest over a byte trie.

#include "MorvaEngine/Tokenization/Pretrained/Normalizer.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace morva {

class AddedVocabulary {
  public:
    struct Token {
        int32_t id = 0;
        std::string content;
        bool singleWord = false; // only matched between non-word characters
        bool lstrip = false;     // swallows the whitespace before it
        bool rstrip = false;     // swallows the whitespace after it
        bool normalized = false; // matched in normalized text rather than in the raw input
        bool special = false;    // left out when decoding with special tokens skipped
    };
    struct Match {
        size_t begin = 0;
        size_t end = 0;
        int32_t id = 0;
    };

    AddedVocabulary() = default;
    AddedVocabulary(std::vector<Token> tokens, const Normalizer& normalizer);

    // The matches among raw text (normalized == false tokens), in order, not overlapping.
    std::vector<Match> findRaw(std::string_view text) const { return find(raw_, text); }
    // The matches among normalized text (normalized == true tokens).
    std::vector<Match> findNormalized(std::string_view text) const { return find(normalized_, text); }
    bool hasNormalizedTokens() const noexcept { return !normalized_.nodes.empty() && normalized_.hasEntries; }

    std::optional<int32_t> tokenToId(std::string_view content) const;
    std::optional<std::string_view> idToToken(int64_t id) const;
    bool isSpecial(int64_t id) const;
    const std::vector<Token>& tokens() const noexcept { return tokens_; }

  private:
    struct Node {
        std::vector<std::pair<unsigned char, int32_t>> children; // sorted by byte
        int32_t token = -1;                                      // index into tokens_ ending here
    };
    struct Trie {
        std::vector<Node> nodes;
        int32_t rootChild[256];
        bool hasEntries = false;
    };

    static void insert(Trie& trie, std::string_view text, int32_t token);
    std::vector<Match> find(const Trie& trie, std::string_view text) const;

    std::vector<Token> tokens_;
    std::unordered_map<std::string, size_t> byContent_;
    std::unordered_map<int64_t, size_t> byId_;
    Trie raw_;
    Trie normalized_;
};

} // namespace morva
