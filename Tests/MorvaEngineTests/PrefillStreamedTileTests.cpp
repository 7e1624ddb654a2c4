/*
 * Checks the streamed MoE tile binding. Tests cover its construction checks and local slot lookup,
 * and the derivation of a tile's expert IDs from grouped routes with a check that a pair range is
 * covered. Further tests cover the slot-lifetime record that keeps in-flight tiles from sharing
 * slots, and fetchBindingForTile's preplanned, planned and plain fetch paths. viewOf tags each
 * TensorView with an id, so binding equality shows which views went in. twentyExpertRoutes
 * supplies the shared routing input, and FakeSource records which source calls a fetch made and in
 * what order.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "KernelTestSupport.hpp"
#include "MorvaEngine/Kernels/Prefill/MoE/PrefillStreamedTileBinding.hpp"
#include "MorvaEngine/Runtime/Inference/Model.hpp"

namespace morva {
namespace {

using BindingError = PrefillGroupedRoutedMoEError;
using LifetimeError = PrefillStreamedTileLifetimeError;

// Compile-time proof that the real model meets the source concept that fetchBindingForTile needs.
static_assert(PrefillRoutedExpertSource<Model>, "the model serves tile fetches");

// The tag goes into the second shape dimension with a fixed length, so views differ only by the id
// they stand for.
TensorView viewOf(uint32_t tag) {
    TensorView v;
    v.length = 4096;
    v.shape = {0, tag, 0, 0};
    return v;
}

// One tagged view per id, in the same order, matching how a source returns views for a list of
// experts.
std::vector<TensorView> viewsOf(const std::vector<int64_t>& ids) {
    std::vector<TensorView> views;
    for (int64_t id : ids)
        views.push_back(viewOf(static_cast<uint32_t>(id)));
    return views;
}

// Runs f and requires any thrown binding error to be the InvalidStreamedTileBinding case,
// returning its description. It returns "no error" when nothing throws, so a missing check fails
// with readable text. Other exception types escape to the test.
template <class F> std::string bindingMessage(F&& f) {
    try {
        f();
    } catch (const BindingError& e) {
        EXPECT_TRUE(e.is<BindingError::InvalidStreamedTileBinding>());
        return e.description();
    }
    return "no error";
}

TEST(PrefillStreamedTileBindingTest, ConstructionChecksInOrder) {
    struct Case {
        std::vector<int64_t> ids;
        size_t views;
        const char* message;
    };
    // Each case breaks a later check while passing the earlier ones. The 17 ids with 3 views
    // report the 16-expert cap before the count mismatch. The id cases show a single left-to-right
    // pass: -2 at index 1 is reported ahead of the repeated 4, while the repeated 4 at index 2 is
    // reported ahead of -1 at index 3.
    const Case cases[] = {
        {{}, 0, "invalid streamed tile binding: tile binding must include at least one expert"},
        {std::vector<int64_t>(17, 1), 3,
         "invalid streamed tile binding: tile binding has 17 experts; maximum is 16"},
        {{1, 2, 3}, 2, "invalid streamed tile binding: expertIDs.count 3 != views.count 2"},
        {{4, -2, 4}, 3, "invalid streamed tile binding: expert id -2 must be non-negative"},
        {{4, 7, 4, -1}, 4, "invalid streamed tile binding: duplicate expert id 4 in tile binding"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bindingMessage([&] {
                      PrefillStreamedTileBinding(c.ids, std::vector<TensorView>(c.views, viewOf(0)));
                  }),
                  c.message);
    const PrefillStreamedTileBinding b({9, 5, 120}, viewsOf({9, 5, 120}));
    // localSlot is the id's position in the binding's list: 9 is slot 0, 5 is 1 and 120 is 2, and
    // an unbound id gives nullopt.
    EXPECT_EQ(b.localSlot(5), 1u);
    EXPECT_EQ(b.localSlot(120), 2u);
    EXPECT_EQ(b.localSlot(6), std::nullopt);
    EXPECT_EQ(b, PrefillStreamedTileBinding({9, 5, 120}, viewsOf({9, 5, 120})));
    // Only the last view's tag differs, so equality compares the views as well as the ids.
    EXPECT_NE(b, PrefillStreamedTileBinding({9, 5, 120}, viewsOf({9, 5, 121})));
}

PrefillMoEGroupedRoutes twentyExpertRoutes() {
    // The expert id is 100 - (t * 4 + r), so the 5 tokens by 4 routes hit 20 distinct experts, 81
    // to 100, once each. The tests below show them grouped into three tiles of ascending ids: 8, 8
    // and then 4 experts.
    std::vector<PrefillTokenExpertPair> pairs;
    for (uint32_t t = 0; t < 5; ++t)
        for (uint32_t r = 0; r < 4; ++r)
            pairs.push_back(PrefillTokenExpertPair::withWeight(t, 100 - (t * 4 + r), r, 0.25f));
    return PrefillMoEGrouping::groupTokenExpertPairs(pairs, 5, 4, 128, 8);
}

TEST(PrefillStreamedTileBindingTest, TileExpertsAndPairCoverage) {
    auto routes = twentyExpertRoutes();
    // Tile 2 is the last, partly filled tile, holding the four highest ids.
    EXPECT_EQ(PrefillStreamedTileBinding::expertIDsForTile(2, routes),
              (std::vector<int64_t>{97, 98, 99, 100}));
    EXPECT_EQ(PrefillStreamedTileBinding::expertIDsForTile(0, routes).front(), 81);
    EXPECT_EQ(bindingMessage([&] { PrefillStreamedTileBinding::expertIDsForTile(3, routes); }),
              "invalid streamed tile binding: tile index 3 is out of range");
    EXPECT_EQ(bindingMessage([&] { PrefillStreamedTileBinding::expertIDsForTile(-1, routes); }),
              "invalid streamed tile binding: tile index -1 is out of range");
    auto broken = routes;
    // The copy keeps the sorted pairs intact, so only the tile's own counts are wrong. The
    // live-expert count must lie in 1...16.
    broken.tiles[1].groupCount = 17;
    EXPECT_EQ(bindingMessage([&] { PrefillStreamedTileBinding::expertIDsForTile(1, broken); }),
              "invalid streamed tile binding: tile has 17 live experts; expected 1...16");
    broken.tiles[1].groupCount = 0;
    EXPECT_EQ(bindingMessage([&] { PrefillStreamedTileBinding::expertIDsForTile(1, broken); }),
              "invalid streamed tile binding: tile has 0 live experts; expected 1...16");
    // The first two fields act as group start and count: 16 + 8 = 24 runs past the 20 groups.
    broken.tiles[1] = {16, 8, 16, 4};
    EXPECT_EQ(bindingMessage([&] { PrefillStreamedTileBinding::expertIDsForTile(1, broken); }),
              "invalid streamed tile binding: tile group range 16..<24 exceeds 20");

    const auto ids = PrefillStreamedTileBinding::expertIDsForTile(2, routes);
    const PrefillStreamedTileBinding b(ids, viewsOf(ids));
    const PrefillMoETile& tile = routes.tiles[2];
    EXPECT_NO_THROW(b.validateCoversPairs(routes.sortedPairs, tile.pairStart, tile.pairCount));
    // An empty range starting exactly at the end (20) is accepted.
    EXPECT_NO_THROW(b.validateCoversPairs(routes.sortedPairs, 20, 0));
    // Starting one pair early pulls in the last pair of tile 1, routed to expert 96, which tile 2
    // does not bind.
    EXPECT_EQ(bindingMessage([&] { b.validateCoversPairs(routes.sortedPairs, tile.pairStart - 1, 2); }),
              "invalid streamed tile binding: route expert 96 is not bound in tile");
    EXPECT_EQ(bindingMessage([&] { b.validateCoversPairs(routes.sortedPairs, 18, 3); }),
              "invalid streamed tile binding: pair range 18..<21 exceeds 20");
    // A negative start is reported with the same range message as an overrun.
    EXPECT_EQ(bindingMessage([&] { b.validateCoversPairs(routes.sortedPairs, -1, 2); }),
              "invalid streamed tile binding: pair range -1..<1 exceeds 20");
}

TEST(PrefillStreamedTileSlotLifetimeTest, BeginAndCompleteKeepInFlightSlotsApart) {
    PrefillStreamedTileSlotLifetime lifetime;
    auto failure = [&](auto&& f) -> std::optional<LifetimeError> {
        try {
            f();
        } catch (const LifetimeError& e) {
            return e;
        }
        return std::nullopt;
    };
    // Tile 4 holds slots 9 and 4. Later begins must not touch them until tile 4 completes.
    lifetime.begin(4, {9, 4});
    // Snapshot taken so the test can show that no failed begin altered the record.
    const auto before = lifetime.inFlightSlots;

    // Slots repeated within a single begin are rejected before any overlap with other tiles is
    // checked.
    auto duplicate = failure([&] { lifetime.begin(5, {3, 3}); });
    ASSERT_TRUE(duplicate);
    EXPECT_EQ(*duplicate, LifetimeError::duplicateSlots(5, {3, 3}));
    EXPECT_EQ(duplicate->description(), "prefill streamed tile 5 has duplicate planned slots [3, 3]");
    auto reuse = failure([&] { lifetime.begin(5, {2, 4}); });
    ASSERT_TRUE(reuse);
    EXPECT_EQ(reuse->description(),
              "prefill streamed tile 5 would reuse planned slots [4] while tile 4 is in flight");
    auto sorted = failure([&] { lifetime.begin(6, {12, 9, 1, 4}); });
    ASSERT_TRUE(sorted);
    // The overlap is reported ascending as [4, 9], whatever order the request or the in-flight
    // tile listed them in.
    EXPECT_EQ(*sorted, LifetimeError::slotReuseBeforeCompletion(6, 4, {4, 9}));
    // A tile beginning again under its own index meets its own slots.
    EXPECT_TRUE(failure([&] { lifetime.begin(4, {4}); }));
    EXPECT_EQ(lifetime.inFlightSlots, before) << "a failed begin changed the record";

    lifetime.begin(5, {2, 3});
    // The record holds one entry per in-flight tile, not one per slot.
    EXPECT_EQ(lifetime.inFlightSlots.size(), 2u);
    lifetime.complete(4);
    // Slots 4 and 9 become free once tile 4 completes, so tile 6 may now take them.
    lifetime.begin(6, {4, 9});
    lifetime.complete(5);
    lifetime.complete(6);
    EXPECT_TRUE(lifetime.inFlightSlots.empty());
    // Completing an already-completed tile throws and leaves the empty record untouched.
    auto twice = failure([&] { lifetime.complete(6); });
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->description(), "prefill streamed tile 6 completed without a matching in-flight tile");
    EXPECT_TRUE(lifetime.inFlightSlots.empty());
}

// A model stand-in that records how a tile was fetched.
struct FakeSource {
    // When set, the plan is handed back for any request. Otherwise planning yields nullopt, which
    // pushes fetchBindingForTile onto the plain fetch.
    std::optional<RoutedExpertFetchPlan> nextPlan;
    // mutable, because the concept calls these methods through a const source.
    mutable std::vector<std::string> calls;
    mutable std::vector<int64_t> avoided;

    std::optional<RoutedExpertFetchPlan>
    planRoutedExpertsIfPossible(int64_t layer, const std::vector<int64_t>& ids,
                                const std::vector<int64_t>& avoiding) const {
        calls.push_back("plan");
        avoided = avoiding;
        if (!nextPlan)
            return std::nullopt;
        // Layer and experts are overwritten from the request, so the returned plan always matches
        // the tile asked for, whatever nextPlan held.
        RoutedExpertFetchPlan plan = *nextPlan;
        plan.layer = layer;
        plan.cachePlan.experts = ids;
        return plan;
    }
    // Returns views tagged by the plan's experts, so the binding shows whether the plan's order
    // was used.
    std::vector<TensorView> fetchRoutedExperts(const RoutedExpertFetchPlan& plan) const {
        calls.push_back("fetch plan");
        return viewsOf(plan.experts());
    }
    std::vector<TensorView> fetchRoutedExperts(int64_t, const std::vector<int64_t>& ids) const {
        calls.push_back("fetch");
        return viewsOf(ids);
    }
};
static_assert(PrefillRoutedExpertSource<FakeSource>);

TEST(PrefillStreamedTileFetchTest, PreplannedPlannedAndPlainFetches) {
    const auto routes = twentyExpertRoutes();
    const std::vector<int64_t> tileIDs{97, 98, 99, 100};
    // The plan lists the experts, a slot assigned to each, the miss indices and the hit count.
    ExpertCachePlan cache{tileIDs, {6, 2, 11, 0}, {1, 3}, 2};

    // Preplanned: used as given; its misses' slots are listed in miss order.
    FakeSource source;
    const RoutedExpertFetchPlan plan{3, cache};
    // A preplanned fetch skips planning and fetches by the plan. The miss slots are the assigned
    // slots at the miss indices: positions 1 and 3 of {6, 2, 11, 0} give {2, 0}.
    auto result = fetchBindingForTile(source, 3, 2, routes, plan, {});
    EXPECT_EQ(source.calls, (std::vector<std::string>{"fetch plan"}));
    EXPECT_TRUE(result.usedPlannedFetch);
    EXPECT_EQ(result.expertIDs, tileIDs);
    EXPECT_EQ(result.binding, PrefillStreamedTileBinding(tileIDs, viewsOf(tileIDs)));
    EXPECT_EQ(result.plannedHits, 2);
    EXPECT_EQ(result.plannedMissIndices, (std::vector<int64_t>{1, 3}));
    EXPECT_EQ(result.plannedAssignedSlots, (std::vector<int64_t>{6, 2, 11, 0}));
    EXPECT_EQ(result.plannedMissSlots, (std::vector<int64_t>{2, 0}));

    // A preplanned fetch of another layer, or of the same experts in another order, is refused.
    RoutedExpertFetchPlan swapped{3, cache};
    std::swap(swapped.cachePlan.experts[0], swapped.cachePlan.experts[1]);
    // Both a layer of 4 against a requested layer of 3 and the same experts in swapped order must
    // be refused with the same message.
    for (const RoutedExpertFetchPlan& wrong : {RoutedExpertFetchPlan{4, cache}, swapped})
        EXPECT_EQ(bindingMessage([&] { fetchBindingForTile(source, 3, 2, routes, wrong, {}); }),
                  "invalid streamed tile binding: preplanned fetch does not match tile 2");

    // Without one: planned against the avoided slots when the model can place the tile.
    FakeSource planning;
    // The layer of 0 in nextPlan does not matter, because FakeSource rewrites it to the requested
    // layer 3.
    planning.nextPlan = RoutedExpertFetchPlan{0, cache};
    result = fetchBindingForTile(planning, 3, 2, routes, std::nullopt, {6, 7});
    EXPECT_EQ(planning.calls, (std::vector<std::string>{"plan", "fetch plan"}));
    // The slots to avoid reach the planner unchanged.
    EXPECT_EQ(planning.avoided, (std::vector<int64_t>{6, 7}));
    EXPECT_TRUE(result.usedPlannedFetch);
    EXPECT_EQ(result.plannedMissSlots, (std::vector<int64_t>{2, 0}));

    // ...and fetched plainly when it cannot.
    FakeSource plain;
    // With no plan available, the fetch goes by id list and every planned field stays empty or
    // zero. Tile 0 binds 8 experts.
    result = fetchBindingForTile(plain, 3, 0, routes, std::nullopt, {1});
    EXPECT_EQ(plain.calls, (std::vector<std::string>{"plan", "fetch"}));
    EXPECT_FALSE(result.usedPlannedFetch);
    EXPECT_EQ(result.plannedHits, 0);
    EXPECT_TRUE(result.plannedMissIndices.empty() && result.plannedAssignedSlots.empty() &&
                result.plannedMissSlots.empty());
    EXPECT_EQ(result.expertIDs.size(), 8u);

    // A bad tile index fails before the model is asked.
    FakeSource untouched;
    // Tile 9 is out of range among the three tiles, and the index check runs before any source
    // call.
    EXPECT_EQ(bindingMessage([&] { fetchBindingForTile(untouched, 3, 9, routes, std::nullopt, {}); }),
              "invalid streamed tile binding: tile index 9 is out of range");
    EXPECT_TRUE(untouched.calls.empty());
}

} // namespace
} // namespace morva
