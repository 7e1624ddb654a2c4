/*
 * Converts the runtime policy enums to text and back, and builds and checks the tuning record. The
 * constructor turns its two flags into the prefill and head policies, then checks the slot count
 * and chunk size against their allowed lists. `production()` keeps one shared instance.
 * `prefillConfig` and `modelExpertCachePolicy` translate the stored policies into the types that
 * the prefill and expert-streaming code take.
 */
#include "MorvaEngine/Runtime/Configuration/RuntimeConfiguration.hpp"

#include <algorithm>

#include "Platform/Check.hpp"

namespace morva {

std::string_view rawValue(RuntimeExpertCachePolicy value) noexcept {
    // Every value other than lfu prints as "lru"; with two enumerators, each still gets its own
    // text.
    return value == RuntimeExpertCachePolicy::lfu ? "lfu" : "lru";
}
std::string_view rawValue(RuntimePrefillPolicy value) noexcept {
    return value == RuntimePrefillPolicy::off ? "off" : "chunked";
}
std::string_view rawValue(RuntimeHeadPath value) noexcept {
    return value == RuntimeHeadPath::fusedRows ? "fused-rows" : "logits";
}

// Parsing tries each enumerator's `rawValue`, so parsing and printing cannot drift apart; "LFU" or
// an empty text gives no value.
std::optional<RuntimeExpertCachePolicy> runtimeExpertCachePolicyFromRawValue(std::string_view raw) noexcept {
    for (auto v : {RuntimeExpertCachePolicy::lfu, RuntimeExpertCachePolicy::lru})
        if (rawValue(v) == raw)
            return v;
    return std::nullopt;
}
std::optional<RuntimePrefillPolicy> runtimePrefillPolicyFromRawValue(std::string_view raw) noexcept {
    for (auto v : {RuntimePrefillPolicy::off, RuntimePrefillPolicy::chunked})
        if (rawValue(v) == raw)
            return v;
    return std::nullopt;
}
std::optional<RuntimeHeadPath> runtimeHeadPathFromRawValue(std::string_view raw) noexcept {
    for (auto v : {RuntimeHeadPath::fusedRows, RuntimeHeadPath::logits})
        if (rawValue(v) == raw)
            return v;
    return std::nullopt;
}

// The member initializers run before the checks below, so a rejected value stops the process only
// after every field is set.
RuntimeConfiguration::RuntimeConfiguration(int64_t expertCacheSlots,
                                           RuntimeExpertCachePolicy expertCachePolicy,
                                           RDAdvicePolicyMode rdadvisePolicy, bool prefillEnabled,
                                           int64_t prefillChunkTokens,
                                           RuntimePrefillAttentionPath prefillAttentionPath,
                                           bool forceLogitsHead)
    : expertCacheSlots_(expertCacheSlots), expertCachePolicy_(expertCachePolicy),
      rdadvisePolicy_(rdadvisePolicy),
      prefillPolicy_(prefillEnabled ? RuntimePrefillPolicy::chunked : RuntimePrefillPolicy::off),
      prefillChunkTokens_(prefillChunkTokens), prefillAttentionPath_(prefillAttentionPath),
      headPath_(forceLogitsHead ? RuntimeHeadPath::logits : RuntimeHeadPath::fusedRows) {
    // For example, 12 slots is not in the list and stops the process.
    MORVA_CHECK_MSG(std::find(allowedExpertCacheSlots.begin(), allowedExpertCacheSlots.end(),
                              expertCacheSlots) != allowedExpertCacheSlots.end(),
                    "expert cache slots must be 8, 16, 24 or 32");
    // This check runs even when prefillEnabled is false, so a disabled prefill still needs a
    // listed chunk size.
    MORVA_CHECK_MSG(std::find(allowedPrefillChunkTokens.begin(), allowedPrefillChunkTokens.end(),
                              prefillChunkTokens) != allowedPrefillChunkTokens.end(),
                    "prefill chunk must be 32, 64 or 128 tokens");
}

const RuntimeConfiguration& RuntimeConfiguration::production() {
    // A function-local static is built once, on the first call, with initialization that C++ makes
    // thread-safe; its 16 slots and 128-token chunk pass both checks.
    static const RuntimeConfiguration value(16, RuntimeExpertCachePolicy::lfu, RDAdvicePolicyMode::off, true,
                                            128, RuntimePrefillAttentionPath::fullTensorOps2DPreferred,
                                            false);
    return value;
}

PrefillRuntimeConfig RuntimeConfiguration::prefillConfig() const {
    // When prefill is off, the stored chunk size is ignored.
    return prefillPolicy_ == RuntimePrefillPolicy::chunked
               ? PrefillRuntimeConfig::production(prefillChunkTokens_)
               : PrefillRuntimeConfig::off();
}

ExpertCachePolicy RuntimeConfiguration::modelExpertCachePolicy() const noexcept {
    // The two cache-policy enums map one to one.
    return expertCachePolicy_ == RuntimeExpertCachePolicy::lfu ? ExpertCachePolicy::lfu
                                                               : ExpertCachePolicy::lru;
}

} // namespace morva
