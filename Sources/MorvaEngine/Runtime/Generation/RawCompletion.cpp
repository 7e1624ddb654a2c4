/*
 * Runs one generation against a logit producer. It validates the request and context size before
 * touching the producer, then either resets the producer or resumes it. It prefills the uncached
 * prompt in chunks or one token at a time, then loops to choose a token, test it against stop
 * tokens, stop strings, the caller and the limit, and only then feed it back. `kvBacked` mirrors,
 * id for id, the rows the producer holds and is returned with the final cursor; the last chosen
 * token is returned separately because it was never run.
 */
#include "MorvaEngine/Runtime/Generation/RawCompletion.hpp"

#include "MorvaEngine/Infrastructure/ModelIO/ModelError.hpp"
#include "MorvaEngine/Runtime/Generation/GeneratorError.hpp"
#include "MorvaEngine/Runtime/Generation/StreamingStopMatcher.hpp"
#include "MorvaEngine/Tokenization/GFDetokenizer.hpp"
#include "Platform/Cancellation.hpp"
#include "Platform/Check.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <limits>

namespace morva {

namespace {

// Room reserved for generated ids when the producer reports no context window to cap it.
constexpr int64_t unboundedReservation = 4096;

using WallClock = std::chrono::system_clock;

double secondsBetween(WallClock::time_point from, WallClock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// A bit cast, not a value conversion: a token above INT32_MAX comes out negative rather than
// clamped.
int32_t tokenFromBits(uint32_t bits) {
    return std::bit_cast<int32_t>(bits);
}

// One command buffer per token: the sampler encodes into it, the loop commits and waits.
int32_t sampleToken(MetalContext& context, const RawCompletionScratch& scratch,
                    std::span<const int32_t> history, const GenerationConfig& config, int64_t position) {
    // Commit and wait happen here because the sampler only encodes; `outToken` is read on the CPU,
    // so the wait must finish first.
    std::shared_ptr<CommandBuffer> commandBuffer = context.queue()->commandBuffer();
    MORVA_CHECK_MSG(commandBuffer != nullptr, "the command queue gave no command buffer for sampling");
    scratch.sampler->sample(*commandBuffer, scratch.logits, scratch.probs, history, config, position,
                            scratch.outToken);
    commandBuffer->commit();
    commandBuffer->waitUntilCompleted();
    // A failed command buffer surfaces as its own error object; the token buffer is not read in
    // that case.
    if (auto error = commandBuffer->error())
        throw *error;
    return tokenFromBits(*static_cast<const uint32_t*>(scratch.outToken->contents()));
}

} // namespace

// FP16 needs two bytes per entry, so the check keeps `vocab * 2` from overflowing. Each buffer is
// made only if the one before it succeeded. On any failure, the ones already made are released
// before throwing.
RawCompletionScratch::RawCompletionScratch(MetalContext& context, int64_t vocab) {
    MORVA_CHECK_MSG(vocab >= 0 && vocab <= std::numeric_limits<int64_t>::max() / 2,
                    "scratch vocabulary size overflows");
    ComputeDevice& device = *context.device();
    const auto bytes = static_cast<uint64_t>(vocab) * 2;
    logits = device.newBuffer(bytes);
    probs = logits ? device.newBuffer(bytes) : nullptr;
    outToken = probs ? device.newBuffer(4) : nullptr;
    if (!outToken) {
        logits.reset();
        probs.reset();
        throw ModelError::residentBufferWrapFailed();
    }
    // 30 is the logit softcap the sampler applies, both in its softmax and inside its repetition
    // penalty.
    sampler = std::make_shared<Sampler>(context, vocab, 30.0f);
}

RawDecodeResult runRawCompletion(LogitProducer& producer, const GFTokenizer& tokenizer,
                                 std::span<const int32_t> promptIds, const GenerationConfig& config,
                                 MetalContext& context, const RawCompletionScratch& scratch,
                                 const PrefillRuntimeConfig& prefillConfig, RawCompletionStart start,
                                 const std::function<bool()>& shouldStop,
                                 const std::function<void(const RawDecodeProgress&)>& onProgress,
                                 std::stop_token cancellation) {
    // Checks: nothing touches the producer until all of them pass.
    config.validate();
    const auto promptLength = static_cast<int64_t>(promptIds.size());
    if (promptLength == 0)
        throw GeneratorError::emptyPrompt();
    // Fused-head support is discovered at run time; a producer that does not implement the
    // reporting interface, or reports false, is treated as writing logits.
    const auto* fusedHead = dynamic_cast<const FusedGreedyHeadReporting*>(&producer);
    const bool fused = fusedHead != nullptr && fusedHead->usesFusedGreedyHead();
    if (fused && !config.isPureGreedy())
        throw PrefillError::unsupportedPrefillSeed(
            "the fused-head producer cannot serve this sampling configuration; use a logits head");
    const bool resume = start.kind == RawCompletionStart::Kind::resume;
    auto* continuable = dynamic_cast<ContinuableLogitProducer*>(&producer);
    // A resume must leave at least one prompt token to compute, so that prefill produces the first
    // next-token scores. For example, with a 10-token prompt, valid counts are 1 through 9.
    if (resume && (start.cachedPromptTokens < 1 || start.cachedPromptTokens >= promptLength))
        throw GeneratorError::invalidContinuation(
            "cached prompt token count must be greater than zero and less than the effective prompt");
    if (resume && continuable == nullptr)
        throw GeneratorError::invalidContinuation("producer does not support continuation");
    const int64_t cached = resume ? start.cachedPromptTokens : 0;

    // The generated ids get room for maxNewTokens, but never more than the context can hold: a
    // huge limit is refused (or capped) before anything is reserved.
    int64_t generatedRoom = std::min(config.maxNewTokens, unboundedReservation);
    // With a window, prompt plus the full limit must fit, checked without overflow. For example, a
    // prompt of 10 and maxNewTokens 20 need 30 rows; a window of 32 passes and one of 25 throws. A
    // limit that fits is reserved in full, since the window already bounds it.
    if (const auto* window = dynamic_cast<const ContextWindowReporting*>(&producer)) {
        const int64_t maxContext = window->maxContext();
        int64_t needed;
        if (__builtin_add_overflow(promptLength, config.maxNewTokens, &needed) || needed > maxContext)
            throw GeneratorError::contextOverflow(promptLength, config.maxNewTokens, maxContext);
        generatedRoom = config.maxNewTokens;
    }
    GFDetokenizer detokenizer(tokenizer.tokenizer());
    std::vector<int32_t> kvBacked;
    // Only the cached prefix is copied now; the rest of the prompt is appended as prefill runs, so
    // the vector stays equal to the producer's rows.
    kvBacked.reserve(static_cast<std::size_t>(promptLength + generatedRoom));
    kvBacked.assign(promptIds.begin(), promptIds.begin() + cached);

    // Start.
    if (resume)
        continuable->prepareForContinuation(cached);
    else
        producer.reset();

    // Prefill the prompt after the cached rows.
    const WallClock::time_point prefillStart = WallClock::now();
    int64_t position = cached;
    std::optional<PrefillSeed> seed;
    // Chunked mode requires the producer to implement ChunkedPrefillRunner; it does not fall back
    // to the one-token path.
    if (prefillConfig.mode == PrefillRuntimeConfig::Mode::chunked) {
        auto* chunked = dynamic_cast<ChunkedPrefillRunner*>(&producer);
        if (chunked == nullptr)
            throw PrefillError::chunkedUnsupported(
                std::string(PrefillError::chunkedRequiresChunkedRunnerReason));
        const PrefillResult result = chunked->prefillChunked(
            promptIds.subspan(static_cast<std::size_t>(cached)), cached,
            fused ? PrefillOutputMode::greedyIfAvailable : PrefillOutputMode::logits, prefillConfig,
            scratch.logits, [&](int64_t completed) {
                onProgress(RawDecodeProgress::prefill(cached + completed, promptLength));
                // Between chunks: a long prompt nobody waits for any more ends here, not at its end.
                throwIfCancelled(cancellation);
            });
        // Guards against a greedy seed reaching a sampling configuration, which would silently
        // turn sampling into greedy choice.
        if (result.seed.kind() == PrefillSeed::Kind::greedyToken && !config.isPureGreedy())
            throw PrefillError::unsupportedPrefillSeed(
                "RawCompletion chunked prefill returned a greedy token for a sampling config");
        kvBacked.insert(kvBacked.end(), promptIds.begin() + cached, promptIds.end());
        // The cursor comes from the producer's report rather than from promptLength.
        position = result.newPosition;
        seed = result.seed;
    } else {
        // The one-token path leaves `seed` empty, so the first token comes from nextToken(): the
        // fused head's last choice or a fresh sample of the last written logits.
        for (int64_t i = cached; i < promptLength; ++i) {
            throwIfCancelled(cancellation);
            producer.produce(promptIds[static_cast<std::size_t>(i)], i, scratch.logits);
            kvBacked.push_back(promptIds[static_cast<std::size_t>(i)]);
            onProgress(RawDecodeProgress::prefill(i + 1, promptLength));
        }
        position = promptLength;
    }
    const WallClock::time_point prefillEnd = WallClock::now();

    StreamingStopMatcher stopMatcher(config.stopStrings);
    throwIfCancelled(cancellation);
    // A limit of 0 is treated as 1: the prefill's token is still chosen and reported.
    const int64_t limit = std::max<int64_t>(config.maxNewTokens, 1);
    int64_t index = 0;

    // `index` is passed as the draw position, so a configured seed gives each draw of a run its
    // own reproducible value.
    auto nextToken = [&]() -> int32_t {
        if (fused)
            return tokenFromBits(fusedHead->lastGreedyToken());
        return sampleToken(context, scratch, kvBacked, config, index);
    };
    int32_t next =
        seed && seed->kind() == PrefillSeed::Kind::greedyToken ? tokenFromBits(seed->token()) : nextToken();

    // Decode.
    StopReason reason;
    for (;;) {
        // Stop tokens end the run before detokenizing, so they produce no token event, yet they
        // still count in newTokens.
        if (tokenizer.stopTokenIDs().contains(next) || config.extraStopTokens.contains(next)) {
            reason = next == tokenizer.endOfTurnID()      ? StopReason::endOfTurn
                     : next == tokenizer.toolResponseID() ? StopReason::toolCalls
                                                          : StopReason::eos;
            break;
        }
        const std::string delta = detokenizer.push(next);
        onProgress(RawDecodeProgress::token(index, next, stopMatcher.push(delta)));
        // Short-circuit order: shouldStop is asked only when the delta did not complete a stop
        // string, and a true answer is reported as stopString too.
        if (stopMatcher.isStopped() || shouldStop()) {
            reason = StopReason::stopString;
            break;
        }
        // The limit is tested before produce, so the token that hits it is never run. For example,
        // with maxNewTokens 3, tokens 0 and 1 are run, token 2 ends the run, and newTokens is 3.
        if (index + 1 == limit) {
            reason = StopReason::maxTokens;
            break;
        }
        kvBacked.push_back(next);
        // The token is appended before the call, so sampling that follows sees it in the penalty
        // history. Cancellation is checked only after the step completes.
        producer.produce(next, position, scratch.logits);
        throwIfCancelled(cancellation);
        ++position;
        ++index;
        next = nextToken();
    }

    // Finish: what the detokenizer and the stop matcher still hold.
    if (!stopMatcher.isStopped()) {
        // After a stop string the matcher yields nothing more, so the drain is skipped. Otherwise,
        // bytes the detokenizer held back still go through the matcher, and finish() then releases
        // any text kept as a possible stop prefix.
        std::string tail = stopMatcher.push(detokenizer.drain());
        tail += stopMatcher.finish();
        if (!tail.empty())
            onProgress(RawDecodeProgress::tail(std::move(tail)));
    }
    const WallClock::time_point end = WallClock::now();

    RawDecodeResult result;
    result.prefillTokens = promptLength;
    result.cachedPromptTokens = cached;
    result.computedPrefillTokens = promptLength - cached;
    result.prefillSeconds = secondsBetween(prefillStart, prefillEnd);
    result.newTokens = index + 1;
    result.decodeSeconds = secondsBetween(prefillEnd, end);
    result.reason = reason;
    // Equals promptLength plus the tokens run during decode, which is kvBacked's size.
    result.kvPosition = position;
    result.kvBackedTokenIDs = std::move(kvBacked);
    result.uncommittedBoundaryTokenIDs = {next};
    return result;
}

} // namespace morva
