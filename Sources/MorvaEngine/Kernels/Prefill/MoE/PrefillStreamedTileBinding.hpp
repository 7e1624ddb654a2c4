#pragma once
// A routed-expert tile of a prefill layer on its way to the kernels: which experts it binds (by
// local slot) and where their weights sit in the layer's expert cache, the fetch that brings them
// there through the model's expert I/O, and the record of the cache slots an in-flight tile's
// reads filled, which keeps a later tile's reads off them until the tile's kernels are done.

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "MorvaEngine/Infrastructure/ModelIO/TensorView.hpp"
#include "MorvaEngine/Infrastructure/Streaming/RoutedExpertFetchPlan.hpp"
#include "MorvaEngine/Kernels/Prefill/MoE/PrefillGroupedRoutedMoEError.hpp"
#include "MorvaEngine/Kernels/Prefill/MoE/PrefillMoEGrouping.hpp"
#include "MorvaEngine/Kernels/Prefill/MoE/PrefillStreamedTileLifetimeError.hpp"

namespace morva {

struct PrefillStreamedTileBinding {
    static constexpr size_t maxExperts = 16;

    std::vector<int64_t> expertIDs; // 1 to 16 distinct ids; position = local slot in the tile
    std::vector<TensorView> views;  // each expert's weights inside its cache slot, same order

    // Throws invalidStreamedTileBinding: no ids, more than 16, counts that differ, a negative or a
    // repeated id.
    PrefillStreamedTileBinding(std::vector<int64_t> expertIDs, std::vector<TensorView> views);

    // The local slot of `expert` (its first position), or none.
    std::optional<size_t> localSlot(uint32_t expert) const noexcept;

    // Every pair in [pairStart, pairStart + pairCount) of `sortedPairs` names a bound expert; throws
    // invalidStreamedTileBinding for a range outside the pairs or the first unbound expert.
    void validateCoversPairs(std::span<const PrefillTokenExpertPair> sortedPairs, int64_t pairStart,
                             int64_t pairCount) const;

    // The experts of tile `tileIndex`, one per group in group order; throws
    // invalidStreamedTileBinding for a tile or group range that does not exist.
    static std::vector<int64_t> expertIDsForTile(int64_t tileIndex, const PrefillMoEGroupedRoutes& routes);

    friend bool operator==(const PrefillStreamedTileBinding&, const PrefillStreamedTileBinding&) = default;
};

struct PrefillStreamedTileFetchResult {
    std::vector<int64_t> expertIDs;
    PrefillStreamedTileBinding binding;
    bool usedPlannedFetch = false;             // read through a fetch plan
    int64_t plannedHits = 0;                   // experts the plan found cached; 0 without a plan
    std::vector<int64_t> plannedMissIndices;   // positions in expertIDs that were read
    std::vector<int64_t> plannedAssignedSlots; // cache slot of each expert
    std::vector<int64_t> plannedMissSlots;     // slots of the misses, in miss order

    // A fetch through `plan` (whose experts are expertIDs) that returned `views`.
    static PrefillStreamedTileFetchResult
    planned(std::vector<int64_t> expertIDs, std::vector<TensorView> views, const RoutedExpertFetchPlan& plan);
    // A plain fetch, without a plan.
    static PrefillStreamedTileFetchResult unplanned(std::vector<int64_t> expertIDs,
                                                    std::vector<TensorView> views);
};

// What a tile fetch needs of the model: its routed-expert planning and reading.
template <class Model>
concept PrefillRoutedExpertSource = requires(const Model& model, int64_t layer,
                                             const std::vector<int64_t>& ids,
                                             const RoutedExpertFetchPlan& plan) {
    {
        model.planRoutedExpertsIfPossible(layer, ids, ids)
        } -> std::same_as<std::optional<RoutedExpertFetchPlan>>;
    { model.fetchRoutedExperts(plan) } -> std::same_as<std::vector<TensorView>>;
    { model.fetchRoutedExperts(layer, ids) } -> std::same_as<std::vector<TensorView>>;
};

namespace detail {
// Throws unless `plan` is for `layer` and requests exactly `expertIDs`, in order.
void checkPreplannedFetch(const RoutedExpertFetchPlan& plan, int64_t layer, int64_t tileIndex,
                          const std::vector<int64_t>& expertIDs);
} // namespace detail

// Brings tile `tileIndex`'s experts into the layer's expert cache and binds them. With a
// preplanned fetch (made while earlier tiles were in flight) its reads go where that plan says;
// without one, the tile is planned against `avoidingSlots`, or fetched plainly when no such plan
// can be made. Blocks while missing experts are read; the model's errors pass unchanged.
template <PrefillRoutedExpertSource Model>
PrefillStreamedTileFetchResult fetchBindingForTile(const Model& model, int64_t layer, int64_t tileIndex,
                                                   const PrefillMoEGroupedRoutes& routes,
                                                   const std::optional<RoutedExpertFetchPlan>& plannedFetch,
                                                   const std::vector<int64_t>& avoidingSlots) {
    std::vector<int64_t> expertIDs = PrefillStreamedTileBinding::expertIDsForTile(tileIndex, routes);
    if (plannedFetch) {
        detail::checkPreplannedFetch(*plannedFetch, layer, tileIndex, expertIDs);
        auto views = model.fetchRoutedExperts(*plannedFetch);
        return PrefillStreamedTileFetchResult::planned(std::move(expertIDs), std::move(views), *plannedFetch);
    }
    if (std::optional<RoutedExpertFetchPlan> plan =
            model.planRoutedExpertsIfPossible(layer, expertIDs, avoidingSlots)) {
        auto views = model.fetchRoutedExperts(*plan);
        return PrefillStreamedTileFetchResult::planned(std::move(expertIDs), std::move(views), *plan);
    }
    auto views = model.fetchRoutedExperts(layer, expertIDs);
    return PrefillStreamedTileFetchResult::unplanned(std::move(expertIDs), std::move(views));
}

// The expert-cache slots each in-flight tile's reads filled and its kernels still read.
struct PrefillStreamedTileSlotLifetime {
    std::map<int64_t, std::set<int64_t>> inFlightSlots;

    // Records `plannedSlots` for the tile (replacing an entry of the same index). Throws, leaving
    // the record unchanged, for a slot planned twice or one an in-flight tile still holds.
    void begin(int64_t tileIndex, const std::vector<int64_t>& plannedSlots);
    // Releases the tile's slots; throws when it is not in flight.
    void complete(int64_t tileIndex);
};

} // namespace morva
