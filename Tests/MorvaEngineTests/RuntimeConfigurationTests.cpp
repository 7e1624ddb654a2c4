/*
 * Tests RuntimeConfiguration: the production preset, the allowed expert-cache slot counts and
 * prefill chunk sizes, the settings derived from them, the string forms of its enums, and process
 * death on values outside the allowed lists. make fixes the fields these tests do not vary to LFU
 * caching and the fullTensorOps2DPreferred attention path. With forceLogits false, that matches
 * the production preset.
 */
#include <gtest/gtest.h>

#include "MorvaEngine/Runtime/Configuration/RuntimeConfiguration.hpp"

namespace morva {
namespace {

// forceLogits is the last constructor argument, and the first test shows that it alone picks the
// head path: logits when true, fusedRows when false.
RuntimeConfiguration make(int64_t slots, int64_t chunk, bool prefill = true, bool forceLogits = true,
                          RDAdvicePolicyMode advice = RDAdvicePolicyMode::off) {
    return RuntimeConfiguration(slots, RuntimeExpertCachePolicy::lfu, advice, prefill, chunk,
                                RuntimePrefillAttentionPath::fullTensorOps2DPreferred, forceLogits);
}

TEST(RuntimeConfigurationTest, ServerConfigurationDiffersFromProductionOnlyInHeadPath) {
    RuntimeConfiguration server = make(16, 128);
    const RuntimeConfiguration& production = RuntimeConfiguration::production();
    EXPECT_EQ(server.headPath(), RuntimeHeadPath::logits);
    EXPECT_EQ(production.headPath(), RuntimeHeadPath::fusedRows);
    EXPECT_NE(server, production);
    // Turning forceLogits off makes the otherwise identical configuration compare equal to
    // production, so the head path is the only difference.
    EXPECT_EQ(make(16, 128, true, false), production);
    EXPECT_EQ(make(16, 128), make(16, 128));
    EXPECT_EQ(production.expertCacheSlots(), 16);
    EXPECT_EQ(production.expertCachePolicy(), RuntimeExpertCachePolicy::lfu);
    EXPECT_EQ(production.rdadvisePolicy(), RDAdvicePolicyMode::off);
    EXPECT_EQ(production.prefillPolicy(), RuntimePrefillPolicy::chunked);
    EXPECT_EQ(production.prefillChunkTokens(), 128);
    EXPECT_EQ(production.prefillAttentionPath(), RuntimePrefillAttentionPath::fullTensorOps2DPreferred);
    EXPECT_EQ(server.prefillConfig(), PrefillRuntimeConfig::production(128));
    EXPECT_EQ(server.modelExpertCachePolicy(), ExpertCachePolicy::lfu);
    EXPECT_EQ(RuntimeConfiguration::minimumExpertCacheSlotsForChunkedPrefill, 16);
}

TEST(RuntimeConfigurationTest, AcceptsEveryAllowedValue) {
    // Every pairing of an allowed slot count with an allowed chunk size must construct and report
    // prefill as enabled.
    for (int64_t slots : RuntimeConfiguration::allowedExpertCacheSlots)
        for (int64_t chunk : RuntimeConfiguration::allowedPrefillChunkTokens) {
            RuntimeConfiguration c = make(slots, chunk);
            EXPECT_EQ(c.expertCacheSlots(), slots);
            EXPECT_EQ(c.prefillConfig().chunkTokens, chunk);
            EXPECT_TRUE(c.prefillConfig().enabled());
        }
}

TEST(RuntimeConfigurationTest, DisabledPrefillGivesOffWithChunk128) {
    // With prefill off, the stored chunk keeps the requested 32, while the derived prefill config
    // reports mode off with 128 tokens.
    RuntimeConfiguration c = make(8, 32, false);
    EXPECT_EQ(c.prefillPolicy(), RuntimePrefillPolicy::off);
    EXPECT_EQ(c.prefillChunkTokens(), 32);
    EXPECT_EQ(c.prefillConfig().mode, PrefillRuntimeConfig::Mode::off);
    EXPECT_EQ(c.prefillConfig().chunkTokens, 128);
}

TEST(RuntimeConfigurationTest, DerivedFlags) {
    struct Case {
        RDAdvicePolicyMode mode;
        bool enabled;
    };
    // rdadvise is enabled for each mode except off, and the FP16 ring stays enabled in all four
    // cases with forceLogits false.
    for (Case c : {Case{RDAdvicePolicyMode::defaultMode, true}, Case{RDAdvicePolicyMode::off, false},
                   Case{RDAdvicePolicyMode::bounded, true}, Case{RDAdvicePolicyMode::adaptive, true}}) {
        RuntimeConfiguration config = make(16, 64, true, false, c.mode);
        EXPECT_EQ(config.rdadviseEnabled(), c.enabled) << rawValue(c.mode);
        EXPECT_TRUE(config.fp16RingEnabled());
    }
    // Here the LRU policy and 24 slots differ from the cases above, and the model-level cache
    // policy must follow the runtime one.
    RuntimeConfiguration lru(24, RuntimeExpertCachePolicy::lru, RDAdvicePolicyMode::off, true, 64,
                             RuntimePrefillAttentionPath::causalTiled, false);
    EXPECT_EQ(lru.modelExpertCachePolicy(), ExpertCachePolicy::lru);
}

TEST(RuntimeConfigurationTest, RawValuesRoundTripAndRejectOthers) {
    EXPECT_EQ(rawValue(RuntimePrefillAttentionPath::causalTiled), "causal-tiled");
    EXPECT_EQ(rawValue(RuntimePrefillAttentionPath::fullTensorOps2DPreferred), "full-tensorops-2d-preferred");
    EXPECT_EQ(rawValue(RuntimePrefillAttentionPath::fullTensorOps2DValidityV2),
              "full-tensorops-2d-validity-v2");
    EXPECT_EQ(rawValue(RuntimeHeadPath::fusedRows), "fused-rows");
    EXPECT_EQ(rawValue(RuntimeHeadPath::logits), "logits");
    EXPECT_EQ(runtimeExpertCachePolicyFromRawValue("lru"), RuntimeExpertCachePolicy::lru);
    // Parsing is exact and case-sensitive: upper-case, empty and underscore spellings all give
    // nullopt.
    EXPECT_EQ(runtimeExpertCachePolicyFromRawValue("LRU"), std::nullopt);
    EXPECT_EQ(runtimePrefillPolicyFromRawValue("chunked"), RuntimePrefillPolicy::chunked);
    EXPECT_EQ(runtimePrefillPolicyFromRawValue(""), std::nullopt);
    EXPECT_EQ(runtimePrefillAttentionPathFromRawValue("full-tensorops-2d-validity-v2"),
              RuntimePrefillAttentionPath::fullTensorOps2DValidityV2);
    EXPECT_EQ(runtimeHeadPathFromRawValue("fused_rows"), std::nullopt);
    EXPECT_EQ(rdAdvicePolicyModeFromRawValue("default"), RDAdvicePolicyMode::defaultMode);
    EXPECT_EQ(rdAdvicePolicyModeFromRawValue("Default"), std::nullopt);
}

TEST(RuntimeConfigurationDeathTest, RejectsValuesOutsideTheLists) {
    // The threadsafe style re-runs the test binary for each death check instead of forking the
    // current process, which matters when the process already runs other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 12 and 40 must die as well as 0 and -8, so lying between listed values is not enough.
    for (int64_t slots : {12, 0, 40, -8})
        EXPECT_DEATH(make(slots, 128), "expert cache slots") << slots;
    // Chunk 96 dies even with prefill disabled, so the chunk is checked whether or not prefill
    // will use it.
    EXPECT_DEATH(make(16, 96, false), "prefill chunk");
    EXPECT_DEATH(make(16, 0), "prefill chunk");
}

} // namespace
} // namespace morva
