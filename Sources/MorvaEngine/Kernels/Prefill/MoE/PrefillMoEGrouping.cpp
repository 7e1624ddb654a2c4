/*
 * Validates a prefill chunk's token-expert pairs and groups them by expert, on the host.
 * groupTokenExpertPairs checks the counts and every pair, then stable-sorts a copy of the pairs by
 * (key, expert, token, rank). One pass over the sorted list records each expert's adjacent run as
 * a group, along with its offset and count. The groups are then cut into tiles of at most
 * tileExpertCount consecutive groups. The max helpers only scan the finished groups and tiles.
 */
#include "MorvaEngine/Kernels/Prefill/MoE/PrefillMoEGrouping.hpp"

#include <algorithm>
#include <tuple>

#include "Platform/Check.hpp"

namespace morva {

namespace {

// Finds the largest value of one uint32_t member across the items, through a pointer to member;
// gives 0 for an empty vector.
template <class T, class Field> uint32_t largest(const std::vector<T>& items, Field field) {
    uint32_t most = 0;
    for (const T& item : items)
        most = std::max(most, item.*field);
    return most;
}

} // namespace

uint32_t PrefillMoEGroupedRoutes::maxPairsPerExpert() const noexcept {
    return largest(groups, &PrefillMoEGroup::pairCount);
}
uint32_t PrefillMoEGroupedRoutes::maxPairsPerTile() const noexcept {
    return largest(tiles, &PrefillMoETile::pairCount);
}
uint32_t PrefillMoEGroupedRoutes::maxLiveExpertsPerTile() const noexcept {
    return largest(tiles, &PrefillMoETile::groupCount);
}

PrefillMoEGroupedRoutes
PrefillMoEGrouping::groupTokenExpertPairs(std::span<const PrefillTokenExpertPair> pairs, int64_t queryCount,
                                          int64_t topK, int64_t numExperts, int64_t tileExpertCount,
                                          std::optional<std::span<const uint64_t>> keys) {
    using E = PrefillMoEGroupingError;
    if (queryCount < 0)
        throw E::invalidQueryCount(queryCount);
    if (topK < 1)
        throw E::invalidTopK(topK);
    if (numExperts < 1)
        throw E::invalidNumExperts(numExperts);
    if (tileExpertCount < 1 || tileExpertCount > 16)
        throw E::invalidTileExpertCount(tileExpertCount);
    if (keys && static_cast<int64_t>(keys->size()) != numExperts)
        throw E::expertSortKeyCountMismatch(numExperts, static_cast<int64_t>(keys->size()));
    int64_t expected = 0;
    // Both factors are non-negative here, so the product can only fail by overflowing int64_t, and
    // that stops the process instead of throwing.
    MORVA_CHECK_MSG(!__builtin_mul_overflow(queryCount, topK, &expected), "route pair count overflows");
    if (static_cast<int64_t>(pairs.size()) != expected)
        throw E::pairCountMismatch(expected, static_cast<int64_t>(pairs.size()));
    MORVA_CHECK_MSG(queryCount <= UINT32_MAX && topK <= UINT32_MAX && numExperts <= UINT32_MAX,
                    "route counts must fit in 32 bits");
    MORVA_CHECK_MSG(pairs.size() <= UINT32_MAX, "route pair indices must fit in 32 bits");

    // Every (token, rank) below the bounds is one slot: a dense table finds repeats.
    std::vector<bool> seen(pairs.size(), false);
    for (const PrefillTokenExpertPair& p : pairs) {
        if (p.token >= queryCount)
            throw E::tokenOutOfRange(p.token);
        if (p.rank >= topK)
            throw E::rankOutOfRange(p.rank);
        if (p.expert >= numExperts)
            throw E::expertOutOfRange(p.expert);
        // The slot is below queryCount x topK, the size of seen, because token and rank were
        // checked just above; e.g. topK 4, token 2, rank 1 gives slot 9.
        const uint64_t slot = uint64_t{p.token} * static_cast<uint64_t>(topK) + p.rank;
        if (seen[slot])
            throw E::duplicateTokenRank(p.token, p.rank);
        seen[slot] = true;
    }

    PrefillMoEGroupedRoutes routes;
    routes.queryCount = queryCount;
    routes.sortedPairs.assign(pairs.begin(), pairs.end());
    // Without keys every expert's key is 0, so the order falls to expert id; token and rank break
    // the remaining ties, and since each (token, rank) occurs once, no two pairs compare equal.
    auto sortKey = [&](const PrefillTokenExpertPair& p) {
        return std::make_tuple(keys ? (*keys)[p.expert] : uint64_t{0}, p.expert, p.token, p.rank);
    };
    std::stable_sort(routes.sortedPairs.begin(), routes.sortedPairs.end(),
                     [&](const auto& a, const auto& b) { return sortKey(a) < sortKey(b); });

    const auto experts = static_cast<size_t>(numExperts);
    routes.perExpertOffsets.assign(experts, PrefillMoEGroupedRoutes::absentExpert);
    routes.perExpertCounts.assign(experts, 0);
    routes.groups.reserve(std::min(pairs.size(), experts));
    const auto& sorted = routes.sortedPairs;
    // After the sort each expert's pairs are adjacent, so one pass finds every run [i, end); e.g.
    // sorted experts 3, 3, 7 give groups {3, 0, 2} and {7, 2, 1}.
    for (size_t i = 0; i < sorted.size();) {
        size_t end = i + 1;
        while (end < sorted.size() && sorted[end].expert == sorted[i].expert)
            ++end;
        const auto start = static_cast<uint32_t>(i), count = static_cast<uint32_t>(end - i);
        routes.perExpertOffsets[sorted[i].expert] = start;
        routes.perExpertCounts[sorted[i].expert] = count;
        routes.groups.push_back({sorted[i].expert, start, count});
        i = end;
    }

    const size_t perTile = static_cast<size_t>(tileExpertCount);
    // Ceiling division: 17 groups at 16 per tile reserve 2 tiles, the second holding one group.
    routes.tiles.reserve((routes.groups.size() + perTile - 1) / perTile);
    for (size_t g = 0; g < routes.groups.size();) {
        const size_t end = std::min(g + perTile, routes.groups.size());
        const PrefillMoEGroup& first = routes.groups[g];
        const PrefillMoEGroup& last = routes.groups[end - 1];
        // Groups are contiguous in sortedPairs, so a tile spans from its first group's start to
        // its last group's end; groups at 0 (2 pairs) and 2 (1 pair) give pairStart 0, pairCount
        // 3.
        routes.tiles.push_back({static_cast<uint32_t>(g), static_cast<uint32_t>(end - g), first.pairStart,
                                last.pairStart + last.pairCount - first.pairStart});
        g = end;
    }
    return routes;
}

} // namespace morva
