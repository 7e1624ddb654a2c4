/*
 * Incremental detokenizing over a shared pretrained tokenizer. push parks byte-fallback ids and
 * otherwise decodes every committed id again, skipping special tokens. commitDelta turns each full
 * decoding into the part not yet returned.
 */
#include "MorvaEngine/Tokenization/GFDetokenizer.hpp"

#include "MorvaEngine/Tokenization/Pretrained/TokenDecoder.hpp"
#include "Platform/Check.hpp"
#include "Platform/Unicode.hpp"

namespace morva {

GFDetokenizer::GFDetokenizer(std::shared_ptr<const PretrainedTokenizer> tokenizer)
    : tokenizer_(std::move(tokenizer)) {
    MORVA_CHECK(tokenizer_ != nullptr);
}

bool GFDetokenizer::isByteFallback(std::string_view piece) {
    return byteFallbackValue(piece) >= 0;
}

std::string GFDetokenizer::push(int32_t token) {
    auto piece = tokenizer_->idToToken(token); // an id without a piece counts as the empty piece
    // Parked ids join the committed ones only when an ordinary token arrives, and they keep their
    // place ahead of it.
    if (piece && isByteFallback(*piece)) {
        trailingByteIDs_.push_back(token);
        return {};
    }
    stableIDs_.insert(stableIDs_.end(), trailingByteIDs_.begin(), trailingByteIDs_.end());
    trailingByteIDs_.clear();
    stableIDs_.push_back(token);
    return commitDelta(tokenizer_->decode(stableIDs_, true));
}

std::string GFDetokenizer::commitDelta(std::string fullText) {
    std::string delta;
    if (emitted_.empty())
        delta = fullText;
    else if (fullText.starts_with(emitted_))
        delta = fullText.substr(emitted_.size());
    // Otherwise the longer decoding rewrote returned text: nothing can be taken back.
    emitted_ = std::move(fullText);
    return delta;
}

std::string GFDetokenizer::drain() {
    std::string full = stableIDs_.empty() ? std::string() : tokenizer_->decode(stableIDs_, true);
    return commitDelta(full + assembleByteFallback(trailingByteIDs_));
}

std::string GFDetokenizer::assembleByteFallback(std::span<const int64_t> ids) const {
    std::string bytes;
    for (int64_t id : ids) {
        auto piece = tokenizer_->idToToken(id);
        if (!piece)
            continue;
        int value = byteFallbackValue(*piece);
        if (value >= 0)
            bytes.push_back(static_cast<char>(value));
    }
    // A partial character gives nothing rather than invalid UTF-8.
    return unicode::isValidUtf8(bytes) ? bytes : std::string();
}

} // namespace morva
