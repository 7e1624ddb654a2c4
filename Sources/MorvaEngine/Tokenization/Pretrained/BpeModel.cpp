/*
 * Builds two open-addressing hash tables, one from piece text to id and one from a packed pair of
 * ids to a merge rank and result id. It also fills fixed arrays of ids for ASCII characters and
 * for the "<0xHH>" byte pieces. The constructor fills the piece table first, because resolving
 * merges, the byte arrays and the unk token all go through lookup. encodeWord only reads these
 * tables: it turns a word into a linked list of symbol ids and keeps merging the lowest-ranked
 * adjacent pair, taken from a min-heap. Each table keeps at least half its slots empty, so every
 * probe loop ends at a free slot.
 */
#include "MorvaEngine/Tokenization/Pretrained/BpeModel.hpp"

#include "MorvaEngine/Tokenization/Pretrained/PretrainedTokenizerError.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <functional>
#include <queue>
#include <thread>

namespace morva {
namespace {

uint64_t hashPiece(std::string_view piece) noexcept {
    // Eight bytes at a time: pieces are short, and a load hashes about 1.5 million of them.
    uint64_t h = 0x9E3779B97F4A7C15ull ^ piece.size();
    size_t i = 0;
    for (; i + 8 <= piece.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, piece.data() + i, 8);
        h = (h ^ word) * 0xFF51AFD7ED558CCDull;
        h ^= h >> 32;
    }
    uint64_t tail = 0;
    // Copies the zero to seven remaining bytes into a zeroed word. Because the seed includes the
    // length, pieces that differ only by trailing zero bytes still hash apart.
    std::memcpy(&tail, piece.data() + i, piece.size() - i);
    h = (h ^ tail) * 0xC4CEB9FE1A85EC53ull;
    return h ^ (h >> 29);
}

uint64_t hashPair(uint64_t key) noexcept {
    // Mixes the packed pair so that the low bits, which the table mask keeps, depend on both ids.
    key ^= key >> 33;
    key *= 0xFF51AFD7ED558CCDull;
    key ^= key >> 33;
    return key;
}

size_t tableSize(size_t entries) {
    // Takes at least twice the entry count and at least 16, rounded up to a power of two so a mask
    // can replace modulo. For example, 1000 entries give 2048 slots.
    return std::bit_ceil(std::max<size_t>(16, entries * 2));
}

size_t utf8Length(unsigned char lead) noexcept {
    if (lead < 0x80)
        return 1;
    if (lead >= 0xF0)
        return 4;
    if (lead >= 0xE0)
        return 3;
    if (lead >= 0xC0)
        return 2;
    return 1; // a stray continuation byte stands alone
}

// Length of the character at `i`: its lead byte's length when the continuation bytes are
// there and well formed, else 1 (the malformed byte then goes through byte fallback).
size_t characterLength(std::string_view text, size_t i) noexcept {
    // Example: "\xE2\x82" at the end of the text has a three-byte lead but only two bytes left, so
    // the first byte counts as length 1.
    size_t n = utf8Length(static_cast<unsigned char>(text[i]));
    if (n == 1 || i + n > text.size())
        return 1;
    for (size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
            return 1;
    return n;
}

} // namespace

BpeModel::BpeModel(std::vector<std::pair<std::string, int32_t>> vocab,
                   const std::vector<std::pair<std::string_view, std::string_view>>& merges, Options options)
    : options_(std::move(options)) {
    // Ids need not be dense: pieces_ is sized by the largest id, and hasPiece_ marks which slots
    // hold a piece. An empty vocab leaves maxId at -1 and pieces_ empty.
    int32_t maxId = -1;
    for (const auto& [piece, id] : vocab) {
        if (id < 0)
            throw PretrainedTokenizerError(PretrainedTokenizerError::Case::invalidModel,
                                           "negative id in vocab");
        maxId = std::max(maxId, id);
    }
    pieces_.assign(static_cast<size_t>(maxId) + 1, std::string());
    hasPiece_.assign(pieces_.size(), false);
    pieceTable_.assign(tableSize(vocab.size()), StringSlot{});
    const size_t mask = pieceTable_.size() - 1;
    for (auto& [piece, id] : vocab) {
        if (hasPiece_[static_cast<size_t>(id)])
            throw PretrainedTokenizerError(PretrainedTokenizerError::Case::invalidModel,
                                           "id " + std::to_string(id) + " appears twice in vocab");
        // A duplicate piece is found while probing for a free slot, since an equal piece hashes to
        // the same start and lies on the same probe chain.
        uint64_t h = hashPiece(piece);
        size_t slot = h & mask;
        while (pieceTable_[slot].id >= 0) {
            if (pieceTable_[slot].hash == h && pieces_[static_cast<size_t>(pieceTable_[slot].id)] == piece)
                throw PretrainedTokenizerError(PretrainedTokenizerError::Case::invalidModel,
                                               "piece \"" + piece + "\" appears twice in vocab");
            slot = (slot + 1) & mask;
        }
        pieceTable_[slot] = {h, id};
        // The hash was taken before the piece is moved out of vocab.
        pieces_[static_cast<size_t>(id)] = std::move(piece);
        hasPiece_[static_cast<size_t>(id)] = true;
    }

    // Resolving the pieces of half a million merges is most of a load; the piece table is only
    // read here, so the lookups run on a few threads and the inserts stay in rank order.
    struct Resolved {
        int32_t left, right, result;
    };
    std::vector<Resolved> resolved(merges.size());
    // Each call writes only its own range of ranks in resolved and only reads the piece table, so
    // the threads write no shared state.
    auto resolve = [&](size_t begin, size_t end) {
        std::string joined;
        for (size_t rank = begin; rank < end; ++rank) {
            const auto& [left, right] = merges[rank];
            joined.assign(left).append(right);
            resolved[rank] = {lookup(left), lookup(right), lookup(joined)};
        }
    };
    // hardware_concurrency may report 0, which the clamp turns into 1. Example: 200000 merges on
    // four workers give a share of 50000, so the three threads take ranks 50000 to 199999 and the
    // calling thread takes 0 to 49999.
    const size_t workers =
        merges.size() < 65536 ? 1 : std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
    std::vector<std::thread> threads;
    const size_t share = (merges.size() + workers - 1) / workers;
    for (size_t w = 1; w < workers; ++w)
        threads.emplace_back(resolve, std::min(merges.size(), w * share),
                             std::min(merges.size(), (w + 1) * share));
    resolve(0, std::min(merges.size(), share));
    // Joining here ensures every entry of resolved is written before the merge table reads it.
    for (auto& t : threads)
        t.join();

    // Merges are inserted in rank order, so the first occurrence of a repeated pair holds the slot
    // and later ranks are dropped.
    mergeTable_.assign(tableSize(merges.size()), MergeSlot{});
    const size_t mergeMask = mergeTable_.size() - 1;
    for (size_t rank = 0; rank < merges.size(); ++rank) {
        const auto [a, b, ab] = resolved[rank];
        if (a < 0 || b < 0 || ab < 0)
            throw PretrainedTokenizerError(
                PretrainedTokenizerError::Case::invalidModel,
                "merge " + std::to_string(rank) + " (\"" + std::string(merges[rank].first) + "\", \"" +
                    std::string(merges[rank].second) + "\") names a piece missing from vocab");
        // The left id goes in the high half and the right id in the low half, the same packing
        // findMerge uses. Emptiness is tested by result, which is never negative for a resolved
        // merge, not by the key.
        uint64_t key = (uint64_t(uint32_t(a)) << 32) | uint32_t(b);
        size_t slot = hashPair(key) & mergeMask;
        bool duplicate = false;
        while (mergeTable_[slot].result >= 0) {
            if (mergeTable_[slot].key == key) {
                duplicate = true; // the first (lowest) rank of a repeated pair wins
                break;
            }
            slot = (slot + 1) & mergeMask;
        }
        if (!duplicate)
            mergeTable_[slot] = {key, static_cast<uint32_t>(rank), ab};
    }

    // Fills asciiIds_, which encodeWord reads for one-byte ASCII characters instead of hashing
    // them; -1 marks a piece the vocabulary lacks.
    for (int c = 0; c < 128; ++c)
        asciiIds_[c] = lookup(std::string_view(reinterpret_cast<const char*>(&c), 1));
    for (int b = 0; b < 256; ++b) {
        char name[8];
        // Builds "<0x00>" to "<0xFF>" with uppercase hex; name holds the six characters and the
        // terminator. A byte whose piece is missing gets -1 and cannot use byte fallback.
        std::snprintf(name, sizeof name, "<0x%02X>", b);
        byteIds_[b] = lookup(name);
    }
    if (options_.unkToken) {
        // A named unk token must exist in the vocabulary. Without one, unkId_ stays -1 and
        // encodeWord drops characters it cannot encode.
        unkId_ = lookup(*options_.unkToken);
        if (unkId_ < 0)
            throw PretrainedTokenizerError(PretrainedTokenizerError::Case::invalidModel,
                                           "unk_token \"" + *options_.unkToken + "\" is not in vocab");
    }
}

int32_t BpeModel::lookup(std::string_view piece) const noexcept {
    const size_t mask = pieceTable_.size() - 1;
    uint64_t h = hashPiece(piece);
    // Linear probing: reaching an empty slot ends the chain and means the piece is absent. The
    // stored hash is compared before the string, which skips most string comparisons.
    for (size_t slot = h & mask;; slot = (slot + 1) & mask) {
        const StringSlot& s = pieceTable_[slot];
        if (s.id < 0)
            return -1;
        if (s.hash == h && pieces_[static_cast<size_t>(s.id)] == piece)
            return s.id;
    }
}

std::optional<BpeModel::MergeInfo> BpeModel::findMerge(int32_t left, int32_t right) const noexcept {
    const size_t mask = mergeTable_.size() - 1;
    uint64_t key = (uint64_t(uint32_t(left)) << 32) | uint32_t(right);
    for (size_t slot = hashPair(key) & mask;; slot = (slot + 1) & mask) {
        const MergeSlot& s = mergeTable_[slot];
        if (s.result < 0)
            return std::nullopt;
        if (s.key == key)
            return MergeInfo{s.rank, s.result};
    }
}

std::optional<int32_t> BpeModel::tokenToId(std::string_view piece) const {
    int32_t id = lookup(piece);
    if (id < 0)
        return std::nullopt;
    return id;
}

std::optional<std::string_view> BpeModel::idToToken(int64_t id) const {
    // Ids in a gap of the vocabulary have a slot in pieces_ but no piece, so hasPiece_ is checked
    // as well.
    if (id < 0 || static_cast<uint64_t>(id) >= pieces_.size() || !hasPiece_[static_cast<size_t>(id)])
        return std::nullopt;
    return std::string_view(pieces_[static_cast<size_t>(id)]);
}

void BpeModel::encodeWord(std::string_view word, std::vector<int32_t>& out) const {
    if (word.empty())
        return;
    // With ignoreMerges, a word that is already in the vocabulary becomes its single id and skips
    // the merge loop; any other word is merged as usual.
    if (options_.ignoreMerges) {
        int32_t whole = lookup(word);
        if (whole >= 0) {
            out.push_back(whole);
            return;
        }
    }

    // Symbols form a doubly linked list over indices into symbols. Merging marks the right symbol
    // dead instead of erasing it, so positions held by queued candidates stay valid.
    struct Symbol {
        int32_t id;
        int32_t prev;
        int32_t next;
        bool alive;
    };
    std::vector<Symbol> symbols;
    symbols.reserve(word.size());
    auto add = [&](int32_t id) {
        int32_t index = static_cast<int32_t>(symbols.size());
        if (index > 0)
            symbols.back().next = index;
        symbols.push_back({id, index - 1, -1, true});
    };

    // A run of characters the vocabulary lacks becomes one unknown (fused) or one per character.
    bool pendingUnk = false;
    auto flushUnk = [&] {
        if (pendingUnk)
            add(unkId_);
        pendingUnk = false;
    };
    for (size_t i = 0; i < word.size();) {
        size_t n = characterLength(word, i);
        unsigned char lead = static_cast<unsigned char>(word[i]);
        // ASCII characters take their id from asciiIds_; all other characters are hashed.
        int32_t id = n == 1 && lead < 0x80 ? asciiIds_[lead] : lookup(word.substr(i, n));
        if (id >= 0) {
            flushUnk();
            add(id);
        } else {
            // Byte fallback is used only when every byte of the character has a "<0xHH>" piece;
            // otherwise the whole character goes to unk.
            bool allBytes = options_.byteFallback;
            for (size_t k = 0; allBytes && k < n; ++k)
                allBytes = byteIds_[static_cast<unsigned char>(word[i + k])] >= 0;
            if (allBytes) {
                flushUnk();
                for (size_t k = 0; k < n; ++k)
                    add(byteIds_[static_cast<unsigned char>(word[i + k])]);
            } else if (unkId_ >= 0) {
                // Example: two unknown characters in a row give one unk with fuseUnk, since
                // pendingUnk is just set again. Without fuseUnk they give two, since the first is
                // flushed before the second is recorded.
                if (!options_.fuseUnk)
                    flushUnk();
                pendingUnk = true;
            }
            // Without an unk token the character is dropped: there is no id to give it.
        }
        i += n;
    }
    flushUnk();

    struct Candidate {
        uint32_t rank;
        int32_t pos;
        int32_t result;
        // The heap is a min-heap on this order: lowest rank first, and the leftmost position among
        // equal ranks.
        bool operator>(const Candidate& o) const noexcept {
            return rank != o.rank ? rank > o.rank : pos > o.pos;
        }
    };
    std::vector<Candidate> initial;
    initial.reserve(symbols.size());
    for (size_t i = 0; i + 1 < symbols.size(); ++i)
        if (auto m = findMerge(symbols[i].id, symbols[i + 1].id))
            initial.push_back({m->rank, static_cast<int32_t>(i), m->result});
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue(std::greater<>{},
                                                                                 std::move(initial));

    while (!queue.empty()) {
        Candidate top = queue.top();
        queue.pop();
        Symbol& left = symbols[static_cast<size_t>(top.pos)];
        // Skips a candidate whose left symbol was absorbed into its neighbour or is now the last
        // symbol in the list.
        if (!left.alive || left.next < 0)
            continue;
        Symbol& right = symbols[static_cast<size_t>(left.next)];
        // Rechecking the pair's current ids catches candidates whose symbols changed after they
        // were queued.
        auto current = findMerge(left.id, right.id);
        if (!current || current->result != top.result)
            continue; // a stale pair
        // Example: for "aaa" with the merge ("a","a"), positions 0 and 1 are queued at the same
        // rank. Position 0 pops first and merges, leaving "aa","a", and the candidate at 1 is then
        // skipped because symbol 1 is dead.
        left.id = top.result;
        right.alive = false;
        left.next = right.next;
        if (right.next >= 0)
            symbols[static_cast<size_t>(right.next)].prev = top.pos;
        // The merged symbol forms new pairs with both neighbours, which are queued at their own
        // ranks; older candidates for the replaced pairs fail the recheck above.
        if (left.prev >= 0) {
            if (auto m = findMerge(symbols[static_cast<size_t>(left.prev)].id, left.id))
                queue.push({m->rank, left.prev, m->result});
        }
        if (left.next >= 0) {
            if (auto m = findMerge(left.id, symbols[static_cast<size_t>(left.next)].id))
                queue.push({m->rank, top.pos, m->result});
        }
    }
    // Symbol 0 is never marked dead, since only right-hand symbols are, so the list always starts
    // at index 0. An empty list produces no ids.
    for (int32_t i = symbols.empty() ? -1 : 0; i >= 0; i = symbols[static_cast<size_t>(i)].next)
        out.push_back(symbols[static_cast<size_t>(i)].id);
}

} // namespace morva
