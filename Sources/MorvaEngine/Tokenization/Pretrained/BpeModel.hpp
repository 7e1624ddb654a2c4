#pragma once
// Byte-pair encoding with ranked merges, byte fallback and fused unknowns.
//
// A word starts as one symbol per character (or per byte, through the "<0xHH>" pieces, when the
// vocabulary lacks the character); the pair with the lowest merge rank (leftmost among equals) is
// merged until no mergeable pair is left. A priority queue over a linked list of symbols keeps
// this O(n log n), since one word can be a whole unspaced document.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morva {

class BpeModel {
  public:
    struct Options {
        std::optional<std::string> unkToken;
        bool fuseUnk = false;
        bool byteFallback = false;
        bool ignoreMerges = false;
    };

    // `vocab` pairs each piece with its id; `merges` lists the pairs of pieces in rank order.
    // Throws PretrainedTokenizerError(invalidModel) for duplicate ids or pieces, merges naming
    // unknown pieces, or an unknown unk token.
    BpeModel(std::vector<std::pair<std::string, int32_t>> vocab,
             const std::vector<std::pair<std::string_view, std::string_view>>& merges, Options options);

    // Appends the ids of one word.
    void encodeWord(std::string_view word, std::vector<int32_t>& out) const;

    std::optional<int32_t> tokenToId(std::string_view piece) const;
    // The piece of an id; nothing for ids outside the vocabulary (negative ones included).
    std::optional<std::string_view> idToToken(int64_t id) const;
    size_t vocabularySize() const noexcept { return pieces_.size(); }

  private:
    struct StringSlot {
        uint64_t hash = 0;
        int32_t id = -1;
    };
    struct MergeSlot {
        uint64_t key = ~uint64_t{0};
        uint32_t rank = 0;
        int32_t result = -1;
    };
    struct MergeInfo {
        uint32_t rank;
        int32_t result;
    };

    int32_t lookup(std::string_view piece) const noexcept;
    std::optional<MergeInfo> findMerge(int32_t left, int32_t right) const noexcept;

    std::vector<std::string> pieces_; // by id; empty string for ids with no piece
    std::vector<bool> hasPiece_;
    std::vector<StringSlot> pieceTable_; // open addressing, power-of-two size
    std::vector<MergeSlot> mergeTable_;  // open addressing, power-of-two size
    int32_t asciiIds_[128];
    int32_t byteIds_[256];
    int32_t unkId_ = -1;
    Options options_;
};

} // namespace morva
