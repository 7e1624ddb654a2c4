#pragma once
// The error that ends a request whose tool-template output could not be decoded, or that stopped
// at a tool response without making a call. It carries counts, flags and digests of the run's
// token sequences for the server log, never prompt or output text; the client only sees the
// generic internal error.

#include "MorvaEngine/Runtime/Generation/RawDecodeResult.hpp"
#include "MorvaEngine/Tokenization/GFTokenizer.hpp"

#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>

namespace morva {

enum class StructuredOutputFailureKind {
    decoderConsume,    // the decoder rejected a token during the run
    decoderFinish,     // the decoder's final check failed
    orphanToolResponse // stopped at "<|tool_response>" without a decoded call
};
// "decoder_consume", "decoder_finish", "orphan_tool_response".
std::string_view text(StructuredOutputFailureKind kind);

enum class StructuredOutputFailureCause { malformed, unknownTool, oversized, unexpected, none };
// "malformed", "unknown_tool", "oversized", "unexpected", "none".
std::string_view text(StructuredOutputFailureCause cause);

// A GemmaToolCallParserError gives its case (whatever tool name it carries); anything else,
// a null pointer included, gives `unexpected`. Never `none`.
StructuredOutputFailureCause classifyStructuredOutputError(const std::exception_ptr& error);

// What a failed run's session knows at its end, as the diagnostics read it.
struct StructuredOutputRunFacts {
    std::span<const int32_t> renderedPrompt;  // the request's whole prompt
    std::span<const int32_t> effectivePrompt; // the ids handed to the generation loop
    const RawDecodeResult& result;
    int64_t maxCompletionTokens = 0; // the run's maxNewTokens, after capping
    std::string_view visibleText;    // emitted before the failure
    int64_t decodedCalls = 0;        // tool calls emitted before the failure
    bool stopStringMatched = false;
};

struct StructuredOutputFailureDiagnostics {
    int64_t renderedPromptTokens = 0;
    int64_t effectivePromptTokens = 0;
    int64_t resultPromptTokens = 0;
    int64_t cachedPromptTokens = 0;
    int64_t computedPrefillTokens = 0;
    int64_t completionTokens = 0;
    int64_t maxCompletionTokens = 0;
    std::string rawStop;
    int64_t kvPosition = 0;
    int64_t kvBackedTokens = 0;
    int64_t boundaryTokens = 0;
    int64_t decodedCalls = 0;
    int64_t visibleBytes = 0;
    bool stopStringMatched = false;
    int64_t toolStartCount = 0;
    int64_t toolEndCount = 0;
    int64_t toolResponseCount = 0;
    int64_t toolResponseEndCount = 0;
    int64_t lastToolStartOffset = -1;
    int64_t lastToolEndOffset = -1;
    int64_t lastToolResponseOffset = -1;
    int64_t lastToolResponseEndOffset = -1;
    bool effectiveCountMatchesResult = false;
    bool effectivePrefixMatchesKV = false;
    bool kvPositionMatchesHistory = false;
    bool completionCountMatchesHistory = false;
    bool prefillAccountingMatches = false;
    std::string renderedPromptHash;
    std::string effectivePromptHash;
    std::string generatedHash;

    // One pass over the generated sequence (the result's backed ids after the prompt, then its
    // boundary ids) for the tool-marker counts and last offsets, then the three digests.
    static StructuredOutputFailureDiagnostics make(const StructuredOutputRunFacts& facts,
                                                   const GFTokenizer& tokenizer);

    // SHA-256 of every id of every sequence as 4 little-endian bytes, with nothing between ids or
    // sequences, as 64 lower-case hex digits: how a sequence is split does not change it.
    static std::string i32leSHA256(std::span<const std::span<const int32_t>> sequences);
    static std::string i32leSHA256(std::span<const int32_t> sequence);

    // "rendered_prompt_tokens=... generated_i32le_sha256=...": the 30 fields in order, one blank
    // between them.
    std::string logDescription() const;

    friend bool operator==(const StructuredOutputFailureDiagnostics&,
                           const StructuredOutputFailureDiagnostics&) = default;
};

// Thrown by the model session; the front end answers it with the generic 500 and logs `what()`,
// which is the debug description.
class StructuredOutputFailure : public std::exception {
  public:
    StructuredOutputFailure(StructuredOutputFailureKind kind, StructuredOutputFailureCause cause,
                            StructuredOutputFailureDiagnostics diagnostics);

    // The session's builder for the end of a failed run.
    static StructuredOutputFailure make(StructuredOutputFailureKind kind, StructuredOutputFailureCause cause,
                                        const StructuredOutputRunFacts& facts, const GFTokenizer& tokenizer);

    StructuredOutputFailureKind kind() const noexcept { return kind_; }
    StructuredOutputFailureCause cause() const noexcept { return cause_; }
    const StructuredOutputFailureDiagnostics& diagnostics() const noexcept { return diagnostics_; }

    // "structured_output_failure kind=<kind> cause=<cause> " followed by the log description.
    const std::string& debugDescription() const noexcept { return debugDescription_; }
    const char* what() const noexcept override { return debugDescription_.c_str(); }

    friend bool operator==(const StructuredOutputFailure& a, const StructuredOutputFailure& b) {
        return a.kind_ == b.kind_ && a.cause_ == b.cause_ && a.diagnostics_ == b.diagnostics_;
    }

  private:
    StructuredOutputFailureKind kind_;
    StructuredOutputFailureCause cause_;
    StructuredOutputFailureDiagnostics diagnostics_;
    std::string debugDescription_;
};

} // namespace morva
