// The generation loop on a scripted producer: how runs end, what they report, which rows the
// producer holds afterwards, and every way a run fails.

#include "KernelTestSupport.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/ModelError.hpp"
#include "MorvaEngine/Runtime/Generation/GeneratorError.hpp"
#include "MorvaEngine/Runtime/Generation/RawCompletion.hpp"
#include "Platform/Cancellation.hpp"
#include "Support/GemmaTestTokenizer.hpp"
#include "Support/ScriptedLogitProducer.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace morva {
namespace {

using test::ScriptedLogitProducer;

// Extra pieces get ids in list order from gemmaTestExtraBase. "ST" and "OP" split the stop string
// "STOP" across two tokens, while "aSTOPb" holds it whole inside one token.
const std::vector<std::string> pieces = {"Hello", "\xE2\x96\x81world", "ST", "OP", "aSTOPb",
                                         "!",     "\xE2\x96\x81S"};
// A text not in the list gives base + pieces.size(), which equals vocab and so lies outside the
// vocabulary.
int32_t piece(const std::string& text) {
    return test::gemmaTestExtraBase +
           static_cast<int32_t>(std::find(pieces.begin(), pieces.end(), text) - pieces.begin());
}
// The scenarios show how each id ends a run: eos with reason eos, endOfTurn with endOfTurn,
// toolResponse with toolCalls, and toolCallEnd only when listed in extraStopTokens.
constexpr int32_t eos = 1, endOfTurn = 4, toolCallEnd = 6, toolResponse = 7;
// Tokens for single raw bytes. The scenarios feed 0xC3 and 0xA9 as two tokens to check that an
// incomplete byte sequence is held until it completes.
int32_t byteToken(int value) {
    return test::gemmaTestByteBase + value;
}
const int32_t hello = piece("Hello"), world = piece("\xE2\x96\x81world"), st = piece("ST"), op = piece("OP"),
              inner = piece("aSTOPb"), bang = piece("!");
// Covers every id up to the last extra piece, and sizes both the scripted producer's logits and
// the shared scratch.
const int64_t vocab = test::gemmaTestExtraBase + static_cast<int64_t>(pieces.size());

const GFTokenizer& tokenizer() {
    // Built once and shared by every test, since tokenizer construction does not depend on the
    // run.
    static const GFTokenizer t = test::gemmaTestTokenizer(std::nullopt, pieces);
    return t;
}

RawCompletionScratch& scratch() {
    // Shared across runs, so each run must leave it reusable; it is sized to vocab on the shared
    // kernel-test context.
    static RawCompletionScratch s(kerneltest::context(), vocab);
    return s;
}

std::vector<int32_t> promptOf(int64_t length) {
    std::vector<int32_t> prompt(static_cast<std::size_t>(length));
    // Ids cycle through 100..149, so a prompt never contains the stop ids 1, 4, 6 or 7 and never
    // ends a run on its own.
    for (int64_t i = 0; i < length; ++i)
        prompt[static_cast<std::size_t>(i)] = static_cast<int32_t>(100 + i % 50);
    return prompt;
}

GenerationConfig greedy(int64_t maxNew = 64) {
    GenerationConfig c;
    // Temperature 0 selects the greedy path; the default limit of 64 is larger than any scripted
    // sequence here.
    c.temperature = 0.0f;
    c.maxNewTokens = maxNew;
    return c;
}

// One run with its events and its outcome.
struct LoopRun {
    std::vector<int32_t> prompt;
    std::vector<int32_t> sequence; // what the script favours after the prompt, in order
    GenerationConfig config = greedy();
    PrefillRuntimeConfig prefill = PrefillRuntimeConfig::off();
    RawCompletionStart start = RawCompletionStart::reset();
    // Passed to the producer as its context window; the loop rejects a run whose prompt plus
    // maxNewTokens exceeds it.
    int64_t maxContext = 4096;
    std::optional<int64_t> stopAfterToken; // shouldStop answers true after this token event
    // Runs after go() has seeded the rows for a resume, so it can overwrite them (for example, to
    // force a cursor mismatch) or set fault flags.
    std::function<void(ScriptedLogitProducer&)> arrange;
    // Receives the stop source so that a test can cancel in the middle of the run, reacting to a
    // specific event.
    std::function<void(const RawDecodeProgress&, std::stop_source&)> onEvent;
    bool cancelledBeforeStart = false;

