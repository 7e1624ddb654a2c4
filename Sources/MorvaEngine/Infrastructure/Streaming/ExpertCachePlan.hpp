#pragma once
// Which requested experts already sit in a layer's slot cache, and where the others will be read.

#include <cstdint>
#include <vector>

namespace morva {

struct ExpertCachePlan {
    std::vector<int64_t> experts;       // requested expert ids in request order (repeats allowed)
    std::vector<int64_t> assignedSlots; // one slot per requested expert: where it is or will be read
    std::vector<int64_t> misses;        // positions in `experts` that must be read, ascending
    int64_t hits = 0;                   // experts.size() - misses.size()

    friend bool operator==(const ExpertCachePlan&, const ExpertCachePlan&) = default;
};

} // namespace morva
