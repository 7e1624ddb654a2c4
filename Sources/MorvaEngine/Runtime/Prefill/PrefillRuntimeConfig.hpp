#pragma once
// How prompts are prefilled: whether in chunks and the largest chunk, how a prompt is cut into
// chunks, the runner's record of an unfinished chunked prefill, and the one error of prefill and
// of the key-value cursor.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Check.hpp"

namespace morva {

struct PrefillRuntimeConfig {
    enum class Mode { off, chunked };

    Mode mode = Mode::off;
    int64_t chunkTokens = 128;

    static constexpr int64_t maxChunkTokens = 128;

    bool enabled() const noexcept { return mode == Mode::chunked; }

    static constexpr bool isAllowedChunkSize(int64_t tokens) noexcept {
        return tokens == 32 || tokens == 64 || tokens == 128;
    }
    // The chunk size of `off` is never used.
    static PrefillRuntimeConfig off() noexcept { return {Mode::off, 128}; }
    static PrefillRuntimeConfig defaultChunked() noexcept { return {Mode::chunked, 128}; }
    // Stops the process unless `chunkTokens` is 32, 64 or 128.
    static PrefillRuntimeConfig production(int64_t chunkTokens) {
        MORVA_CHECK_MSG(isAllowedChunkSize(chunkTokens), "prefill chunk must be 32, 64 or 128 tokens");
        return {Mode::chunked, chunkTokens};
    }

    static std::string_view rawValue(Mode m) noexcept { return m == Mode::off ? "off" : "chunked"; }
    static std::optional<Mode> modeFromRawValue(std::string_view raw) noexcept;

    friend bool operator==(const PrefillRuntimeConfig&, const PrefillRuntimeConfig&) = default;
};

// Every case carries its complete message; the text is what callers print.
class PrefillError : public std::exception {
  public:
    enum class Case { chunkedUnsupported, chunkedRunnerDirty, prefillCursorMismatch, unsupportedPrefillSeed };

    static constexpr std::string_view chunkedRequiresChunkedRunnerReason =
        "chunked prefill requires a ChunkedPrefillRunner-backed runtime";

    // A chunked prefill that cannot be carried out as asked.
    static PrefillError chunkedUnsupported(std::string message) {
        return {Case::chunkedUnsupported, std::move(message)};
    }
    // An unfinished chunked prefill left key-value rows behind.
    static PrefillError chunkedRunnerDirty(std::string message) {
        return {Case::chunkedRunnerDirty, std::move(message)};
    }
    // A decode step or continuation that does not start at the key-value cursor.
    static PrefillError prefillCursorMismatch(std::string message) {
        return {Case::prefillCursorMismatch, std::move(message)};
    }
    // The generation loop cannot use what a prefill returned for its sampling configuration.
    static PrefillError unsupportedPrefillSeed(std::string message) {
        return {Case::unsupportedPrefillSeed, std::move(message)};
    }

    Case kind() const noexcept { return case_; }
    const std::string& message() const noexcept { return message_; }
    std::string description() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

    friend bool operator==(const PrefillError& a, const PrefillError& b) {
        return a.case_ == b.case_ && a.message_ == b.message_;
    }

  private:
    PrefillError(Case c, std::string message) : case_(c), message_(std::move(message)) {}
    Case case_;
    std::string message_;
};

// The runner's record of a chunked prefill that wrote key-value rows and did not commit them.
struct PrefillChunkCommitState {
    bool isDirty = false;
    std::optional<int64_t> inFlightStartPosition;
    std::optional<int64_t> inFlightTokenCount;

    // Throws chunkedRunnerDirty naming `operation` ("produce", "prefillChunked") while dirty.
    void requireClean(std::string_view operation) const;

    friend bool operator==(const PrefillChunkCommitState&, const PrefillChunkCommitState&) = default;
};

// One chunk of a prefill: where it sits in the prompt slice and in the key-value cache.
struct PrefillChunkSpan {
    int64_t tokenOffset = 0;
    int64_t tokenCount = 0;
    int64_t startPosition = 0;
    int64_t completedCount = 0; // tokenOffset + tokenCount: the value progress callbacks receive

    friend bool operator==(const PrefillChunkSpan&, const PrefillChunkSpan&) = default;
};

struct PrefillChunkPlanner {
    // Consecutive spans of at most `chunkTokens` (clamped to 1...128) tokens; all full but the last.
    // Negative counts or positions stop the process.
    static std::vector<PrefillChunkSpan> spans(int64_t tokenCount, int64_t startPosition,
                                               int64_t chunkTokens);
};

// Descriptive types: how a prefill was carried out. Nothing in the server constructs them.
enum class PrefillKVStorageMode { fp16 };
enum class PrefillExecutedMode { off, chunked, unsupported };
enum class PrefillChunkCompleteness { complete, unsupported };

std::string_view rawValue(PrefillKVStorageMode m) noexcept;
std::string_view rawValue(PrefillExecutedMode m) noexcept;
std::string_view rawValue(PrefillChunkCompleteness m) noexcept;
std::optional<PrefillKVStorageMode> prefillKVStorageModeFromRawValue(std::string_view raw) noexcept;
std::optional<PrefillExecutedMode> prefillExecutedModeFromRawValue(std::string_view raw) noexcept;
std::optional<PrefillChunkCompleteness> prefillChunkCompletenessFromRawValue(std::string_view raw) noexcept;

struct PrefillExecutionDiagnostics {
    PrefillRuntimeConfig::Mode requestedMode = PrefillRuntimeConfig::Mode::off;
    PrefillExecutedMode executedMode = PrefillExecutedMode::off;
    std::optional<PrefillKVStorageMode> kvStorageMode;
    PrefillChunkCompleteness chunkCompleteness = PrefillChunkCompleteness::complete;
    std::optional<std::string> unsupportedReason;

    PrefillExecutionDiagnostics() = default;
    // Without a completeness, an unsupported execution is unsupported and any other complete.
    PrefillExecutionDiagnostics(const PrefillRuntimeConfig& config, PrefillExecutedMode executedMode,
                                std::optional<PrefillKVStorageMode> kvStorageMode = std::nullopt,
                                std::optional<PrefillChunkCompleteness> chunkCompleteness = std::nullopt,
                                std::optional<std::string> unsupportedReason = std::nullopt);

    static PrefillExecutionDiagnostics unsupported(const PrefillRuntimeConfig& config,
                                                   std::optional<PrefillKVStorageMode> kvStorageMode,
                                                   std::string reason);

    friend bool operator==(const PrefillExecutionDiagnostics&, const PrefillExecutionDiagnostics&) = default;
};

} // namespace morva