    std::vector<RawDecodeProgress> events;
    std::vector<int64_t> shouldStopAsked;
    std::optional<RawDecodeResult> result;
    std::exception_ptr error;
    std::shared_ptr<ScriptedLogitProducer> producer;

    // Builds a new producer on each call, so no rows, call log or faults carry over between runs
    // of the same LoopRun.
    LoopRun& go() {
        const std::size_t promptLength = prompt.size();
        producer = std::make_shared<ScriptedLogitProducer>(
            vocab, maxContext, [this, promptLength](std::span<const int32_t> rows) {
                // Rows past the prompt count as generated. std::min keeps this at 0 while the rows
                // are still shorter than the prompt, avoiding unsigned wraparound. Once the script
                // runs out, the producer favours eos.
                const std::size_t generated = rows.size() - std::min(rows.size(), promptLength);
                return generated < sequence.size() ? sequence[generated] : eos;
            });
        // A resume needs the producer to already hold the cached rows. Counts outside 1..prompt
        // length leave the rows empty, so that runRawCompletion's own checks can reject them.
        if (start.kind == RawCompletionStart::Kind::resume && start.cachedPromptTokens > 0 &&
            start.cachedPromptTokens <= static_cast<int64_t>(prompt.size()))
            producer->rows.assign(prompt.begin(), prompt.begin() + start.cachedPromptTokens);
        if (arrange)
            arrange(*producer);
        std::stop_source stop;
        if (cancelledBeforeStart)
            stop.request_stop();
        try {
            result = runRawCompletion(
                *producer, tokenizer(), prompt, config, kerneltest::context(), scratch(), prefill, start,
                [&] {
                    // This reads events.back(), so it relies on shouldStop being asked only after
                    // a token event has been sent. The answer is true only for the configured
                    // token index.
                    const int64_t last = events.back().index;
                    shouldStopAsked.push_back(last);
                    return stopAfterToken && *stopAfterToken == last;
                },
                [&](const RawDecodeProgress& event) {
                    events.push_back(event);
                    if (onEvent)
                        onEvent(event, stop);
                },
                stop.get_token());
        } catch (...) {
            // Every exception is captured rather than failing here, so tests can check both its
            // type and the events and producer state that remain.
            error = std::current_exception();
        }
        return *this;
    }

