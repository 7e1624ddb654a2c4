#pragma once
// Turns the sampled ids of one generation run into text deltas. Byte-fallback tokens ("<0xHH>")
// are held back until the next ordinary token, so that the bytes of one character decode
// together; each ordinary token decodes all committed ids again and returns only the text
// beyond what was already returned.

#include "MorvaEngine/Tokenization/Pretrained/PretrainedTokenizer.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morva {

class GFDetokenizer {
  public:
    explicit GFDetokenizer(std::shared_ptr<const PretrainedTokenizer> tokenizer);

    // The text this token adds (possibly empty).
    std::string push(int32_t token);

    // Records `fullText` as the decoded text so far and returns what it adds to the text
    // returned before: nothing when it rewrote text already returned.
    std::string commitDelta(std::string fullText);

    // The last delta of a run: commits the decoding of every committed id followed by the text of
    // the held-back byte-fallback ids, so bytes that complete a character come out and bytes
    // that do not form valid UTF-8 are dropped.
    std::string drain();

    // The UTF-8 text of the bytes the byte-fallback tokens among `ids` name; empty when those
    // bytes are not valid UTF-8. Other ids are skipped.
    std::string assembleByteFallback(std::span<const int64_t> ids) const;

    // "<0x" two hexadecimal digits (either case) ">".
    static bool isByteFallback(std::string_view piece);

    const std::vector<int64_t>& stableIDs() const noexcept { return stableIDs_; }
    const std::vector<int64_t>& trailingByteIDs() const noexcept { return trailingByteIDs_; }
    const std::string& emitted() const noexcept { return emitted_; }
    const std::shared_ptr<const PretrainedTokenizer>& tokenizer() const noexcept { return tokenizer_; }

  private:
    std::shared_ptr<const PretrainedTokenizer> tokenizer_;
    std::vector<int64_t> stableIDs_;
    std::vector<int64_t> trailingByteIDs_;
    std::string emitted_;
};

} // namespace morva
