/*
 * Tests a policy that decides, for each expert-IO advice request, whether to issue it, given a
 * position, a miss count and a byte count. Mode parsing ignores case, maps "none" and "disabled"
 * to off, and falls back to defaultMode for missing, empty or unknown text. Bounded and adaptive
 * modes cap the misses of a request and back off after an update whose slowest call took too long.
 * Adaptive mode also caps the bytes summed over one position. The running totals from record are
 * kept across resetSequence, which clears only the per-sequence state.
 */
#include <gtest/gtest.h>

#include "MorvaEngine/Runtime/Inference/RDAdvicePolicy.hpp"

namespace morva {
namespace {

// Only the last argument changes between uses, so each update here differs solely in how long its
// slowest call took.
ExpertIOAdviceResult adviceTaking(uint64_t maxCallNanos) {
    return ExpertIOAdviceResult(4, 0, 2, 1000, 0, maxCallNanos);
}

TEST(RDAdvicePolicyTests, ParseIsLenient) {
    EXPECT_EQ(parseRDAdvicePolicyMode(std::nullopt), RDAdvicePolicyMode::defaultMode);
    EXPECT_EQ(parseRDAdvicePolicyMode(""), RDAdvicePolicyMode::defaultMode);
    EXPECT_EQ(parseRDAdvicePolicyMode("NONE"), RDAdvicePolicyMode::off);
    EXPECT_EQ(parseRDAdvicePolicyMode("Disabled"), RDAdvicePolicyMode::off);
    EXPECT_EQ(parseRDAdvicePolicyMode("Bounded"), RDAdvicePolicyMode::bounded);
    EXPECT_EQ(parseRDAdvicePolicyMode("adaptive"), RDAdvicePolicyMode::adaptive);
    EXPECT_EQ(parseRDAdvicePolicyMode("sometimes"), RDAdvicePolicyMode::defaultMode);
}

TEST(RDAdvicePolicyTests, OffNeverAdvisesAndDefaultAlwaysDoes) {
    RDAdvicePolicy off(RDAdvicePolicyMode::off), always(RDAdvicePolicyMode::defaultMode);
    EXPECT_FALSE(off.enabled());
    EXPECT_FALSE(off.shouldAdvise(0, 1, 10));
    EXPECT_TRUE(always.shouldAdvise(0, 100, ~0ull));
    always.update(adviceTaking(~0ull), 0);
    EXPECT_TRUE(always.shouldAdvise(0, 100, 1));
}

TEST(RDAdvicePolicyTests, BoundedSkipsLargeMissesAndBacksOffAfterASlowCall) {
    RDAdvicePolicy policy(RDAdvicePolicyMode::bounded);
    // Bounded mode allows up to 12 misses in a request; 13 is refused.
    EXPECT_TRUE(policy.shouldAdvise(5, 12, 0));
    EXPECT_FALSE(policy.shouldAdvise(5, 13, 0));
    // A duration equal to 250000 ns does not count as slow, so no skip is set and the skip
    // position stays at -1.
    policy.update(adviceTaking(250000), 5); // exactly the limit: not slow
    EXPECT_EQ(policy.skipUntilPosition(), -1);
    policy.update(adviceTaking(250001), 5);
    // A slow update at position 5 sets the skip through the next position, 6.
    EXPECT_EQ(policy.skipUntilPosition(), 6);
    EXPECT_FALSE(policy.shouldAdvise(5, 1, 0)); // the rest of this position
    EXPECT_FALSE(policy.shouldAdvise(6, 1, 0)); // and all of the next
    EXPECT_TRUE(policy.shouldAdvise(7, 1, 0));
    policy.resetSequence();
    EXPECT_TRUE(policy.shouldAdvise(5, 1, 0));
}

TEST(RDAdvicePolicyTests, AdaptiveCapsTheBytesOfOnePosition) {
    RDAdvicePolicy policy(RDAdvicePolicyMode::adaptive);
    // 402653184 bytes is the per-position cap, so four quarters reach it exactly and are all
    // allowed.
    const uint64_t quarter = 402653184 / 4;
    for (int layer = 0; layer < 4; ++layer)
        EXPECT_TRUE(policy.shouldAdvise(3, 8, quarter)) << layer;
    EXPECT_FALSE(policy.shouldAdvise(3, 8, 1)); // past 384 MiB
    // A refused request's bytes are still added to the sum (402653184 + 1), so every later request
    // at position 3 is refused, even one with zero bytes.
    EXPECT_FALSE(policy.shouldAdvise(3, 0, 0)); // the sum keeps the excess
    EXPECT_EQ(policy.adaptivePositionBytes(), 402653185u);
    EXPECT_TRUE(policy.shouldAdvise(4, 8, quarter)); // a new position starts from 0
    EXPECT_FALSE(policy.shouldAdvise(4, 13, 0));     // more misses than the cap
    // Unlike bounded mode, a slow update in adaptive mode skips only to the current position, 4,
    // and records the duration.
    policy.update(adviceTaking(1000000), 4);         // slow: the rest of position 4 is skipped
    EXPECT_EQ(policy.adaptiveState().skipUntilPosition, 4);
    EXPECT_EQ(policy.adaptiveState().recentSlowCallNanos, 1000000u);
    EXPECT_FALSE(policy.shouldAdvise(4, 1, 0));
    EXPECT_TRUE(policy.shouldAdvise(5, 1, 0));
    policy.resetSequence();
    EXPECT_EQ(policy.adaptiveState(),
              (RDAdviceAdaptivePolicyState{RDAdviceAdaptivePolicyConfig::conservative(), -1, 0}));
    EXPECT_EQ(policy.adaptivePosition(), -1);
}

TEST(RDAdvicePolicyTests, CountersAddSkipsAndCallsAndSurviveReset) {
    RDAdvicePolicy policy(RDAdvicePolicyMode::bounded);
    // The byte total 4396 is 4096 + 300 from the two results. The nanosecond total 50 comes from
    // record's second argument, not from the result's last field.
    policy.record(ExpertIOAdviceResult::skippedAdvice(13, 4096), 0);
    policy.record(ExpertIOAdviceResult(3, 1, 2, 300, 0, 9), 50);
    policy.resetSequence();
    EXPECT_EQ(policy.totalSkipped(), 13u);
    EXPECT_EQ(policy.totalBytes(), 4396u);
    EXPECT_EQ(policy.totalCalls(), 2u);
    EXPECT_EQ(policy.totalFailures(), 1u);
    EXPECT_EQ(policy.totalNanos(), 50u);
}

} // namespace
} // namespace morva