    // Joins the text of token and tail events in order; prefill events carry no text.
    std::string text() const {
        std::string all;
        for (const RawDecodeProgress& e : events)
            if (e.kind != RawDecodeProgress::Kind::prefill)
                all += e.text;
        return all;
    }
    std::vector<RawDecodeProgress> eventsOf(RawDecodeProgress::Kind kind) const {
        std::vector<RawDecodeProgress> out;
        for (const RawDecodeProgress& e : events)
            if (e.kind == kind)
                out.push_back(e);
        return out;
    }
};

// What every run that ends normally must satisfy, whatever ended it.
void expectInvariants(const LoopRun& run) {
    ASSERT_TRUE(run.result.has_value());
    const RawDecodeResult& r = *run.result;
    // The KV position must equal the number of rows the result reports as backed.
    EXPECT_EQ(static_cast<int64_t>(r.kvBackedTokenIDs.size()), r.kvPosition);
    // The last generated token is never fed back to the producer, so exactly one token stays
    // outside the rows.
    ASSERT_EQ(r.uncommittedBoundaryTokenIDs.size(), 1u);
    EXPECT_EQ(r.prefillTokens, r.cachedPromptTokens + r.computedPrefillTokens);
    EXPECT_EQ(r.prefillTokens, static_cast<int64_t>(run.prompt.size()));
    // The rows: the prompt, then every generated token but the last.
    std::vector<int32_t> rows = run.prompt;
    // For example, with sequence {hello, world, endOfTurn} and newTokens 3, the rows are the
    // prompt plus hello and world, and endOfTurn is the boundary token.
    rows.insert(rows.end(), run.sequence.begin(), run.sequence.begin() + (r.newTokens - 1));
    EXPECT_EQ(r.kvBackedTokenIDs, rows);
    EXPECT_EQ(run.producer->rows, r.kvBackedTokenIDs) << "the producer holds other rows";
    EXPECT_EQ(r.uncommittedBoundaryTokenIDs[0], run.sequence[static_cast<std::size_t>(r.newTokens - 1)]);
    EXPECT_GE(r.prefillSeconds, 0.0);
    EXPECT_GE(r.decodeSeconds, 0.0);
    // Events: prefill events ending at the whole prompt, token events 0, 1, 2 ..., at most one
    // non-empty tail at the very end.
    std::size_t i = 0;
    // Starting at the cached count means a resumed run's first prefill event must go beyond the
    // rows it already had.
    int64_t lastDone = r.cachedPromptTokens;
    for (; i < run.events.size() && run.events[i].kind == RawDecodeProgress::Kind::prefill; ++i) {
        EXPECT_GT(run.events[i].done, lastDone);
        EXPECT_EQ(run.events[i].total, r.prefillTokens);
        lastDone = run.events[i].done;
    }
    EXPECT_GE(i, 1u) << "no prefill event";
    EXPECT_EQ(lastDone, r.prefillTokens);
    int64_t tokenIndex = 0;
    for (; i < run.events.size() && run.events[i].kind == RawDecodeProgress::Kind::token; ++i, ++tokenIndex) {
        EXPECT_EQ(run.events[i].index, tokenIndex);
        EXPECT_EQ(run.events[i].id, run.sequence[static_cast<std::size_t>(tokenIndex)]);
    }
    if (i < run.events.size()) {
        EXPECT_EQ(run.events[i].kind, RawDecodeProgress::Kind::tail);
        EXPECT_FALSE(run.events[i].text.empty());
        EXPECT_EQ(i + 1, run.events.size());
    }
    // A stop token counts in newTokens but gets no token event. For example, eos first gives
    // newTokens 1 and no token events.
    const bool endedOnStopToken =
        r.reason == StopReason::eos || r.reason == StopReason::endOfTurn || r.reason == StopReason::toolCalls;
    EXPECT_EQ(tokenIndex, r.newTokens - (endedOnStopToken ? 1 : 0));
}

struct Scenario {
    const char* name;
    LoopRun run;
    StopReason reason;
    int64_t newTokens;
    std::string text;
    std::optional<std::string> tail = std::nullopt;
};

// Every scenario uses a 4-token prompt unless it overrides it afterwards.
LoopRun make(std::vector<int32_t> sequence, GenerationConfig config = greedy()) {
    LoopRun run;
    run.prompt = promptOf(4);
    run.sequence = std::move(sequence);
    run.config = std::move(config);
    return run;
}

TEST(RawCompletionTest, HowRunsEnd) {
    GenerationConfig stopString = greedy();
    stopString.stopStrings = {"STOP"};
    GenerationConfig extra = greedy();
    extra.extraStopTokens = {toolCallEnd};
    // The caller stops after token 2, the lone 0xC3 byte. The expected tail is just "ST": the
    // held-back prefix is released, and the incomplete byte never appears in the text.
    LoopRun shouldStop = make({hello, st, byteToken(0xC3), world}, stopString);
    shouldStop.stopAfterToken = 2;
    LoopRun chunked = make({hello, world, endOfTurn});
    // 300 rows under the default chunked config are reported in chunks of 128.
    chunked.prompt = promptOf(300);
    chunked.prefill = PrefillRuntimeConfig::defaultChunked();
    LoopRun resumed = make({hello, eos});
    resumed.prompt = promptOf(8);
    // Five of eight prompt rows are cached, so three are computed one at a time.
    resumed.start = RawCompletionStart::resume(5);
    LoopRun resumedChunked = make({bang, eos});
    resumedChunked.prompt = promptOf(10);
    resumedChunked.start = RawCompletionStart::resume(3);
    // Resuming 3 of 10 rows with chunks of 32 leaves 7 rows for a single chunk.
    resumedChunked.prefill = PrefillRuntimeConfig::production(32);
    LoopRun fused = make({hello, world, endOfTurn});
    fused.prefill = PrefillRuntimeConfig::defaultChunked();
    fused.arrange = [](ScriptedLogitProducer& p) { p.fusedHead = true; };
    LoopRun fusedOff = make({hello, bang, eos});
    // With a fused head and prefill off, the run still completes on the plain one-token path.
    fusedOff.arrange = [](ScriptedLogitProducer& p) { p.fusedHead = true; };
    LoopRun penalized = make({hello, hello, endOfTurn});
    // A penalty just above 1 sends the run through sampling, but it is too small to change which
    // scripted token wins, so hello is repeated.
    penalized.config.repetitionPenalty = 1.0001f; // sampled path, still the favoured token

    // On the stop-string cases: "ST" is held back as a possible prefix. When "OP" completes
    // "STOP", the held text is dropped and the text stays "Hello". Inside "aSTOPb", only the part
    // before the match, "a", is emitted. When the run ends on another reason, the held text is
    // released as a tail event.
    const Scenario scenarios[] = {
        {"end of sequence first", make({eos}), StopReason::eos, 1, ""},
        {"end of turn", make({hello, world, endOfTurn}), StopReason::endOfTurn, 3, "Hello world"},
        {"tool response", make({hello, toolResponse}), StopReason::toolCalls, 2, "Hello"},
        {"extra stop token", make({hello, toolCallEnd}, extra), StopReason::eos, 2, "Hello"},
        {"limit of one", make({hello, world}, greedy(1)), StopReason::maxTokens, 1, "Hello"},
        {"limit of three", make({hello, world, bang, eos}, greedy(3)), StopReason::maxTokens, 3,
         "Hello world!"},
        {"stop string split across tokens", make({hello, st, op, world}, stopString), StopReason::stopString,
         3, "Hello"},
        {"stop string inside one token", make({hello, inner, world}, stopString), StopReason::stopString, 2,
         "Helloa"},
        {"held-back prefix released at the end", make({hello, st, endOfTurn}, stopString),
         StopReason::endOfTurn, 3, "HelloST", std::string("ST")},
        {"byte tokens released at the end", make({hello, byteToken(0xC3), byteToken(0xA9), eos}),
         StopReason::eos, 4, "Hello\xC3\xA9", std::string("\xC3\xA9")},
        {"caller stops with a prefix and bytes held", shouldStop, StopReason::stopString, 3, "HelloST",
         std::string("ST")},
        {"chunked prefill", chunked, StopReason::endOfTurn, 3, "Hello world"},
        {"resumed one token at a time", resumed, StopReason::eos, 2, "Hello"},
        {"resumed in chunks", resumedChunked, StopReason::eos, 2, "!"},
        {"fused greedy head, chunked", fused, StopReason::endOfTurn, 3, "Hello world"},
        {"fused greedy head, one token at a time", fusedOff, StopReason::eos, 3, "Hello!"},
        {"repetition penalty", penalized, StopReason::endOfTurn, 3, "HelloHello"},
    };
    // Each scenario is taken by value, so go() runs on a copy and the array stays untouched.
    for (Scenario s : scenarios) {
        SCOPED_TRACE(s.name);
        LoopRun& run = s.run.go();
        if (run.error)
            try {
                std::rethrow_exception(run.error);
            } catch (const std::exception& e) {
                FAIL() << "failed: " << e.what();
            }
        expectInvariants(run);
        EXPECT_EQ(run.result->reason, s.reason);
        EXPECT_EQ(run.result->newTokens, s.newTokens);
        EXPECT_EQ(run.text(), s.text);
        const auto tails = run.eventsOf(RawDecodeProgress::Kind::tail);
        // At most one tail is expected, so only the first tail event is compared.
        EXPECT_EQ(tails.empty() ? std::nullopt : std::optional<std::string>(tails[0].text), s.tail);
    }
}

TEST(RawCompletionTest, ProgressAndCallbacksInDetail) {
    // Chunked: (128, 300), (256, 300), (300, 300).
    LoopRun chunked = make({eos});
    chunked.prompt = promptOf(300);
    chunked.prefill = PrefillRuntimeConfig::defaultChunked();
    chunked.go();
    EXPECT_EQ(chunked.events, (std::vector<RawDecodeProgress>{RawDecodeProgress::prefill(128, 300),
                                                              RawDecodeProgress::prefill(256, 300),
                                                              RawDecodeProgress::prefill(300, 300)}));
    // The producer sees one prefill call for all 300 rows at position 0, even though progress
    // arrives in three events.
    EXPECT_EQ(chunked.producer->calls, (std::vector<std::string>{"reset", "prefill 300@0 logits"}));

    // One token at a time from 5 cached rows of 8: (6, 8), (7, 8), (8, 8).
    LoopRun resumed = make({eos});
    resumed.prompt = promptOf(8);
    resumed.start = RawCompletionStart::resume(5);
    resumed.go();
    EXPECT_EQ(resumed.events, (std::vector<RawDecodeProgress>{RawDecodeProgress::prefill(6, 8),
                                                              RawDecodeProgress::prefill(7, 8),
                                                              RawDecodeProgress::prefill(8, 8)}));
    // A resume starts by preparing the producer at the cached count instead of resetting it.
    EXPECT_EQ(resumed.producer->calls.front(), "prepare 5");
    EXPECT_EQ(resumed.result->cachedPromptTokens, 5);
    EXPECT_EQ(resumed.result->computedPrefillTokens, 3);

    // The stop string inside a token: shouldStop is never asked about that token.
    GenerationConfig stopString = greedy();
    stopString.stopStrings = {"STOP"};
    LoopRun inside = make({hello, inner}, stopString);
    inside.go();
    // The token containing "STOP" ends the run before shouldStop is asked about it, so only token
    // 0 is queried.
    EXPECT_EQ(inside.shouldStopAsked, (std::vector<int64_t>{0}));
    EXPECT_EQ(inside.eventsOf(RawDecodeProgress::Kind::token).back().text, "a");

    // Limit of one: the token is never produced.
    LoopRun one = make({hello}, greedy(1));
    one.go();
    // One produce call per prompt token. The single allowed token comes from the last prompt step,
    // so no further step runs.
    EXPECT_EQ(one.producer->produceCalls, 4); // the prompt only
    EXPECT_EQ(one.result->kvBackedTokenIDs, one.prompt);

    // A fused head is asked for its greedy token; the logits buffer is not used.
    LoopRun fused = make({hello, eos});
    fused.prefill = PrefillRuntimeConfig::defaultChunked();
    fused.arrange = [](ScriptedLogitProducer& p) { p.fusedHead = true; };
    fused.go();
    // After the reset, the single prefill call asks the fused head for its greedy token rather
    // than for logits.
    EXPECT_EQ(fused.producer->calls[1], "prefill 4@0 greedyIfAvailable");
}

// Runs that must fail before touching the producer.
TEST(RawCompletionTest, ChecksRefuseBeforeTheProducerIsTouched) {
    const std::string countText =
        "cached prompt token count must be greater than zero and less than the effective prompt";
    struct Case {
        const char* name;
        LoopRun run;
        std::function<void(std::exception_ptr)> expect;
    };
    // Builds a checker that rethrows the captured error, compares it with the expected
    // GeneratorError, and reports any other exception type as a failure.
    auto generatorError = [](GeneratorError expected) {
        return [expected](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const GeneratorError& e) {
                EXPECT_EQ(e, expected);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "other error: " << e.what();
            }
        };
    };
    auto prefillError = [](PrefillError expected) {
        return [expected](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const PrefillError& e) {
                EXPECT_EQ(e, expected);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "other error: " << e.what();
            }
        };
    };
    // A limit of zero tokens is an invalid configuration.
    LoopRun badConfig = make({eos}, greedy(0));
    LoopRun empty = make({eos});
    empty.prompt.clear();
    LoopRun fusedSampling = make({eos}, greedy());
    fusedSampling.config.temperature = 0.7f;
    fusedSampling.arrange = [](ScriptedLogitProducer& p) { p.fusedHead = true; };
    LoopRun fusedPenalty = make({eos}, greedy());
    fusedPenalty.config.repetitionPenalty = 1.1f;
    fusedPenalty.arrange = [](ScriptedLogitProducer& p) { p.fusedHead = true; };
    auto resumeAt = [](int64_t count) {
        LoopRun r = make({eos});
        r.start = RawCompletionStart::resume(count);
        return r;
    };
    // 4 prompt tokens + 13 new tokens = 17, one more than the 16-row context.
    LoopRun overflow = make({eos}, greedy(13));
    overflow.prompt = promptOf(4);
    overflow.maxContext = 16;
    // Prompt plus this limit cannot be represented in int64_t, yet the run must still refuse with
    // a context overflow that reports the limit unchanged.
    LoopRun huge = make({eos}, greedy(std::numeric_limits<int64_t>::max()));

    const Case cases[] = {
        {"invalid configuration", badConfig,
         generatorError(GeneratorError::invalidGenerationConfig("maxNewTokens must be greater than zero"))},
        {"empty prompt", empty, generatorError(GeneratorError::emptyPrompt())},
        {"fused head asked to sample", fusedSampling,
         prefillError(PrefillError::unsupportedPrefillSeed(
             "the fused-head producer cannot serve this sampling configuration; use a logits head"))},
        {"fused head with a penalty", fusedPenalty,
         prefillError(PrefillError::unsupportedPrefillSeed(
             "the fused-head producer cannot serve this sampling configuration; use a logits head"))},
        {"resume 0", resumeAt(0), generatorError(GeneratorError::invalidContinuation(countText))},
        {"resume negative", resumeAt(-2), generatorError(GeneratorError::invalidContinuation(countText))},
        {"resume the whole prompt", resumeAt(4),
         generatorError(GeneratorError::invalidContinuation(countText))},
        {"context overflow by one", overflow, generatorError(GeneratorError::contextOverflow(4, 13, 16))},
        {"a limit past any context", huge,
         generatorError(GeneratorError::contextOverflow(4, std::numeric_limits<int64_t>::max(), 4096))},
    };
    // Each case is copied so that go() can modify its own LoopRun.
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        c.run.go();
        ASSERT_TRUE(c.run.error);
        c.expect(c.run.error);
        // Every refusal must happen before reset or any other producer call, and before any event
        // is sent.
        EXPECT_TRUE(c.run.producer->calls.empty()) << "the producer was touched";
        EXPECT_TRUE(c.run.events.empty());
    }
    // Exactly at the context size is accepted.
    LoopRun exact = make({hello, eos}, greedy(12));
    exact.maxContext = 16;
    exact.go();
    expectInvariants(exact);
}

