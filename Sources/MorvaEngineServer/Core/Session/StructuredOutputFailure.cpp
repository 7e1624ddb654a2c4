/*
 * Builds the error raised when tool-call output fails to decode, and attaches a diagnostic
 * snapshot of the run. `make` gathers prompt and completion counts, tallies of four tool marker
 * ids over the generated tokens, and consistency flags between the prompt, the key-value rows and
 * the run's counters. It also records SHA-256 digests of token sequences encoded as 32-bit
 * little-endian words. `logDescription` renders these as space-separated key=value fields, and the
 * failure's constructor prefixes kind and cause to form its debug text.
 * `classifyStructuredOutputError` maps a captured exception to the cause passed in.
 */
#include "MorvaEngineServer/Core/Session/StructuredOutputFailure.hpp"

#include "MorvaEngine/Tokenization/GemmaToolCallParserError.hpp"
#include "Platform/Sha256.hpp"

#include <algorithm>
#include <array>

namespace morva {

namespace {

// Each stop reason has a fixed log spelling, and the trailing return covers values outside the
// enum.
std::string_view rawStopText(StopReason reason) {
    switch (reason) {
    case StopReason::eos:
        return "eos";
    case StopReason::endOfTurn:
        return "end_of_turn";
    case StopReason::maxTokens:
        return "max_tokens";
    case StopReason::stopString:
        return "stop_string";
    case StopReason::toolCalls:
        return "tool_calls";
    }
    return "eos";
}

// How often one marker id occurs in a sequence and where it last does.
struct MarkerTally {
    // The marker's token id, taken from the tokenizer.
    int32_t id;
    int64_t count = 0;
    // -1 means the marker never occurred in the generated ids.
    int64_t lastOffset = -1;
};

// Each overload puts one space before every field except the first; the key already carries its
// "=".
void appendField(std::string& out, std::string_view key, int64_t value) {
    if (!out.empty())
        out += ' ';
    out += key;
    out += std::to_string(value);
}

// Booleans print as "true" or "false".
void appendField(std::string& out, std::string_view key, bool value) {
    if (!out.empty())
        out += ' ';
    out += key;
    out += value ? "true" : "false";
}

void appendField(std::string& out, std::string_view key, std::string_view value) {
    if (!out.empty())
        out += ' ';
    out += key;
    out += value;
}

} // namespace

std::string_view text(StructuredOutputFailureKind kind) {
    switch (kind) {
    case StructuredOutputFailureKind::decoderConsume:
        return "decoder_consume";
    case StructuredOutputFailureKind::decoderFinish:
        return "decoder_finish";
    case StructuredOutputFailureKind::orphanToolResponse:
        return "orphan_tool_response";
    }
    // Reached only for values outside the enum.
    return "decoder_consume";
}

std::string_view text(StructuredOutputFailureCause cause) {
    switch (cause) {
    case StructuredOutputFailureCause::malformed:
        return "malformed";
    case StructuredOutputFailureCause::unknownTool:
        return "unknown_tool";
    case StructuredOutputFailureCause::oversized:
        return "oversized";
    case StructuredOutputFailureCause::unexpected:
        return "unexpected";
    case StructuredOutputFailureCause::none:
        return "none";
    }
    return "unexpected";
}

StructuredOutputFailureCause classifyStructuredOutputError(const std::exception_ptr& error) {
    // A null pointer holds no exception to inspect, so it counts as unexpected.
    if (!error)
        return StructuredOutputFailureCause::unexpected;
    try {
        // Rethrowing is how the exception's type is inspected: parser errors map by their case,
        // and anything else lands in the empty handler.
        std::rethrow_exception(error);
    } catch (const GemmaToolCallParserError& parserError) {
        // A parser case not listed here leaves the switch and falls through to `unexpected` below.
        switch (parserError.kind()) {
        case GemmaToolCallParserError::Case::malformed:
            return StructuredOutputFailureCause::malformed;
        case GemmaToolCallParserError::Case::unknownTool:
            return StructuredOutputFailureCause::unknownTool;
        case GemmaToolCallParserError::Case::oversized:
            return StructuredOutputFailureCause::oversized;
        }
    } catch (...) {
    }
    return StructuredOutputFailureCause::unexpected;
}

std::string
StructuredOutputFailureDiagnostics::i32leSHA256(std::span<const std::span<const int32_t>> sequences) {
    // Whole blocks go to the hash instead of one id at a time.
    constexpr size_t blockBytes = 4096;
    // A block holds 1024 ids of 4 bytes each.
    std::array<uint8_t, blockBytes> block;
    size_t used = 0;
    Sha256 hash;
    for (std::span<const int32_t> sequence : sequences) {
        for (int32_t id : sequence) {
            // Each id's bits are written low byte first whatever the host's byte order, so 258
            // becomes 02 01 00 00 and -1 becomes FF FF FF FF.
            const auto bits = static_cast<uint32_t>(id);
            block[used] = static_cast<uint8_t>(bits);
            block[used + 1] = static_cast<uint8_t>(bits >> 8);
            block[used + 2] = static_cast<uint8_t>(bits >> 16);
            block[used + 3] = static_cast<uint8_t>(bits >> 24);
            used += 4;
            // Since the block size is a multiple of 4, it fills exactly after 1024 ids and is
            // never overrun.
            if (used == blockBytes) {
                hash.update(block.data(), used);
                used = 0;
            }
        }
    }
    // This flushes the last partial block. All sequences feed one stream, so the same ids split
    // differently give the same digest.
    hash.update(block.data(), used);
    return hash.hexDigest();
}

std::string StructuredOutputFailureDiagnostics::i32leSHA256(std::span<const int32_t> sequence) {
    // A single sequence is hashed as a one-element list.
    return i32leSHA256(std::span<const std::span<const int32_t>>(&sequence, 1));
}

StructuredOutputFailureDiagnostics
StructuredOutputFailureDiagnostics::make(const StructuredOutputRunFacts& facts,
                                         const GFTokenizer& tokenizer) {
    const RawDecodeResult& result = facts.result;
    const std::span<const int32_t> backed(result.kvBackedTokenIDs);
    const std::span<const int32_t> boundary(result.uncommittedBoundaryTokenIDs);
    // The generated sequence: the backed ids after the prompt, then the boundary ids.
    const size_t promptRows =
        std::min(backed.size(), static_cast<size_t>(std::max<int64_t>(result.prefillTokens, 0)));
    const std::array<std::span<const int32_t>, 2> generated{backed.subspan(promptRows), boundary};

    // The order fixes indices 0 to 3 below: tool call start, tool call end, tool response, tool
    // response end.
    std::array<MarkerTally, 4> markers{{{tokenizer.toolCallStartID()},
                                        {tokenizer.toolCallEndID()},
                                        {tokenizer.toolResponseID()},
                                        {tokenizer.toolResponseEndID()}}};
    // The offset runs across both parts, so a marker among the boundary ids gets an offset after
    // every generated backed id.
    int64_t offset = 0;
    for (std::span<const int32_t> part : generated)
        for (int32_t id : part) {
            for (MarkerTally& marker : markers)
                if (id == marker.id) {
                    ++marker.count;
                    marker.lastOffset = offset;
                }
            ++offset;
        }
    // This counts generated backed rows plus boundary ids.
    const int64_t generatedLength = offset;

    StructuredOutputFailureDiagnostics d;
    d.renderedPromptTokens = static_cast<int64_t>(facts.renderedPrompt.size());
    d.effectivePromptTokens = static_cast<int64_t>(facts.effectivePrompt.size());
    d.resultPromptTokens = result.prefillTokens;
    d.cachedPromptTokens = result.cachedPromptTokens;
    d.computedPrefillTokens = result.computedPrefillTokens;
    d.completionTokens = result.newTokens;
    d.maxCompletionTokens = facts.maxCompletionTokens;
    d.rawStop = rawStopText(result.reason);
    d.kvPosition = result.kvPosition;
    d.kvBackedTokens = static_cast<int64_t>(backed.size());
    d.boundaryTokens = static_cast<int64_t>(boundary.size());
    d.decodedCalls = facts.decodedCalls;
    d.visibleBytes = static_cast<int64_t>(facts.visibleText.size());
    d.stopStringMatched = facts.stopStringMatched;
    d.toolStartCount = markers[0].count;
    d.toolEndCount = markers[1].count;
    d.toolResponseCount = markers[2].count;
    d.toolResponseEndCount = markers[3].count;
    d.lastToolStartOffset = markers[0].lastOffset;
    d.lastToolEndOffset = markers[1].lastOffset;
    d.lastToolResponseOffset = markers[2].lastOffset;
    d.lastToolResponseEndOffset = markers[3].lastOffset;
    // Checks whether the prompt that was actually run has the length the result reports.
    d.effectiveCountMatchesResult = d.effectivePromptTokens == d.resultPromptTokens;
    // The prompt that was actually run must be a prefix of the backed rows.
    d.effectivePrefixMatchesKV =
        backed.size() >= facts.effectivePrompt.size() &&
        std::equal(facts.effectivePrompt.begin(), facts.effectivePrompt.end(), backed.begin());
    // The cursor should equal the number of backed ids.
    d.kvPositionMatchesHistory = d.kvPosition == d.kvBackedTokens;
    // The generated ids should number exactly the result's new tokens.
    d.completionCountMatchesHistory = generatedLength == d.completionTokens;
    int64_t prefillSum = 0;
    // `__builtin_add_overflow` returns true when the sum overflows, which makes the flag false
    // instead of comparing a wrapped sum.
    d.prefillAccountingMatches =
        !__builtin_add_overflow(d.cachedPromptTokens, d.computedPrefillTokens, &prefillSum) &&
        prefillSum == d.resultPromptTokens;
    d.renderedPromptHash = i32leSHA256(facts.renderedPrompt);
    d.effectivePromptHash = i32leSHA256(facts.effectivePrompt);
    // Both generated parts are hashed as one stream.
    d.generatedHash = i32leSHA256(generated);
    return d;
}

std::string StructuredOutputFailureDiagnostics::logDescription() const {
    std::string out;
    out.reserve(1024);
    // The fields are emitted in a fixed order, and every key includes its "=".
    appendField(out, "rendered_prompt_tokens=", renderedPromptTokens);
    appendField(out, "effective_prompt_tokens=", effectivePromptTokens);
    appendField(out, "result_prompt_tokens=", resultPromptTokens);
    appendField(out, "cached_prompt_tokens=", cachedPromptTokens);
    appendField(out, "computed_prefill_tokens=", computedPrefillTokens);
    appendField(out, "completion_tokens=", completionTokens);
    appendField(out, "max_completion_tokens=", maxCompletionTokens);
    appendField(out, "raw_stop=", std::string_view(rawStop));
    appendField(out, "kv_position=", kvPosition);
    appendField(out, "kv_backed_tokens=", kvBackedTokens);
    appendField(out, "boundary_tokens=", boundaryTokens);
    appendField(out, "decoded_calls=", decodedCalls);
    appendField(out, "visible_bytes=", visibleBytes);
    appendField(out, "stop_string_matched=", stopStringMatched);
    appendField(out, "tool_start_count=", toolStartCount);
    appendField(out, "tool_end_count=", toolEndCount);
    appendField(out, "tool_response_count=", toolResponseCount);
    appendField(out, "tool_response_end_count=", toolResponseEndCount);
    appendField(out, "last_tool_start_offset=", lastToolStartOffset);
    appendField(out, "last_tool_end_offset=", lastToolEndOffset);
    appendField(out, "last_tool_response_offset=", lastToolResponseOffset);
    appendField(out, "last_tool_response_end_offset=", lastToolResponseEndOffset);
    appendField(out, "effective_count_matches_result=", effectiveCountMatchesResult);
    appendField(out, "effective_prefix_matches_kv=", effectivePrefixMatchesKV);
    appendField(out, "kv_position_matches_history=", kvPositionMatchesHistory);
    appendField(out, "completion_count_matches_history=", completionCountMatchesHistory);
    appendField(out, "prefill_accounting_matches=", prefillAccountingMatches);
    appendField(out, "rendered_prompt_i32le_sha256=", std::string_view(renderedPromptHash));
    appendField(out, "effective_prompt_i32le_sha256=", std::string_view(effectivePromptHash));
    appendField(out, "generated_i32le_sha256=", std::string_view(generatedHash));
    return out;
}

StructuredOutputFailure::StructuredOutputFailure(StructuredOutputFailureKind kind,
                                                 StructuredOutputFailureCause cause,
                                                 StructuredOutputFailureDiagnostics diagnostics)
    : kind_(kind), cause_(cause), diagnostics_(std::move(diagnostics)) {
    // The debug text reads "structured_output_failure kind=... cause=..." followed by every
    // diagnostic field.
    debugDescription_ = "structured_output_failure kind=";
    debugDescription_ += text(kind_);
    debugDescription_ += " cause=";
    debugDescription_ += text(cause_);
    debugDescription_ += ' ';
    debugDescription_ += diagnostics_.logDescription();
}

StructuredOutputFailure StructuredOutputFailure::make(StructuredOutputFailureKind kind,
                                                      StructuredOutputFailureCause cause,
                                                      const StructuredOutputRunFacts& facts,
                                                      const GFTokenizer& tokenizer) {
    // The diagnostics are computed from the run facts before the failure is constructed.
    return StructuredOutputFailure(kind, cause, StructuredOutputFailureDiagnostics::make(facts, tokenizer));
}

} // namespace morva
