/*
 * Tests the failure report built when structured output from a decode run cannot be used. The
 * report covers the diagnostics taken from a decode result, the rendered and effective prompts and
 * the tokenizer, the one-line description, consistency flags, tool-marker counts, error
 * classification and token digests. The helper run builds a decode result whose counts all agree,
 * and diagnose wraps Diagnostics::make with a completion limit of 100. Most tests vary or spoil
 * one input and check the field that should react. Digests are SHA-256 over the ids packed as
 * little-endian 32-bit integers.
 */
#include "MorvaEngineServer/Core/Session/StructuredOutputFailure.hpp"

#include "MorvaEngine/Tokenization/GemmaToolCallParserError.hpp"
#include "Platform/Sha256.hpp"

#include "Support/GemmaTestTokenizer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace morva {
namespace {

using Ids = std::vector<int32_t>;
using Diagnostics = StructuredOutputFailureDiagnostics;

// The test tokenizer's markers: 5 "<|tool_call>", 6 "<tool_call|>", 7 "<|tool_response>",
// 8 "<tool_response|>".
const GFTokenizer& tokenizer() {
    // A function-local static, so the tokenizer is built once on first use and shared by every
    // test.
    static const GFTokenizer t = test::gemmaTestTokenizer();
    return t;
}

// A consistent run: `prompt` prefilled (its first `cached` ids already held), `generated` run
// through the model, `boundary` sampled last.
RawDecodeResult run(const Ids& prompt, int64_t cached, const Ids& generated, Ids boundary,
                    StopReason reason) {
    RawDecodeResult result;
    // The prefill split is derived so that cached plus computed always equals prefillTokens, which
    // keeps prefillAccountingMatches true unless a test spoils it.
    result.prefillTokens = static_cast<int64_t>(prompt.size());
    result.cachedPromptTokens = cached;
    result.computedPrefillTokens = result.prefillTokens - cached;
    // Boundary tokens count as completion tokens but never become KV rows, so newTokens includes
    // them while kvBackedTokenIDs and kvPosition leave them out. Example: 4 prompt ids, 3
    // generated and 1 boundary give newTokens 4 and kvPosition 7.
    result.newTokens = static_cast<int64_t>(generated.size() + boundary.size());
    result.reason = reason;
    result.kvBackedTokenIDs = prompt;
    result.kvBackedTokenIDs.insert(result.kvBackedTokenIDs.end(), generated.begin(), generated.end());
    result.kvPosition = static_cast<int64_t>(result.kvBackedTokenIDs.size());
    result.uncommittedBoundaryTokenIDs = std::move(boundary);
    return result;
}

// Callers that leave out the last three arguments get empty visible text, zero decoded calls and
// no stop-string match.
Diagnostics diagnose(const Ids& rendered, const Ids& effective, const RawDecodeResult& result,
                     std::string_view visible = "", int64_t calls = 0, bool stopStringMatched = false) {
    return Diagnostics::make({.renderedPrompt = rendered,
                              .effectivePrompt = effective,
                              .result = result,
                              .maxCompletionTokens = 100,
                              .visibleText = visible,
                              .decodedCalls = calls,
                              .stopStringMatched = stopStringMatched},
                             tokenizer());
}

// Splits on any whitespace, so each space-separated key=value field of a description becomes one
// element.
std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string word; in >> word;)
        out.push_back(word);
    return out;
}