// A producer that cannot continue, or that cannot prefill in chunks.
class PlainProducer final : public LogitProducer {
  public:
    // Overrides only reset and produce, so it offers neither continuation nor chunked prefill. It
    // counts both calls so tests can prove they were never reached.
    void reset() override { ++resets; }
    void produce(int32_t, int64_t, const std::shared_ptr<ComputeBuffer>& into) override {
        auto* logits = static_cast<uint16_t*>(into->contents());
        // Every logit is zero except eos at 20, so a greedy run ends on its first generated token.
        std::fill(logits, logits + vocab, 0);
        logits[eos] = floatToHalf(20.0f);
        ++produced;
    }
    int resets = 0, produced = 0;
};

TEST(RawCompletionTest, ProducersWithoutContinuationOrChunks) {
    PlainProducer plain;
    auto run = [&](RawCompletionStart start, PrefillRuntimeConfig prefill) {
        const std::vector<int32_t> prompt = promptOf(3);
        return runRawCompletion(
            plain, tokenizer(), prompt, greedy(), kerneltest::context(), scratch(), prefill, start,
            [] { return false; }, [](const RawDecodeProgress&) {});
    };
    try {
        run(RawCompletionStart::resume(1), PrefillRuntimeConfig::off());
        ADD_FAILURE() << "resumed a producer that cannot continue";
    } catch (const GeneratorError& e) {
        EXPECT_EQ(e, GeneratorError::invalidContinuation("producer does not support continuation"));
    }
    // Neither refusal may reset the producer or call produce.
    EXPECT_EQ(plain.resets + plain.produced, 0);
    try {
        run(RawCompletionStart::reset(), PrefillRuntimeConfig::defaultChunked());
        ADD_FAILURE() << "chunked prefill without a chunked runner";
    } catch (const PrefillError& e) {
        EXPECT_EQ(e, PrefillError::chunkedUnsupported(
                         "chunked prefill requires a ChunkedPrefillRunner-backed runtime"));
    }
    // Without a context window the limit is not checked: a huge limit runs and ends on its stop token.
    GenerationConfig unlimited = greedy(std::numeric_limits<int64_t>::max());
    const std::vector<int32_t> prompt = promptOf(3);
    RawDecodeResult r = runRawCompletion(
        plain, tokenizer(), prompt, unlimited, kerneltest::context(), scratch(), PrefillRuntimeConfig::off(),
        RawCompletionStart::reset(), [] { return false; }, [](const RawDecodeProgress&) {});
    EXPECT_EQ(r.reason, StopReason::eos);
    // The eos token is the uncommitted boundary, so only the 3 prompt rows are backed.
    EXPECT_EQ(r.kvPosition, 3);
}

