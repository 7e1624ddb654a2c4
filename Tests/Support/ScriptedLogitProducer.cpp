/*
 * Implements the scripted producer. `rows` holds every id run so far, and its size is the
 * continuation cursor. Each produce, prepare and prefill call checks the caller's position against
 * that cursor and against maxContext. After rows grow, writeHead asks the script for the next id
 * and records it as the greedy token. Unless a fused head is set, it also writes FP16 logits of 0
 * everywhere and 20 at that id. Every public call is logged to `calls` before its checks, so a
 * rejected call still appears in the log.
 */
#include "Support/ScriptedLogitProducer.hpp"

#include "MorvaEngine/Infrastructure/Compute/ComputeBuffer.hpp"
#include "MorvaEngine/Infrastructure/Compute/Float16.hpp"

#include <algorithm>

namespace morva::test {

ScriptedLogitProducer::ScriptedLogitProducer(int64_t vocab, int64_t maxContext, Script next)
    : vocab_(vocab), maxContext_(maxContext), next_(std::move(next)) {}

void ScriptedLogitProducer::reset() {
    calls.push_back("reset");
    rows.clear();
}

void ScriptedLogitProducer::prepareForContinuation(int64_t expectedPosition) {
    calls.push_back("prepare " + std::to_string(expectedPosition));
    // Position 0 is always rejected, because continuing needs at least one held row. Any other
    // value must equal rows.size().
    if (expectedPosition < 1 || expectedPosition != continuationPosition())
        throw PrefillError::prefillCursorMismatch("continuation expected KV position " +
                                                  std::to_string(expectedPosition) + ", current " +
                                                  std::to_string(continuationPosition()));
}

void ScriptedLogitProducer::writeHead(const std::shared_ptr<ComputeBuffer>& into) {
    // The script sees every row, including those just appended, so its choice is the token for the
    // next position.
    const int32_t chosen = next_(rows);
    lastGreedy_ = static_cast<uint32_t>(chosen);
    // With a fused head the buffer is left untouched; only lastGreedyToken carries the choice.
    if (fusedHead)
        return;
    auto* logits = static_cast<uint16_t*>(into->contents());
    std::fill(logits, logits + vocab_, floatToHalf(0.0f));
    // An id outside [0, vocab) leaves every logit at zero.
    if (chosen >= 0 && chosen < vocab_)
        logits[chosen] = floatToHalf(20.0f);
}

void ScriptedLogitProducer::produce(int32_t token, int64_t position,
                                    const std::shared_ptr<ComputeBuffer>& into) {
    calls.push_back("produce " + std::to_string(token) + "@" + std::to_string(position));
    // The fault fires before produceCalls grows and before any row is added. So the rows stay as
    // they were, and later calls keep failing at the same index until the setting changes.
    if (failAtProduceCall && produceCalls == *failAtProduceCall)
        throw ProducerFault("produce call " + std::to_string(produceCalls) + " failed");
    ++produceCalls;
    // The call has already been counted here, so a produce rejected for its position still raises
    // produceCalls.
    if (position != continuationPosition())
        throw PrefillError::prefillCursorMismatch("produce cursor " + std::to_string(continuationPosition()) +
                                                  " != position " + std::to_string(position));
    if (position >= maxContext_)
        throw PrefillError::prefillCursorMismatch("produce position " + std::to_string(position) +
                                                  " exceeds maxContext " + std::to_string(maxContext_));
    rows.push_back(token);
    writeHead(into);
    if (afterEachProduce)
        afterEachProduce();
}

// Rows are added span by span, as PrefillChunkPlanner splits the range. With failPrefill, the
// first span's rows stay held when it throws, so the cursor has moved partway and no head is
// written.
PrefillResult ScriptedLogitProducer::prefillChunked(std::span<const int32_t> tokens, int64_t startPosition,
                                                    PrefillOutputMode outputMode,
                                                    const PrefillRuntimeConfig& config,
                                                    const std::shared_ptr<ComputeBuffer>& into,
                                                    const std::function<void(int64_t)>& onProgress) {
    calls.push_back("prefill " + std::to_string(tokens.size()) + "@" + std::to_string(startPosition) +
                    (outputMode == PrefillOutputMode::logits ? " logits" : " greedyIfAvailable"));
    if (startPosition != continuationPosition())
        throw PrefillError::chunkedUnsupported("chunked prefill cursor " +
                                               std::to_string(continuationPosition()) + " != startPosition " +
                                               std::to_string(startPosition));
    if (startPosition + static_cast<int64_t>(tokens.size()) > maxContext_)
        throw PrefillError::chunkedUnsupported("chunked prefill range exceeds maxContext");
    for (const PrefillChunkSpan& span :
         PrefillChunkPlanner::spans(static_cast<int64_t>(tokens.size()), startPosition, config.chunkTokens)) {
        const auto first = tokens.begin() + span.tokenOffset;
        rows.insert(rows.end(), first, first + span.tokenCount);
        if (failPrefill)
            throw ProducerFault("chunked prefill failed");
        onProgress(span.completedCount);
    }
    writeHead(into);
    // A greedy seed needs both a fused head and greedyIfAvailable mode, unless
    // greedySeedRegardless is set. Otherwise the logits-written seed is returned.
    const bool greedy =
        greedySeedRegardless || (fusedHead && outputMode == PrefillOutputMode::greedyIfAvailable);
    return {startPosition + static_cast<int64_t>(tokens.size()),
            greedy ? PrefillSeed::greedyToken(lastGreedy_) : PrefillSeed::logitsWritten()};
}

} // namespace morva::test