TEST(StructuredOutputFailure, OrphanToolResponseDescription) {
    const Ids prompt{2, 3, 11, 12};
    // Generated {9, 13, 10} plus boundary {7} puts the tool-response marker 7 at offset 3 of the
    // generated sequence, which is where last_tool_response_offset=3 below comes from.
    const RawDecodeResult result = run(prompt, 0, {9, 13, 10}, {7}, StopReason::toolCalls);
    const StructuredOutputFailure failure = StructuredOutputFailure::make(
        StructuredOutputFailureKind::orphanToolResponse, StructuredOutputFailureCause::none,
        {.renderedPrompt = prompt,
         .effectivePrompt = prompt,
         .result = result,
         .maxCompletionTokens = 100,
         .visibleText = "",
         .decodedCalls = 0,
         .stopStringMatched = false},
        tokenizer());
    // Digests: python3 -c "import hashlib,struct; print(hashlib.sha256(b''.join(struct.pack('<i',i)
    // for i in [2,3,11,12])).hexdigest())", likewise for [9,13,10,7].
    const std::string promptHash = "3d775888770576403d68ba214359b46ef26b6960f5859022a2a04f312a9fabd1";
    const std::string generatedHash = "5e13e5d463e75478f2ed4bcbe2a6cd1744686aa3ba17cc545cb9fff163e1b721";
    EXPECT_EQ(
        failure.debugDescription(),
        "structured_output_failure kind=orphan_tool_response cause=none rendered_prompt_tokens=4 "
        "effective_prompt_tokens=4 result_prompt_tokens=4 cached_prompt_tokens=0 computed_prefill_tokens=4 "
        "completion_tokens=4 max_completion_tokens=100 raw_stop=tool_calls kv_position=7 kv_backed_tokens=7 "
        "boundary_tokens=1 decoded_calls=0 visible_bytes=0 stop_string_matched=false tool_start_count=0 "
        "tool_end_count=0 tool_response_count=1 tool_response_end_count=0 last_tool_start_offset=-1 "
        "last_tool_end_offset=-1 last_tool_response_offset=3 last_tool_response_end_offset=-1 "
        "effective_count_matches_result=true effective_prefix_matches_kv=true "
        "kv_position_matches_history=true completion_count_matches_history=true "
        "prefill_accounting_matches=true rendered_prompt_i32le_sha256=" +
            promptHash + " effective_prompt_i32le_sha256=" + promptHash +
            " generated_i32le_sha256=" + generatedHash);
    // The exception message is the same text as debugDescription.
    EXPECT_STREQ(failure.what(), failure.debugDescription().c_str());
    // The description is the kind and cause prefix followed by the diagnostics' own log text, with
    // nothing else added.
    EXPECT_EQ(failure.debugDescription(), "structured_output_failure kind=orphan_tool_response cause=none " +
                                              failure.diagnostics().logDescription());
}

TEST(StructuredOutputFailure, DebugDescriptionHoldsThirtyTwoFieldsAndNoText) {
    const Ids prompt{2, 3, 11, 12};
    const std::string visible = "secret answer text";
    const RawDecodeResult result = run(prompt, 0, {5, 14, 6}, {7}, StopReason::toolCalls);
    const StructuredOutputFailure failure(StructuredOutputFailureKind::decoderFinish,
                                          StructuredOutputFailureCause::unknownTool,
                                          diagnose(prompt, prompt, result, visible, 2));
    const std::vector<std::string> fields = words(failure.debugDescription());
    // 33 words are the leading tag plus 32 key=value fields: kind, cause and the 30 fields from
    // the diagnostics.
    ASSERT_EQ(fields.size(), 33u);
    EXPECT_EQ(fields[0], "structured_output_failure");
    EXPECT_EQ(fields[1], "kind=decoder_finish");
    EXPECT_EQ(fields[2], "cause=unknown_tool");
    // Starts at 1 because the leading tag is the only word without '='.
    for (size_t i = 1; i < fields.size(); ++i)
        EXPECT_NE(fields[i].find('='), std::string::npos) << fields[i];
    // "secret answer text" is 18 bytes, so only the visible text's length is reported.
    EXPECT_EQ(fields[15], "visible_bytes=18");
    EXPECT_EQ(fields[14], "decoded_calls=2");
    // The visible text itself must never reach the description, and the description must stay on
    // one line.
    EXPECT_EQ(failure.debugDescription().find("secret"), std::string::npos);
    EXPECT_EQ(failure.debugDescription().find('\n'), std::string::npos);
}