TEST(RawCompletionTest, AGreedySeedForASamplingConfigurationIsRefused) {
    LoopRun broken = make({hello, eos});
    broken.config.temperature = 0.5f;
    broken.prefill = PrefillRuntimeConfig::defaultChunked();
    // The producer returns a greedy token even though the config samples at temperature 0.5; the
    // loop must detect this and refuse.
    broken.arrange = [](ScriptedLogitProducer& p) { p.greedySeedRegardless = true; };
    broken.go();
    try {
        std::rethrow_exception(broken.error);
    } catch (const PrefillError& e) {
        EXPECT_EQ(e, PrefillError::unsupportedPrefillSeed(
                         "RawCompletion chunked prefill returned a greedy token for a sampling config"));
    }
}

// The producer fails at every step a run makes, in turn: the error arrives unchanged, no tail event
// follows, and the events already sent stand.
TEST(RawCompletionTest, ProducerErrorAtEachStep) {
    const std::vector<int32_t> sequence = {hello, st, world, endOfTurn};
    // endOfTurn is the boundary token and is never fed back, so a full run makes exactly seven
    // produce calls.
    const int totalProduceCalls = 4 + 3; // the prompt, then every generated token but the last
    for (int failing = 0; failing < totalProduceCalls; ++failing) {
        SCOPED_TRACE(failing);
        LoopRun run = make(sequence);
        run.config.stopStrings = {"STOP"};
        run.arrange = [failing](ScriptedLogitProducer& p) { p.failAtProduceCall = failing; };
        run.go();
        ASSERT_TRUE(run.error);
        try {
            std::rethrow_exception(run.error);
        } catch (const test::ProducerFault& e) {
            EXPECT_EQ(std::string(e.what()), "produce call " + std::to_string(failing) + " failed");
        }
        EXPECT_TRUE(run.eventsOf(RawDecodeProgress::Kind::tail).empty());
        // Each prompt call that succeeds sends one prefill event. For example, failing = 2 leaves
        // two events.
        EXPECT_EQ(run.eventsOf(RawDecodeProgress::Kind::prefill).size(),
                  static_cast<std::size_t>(std::min(failing, 4)));
        // Call 3 yields token 0's logits, so a failure at call 4 follows one token event (4 - 3).
        // A failure during the prompt follows none.
        EXPECT_EQ(run.eventsOf(RawDecodeProgress::Kind::token).size(),
                  static_cast<std::size_t>(std::max(failing - 3, 0)));
    }
    // A failing chunked prefill, and a failing continuation.
    LoopRun prefill = make(sequence);
    prefill.prefill = PrefillRuntimeConfig::defaultChunked();
    prefill.arrange = [](ScriptedLogitProducer& p) { p.failPrefill = true; };
    prefill.go();
    EXPECT_THROW(std::rethrow_exception(prefill.error), test::ProducerFault);
    EXPECT_TRUE(prefill.events.empty());
    LoopRun continuation = make(sequence);
    continuation.start = RawCompletionStart::resume(2);
    // go() seeds two rows for resume(2), and arrange overwrites them with one, so the cursor check
    // fails before any event.
    continuation.arrange = [](ScriptedLogitProducer& p) { p.rows = {1}; }; // holds one row, not two
    continuation.go();
    try {
        std::rethrow_exception(continuation.error);
    } catch (const PrefillError& e) {
        EXPECT_EQ(e, PrefillError::prefillCursorMismatch("continuation expected KV position 2, current 1"));
    }
    EXPECT_TRUE(continuation.events.empty());
}

