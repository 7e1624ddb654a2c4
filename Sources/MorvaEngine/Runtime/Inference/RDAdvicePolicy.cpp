/*
 * Parses the read-ahead advice mode from text and carries out the per-layer advise decision, the
 * outcome counters and the back-off bounds. `shouldAdvise` reads the skip bounds and the
 * per-position byte sum. `update` raises the bounds after a slow call, and `record` only adds to
 * the counters. `resetSequence` returns the bounds and the adaptive position's bytes to their
 * initial values, so back-off from one sequence does not carry into the next.
 */
#include "MorvaEngine/Runtime/Inference/RDAdvicePolicy.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "Platform/Check.hpp"

namespace morva {

RDAdvicePolicyMode parseRDAdvicePolicyMode(std::optional<std::string_view> text) {
    if (!text)
        return RDAdvicePolicyMode::defaultMode;
    // The copy is needed because the view is read-only; each byte goes through unsigned char so
    // that `tolower` never receives a negative value.
    std::string lower(*text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "off" || lower == "none" || lower == "disabled")
        return RDAdvicePolicyMode::off;
    if (lower == "bounded")
        return RDAdvicePolicyMode::bounded;
    if (lower == "adaptive")
        return RDAdvicePolicyMode::adaptive;
    return RDAdvicePolicyMode::defaultMode;
}

bool RDAdvicePolicy::shouldAdvise(int64_t position, int64_t missCount, uint64_t estimate) noexcept {
    switch (mode_) {
    case RDAdvicePolicyMode::off:
        return false;
    case RDAdvicePolicyMode::defaultMode:
        return true;
    case RDAdvicePolicyMode::bounded:
        // A layer is refused while `position <= skipUntilPosition_`. For example, a slow call at
        // position 5 sets the bound to 6, so the rest of 5 and all of 6 are skipped and 7 is
        // advised again.
        return skipUntilPosition_ < position && missCount <= boundedMissCap;
    case RDAdvicePolicyMode::adaptive: {
        // The byte sum is per position, so it restarts when the position changes. For example,
        // with the 384 MiB cap and 100 MiB per layer, layers one to three sum to 300 and are
        // advised; the fourth brings it to 400 and is refused, as is every later layer of that
        // position.
        if (position != adaptivePosition_) {
            adaptivePosition_ = position;
            adaptivePositionBytes_ = 0;
        }
        adaptivePositionBytes_ += estimate; // kept whatever the outcome, so later layers see it
        const RDAdviceAdaptivePolicyConfig& config = adaptiveState_.config;
        return adaptiveState_.skipUntilPosition < position && missCount <= config.missCap &&
               adaptivePositionBytes_ <= config.byteCap;
    }
    }
    // Reached only for a value outside the listed enumerators.
    return false;
}

void RDAdvicePolicy::record(const ExpertIOAdviceResult& result, uint64_t wallNanos) noexcept {
    // Checked before the unsigned casts below, because a negative count would be added as a huge
    // value.
    MORVA_CHECK_MSG(result.calls >= 0 && result.failed >= 0 && result.skipped >= 0,
                    "advice counts must not be negative");
    totalNanos_ += wallNanos;
    totalCalls_ += static_cast<uint64_t>(result.calls);
    totalBytes_ += result.bytes;
    totalFailures_ += static_cast<uint64_t>(result.failed);
    totalSkipped_ += static_cast<uint64_t>(result.skipped);
}

void RDAdvicePolicy::update(const ExpertIOAdviceResult& result, int64_t position) noexcept {
    if (mode_ == RDAdvicePolicyMode::bounded) {
        if (result.maxCallNanos > boundedSlowCallNanos)
            skipUntilPosition_ = std::max(position + 1, skipUntilPosition_);
    } else if (mode_ == RDAdvicePolicyMode::adaptive) {
        adaptiveState_.recentSlowCallNanos =
            std::max(adaptiveState_.recentSlowCallNanos, result.maxCallNanos);
        // Unlike the bounded mode, this uses `>=` and the bound becomes the position itself,
        // without +1. A slow call at position 5 skips only the rest of 5, and position 6 is
        // advised.
        if (result.maxCallNanos >= adaptiveState_.config.slowCallNanos)
            adaptiveState_.skipUntilPosition = std::max(position, adaptiveState_.skipUntilPosition);
    }
}

void RDAdvicePolicy::resetSequence() noexcept {
    // -1 skips nothing, because every non-negative position is greater than it.
    skipUntilPosition_ = -1;
    adaptiveState_.skipUntilPosition = -1;
    adaptiveState_.recentSlowCallNanos = 0;
    adaptivePosition_ = -1;
    adaptivePositionBytes_ = 0;
}

} // namespace morva