TEST(StructuredOutputFailure, MarkerCountsAndLastOffsets) {
    // Markers in the prompt are ignored; counts and offsets cover only the generated ids followed
    // by the boundary ids, indexed from 0.
    const Ids prompt{2, 5, 6, 7, 8}; // markers in the prompt are not counted
    struct Case {
        const char* name;
        Ids generated, boundary;
        std::array<int64_t, 4> counts, offsets; // start, end, response, response end
    } cases[] = {
        {"no markers", {20, 21}, {4}, {0, 0, 0, 0}, {-1, -1, -1, -1}},
        {"one call then its response", {20, 5, 21, 6}, {7}, {1, 1, 1, 0}, {1, 3, 4, -1}},
        {"two calls", {5, 6, 5, 21, 6, 7, 30, 8}, {4}, {2, 2, 1, 1}, {2, 4, 5, 7}},
        {"boundary is a call start", {20}, {5}, {1, 0, 0, 0}, {1, -1, -1, -1}},
        {"nothing generated", {}, {}, {0, 0, 0, 0}, {-1, -1, -1, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Diagnostics d =
            diagnose(prompt, prompt, run(prompt, 0, c.generated, c.boundary, StopReason::endOfTurn));
        EXPECT_EQ((std::array{d.toolStartCount, d.toolEndCount, d.toolResponseCount, d.toolResponseEndCount}),
                  c.counts);
        EXPECT_EQ((std::array{d.lastToolStartOffset, d.lastToolEndOffset, d.lastToolResponseOffset,
                              d.lastToolResponseEndOffset}),
                  c.offsets);
        // Also holds when nothing is generated and there is no boundary.
        EXPECT_TRUE(d.completionCountMatchesHistory);
    }
}

TEST(StructuredOutputFailure, PromptCacheHitsKeepTheFlagsTrue) {
    // Six rows already in the cache, followed by three new continuation ids, make a 9-id effective
    // prompt against the 8-id rendered one.
    const Ids cachedRows{2, 3, 11, 12, 20, 21}; // an earlier prompt and its generated turn
    const Ids rendered{2, 3, 11, 12, 22, 23, 13, 14};
    const Ids continuation{4, 13, 14};
    Ids resumed = cachedRows;
    resumed.insert(resumed.end(), continuation.begin(), continuation.end());

    // Continuation route: the effective prompt is the cached rows and the continuation.
    const Diagnostics continued =
        diagnose(rendered, resumed, run(resumed, 6, {30}, {4}, StopReason::endOfTurn));
    EXPECT_EQ(continued.renderedPromptTokens, 8);
    EXPECT_EQ(continued.effectivePromptTokens, 9);
    EXPECT_EQ(continued.cachedPromptTokens, 6);
    EXPECT_EQ(continued.computedPrefillTokens, 3);
    // The hashes differ because the effective prompt is not the rendered one on this route.
    EXPECT_NE(continued.renderedPromptHash, continued.effectivePromptHash);
    EXPECT_EQ(continued.effectivePromptHash, Diagnostics::i32leSHA256(resumed));

    // Prefix route: the effective prompt is the rendered one.
    const Diagnostics prefixed =
        diagnose(rendered, rendered, run(rendered, 4, {30}, {4}, StopReason::endOfTurn));
    EXPECT_EQ(prefixed.renderedPromptHash, prefixed.effectivePromptHash);
    EXPECT_EQ(prefixed.cachedPromptTokens, 4);

    // Every flag checks the effective prompt, so both cache routes keep all five flags true.
    for (const Diagnostics& d : {continued, prefixed}) {
        EXPECT_TRUE(d.effectiveCountMatchesResult);
        EXPECT_TRUE(d.effectivePrefixMatchesKV);
        EXPECT_TRUE(d.kvPositionMatchesHistory);
        EXPECT_TRUE(d.completionCountMatchesHistory);
        EXPECT_TRUE(d.prefillAccountingMatches);
        // The generated digest covers the generated id 30 followed by the boundary id 4.
        EXPECT_EQ(d.generatedHash, Diagnostics::i32leSHA256(Ids{30, 4}));
    }
}

TEST(StructuredOutputFailure, ConsistencyFlagsCatchBrokenAccounting) {
    const Ids prompt{2, 3, 11};
    const RawDecodeResult sound = run(prompt, 0, {20, 21}, {4}, StopReason::endOfTurn);
    struct Case {
        const char* name;
        // Each case mutates one field of a sound result, and flag is a pointer to the single
        // Diagnostics member expected to turn false.
        void (*spoil)(RawDecodeResult&);
        bool Diagnostics::*flag;
    } cases[] = {
        {"result counts another prompt", [](RawDecodeResult& r) { r.prefillTokens = 4; },
         &Diagnostics::effectiveCountMatchesResult},
        {"rows hold another prompt", [](RawDecodeResult& r) { r.kvBackedTokenIDs[1] = 99; },
         &Diagnostics::effectivePrefixMatchesKV},
        {"rows shorter than the prompt",
         [](RawDecodeResult& r) {
             // kvPosition moves with the shortened rows, so the cursor still sits at their end and
             // the short rows are the spoiled part.
             r.kvBackedTokenIDs.resize(2);
             r.kvPosition = 2;
         },
         &Diagnostics::effectivePrefixMatchesKV},
        {"cursor off the rows", [](RawDecodeResult& r) { ++r.kvPosition; },
         &Diagnostics::kvPositionMatchesHistory},
        {"one completion token unaccounted", [](RawDecodeResult& r) { ++r.newTokens; },
         &Diagnostics::completionCountMatchesHistory},
        {"prefill split does not add up", [](RawDecodeResult& r) { r.cachedPromptTokens = 1; },
         &Diagnostics::prefillAccountingMatches},
        {"prefill split overflows to the right sum",
         [](RawDecodeResult& r) {
             // (2^63−1)·2 taken modulo 2^64 is −2, so a wrapped sum would match prefillTokens; the
             // flag is still expected to be false.
             r.cachedPromptTokens = std::numeric_limits<int64_t>::max();
             r.computedPrefillTokens = std::numeric_limits<int64_t>::max();
             r.prefillTokens = -2; // what the sum wraps to
         },
         &Diagnostics::prefillAccountingMatches},
    };
    // Built once from the sound result. Each case first checks its flag is true here, so a false
    // value after the spoil comes from that spoil alone.
    const Diagnostics healthy = diagnose(prompt, prompt, sound);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(healthy.*c.flag);
        RawDecodeResult spoiled = sound;
        c.spoil(spoiled);
        EXPECT_FALSE(diagnose(prompt, prompt, spoiled).*c.flag);
    }
}

TEST(StructuredOutputFailure, GeneratedSequenceStartsAfterTheCountedPrompt) {
    // The generated part is taken from min(rows, max(prefillTokens, 0)) whatever the counts say.
    RawDecodeResult result = run({2, 3}, 0, {20, 21}, {4}, StopReason::endOfTurn);
    struct Case {
        int64_t prefillTokens;
        Ids generated;
    } cases[] = {{2, {20, 21, 4}}, {-3, {2, 3, 20, 21, 4}}, {0, {2, 3, 20, 21, 4}}, {9, {4}}};
    for (const Case& c : cases) {
        // The same result is reused and only prefillTokens changes, so the rows and boundary stay
        // fixed across cases.
        result.prefillTokens = c.prefillTokens;
        EXPECT_EQ(diagnose({2, 3}, {2, 3}, result).generatedHash, Diagnostics::i32leSHA256(c.generated))
            << c.prefillTokens;
    }
}

TEST(StructuredOutputFailure, RawStopTexts) {
    const std::pair<StopReason, const char*> cases[] = {{StopReason::eos, "eos"},
                                                        {StopReason::endOfTurn, "end_of_turn"},
                                                        {StopReason::maxTokens, "max_tokens"},
                                                        {StopReason::stopString, "stop_string"},
                                                        {StopReason::toolCalls, "tool_calls"}};
    // Each StopReason is reported as its snake_case name.
    for (const auto& [reason, text] : cases)
        EXPECT_EQ(diagnose({2}, {2}, run({2}, 0, {}, {4}, reason)).rawStop, text);
}

TEST(StructuredOutputFailure, ClassifyErrors) {
    // Each parser error kind maps to its own cause, and an unknown tool with an empty name still
    // counts as unknownTool. Other exception types, a thrown int and a null pointer all fall to
    // unexpected.
    const std::pair<std::exception_ptr, StructuredOutputFailureCause> cases[] = {
        {std::make_exception_ptr(GemmaToolCallParserError::malformed()),
         StructuredOutputFailureCause::malformed},
        {std::make_exception_ptr(GemmaToolCallParserError::oversized()),
         StructuredOutputFailureCause::oversized},
        {std::make_exception_ptr(GemmaToolCallParserError::unknownTool("get_weather")),
         StructuredOutputFailureCause::unknownTool},
        {std::make_exception_ptr(GemmaToolCallParserError::unknownTool("")),
         StructuredOutputFailureCause::unknownTool},
        {std::make_exception_ptr(std::runtime_error("other")), StructuredOutputFailureCause::unexpected},
        {std::make_exception_ptr(42), StructuredOutputFailureCause::unexpected},
        {nullptr, StructuredOutputFailureCause::unexpected},
    };
    for (const auto& [error, cause] : cases)
        EXPECT_EQ(classifyStructuredOutputError(error), cause) << text(cause);

    EXPECT_EQ(text(StructuredOutputFailureCause::none), "none");
    EXPECT_EQ(text(StructuredOutputFailureKind::decoderConsume), "decoder_consume");
}

TEST(StructuredOutputFailure, TokenDigestKnownValuesAndSplits) {
    // python3: hashlib.sha256(b''.join(struct.pack('<i', i) for i in ids)).hexdigest()
    EXPECT_EQ(Diagnostics::i32leSHA256(Ids{}),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Diagnostics::i32leSHA256(Ids{1, 2, 3}),
              "4636993d3e1da4e9d6b8f87b79e8f7c6d018580d52661950eabc3845c5897a4d");
    // Extreme and negative ids check the sign handling and the little-endian byte order of the
    // packing.
    EXPECT_EQ(Diagnostics::i32leSHA256(Ids{-1, 0x7fffffff, std::numeric_limits<int32_t>::min(), 262143}),
              "41c87e06aa1c079782d8e0b231b3cc92f80b58eeeef0809ac27d689d82f4b66a");

    // 3005 ids cross the 1024-id buffer twice; every split gives the whole sequence's digest.
    Ids all;
    // Ids −5 through 2999 give 3005 ids.
    for (int32_t id = -5; id < 3000; ++id)
        all.push_back(id);
    const std::string whole = "2c224a0f576666a97d361d5d617b19d8cc393fa2cbd0a5ff60424a02bb1c11ea";
    EXPECT_EQ(Diagnostics::i32leSHA256(all), whole);
    const std::span<const int32_t> span(all);
    for (size_t cut :
         {size_t{0}, size_t{1}, size_t{1023}, size_t{1024}, size_t{1025}, size_t{2048}, all.size()}) {
        // Splitting at each cut, with an empty span in the middle, must give the same digest as
        // hashing the whole sequence at once.
        const std::array<std::span<const int32_t>, 3> parts{span.first(cut), std::span<const int32_t>(),
                                                            span.subspan(cut)};
        EXPECT_EQ(Diagnostics::i32leSHA256(parts), whole) << cut;
    }
    // One span per id checks that many tiny pieces still give the whole sequence's digest.
    std::vector<std::span<const int32_t>> ones;
    for (size_t i = 0; i < all.size(); ++i)
        ones.push_back(span.subspan(i, 1));
    EXPECT_EQ(Diagnostics::i32leSHA256(ones), whole);
    // An empty list of spans gives the digest of empty input.
    EXPECT_EQ(Diagnostics::i32leSHA256(std::span<const std::span<const int32_t>>()), Sha256::hex(""));
}

TEST(StructuredOutputFailure, ComparesByValue) {
    const Ids prompt{2, 3};
    const Diagnostics d = diagnose(prompt, prompt, run(prompt, 0, {20}, {4}, StopReason::endOfTurn));
    const StructuredOutputFailure a(StructuredOutputFailureKind::decoderConsume,
                                    StructuredOutputFailureCause::malformed, d);
    // Equality compares kind, cause and every diagnostics field, so changing any one of them, even
    // visibleBytes alone, makes two failures unequal.
    EXPECT_EQ(a, StructuredOutputFailure(StructuredOutputFailureKind::decoderConsume,
                                         StructuredOutputFailureCause::malformed, d));
    EXPECT_NE(a, StructuredOutputFailure(StructuredOutputFailureKind::decoderFinish,
                                         StructuredOutputFailureCause::malformed, d));
    EXPECT_NE(a, StructuredOutputFailure(StructuredOutputFailureKind::decoderConsume,
                                         StructuredOutputFailureCause::oversized, d));
    Diagnostics other = d;
    other.visibleBytes = 1;
    EXPECT_NE(a, StructuredOutputFailure(StructuredOutputFailureKind::decoderConsume,
                                         StructuredOutputFailureCause::malformed, other));
}

} // namespace
} // namespace morva
