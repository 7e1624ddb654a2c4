/*
 * Checks the chunked-prefill configuration types. It covers the presets and mode strings, the
 * production chunk-size list that stops the process on other sizes, and the planner that cuts a
 * token run into chunk spans. It also covers the commit state that throws while a chunked
 * prefill's KV rows are uncommitted, error equality, and the diagnostics record with its raw-value
 * round trips. The death tests need nothing shared, so each test stands on its own.
 */
#include <gtest/gtest.h>

#include "MorvaEngine/Runtime/Prefill/PrefillRuntimeConfig.hpp"

namespace morva {
namespace {

using Span = PrefillChunkSpan;

// off() is disabled but still carries a 128-token chunk size, and defaultChunked() is exactly
// production(128). Mode parsing is case-sensitive, so "Chunked" yields nullopt.
TEST(PrefillRuntimeConfigTest, PresetsAndModes) {
    EXPECT_FALSE(PrefillRuntimeConfig::off().enabled());
    EXPECT_EQ(PrefillRuntimeConfig::off().chunkTokens, 128);
    EXPECT_TRUE(PrefillRuntimeConfig::defaultChunked().enabled());
    EXPECT_EQ(PrefillRuntimeConfig::defaultChunked(), PrefillRuntimeConfig::production(128));
    EXPECT_NE(PrefillRuntimeConfig::production(64), PrefillRuntimeConfig::production(128));
    EXPECT_EQ(PrefillRuntimeConfig::modeFromRawValue("chunked"), PrefillRuntimeConfig::Mode::chunked);
    EXPECT_EQ(PrefillRuntimeConfig::modeFromRawValue("Chunked"), std::nullopt);
    EXPECT_EQ(PrefillRuntimeConfig::rawValue(PrefillRuntimeConfig::Mode::off), "off");
}

TEST(PrefillRuntimeConfigTest, ProductionRejectsChunkSizesOutsideTheList) {
    // The "threadsafe" death-test style re-executes the test binary in the child process rather
    // than forking the current state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The bad sizes sit below, between and above the accepted 32, 64 and 128, and include 0. Each
    // one must abort with a message naming the list.
    for (int64_t bad : {0, 1, 31, 100, 256})
        EXPECT_DEATH(PrefillRuntimeConfig::production(bad), "32, 64 or 128");
}

TEST(PrefillChunkPlannerTest, Plans) {
    struct Case {
        int64_t count, start, chunk;
        std::vector<Span> expected;
    };
    // Span fields read as offset into the run, length, start position plus offset, and offset plus
    // length. For 300 tokens from position 10 in chunks of 128: {0,128,10,128}, {128,128,138,256},
    // {256,44,266,300}. A chunk of 0 or -5 behaves as 1, a chunk of 1000 is cut to 128, and a
    // count of 0 gives no spans.
    const Case cases[] = {
        {0, 5, 128, {}},
        {1, 7, 128, {{0, 1, 7, 1}}},
        {300, 10, 128, {{0, 128, 10, 128}, {128, 128, 138, 256}, {256, 44, 266, 300}}},
        {128, 0, 128, {{0, 128, 0, 128}}},
        {3, 4, 0, {{0, 1, 4, 1}, {1, 1, 5, 2}, {2, 1, 6, 3}}},
        {2, 0, -5, {{0, 1, 0, 1}, {1, 1, 1, 2}}},
        {200, 0, 1000, {{0, 128, 0, 128}, {128, 72, 128, 200}}},
        {65, 100, 32, {{0, 32, 100, 32}, {32, 32, 132, 64}, {64, 1, 164, 65}}},
    };
    // The streamed text names the failing case, because every case shares one assertion line.
    for (const Case& c : cases)
        EXPECT_EQ(PrefillChunkPlanner::spans(c.count, c.start, c.chunk), c.expected)
            << c.count << " tokens from " << c.start << " in chunks of " << c.chunk;
}

TEST(PrefillChunkPlannerTest, NegativeInputsAndOverflowStopTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(PrefillChunkPlanner::spans(-1, 0, 128), "non-negative");
    EXPECT_DEATH(PrefillChunkPlanner::spans(1, -1, 128), "non-negative");
    // INT64_MAX - 10 plus 200 tokens cannot be represented, so the planner must abort rather than
    // wrap.
    EXPECT_DEATH(PrefillChunkPlanner::spans(200, INT64_MAX - 10, 128), "overflow");
}

TEST(PrefillChunkCommitStateTest, RequireCleanNamesTheInFlightRange) {
    // A default-constructed state counts as clean, so requireClean returns without throwing.
    EXPECT_NO_THROW(PrefillChunkCommitState{}.requireClean("produce"));
    const std::string tail = " but did not commit; call reset() before reusing the runner";
    struct Case {
        PrefillChunkCommitState state;
        const char* operation;
        std::string message;
    };
    // The state fields are a dirty flag, an optional start and an optional length. Only when both
    // are present does the message name the range, which is the start plus the length: 256 + 128
    // gives [256, 384). With only the start, the message drops the range.
    const Case cases[] = {
        {{true, std::nullopt, std::nullopt},
         "produce",
         "produce rejected because a previous chunked prefill wrote KV rows" + tail},
        {{true, 256, std::nullopt},
         "produce",
         "produce rejected because a previous chunked prefill wrote KV rows" + tail},
        {{true, 256, 128},
         "prefillChunked",
         "prefillChunked rejected because a previous chunked prefill wrote KV rows for in-flight chunk [256, "
         "384)" +
             tail},
    };
    for (const Case& c : cases) {
        try {
            // Every case is dirty, so reaching ADD_FAILURE means requireClean accepted a dirty
            // state.
            c.state.requireClean(c.operation);
            ADD_FAILURE() << "no throw for " << c.message;
        } catch (const PrefillError& e) {
            // Comparing against the factory checks the error case, while description() and what()
            // must both return the same text.
            EXPECT_EQ(e, PrefillError::chunkedRunnerDirty(c.message));
            EXPECT_EQ(e.description(), c.message);
            EXPECT_STREQ(e.what(), c.message.c_str());
        }
    }
}

TEST(PrefillErrorTest, EqualityIsCaseAndMessage) {
    // Pins the length of the fixed reason string, so an edit to its wording shows up here.
    EXPECT_EQ(PrefillError::chunkedRequiresChunkedRunnerReason.size(), 62u);
    EXPECT_EQ(PrefillError::chunkedUnsupported("x"), PrefillError::chunkedUnsupported("x"));
    // Equality needs both the same case and the same message: a different case with the same "x"
    // differs, and so does the same case with another message.
    EXPECT_FALSE(PrefillError::chunkedUnsupported("x") == PrefillError::prefillCursorMismatch("x"));
    EXPECT_FALSE(PrefillError::unsupportedPrefillSeed("x") == PrefillError::unsupportedPrefillSeed("y"));
    EXPECT_EQ(PrefillError::prefillCursorMismatch("at 3").description(), "at 3");
}

TEST(PrefillExecutionDiagnosticsTest, CompletenessFollowsTheExecutedModeUnlessGiven) {
    const PrefillRuntimeConfig chunked = PrefillRuntimeConfig::production(64);
    // requestedMode comes from the config, and an executed chunked run defaults to complete.
    const PrefillExecutionDiagnostics ran(chunked, PrefillExecutedMode::chunked, PrefillKVStorageMode::fp16);
    EXPECT_EQ(ran.requestedMode, PrefillRuntimeConfig::Mode::chunked);
    EXPECT_EQ(ran.chunkCompleteness, PrefillChunkCompleteness::complete);
    EXPECT_EQ(PrefillExecutionDiagnostics(chunked, PrefillExecutedMode::unsupported).chunkCompleteness,
              PrefillChunkCompleteness::unsupported);
    // An explicitly passed completeness wins over the value the executed mode would imply.
    EXPECT_EQ(PrefillExecutionDiagnostics(chunked, PrefillExecutedMode::off, std::nullopt,
                                          PrefillChunkCompleteness::unsupported)
                  .chunkCompleteness,
              PrefillChunkCompleteness::unsupported);

    const auto refused =
        PrefillExecutionDiagnostics::unsupported(PrefillRuntimeConfig::off(), std::nullopt, "why");
    // unsupported(...) equals the full constructor with an unsupported execution, no storage mode,
    // no completeness and the reason. Because the reason takes part in equality, "why" and "other"
    // differ.
    EXPECT_EQ(refused,
              PrefillExecutionDiagnostics(PrefillRuntimeConfig::off(), PrefillExecutedMode::unsupported,
                                          std::nullopt, std::nullopt, "why"));
    EXPECT_EQ(refused.requestedMode, PrefillRuntimeConfig::Mode::off);
    EXPECT_NE(refused,
              PrefillExecutionDiagnostics::unsupported(PrefillRuntimeConfig::off(), std::nullopt, "other"));
}

TEST(PrefillExecutionDiagnosticsTest, RawValuesRoundTrip) {
    for (PrefillExecutedMode m :
         {PrefillExecutedMode::off, PrefillExecutedMode::chunked, PrefillExecutedMode::unsupported})
        EXPECT_EQ(prefillExecutedModeFromRawValue(rawValue(m)), m);
    for (PrefillChunkCompleteness m :
         {PrefillChunkCompleteness::complete, PrefillChunkCompleteness::unsupported})
        EXPECT_EQ(prefillChunkCompletenessFromRawValue(rawValue(m)), m);
    // Only known spellings parse, so "bf16" and "partial" give nullopt rather than a fallback
    // value.
    EXPECT_EQ(prefillKVStorageModeFromRawValue("fp16"), PrefillKVStorageMode::fp16);
    EXPECT_EQ(prefillKVStorageModeFromRawValue("bf16"), std::nullopt);
    EXPECT_EQ(prefillExecutedModeFromRawValue("partial"), std::nullopt);
}

} // namespace
} // namespace morva