// A stop requested at each point of a run is noticed at the next checkpoint: before each prompt
// token (one at a time), after the prefill, after each generated token's producer step.
TEST(RawCompletionTest, CancellationAtEachCheckpoint) {
    struct Case {
        const char* name;
        std::function<bool(const RawDecodeProgress&)> stopWhen; // asked on every event
        bool stopBeforeRun;
        int produceCallsBefore; // produce calls made when the run ends
        std::size_t events;
        PrefillRuntimeConfig prefill = PrefillRuntimeConfig::off();
        int64_t promptLength = 4;
    };
    auto prefillDone = [](int64_t done) {
        return [done](const RawDecodeProgress& e) {
            return e.kind == RawDecodeProgress::Kind::prefill && e.done == done;
        };
    };
    auto tokenAt = [](int64_t index) {
        return [index](const RawDecodeProgress& e) {
            return e.kind == RawDecodeProgress::Kind::token && e.index == index;
        };
    };
    // In the chunked cases, prompt rows go through prefill calls, not produce, so produce calls
    // stay 0 and the stop is seen after the first chunk's event. "After the first generated step":
    // the 4 prompt calls, then token 0's event, then its producer step make 5 calls, before the
    // cancellation is noticed, with 4 + 1 events.
    const Case cases[] = {
        {"before the first prompt token", nullptr, true, 0, 0},
        {"before the second prompt token", prefillDone(1), false, 1, 1},
        {"before the last prompt token", prefillDone(3), false, 3, 3},
        {"after the prefill", prefillDone(4), false, 4, 4},
        {"after the chunked prefill", prefillDone(4), false, 0, 1, PrefillRuntimeConfig::defaultChunked()},
        {"between prefill chunks", prefillDone(32), false, 0, 1, PrefillRuntimeConfig::production(32), 100},
        {"after the first generated step", tokenAt(0), false, 5, 5},
        {"after the second generated step", tokenAt(1), false, 6, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopRun run = make({hello, world, bang, endOfTurn});
        run.prompt = promptOf(c.promptLength);
        run.prefill = c.prefill;
        run.onEvent = [&](const RawDecodeProgress& e, std::stop_source& stop) {
            if (c.stopWhen && c.stopWhen(e))
                stop.request_stop();
        };
        run.cancelledBeforeStart = c.stopBeforeRun;
        run.go();
        ASSERT_TRUE(run.error);
        EXPECT_THROW(std::rethrow_exception(run.error), CancellationError);
        EXPECT_EQ(run.producer->produceCalls, c.produceCallsBefore);
        EXPECT_EQ(run.events.size(), c.events);
        EXPECT_TRUE(run.eventsOf(RawDecodeProgress::Kind::tail).empty());
        if (c.stopBeforeRun) {
            // A run cancelled before it starts has reset the producer and done nothing more.
            EXPECT_EQ(run.producer->calls, (std::vector<std::string>{"reset"}));
        }
    }
}

TEST(RawCompletionTest, ASamplingCommandBufferErrorEndsTheRun) {
    MetalContext& ctx = kerneltest::context();
    LoopRun run = make({hello, eos});
    // The prompt goes through the scripted producer without the device; the first commit is the
    // first token's sampling command buffer.
    ctx.device()->faults().failCommitNumber(1);
    run.go();
    ctx.device()->faults().reset();
    ASSERT_TRUE(run.error);
    EXPECT_THROW(std::rethrow_exception(run.error), ComputeError);
    EXPECT_TRUE(run.eventsOf(RawDecodeProgress::Kind::token).empty());
}

TEST(RawCompletionTest, ScratchBuffersThatCannotBeMade) {
    MetalContext& ctx = kerneltest::context();
    for (uint64_t failing : {1u, 2u, 3u}) {
        // Each of the first three buffer allocations is failed in turn; every failure must surface
        // as ModelError.
        ctx.device()->faults().failNextBufferAllocations(failing);
        EXPECT_THROW(RawCompletionScratch(ctx, vocab), ModelError) << failing;
        ctx.device()->faults().reset();
    }
    // A vocabulary of 262145 is refused by the top-k sampler, while 262144 is accepted.
    EXPECT_THROW(RawCompletionScratch(ctx, 262145), SampleTopK64Error);
    RawCompletionScratch full(ctx, 262144);
    // 262144 entries of 2 bytes each give 524288 bytes for logits and probs, and 4 bytes hold one
    // output token.
    EXPECT_EQ(full.logits->length(), 524288u);
    EXPECT_EQ(full.probs->length(), 524288u);
    EXPECT_EQ(full.outToken->length(), 4u);
}

} // namespace
} // namespace morva
