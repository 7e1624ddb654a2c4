#pragma once
// The grouping of a prefill chunk's token-expert pairs by expert: the pairs sorted so that each
// expert's pairs are adjacent (optionally with the experts in the order of per-expert keys, such
// as their offsets in the layer file), one group per expert that occurs, and tiles of at most
// `tileExpertCount` consecutive groups. The routed-expert kernels then fetch and compute a chunk
// tile by tile. Runs on the host and touches no device resource.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "MorvaEngine/Kernels/Prefill/MoE/PrefillMoEGroupingError.hpp"
#include "MorvaEngine/Kernels/Prefill/MoE/PrefillTokenExpertPair.hpp"

namespace morva {

struct PrefillMoEGroup {
    uint32_t expert = 0;
    uint32_t pairStart = 0; // index of the group's first pair in sortedPairs
    uint32_t pairCount = 0; // at least 1
    friend bool operator==(const PrefillMoEGroup&, const PrefillMoEGroup&) = default;
};

struct PrefillMoETile {
    uint32_t groupStart = 0; // index of the tile's first group
    uint32_t groupCount = 0; // 1 to tileExpertCount
    uint32_t pairStart = 0;  // first pair of the tile's first group
    uint32_t pairCount = 0;  // the tile's pairs, contiguous from pairStart
    friend bool operator==(const PrefillMoETile&, const PrefillMoETile&) = default;
};

static_assert(sizeof(PrefillMoEGroup) == 12 && sizeof(PrefillMoETile) == 16);

struct PrefillMoEGroupedRoutes {
    static constexpr uint32_t absentExpert = 0xFFFFFFFFu;

    std::vector<PrefillTokenExpertPair> sortedPairs;
    std::vector<uint32_t> perExpertOffsets; // per expert id: index of its first pair, or absentExpert
    std::vector<uint32_t> perExpertCounts;  // per expert id: its pairs (0 when absent)
    std::vector<PrefillMoEGroup> groups;
    std::vector<PrefillMoETile> tiles;
    int64_t queryCount = 0;

    // Largest group, largest tile (in pairs) and most groups in a tile; 0 when there are none.
    uint32_t maxPairsPerExpert() const noexcept;
    uint32_t maxPairsPerTile() const noexcept;
    uint32_t maxLiveExpertsPerTile() const noexcept;

    friend bool operator==(const PrefillMoEGroupedRoutes&, const PrefillMoEGroupedRoutes&) = default;
};

namespace PrefillMoEGrouping {

// Validates, sorts and groups one chunk's pairs (queryCount x topK of them, each (token, rank)
// once). Throws PrefillMoEGroupingError for the first broken rule; counts beyond 32 bits stop the
// process. With `expertSortKeys` (one per expert id) experts are ordered by key, then by id.
PrefillMoEGroupedRoutes
groupTokenExpertPairs(std::span<const PrefillTokenExpertPair> pairs, int64_t queryCount, int64_t topK,
                      int64_t numExperts, int64_t tileExpertCount,
                      std::optional<std::span<const uint64_t>> expertSortKeys = std::nullopt);

} // namespace PrefillMoEGrouping

} // namespace morva
