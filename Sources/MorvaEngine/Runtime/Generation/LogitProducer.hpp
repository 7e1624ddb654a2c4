#pragma once
// The interfaces through which the generation loop drives whatever computes next-token scores.
// The loop names only these; the forward-pass runner implements all of them.
//
// Calls that "wait" block the calling thread until device work or disk reads finish. Errors are
// thrown and the caller passes them on unchanged.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "MorvaEngine/Runtime/Generation/PrefillResult.hpp"
#include "MorvaEngine/Runtime/Prefill/PrefillRuntimeConfig.hpp"

namespace morva {

class ComputeBuffer;

// Always held by reference: producers are objects with identity, never copied.
class LogitProducer {
  public:
    virtual ~LogitProducer() = default;

    // Afterwards the cursor is 0 and no earlier row matters. Never fails.
    virtual void reset() = 0;
    // Runs `token` at key-value `position` (which must be the cursor, below the context size) and
    // leaves that position's output in `into`: one FP16 logit per vocabulary entry, or, for a
    // producer with a fused greedy head, the token it chose (see FusedGreedyHeadReporting).
    // Waits; throws.
    virtual void produce(int32_t token, int64_t position, const std::shared_ptr<ComputeBuffer>& into) = 0;

  protected:
    LogitProducer() = default;
    LogitProducer(const LogitProducer&) = delete;
    LogitProducer& operator=(const LogitProducer&) = delete;
};

// A producer that can resume a sequence from key-value rows it already holds.
class ContinuableLogitProducer : public virtual LogitProducer {
  public:
    // The producer's key-value cursor.
    virtual int64_t continuationPosition() const = 0;
    // Keeps the rows when the cursor equals `expectedPosition`; throws otherwise.
    virtual void prepareForContinuation(int64_t expectedPosition) = 0;
};

// Any type that can say how many key-value positions it holds.
class ContextWindowReporting {
  public:
    virtual ~ContextWindowReporting() = default;
    virtual int64_t maxContext() const = 0;
};

// A producer that runs a prompt in chunks instead of one token at a time.
class ChunkedPrefillRunner : public virtual LogitProducer {
  public:
    // Runs `tokens` at positions startPosition, startPosition + 1, ... in chunks of at most
    // config.chunkTokens (never more than 128); startPosition must be the cursor. After each chunk
    // `onProgress` gets how many of `tokens` are done, on the calling thread; what it throws ends
    // the prefill there, with the chunks done committed and the runner clean. The head output of
    // the last token goes to `into` (or, see PrefillOutputMode, is a greedy token). Waits; throws
    // PrefillError for a dirty producer, a start that is not the cursor or a range past the context.
    virtual PrefillResult prefillChunked(std::span<const int32_t> tokens, int64_t startPosition,
                                         PrefillOutputMode outputMode, const PrefillRuntimeConfig& config,
                                         const std::shared_ptr<ComputeBuffer>& into,
                                         const std::function<void(int64_t)>& onProgress) = 0;
};

// How the loop learns that a producer computes its head as a fused greedy selection (and then
// leaves the chosen token here rather than logits in the caller's buffer). A producer that does
// not implement it writes logits.
class FusedGreedyHeadReporting {
  public:
    virtual ~FusedGreedyHeadReporting() = default;
    virtual bool usesFusedGreedyHead() const = 0;
    // The token the fused head chose in the latest decode step or final prefill head.
    virtual uint32_t lastGreedyToken() const = 0;
};

} // namespace morva
