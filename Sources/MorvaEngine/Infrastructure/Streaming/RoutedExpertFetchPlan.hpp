#pragma once
// The unit in which the forward pass plans, fetches and advises a layer's routed experts. A plan
// reflects the layer's expert cache when it was made: execute it (or take its buffers) before
// another plan of the same layer can evict its slots.

#include <cstdint>
#include <vector>

#include "MorvaEngine/Infrastructure/Streaming/ExpertCachePlan.hpp"

namespace morva {

struct RoutedExpertFetchPlan {
    int64_t layer = 0;
    ExpertCachePlan cachePlan;

    const std::vector<int64_t>& experts() const noexcept { return cachePlan.experts; }
    const std::vector<int64_t>& assignedSlots() const noexcept { return cachePlan.assignedSlots; }
    const std::vector<int64_t>& misses() const noexcept { return cachePlan.misses; }
    int64_t hits() const noexcept { return cachePlan.hits; }

    friend bool operator==(const RoutedExpertFetchPlan&, const RoutedExpertFetchPlan&) = default;
};

} // namespace morva
