/*
 * Builds and checks tile bindings, fetch results and in-flight slot records. Binding and route
 * failures are thrown as invalidStreamedTileBinding errors. expertIDsForTile reads a tile's expert
 * ids from its route groups. A fetch result pairs those ids with a binding and the slots taken
 * from the plan. The slot-lifetime map lets a tile begin only when none of its planned cache slots
 * is held by another in-flight tile, and releases them on complete.
 */
#include "MorvaEngine/Kernels/Prefill/MoE/PrefillStreamedTileBinding.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <unordered_set>

namespace morva {

namespace {

PrefillGroupedRoutedMoEError invalid(std::string text) {
    return PrefillGroupedRoutedMoEError::invalidStreamedTileBinding(std::move(text));
}

} // namespace

PrefillStreamedTileBinding::PrefillStreamedTileBinding(std::vector<int64_t> ids, std::vector<TensorView> v)
    : expertIDs(std::move(ids)), views(std::move(v)) {
    using std::to_string;
    // The checks run in this order, so an error reports the first rule broken: emptiness, then
    // size, then count mismatch, then each id in turn.
    if (expertIDs.empty())
        throw invalid("tile binding must include at least one expert");
    if (expertIDs.size() > maxExperts)
        throw invalid("tile binding has " + to_string(expertIDs.size()) + " experts; maximum is 16");
    if (expertIDs.size() != views.size())
        throw invalid("expertIDs.count " + to_string(expertIDs.size()) + " != views.count " +
                      to_string(views.size()));
    std::unordered_set<int64_t> seen;
    for (int64_t id : expertIDs) {
        if (id < 0)
            throw invalid("expert id " + to_string(id) + " must be non-negative");
        // insert reports false on a repeat, so duplicates are found in one pass, after the id has
        // passed the sign check.
        if (!seen.insert(id).second)
            throw invalid("duplicate expert id " + to_string(id) + " in tile binding");
    }
}

std::optional<size_t> PrefillStreamedTileBinding::localSlot(uint32_t expert) const noexcept {
    // A linear search over at most 16 ids. The uint32_t expert is widened to int64_t, so it is
    // compared without truncation.
    const auto at = std::find(expertIDs.begin(), expertIDs.end(), int64_t{expert});
    if (at == expertIDs.end())
        return std::nullopt;
    return static_cast<size_t>(at - expertIDs.begin());
}

void PrefillStreamedTileBinding::validateCoversPairs(std::span<const PrefillTokenExpertPair> sortedPairs,
                                                     int64_t pairStart, int64_t pairCount) const {
    using std::to_string;
    const auto count = static_cast<int64_t>(sortedPairs.size());
    int64_t end = 0;
    // An empty range passes whenever pairStart <= count. The add is overflow-checked, so a huge
    // pairCount cannot wrap end below count.
    if (pairStart < 0 || pairCount < 0 || __builtin_add_overflow(pairStart, pairCount, &end) || end > count)
        throw invalid("pair range " + to_string(pairStart) + "..<" + to_string(pairStart + pairCount) +
                      " exceeds " + to_string(count));
    for (int64_t i = pairStart; i < end; ++i)
        if (!localSlot(sortedPairs[static_cast<size_t>(i)].expert))
            throw invalid("route expert " + to_string(sortedPairs[static_cast<size_t>(i)].expert) +
                          " is not bound in tile");
}

std::vector<int64_t> PrefillStreamedTileBinding::expertIDsForTile(int64_t tileIndex,
                                                                  const PrefillMoEGroupedRoutes& routes) {
    using std::to_string;
    if (tileIndex < 0 || tileIndex >= static_cast<int64_t>(routes.tiles.size()))
        throw invalid("tile index " + to_string(tileIndex) + " is out of range");
    const PrefillMoETile& tile = routes.tiles[static_cast<size_t>(tileIndex)];
    if (tile.groupCount < 1 || tile.groupCount > maxExperts)
        throw invalid("tile has " + to_string(tile.groupCount) + " live experts; expected 1...16");
    // The end is computed in 64 bits, so groupStart + groupCount cannot wrap before it is compared
    // with the group count.
    const uint64_t end = uint64_t{tile.groupStart} + tile.groupCount;
    if (end > routes.groups.size())
        throw invalid("tile group range " + to_string(tile.groupStart) + "..<" + to_string(end) +
                      " exceeds " + to_string(routes.groups.size()));
    std::vector<int64_t> ids;
    ids.reserve(tile.groupCount);
    for (uint64_t g = tile.groupStart; g < end; ++g)
        ids.push_back(routes.groups[g].expert);
    return ids;
}

PrefillStreamedTileFetchResult PrefillStreamedTileFetchResult::planned(std::vector<int64_t> expertIDs,
                                                                       std::vector<TensorView> views,
                                                                       const RoutedExpertFetchPlan& plan) {
    // The binding takes a copy of expertIDs because the ids are moved into the result afterwards.
    // A bad id set throws here, before the plan is read.
    PrefillStreamedTileBinding binding(expertIDs, std::move(views));
    std::vector<int64_t> missSlots;
    missSlots.reserve(plan.misses().size());
    // Each miss is a position in expertIDs, mapped to that expert's assigned slot; .at throws for
    // a position outside the slots. For example, slots [5, 9, 2] with misses [0, 2] give missSlots
    // [5, 2].
    for (int64_t miss : plan.misses())
        missSlots.push_back(plan.assignedSlots().at(static_cast<size_t>(miss)));
    return {std::move(expertIDs), std::move(binding),  true, plan.hits(), plan.misses(),
            plan.assignedSlots(), std::move(missSlots)};
}

PrefillStreamedTileFetchResult PrefillStreamedTileFetchResult::unplanned(std::vector<int64_t> expertIDs,
                                                                         std::vector<TensorView> views) {
    PrefillStreamedTileBinding binding(expertIDs, std::move(views));
    return {std::move(expertIDs), std::move(binding), false, 0, {}, {}, {}};
}

void detail::checkPreplannedFetch(const RoutedExpertFetchPlan& plan, int64_t layer, int64_t tileIndex,
                                  const std::vector<int64_t>& expertIDs) {
    // The experts must match in order as well as in content, because position is the local slot.
    if (plan.layer != layer || plan.experts() != expertIDs)
        throw invalid("preplanned fetch does not match tile " + std::to_string(tileIndex));
}

void PrefillStreamedTileSlotLifetime::begin(int64_t tileIndex, const std::vector<int64_t>& plannedSlots) {
    std::set<int64_t> slots;
    // The set both sorts the slots and reveals the first repeat. The error then reports all
    // planned slots sorted, repeats included.
    for (int64_t slot : plannedSlots)
        if (!slots.insert(slot).second) {
            std::vector<int64_t> sorted = plannedSlots;
            std::sort(sorted.begin(), sorted.end());
            throw PrefillStreamedTileLifetimeError::duplicateSlots(tileIndex, std::move(sorted));
        }
    // Both sides are sorted sets, as set_intersection requires. Tiles are checked in ascending
    // index, so the lowest conflicting tile is reported. An existing entry with the same index is
    // checked too, so beginning that tile again with any of its old slots throws.
    for (const auto& [other, held] : inFlightSlots) {
        std::vector<int64_t> shared;
        std::set_intersection(slots.begin(), slots.end(), held.begin(), held.end(),
                              std::back_inserter(shared));
        if (!shared.empty())
            throw PrefillStreamedTileLifetimeError::slotReuseBeforeCompletion(tileIndex, other,
                                                                              std::move(shared));
    }
    // The record is written only after every check has passed, so a throw leaves it untouched.
    inFlightSlots[tileIndex] = std::move(slots);
}

void PrefillStreamedTileSlotLifetime::complete(int64_t tileIndex) {
    // erase returns how many entries it removed, so 0 means the tile was not in flight.
    if (inFlightSlots.erase(tileIndex) == 0)
        throw PrefillStreamedTileLifetimeError::completeWithoutInFlightTile(tileIndex);
}

} // namespace morva
