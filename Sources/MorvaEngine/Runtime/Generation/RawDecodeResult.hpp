#pragma once
// What a generation run reports while it runs and when it ends: progress events, how it treats
// the rows its producer already holds, why it stopped, and exactly which tokens the producer's
// key-value rows hold afterwards.

#include <cstdint>
#include <string>
#include <vector>

namespace morva {

enum class StopReason { eos, endOfTurn, maxTokens, stopString, toolCalls };

struct RawDecodeProgress {
    enum class Kind { prefill, token, tail };

    Kind kind = Kind::prefill;
    int64_t done = 0;  // prefill: prompt positions the producer holds, cached rows included
    int64_t total = 0; // prefill: the prompt's length
    int64_t index = 0; // token: 0-based place among this run's sampled tokens
    int32_t id = 0;    // token: the sampled id
    std::string text;  // token: the visible delta (possibly empty); tail: the held-back text

    static RawDecodeProgress prefill(int64_t done, int64_t total) {
        return {Kind::prefill, done, total, 0, 0, {}};
    }
    static RawDecodeProgress token(int64_t index, int32_t id, std::string delta) {
        return {Kind::token, 0, 0, index, id, std::move(delta)};
    }
    static RawDecodeProgress tail(std::string text) { return {Kind::tail, 0, 0, 0, 0, std::move(text)}; }

    friend bool operator==(const RawDecodeProgress&, const RawDecodeProgress&) = default;
};

// `resume`: the producer already holds the rows of the first `cachedPromptTokens` prompt ids and
// only the rest is prefilled. `reset`: the producer starts over and the whole prompt is prefilled.
struct RawCompletionStart {
    enum class Kind { resume, reset };

    Kind kind = Kind::reset;
    int64_t cachedPromptTokens = 0;

    static RawCompletionStart resume(int64_t cachedPromptTokens) {
        return {Kind::resume, cachedPromptTokens};
    }
    static RawCompletionStart reset() { return {Kind::reset, 0}; }

    friend bool operator==(const RawCompletionStart&, const RawCompletionStart&) = default;
};

// The outcome of a run that ended normally. `kvBackedTokenIDs` has `kvPosition` entries: the
// prompt, then every generated token run through the producer. The token that ended the run was
// sampled but never run through the producer; it is the one entry of
// `uncommittedBoundaryTokenIDs`.
struct RawDecodeResult {
    int64_t prefillTokens = 0;
    int64_t cachedPromptTokens = 0;
    int64_t computedPrefillTokens = 0;
    double prefillSeconds = 0;
    int64_t newTokens = 0; // every sampled token, the one that ended the run included
    double decodeSeconds = 0;
    StopReason reason = StopReason::eos;
    int64_t kvPosition = 0;
    std::vector<int32_t> kvBackedTokenIDs;
    std::vector<int32_t> uncommittedBoundaryTokenIDs;
};

} // namespace morva
