/*
 * Checks that token-expert route pairs are grouped into one contiguous run per expert and then cut
 * into tiles of whole groups. It also checks the routed tile scheduler's decision table. routesOf
 * builds every (token, rank) pair for a chunk. expectConsistent rebuilds the expected order by
 * sorting a copy of the input, then checks the groups, the per-expert offset and count tables, and
 * the tiles against it. The table tests shuffle and then reverse the same input and require equal
 * results. The validation table fixes which error wins when one input breaks several rules, and
 * the death test covers counts that do not fit 32 bits.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "MorvaEngine/Kernels/Prefill/MoE/PrefillMoEGrouping.hpp"
#include "MorvaEngine/Kernels/Prefill/MoE/PrefillRoutedTileScheduler.hpp"

namespace morva {
namespace {

using Pair = PrefillTokenExpertPair;
using E = PrefillMoEGroupingError;

// queryCount x topK pairs; token t's rank r goes to expertOf(t, r).
template <class F> std::vector<Pair> routesOf(uint32_t queryCount, uint32_t topK, F expertOf) {
    std::vector<Pair> pairs;
    // Weight bits 0x3000 + t * topK + r differ for every pair in these tests, so a grouping that
    // kept the (token, expert, rank) fields but swapped weights would fail the whole-pair
    // comparison.
    for (uint32_t t = 0; t < queryCount; ++t)
        for (uint32_t r = 0; r < topK; ++r)
            pairs.push_back(
                Pair::withWeightBits(t, expertOf(t, r), r, static_cast<uint16_t>(0x3000 + t * topK + r)));
    return pairs;
}

// Everything the grouped form promises about itself and its input.
void expectConsistent(const PrefillMoEGroupedRoutes& g, const std::vector<Pair>& input, int64_t numExperts,
                      int64_t tileExpertCount, const std::vector<uint64_t>* keys = nullptr) {
    // The same pairs, sorted by (key, expert, token, rank).
    auto key = [&](const Pair& p) {
        // Without keys the first element is always 0, so order falls to expert, then token, then
        // rank: (token 1, expert 3) sorts before (token 0, expert 4), and token 0 before token 1
        // within expert 3.
        return std::make_tuple(keys ? (*keys)[p.expert] : 0, p.expert, p.token, p.rank);
    };
    std::vector<Pair> want = input;
    std::sort(want.begin(), want.end(), [&](const Pair& a, const Pair& b) { return key(a) < key(b); });
    // Vector equality compares every field, weight bits included, so pairs must be moved intact,
    // not rebuilt.
    ASSERT_EQ(g.sortedPairs, want);
    // Both tables have one entry for each expert id, including experts with no pairs.
    ASSERT_EQ(g.perExpertOffsets.size(), size_t(numExperts));
    ASSERT_EQ(g.perExpertCounts.size(), size_t(numExperts));
    // Groups cover the sorted pairs in order, one per present expert, each of one expert.
    uint32_t next = 0;
    std::set<uint32_t> present;
    for (const PrefillMoEGroup& group : g.groups) {
        ASSERT_EQ(group.pairStart, next);
        ASSERT_GE(group.pairCount, 1u);
        for (uint32_t i = group.pairStart; i < group.pairStart + group.pairCount; ++i)
            ASSERT_EQ(g.sortedPairs[i].expert, group.expert);
        // insert returns false when the expert was already seen, which means its pairs were split
        // across two groups.
        ASSERT_TRUE(present.insert(group.expert).second) << "expert " << group.expert << " split";
        EXPECT_EQ(g.perExpertOffsets[group.expert], group.pairStart);
        EXPECT_EQ(g.perExpertCounts[group.expert], group.pairCount);
        next += group.pairCount;
    }
    // next is now the number of pairs the groups covered; equality means no pair lies past the
    // last group.
    ASSERT_EQ(next, g.sortedPairs.size());
    for (uint32_t e = 0; e < numExperts; ++e)
        if (!present.count(e)) {
            // An absent expert is marked by offset 0xFFFFFFFF and count 0, not by offset 0.
            EXPECT_EQ(g.perExpertOffsets[e], 0xFFFFFFFFu);
            EXPECT_EQ(g.perExpertCounts[e], 0u);
        }
    // Tiles: consecutive runs of groups, full but for the last; every pair in exactly one tile.
    uint32_t group = 0, pair = 0;
    for (size_t t = 0; t < g.tiles.size(); ++t) {
        const PrefillMoETile& tile = g.tiles[t];
        ASSERT_EQ(tile.groupStart, group);
        // Only the last tile may be short: 20 groups in tiles of 8 must give 8, 8 and 4.
        if (t + 1 < g.tiles.size()) {
            ASSERT_EQ(tile.groupCount, tileExpertCount);
        }
        ASSERT_GE(tile.groupCount, 1u);
        ASSERT_LE(tile.groupCount, tileExpertCount);
        ASSERT_EQ(tile.pairStart, pair);
        uint32_t sum = 0;
        for (uint32_t i = 0; i < tile.groupCount; ++i)
            sum += g.groups[group + i].pairCount;
        // A tile's pair count is the sum of its groups' counts, and tiles never split a group.
        ASSERT_EQ(tile.pairCount, sum);
        group += tile.groupCount;
        pair += tile.pairCount;
    }
    ASSERT_EQ(group, g.groups.size());
    ASSERT_EQ(pair, g.sortedPairs.size());
}

TEST(PrefillMoEGroupingTest, TablesOfRealAndEdgeChunks) {
    struct Case {
        const char* name;
        uint32_t queryCount, topK, numExperts, tileExpertCount;
        uint32_t (*expertOf)(uint32_t t, uint32_t r);
        size_t groups, tiles;
        // The expected group and tile counts, then the largest pair count of one expert, the
        // largest of one tile, and the most groups in one tile.
        uint32_t maxPerExpert, maxPerTile, maxLive;
    };
    // In "one row" a single token's eight ranks go to experts 15 down to 8, giving eight one-pair
    // groups in one tile of 16. In "tile of one" each tile holds one group, so at most one expert
    // is live per tile. "Empty" has zero tokens, so there are no groups or tiles and every maximum
    // is 0.
    const Case cases[] = {
        // 128 tokens x 8 ranks spread evenly: every expert gets 8 pairs, 16 tiles of 8 experts.
        {"even", 128, 8, 128, 8, [](uint32_t t, uint32_t r) { return (t + 16 * r) % 128; }, 128, 16, 8, 64,
         8},
        // All 128 tokens choose the same eight experts: eight groups of 128 in one tile.
        {"worst", 128, 8, 128, 8, [](uint32_t, uint32_t r) { return 40 + r; }, 8, 1, 128, 1024, 8},
        // Twenty distinct experts, tiles of 8: 8, 8 and 4 groups.
        {"twenty", 5, 4, 128, 8, [](uint32_t t, uint32_t r) { return 100 - (t * 4 + r); }, 20, 3, 1, 8, 8},
        {"one row", 1, 8, 16, 16, [](uint32_t, uint32_t r) { return 15 - r; }, 8, 1, 1, 8, 8},
        {"tile of one", 13, 2, 16, 1, [](uint32_t t, uint32_t r) { return (t * 5 + r * 3) % 16; }, 16, 16, 2,
         2, 1},
        {"empty", 0, 8, 128, 8, [](uint32_t, uint32_t) { return 0u; }, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto pairs = routesOf(c.queryCount, c.topK, c.expertOf);
        // Input order does not matter.
        std::mt19937 rng(c.queryCount);
        std::shuffle(pairs.begin(), pairs.end(), rng);
        const auto g = PrefillMoEGrouping::groupTokenExpertPairs(pairs, c.queryCount, c.topK, c.numExperts,
                                                                 c.tileExpertCount);
        expectConsistent(g, pairs, c.numExperts, c.tileExpertCount);
        EXPECT_EQ(g.groups.size(), c.groups);
        EXPECT_EQ(g.tiles.size(), c.tiles);
        EXPECT_EQ(g.maxPairsPerExpert(), c.maxPerExpert);
        EXPECT_EQ(g.maxPairsPerTile(), c.maxPerTile);
        EXPECT_EQ(g.maxLiveExpertsPerTile(), c.maxLive);
        EXPECT_EQ(g.queryCount, c.queryCount);
        // Grouping the reversed input must give a result equal in every field, so the output
        // depends only on the set of pairs.
        std::reverse(pairs.begin(), pairs.end());
        EXPECT_EQ(PrefillMoEGrouping::groupTokenExpertPairs(pairs, c.queryCount, c.topK, c.numExperts,
                                                            c.tileExpertCount),
                  g);
    }
}

// Worked tiles for the keyed case, with two groups per tile: expert 3 has 1 pair and expert 2 has
// 2 (token 0 rank 1, token 2 rank 0), so tile 0 covers groups 0-1 and pairs 0-2. Experts 5 and 0
// fill tile 1 with pairs 3-4, and expert 4 alone is tile 2 with pair 5.
TEST(PrefillMoEGroupingTest, SortKeysOrderExpertsThenIds) {
    // Keys as file offsets, experts 2 and 5 sharing one: order 3 (key 10), 2, 5 (key 20), 0, 1 (30, 40),
    // 4 (50); experts absent from the routes take no place.
    const std::vector<uint64_t> keys{30, 40, 20, 10, 50, 20};
    // Token t's rank r reads entry t * 2 + r, so the routes are token 0 to 5 and 2, token 1 to 3
    // and 0, and token 2 to 2 and 4.
    auto pairs = routesOf(
        3, 2, [](uint32_t t, uint32_t r) { return std::vector<uint32_t>{5, 2, 3, 0, 2, 4}[t * 2 + r]; });
    const auto g = PrefillMoEGrouping::groupTokenExpertPairs(pairs, 3, 2, 6, 2, keys);
    expectConsistent(g, pairs, 6, 2, &keys);
    std::vector<uint32_t> order;
    for (const auto& group : g.groups)
        order.push_back(group.expert);
    EXPECT_EQ(order, (std::vector<uint32_t>{3, 2, 5, 0, 4}));
    // Each tile is given as group start, group count, pair start, pair count.
    EXPECT_EQ(g.tiles, (std::vector<PrefillMoETile>{{0, 2, 0, 3}, {2, 2, 3, 2}, {4, 1, 5, 1}}));
    EXPECT_EQ(g.perExpertOffsets[1], 0xFFFFFFFFu);
    // Without keys, ascending expert ids.
    const auto plain = PrefillMoEGrouping::groupTokenExpertPairs(pairs, 3, 2, 6, 2);
    order.clear();
    for (const auto& group : plain.groups)
        order.push_back(group.expert);
    EXPECT_EQ(order, (std::vector<uint32_t>{0, 2, 3, 4, 5}));
}

// Each case breaks one or more rules, and the expected error shows which check runs first. A bad
// query count is reported before a bad topK, and topK before the tile width. The key count is
// checked before the pair count. In one pair, a bad rank wins over a bad expert. A duplicate
// (token, rank) is reported only if no pair has an expert out of range.
TEST(PrefillMoEGroupingTest, ValidationInOrderWithExactMessages) {
    // Token t's rank r goes to expert t + r, so experts 0 to 3 are used and every (token, rank)
    // appears once.
    const auto six = routesOf(3, 2, [](uint32_t t, uint32_t r) { return t + r; });
    auto duplicate = six;
    // Index 4 held token 2 rank 0. It now repeats token 1 rank 1, so that slot is taken twice and
    // token 2 rank 0 is missing.
    duplicate[4] = Pair(1, 3, 1, 0); // (1, 1) twice
    auto duplicateOutOfRange = duplicate;
    duplicateOutOfRange[4].expert = 9;
    auto lateToken = six;
    lateToken[5] = Pair(3, 0, 0, 0);
    auto lateRank = six;
    lateRank[5] = Pair(2, 0, 2, 0);
    auto lateRankAndExpert = six;
    lateRankAndExpert[5] = Pair(2, 9, 2, 0);
    // Only the lengths of these key vectors matter here: 3 against 6 experts, and a matching 6.
    const std::vector<uint64_t> threeKeys(3), sixKeys(6);
    struct Case {
        std::vector<Pair> pairs;
        int64_t queryCount, topK, numExperts, tileExpertCount;
        const std::vector<uint64_t>* keys;
        E want;
        const char* message;
    };
    const Case cases[] = {
        {six, -1, 0, 0, 0, nullptr, E::invalidQueryCount(-1), "queryCount must be non-negative, got -1"},
        {six, 3, 0, 6, 20, nullptr, E::invalidTopK(0), "topK must be positive, got 0"},
        {six, 3, 2, 0, 8, nullptr, E::invalidNumExperts(0), "numExperts must be positive, got 0"},
        {six, 3, 2, 6, 17, nullptr, E::invalidTileExpertCount(17),
         "tileExpertCount must be in 1...16, got 17"},
        {six, 3, 2, 6, 0, nullptr, E::invalidTileExpertCount(0), "tileExpertCount must be in 1...16, got 0"},
        {{},
         3,
         2,
         6,
         8,
         &threeKeys,
         E::expertSortKeyCountMismatch(6, 3),
         "expected 6 expert sort keys, got 3"},
        {{}, 3, 2, 6, 8, &sixKeys, E::pairCountMismatch(6, 0), "expected 6 route pairs, got 0"},
        {lateToken, 3, 2, 6, 8, nullptr, E::tokenOutOfRange(3), "route token 3 is out of range"},
        {lateRank, 3, 2, 6, 8, nullptr, E::rankOutOfRange(2), "route rank 2 is out of range"},
        {lateRankAndExpert, 3, 2, 6, 8, nullptr, E::rankOutOfRange(2), "route rank 2 is out of range"},
        {six, 3, 2, 3, 8, nullptr, E::expertOutOfRange(3), "route expert 3 is out of range"},
        {duplicate, 3, 2, 6, 8, nullptr, E::duplicateTokenRank(1, 1),
         "duplicate route pair for token 1, rank 1"},
        {duplicateOutOfRange, 3, 2, 6, 8, nullptr, E::expertOutOfRange(9), "route expert 9 is out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            // The keys argument is absent, not empty, when a case has no key vector.
            std::optional<std::span<const uint64_t>> keys;
            if (c.keys)
                keys = *c.keys;
            PrefillMoEGrouping::groupTokenExpertPairs(c.pairs, c.queryCount, c.topK, c.numExperts,
                                                      c.tileExpertCount, keys);
            ADD_FAILURE() << "no error";
        } catch (const E& e) {
            EXPECT_EQ(e, c.want);
            EXPECT_EQ(e.description(), c.message);
        }
    }
}

TEST(PrefillMoEGroupingDeathTest, CountsBeyondThirtyTwoBitsStop) {
    // Both calls pass no pairs and still stop the process, so the size checks come before any pair
    // is looked at: INT64_MAX queries times topK 2 overflows, and 2^33 experts does not fit 32
    // bits.
    EXPECT_DEATH(PrefillMoEGrouping::groupTokenExpertPairs({}, INT64_MAX, 2, 6, 8), "overflows");
    EXPECT_DEATH(PrefillMoEGrouping::groupTokenExpertPairs({}, 0, 2, int64_t{1} << 33, 8), "32 bits");
}

// The table shows the decision order. Nothing pending always fetches the next tile. A pending
// count above the depth limit drains: 2 with a limit of 1 drains, but 2 with a limit of 2 may
// overlap. Empty pending slots drain, and so does a missing plan. Otherwise the scheduler overlaps
// on the pending slots.
TEST(PrefillRoutedTileSchedulerTest, DecisionTable) {
    using D = PrefillRoutedTileSchedulerDecision;
    using R = PrefillRoutedTileDrainReason;
    struct Case {
        PrefillRoutedTileSchedulerInput input;
        D want;
    };
    const std::vector<int64_t> slots{3, 7, 11};
    const Case cases[] = {
        // Nothing in flight: fetch, whatever the other fields claim.
        {{false, 0, {}, false, 1, 8}, D::fetchNext()},
        {{false, 5, slots, true, 0, 8}, D::fetchNext()},
        // Over the depth limit: drain, even with a plan.
        {{true, 2, slots, true, 1, 8}, D::drainOldest(R::depthLimitReached)},
        {{true, 2, {}, false, 1, 8}, D::drainOldest(R::depthLimitReached)},
        {{true, 1, {}, true, 1, 8}, D::drainOldest(R::emptyPendingSlots)},
        {{true, 1, slots, false, 1, 8}, D::drainOldest(R::planUnavailable)},
        {{true, 1, slots, true, 1, 8}, D::overlap(slots)},
        {{true, 2, slots, true, 2, 16}, D::overlap(slots)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PrefillRoutedTileScheduler::decide(c.input), c.want)
            << c.input.hasPendingTile << " " << c.input.pendingTileCount << " " << c.input.pendingSlots.size()
            << " " << c.input.planAvailable << " " << c.input.depthLimit;
}

} // namespace
} // namespace morva
