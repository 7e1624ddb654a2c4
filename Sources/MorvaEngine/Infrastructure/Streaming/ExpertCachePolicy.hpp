#pragma once
// Eviction order of a layer's routed-expert slot cache.

#include <optional>
#include <string_view>

namespace morva {

enum class ExpertCachePolicy { lru, lfu };

constexpr std::string_view rawValue(ExpertCachePolicy policy) noexcept {
    return policy == ExpertCachePolicy::lru ? "lru" : "lfu";
}

// Any other text gives no value.
constexpr std::optional<ExpertCachePolicy> expertCachePolicyFromRawValue(std::string_view raw) noexcept {
    if (raw == "lru")
        return ExpertCachePolicy::lru;
    if (raw == "lfu")
        return ExpertCachePolicy::lfu;
    return std::nullopt;
}

} // namespace morva
