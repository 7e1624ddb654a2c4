#pragma once
// What a prefill is asked to leave behind and what it did leave: the small values that cross
// between the generation loop and whatever produces next-token scores.

#include <cstdint>

namespace morva {

// `logits`: the caller needs the last row's logits in its buffer. `greedyIfAvailable`: a producer
// with a fused greedy head may pick the next token itself instead; others write logits.
enum class PrefillOutputMode { logits, greedyIfAvailable };

// What a prefill (or a decode step's head) left for choosing the next token.
class PrefillSeed {
  public:
    enum class Kind { greedyToken, logitsWritten };

    // The producer chose the next token on the device; the caller's buffer was not written.
    static constexpr PrefillSeed greedyToken(uint32_t token) noexcept { return {Kind::greedyToken, token}; }
    // The caller's buffer holds the next-token logits.
    static constexpr PrefillSeed logitsWritten() noexcept { return {Kind::logitsWritten, 0}; }

    constexpr Kind kind() const noexcept { return kind_; }
    // The chosen token; meaningful only for `greedyToken`.
    constexpr uint32_t token() const noexcept { return token_; }

    // Same case and, for `greedyToken`, the same token.
    friend constexpr bool operator==(const PrefillSeed& a, const PrefillSeed& b) noexcept {
        return a.kind_ == b.kind_ && (a.kind_ == Kind::logitsWritten || a.token_ == b.token_);
    }

  private:
    constexpr PrefillSeed(Kind kind, uint32_t token) noexcept : kind_(kind), token_(token) {}
    Kind kind_;
    uint32_t token_;
};

struct PrefillResult {
    int64_t newPosition = 0; // the producer's cursor afterwards: start + tokens prefilled
    PrefillSeed seed = PrefillSeed::logitsWritten();

    friend bool operator==(const PrefillResult&, const PrefillResult&) = default;
};

} // namespace morva
