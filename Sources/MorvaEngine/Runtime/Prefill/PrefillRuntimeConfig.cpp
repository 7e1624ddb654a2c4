/*
 * Helpers behind the prefill configuration. They parse and spell the mode names, cut a prompt into
 * chunk spans and report an uncommitted chunked prefill. Positions are added through checkedSum,
 * so an overflowing position stops the process instead of wrapping. Each raw-value parser matches
 * text through its own rawValue spelling.
 */
#include "MorvaEngine/Runtime/Prefill/PrefillRuntimeConfig.hpp"

#include <algorithm>

namespace morva {
namespace {

// Adds with the compiler's overflow builtin. On overflow the check stops the process, so a caller
// can treat every returned sum as exact.
int64_t checkedSum(int64_t a, int64_t b) {
    int64_t sum = 0;
    MORVA_CHECK_MSG(!__builtin_add_overflow(a, b, &sum), "prefill position overflows");
    return sum;
}

} // namespace

std::optional<PrefillRuntimeConfig::Mode>
PrefillRuntimeConfig::modeFromRawValue(std::string_view raw) noexcept {
    if (raw == "off")
        return Mode::off;
    if (raw == "chunked")
        return Mode::chunked;
    return std::nullopt;
}

void PrefillChunkCommitState::requireClean(std::string_view operation) const {
    if (!isDirty)
        return;
    std::string detail;
    // The range is named only when both the start and the count were recorded; otherwise the
    // message has no detail. The end is added with a check, so a corrupt record stops the process
    // instead of printing a wrapped number.
    if (inFlightStartPosition && inFlightTokenCount) {
        const int64_t start = *inFlightStartPosition;
        detail = " for in-flight chunk [" + std::to_string(start) + ", " +
                 std::to_string(checkedSum(start, *inFlightTokenCount)) + ")";
    }
    throw PrefillError::chunkedRunnerDirty(
        std::string(operation) + " rejected because a previous chunked prefill wrote KV rows" + detail +
        " but did not commit; call reset() before reusing the runner");
}

std::vector<PrefillChunkSpan> PrefillChunkPlanner::spans(int64_t tokenCount, int64_t startPosition,
                                                         int64_t chunkTokens) {
    MORVA_CHECK_MSG(tokenCount >= 0 && startPosition >= 0, "prefill plan needs non-negative inputs");
    std::vector<PrefillChunkSpan> result;
    // Zero tokens give no spans, before the chunk size is even looked at.
    if (tokenCount < 1)
        return result;
    // A chunk of 0 or less becomes 1, and any size above the maximum becomes 128.
    const int64_t chunk =
        std::min<int64_t>(std::max<int64_t>(chunkTokens, 1), PrefillRuntimeConfig::maxChunkTokens);
    // Ceiling division: 300 tokens in chunks of 128 reserve (300 + 127) / 128 = 3 spans.
    result.reserve(static_cast<size_t>(checkedSum(tokenCount, chunk - 1) / chunk));
    for (int64_t offset = 0; offset < tokenCount;) {
        // Only the last span can be short. With 300 tokens from position 10 in chunks of 128, the
        // spans are (0, 128, 10, 128), (128, 128, 138, 256) and (256, 44, 266, 300).
        const int64_t count = std::min(tokenCount - offset, chunk);
        const int64_t done = checkedSum(offset, count);
        result.push_back({offset, count, checkedSum(startPosition, offset), done});
        offset = done;
    }
    return result;
}

std::string_view rawValue(PrefillKVStorageMode) noexcept {
    return "fp16";
}

std::string_view rawValue(PrefillExecutedMode m) noexcept {
    switch (m) {
    case PrefillExecutedMode::off:
        return "off";
    case PrefillExecutedMode::chunked:
        return "chunked";
    case PrefillExecutedMode::unsupported:
        // Breaking out lets the return below also cover a value outside the enumeration.
        break;
    }
    return "unsupported";
}

std::string_view rawValue(PrefillChunkCompleteness m) noexcept {
    return m == PrefillChunkCompleteness::complete ? "complete" : "unsupported";
}

std::optional<PrefillKVStorageMode> prefillKVStorageModeFromRawValue(std::string_view raw) noexcept {
    if (raw == "fp16")
        return PrefillKVStorageMode::fp16;
    return std::nullopt;
}

std::optional<PrefillExecutedMode> prefillExecutedModeFromRawValue(std::string_view raw) noexcept {
    // Matching through rawValue keeps each spelling in one place, so parsing and printing cannot
    // drift apart.
    for (PrefillExecutedMode m :
         {PrefillExecutedMode::off, PrefillExecutedMode::chunked, PrefillExecutedMode::unsupported})
        if (rawValue(m) == raw)
            return m;
    return std::nullopt;
}

std::optional<PrefillChunkCompleteness> prefillChunkCompletenessFromRawValue(std::string_view raw) noexcept {
    for (PrefillChunkCompleteness m :
         {PrefillChunkCompleteness::complete, PrefillChunkCompleteness::unsupported})
        if (rawValue(m) == raw)
            return m;
    return std::nullopt;
}

PrefillExecutionDiagnostics::PrefillExecutionDiagnostics(
    const PrefillRuntimeConfig& config, PrefillExecutedMode executedMode,
    std::optional<PrefillKVStorageMode> kvStorageMode,
    std::optional<PrefillChunkCompleteness> chunkCompleteness, std::optional<std::string> unsupportedReason)
    : requestedMode(config.mode), executedMode(executedMode), kvStorageMode(kvStorageMode),
      chunkCompleteness(chunkCompleteness.value_or(executedMode == PrefillExecutedMode::unsupported
                                                       ? PrefillChunkCompleteness::unsupported
                                                       : PrefillChunkCompleteness::complete)),
      unsupportedReason(std::move(unsupportedReason)) {}

PrefillExecutionDiagnostics
PrefillExecutionDiagnostics::unsupported(const PrefillRuntimeConfig& config,
                                         std::optional<PrefillKVStorageMode> kvStorageMode,
                                         std::string reason) {
    // Completeness is passed explicitly as unsupported, the same value the constructor would pick
    // by default for an unsupported execution.
    return PrefillExecutionDiagnostics(config, PrefillExecutedMode::unsupported, kvStorageMode,
                                       PrefillChunkCompleteness::unsupported, std::move(reason));
}

} // namespace morva
