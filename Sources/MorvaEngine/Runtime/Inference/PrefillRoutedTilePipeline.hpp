#pragma once
// The routed experts of one prefill layer, tile by tile: while tile t runs on the device, tile
// t + 1's missing experts are read into cache slots tile t does not read; when no such plan exists
// tile t is first waited for, so reads never overwrite slots a running tile reads. At most one tile
// stays in flight while the next is decided; a tile's handle (its command buffer and the argument
// buffer through which the device reads its experts) lives until the tile has been waited for.
//
// The loop is written against two small interfaces so that its order of reads, commits, waits and
// releases can be checked on a recording fake: the expert source (the model's planning and reads)
// and the tile device (encode and commit one tile; wait for it).

#include <concepts>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "MorvaEngine/Infrastructure/ModelIO/ModelError.hpp"
#include "MorvaEngine/Kernels/Prefill/MoE/PrefillRoutedTileScheduler.hpp"
#include "MorvaEngine/Kernels/Prefill/MoE/PrefillStreamedTileBinding.hpp"

namespace morva {

// What the tile loop needs of the device side. `commitTile` encodes the tile's pairs with its bound
// experts into a command buffer of its own and commits it without waiting; the returned handle
// keeps whatever the device reads until the tile completes. `waitForTile` waits until the tile has
// completed and throws its error, if any; `settleTile` only waits, leaving the error unread.
template <class Device>
concept PrefillRoutedTileDevice = requires(Device& device, int64_t tileIndex, const PrefillMoETile& tile,
                                           const PrefillStreamedTileFetchResult& fetch,
                                           typename Device::Tile& handle) {
    { device.commitTile(tileIndex, tile, fetch) } -> std::same_as<typename Device::Tile>;
    device.waitForTile(handle);
    device.settleTile(handle);
};

namespace detail {
constexpr int64_t routedTileDepthLimit = 1;  // tiles left in flight while the next is fetched
constexpr int64_t routedTileExpertCount = 8; // experts per tile
} // namespace detail

// Runs every tile of `routes` for `layer`; returns once every tile has completed. An error leaves
// once the tiles still in flight have completed, as itself (their own errors unread).
template <PrefillRoutedExpertSource Source, PrefillRoutedTileDevice Device>
void runPrefillRoutedTiles(const Source& source, Device& device, int64_t layer,
                           const PrefillMoEGroupedRoutes& routes) {
    using Decision = PrefillRoutedTileSchedulerDecision;
    struct PendingPrefillTile {
        int64_t tileIndex = 0;
        typename Device::Tile handle;
        PrefillStreamedTileFetchResult fetch;
    };
    std::deque<PendingPrefillTile> pending;
    PrefillStreamedTileSlotLifetime lifetime;

    auto drainOldest = [&] {
        if (pending.empty())
            return;
        PendingPrefillTile tile = std::move(pending.front());
        pending.pop_front();
        device.waitForTile(tile.handle);
        if (!tile.fetch.plannedMissSlots.empty())
            lifetime.complete(tile.tileIndex);
    };
    auto pendingSlots = [&] {
        std::vector<int64_t> slots;
        for (const PendingPrefillTile& tile : pending)
            slots.insert(slots.end(), tile.fetch.plannedAssignedSlots.begin(),
                         tile.fetch.plannedAssignedSlots.end());
        return slots;
    };
    auto decide = [&](std::vector<int64_t> slots, bool planAvailable) {
        return PrefillRoutedTileScheduler::decide(
            {!pending.empty(), static_cast<int64_t>(pending.size()), std::move(slots), planAvailable,
             detail::routedTileDepthLimit, detail::routedTileExpertCount});
    };

    try {
        for (size_t t = 0; t < routes.tiles.size(); ++t) {
            const auto tileIndex = static_cast<int64_t>(t);
            const PrefillMoETile& tile = routes.tiles[t];
            const std::vector<int64_t> experts =
                PrefillStreamedTileBinding::expertIDsForTile(tileIndex, routes);

            std::optional<RoutedExpertFetchPlan> plan;
            if (pending.empty()) {
                if (!decide({}, false).template is<Decision::FetchNext>())
                    throw ModelError::indexCorrupt(
                        "routed tile scheduler requested pending action without pending tile");
            } else if (std::vector<int64_t> slots = pendingSlots(); slots.empty()) {
                if (!decide({}, false).template is<Decision::DrainOldest>())
                    throw ModelError::indexCorrupt(
                        "routed tile scheduler failed to drain empty-slot pending tile");
                drainOldest();
            } else {
                plan = source.planRoutedExpertsIfPossible(layer, experts, slots);
                const Decision decision = decide(std::move(slots), plan.has_value());
                if (decision.template is<Decision::Overlap>()) {
                    if (!plan)
                        throw ModelError::indexCorrupt("routed tile scheduler requested missing plan");
                } else if (decision.template is<Decision::DrainOldest>()) {
                    plan.reset();
                    drainOldest();
                } else {
                    throw ModelError::indexCorrupt("routed tile scheduler ignored pending tile");
                }
            }

            PrefillStreamedTileFetchResult fetch =
                fetchBindingForTile(source, layer, tileIndex, routes, plan, pendingSlots());
            fetch.binding.validateCoversPairs(routes.sortedPairs, tile.pairStart, tile.pairCount);
            if (!fetch.plannedMissSlots.empty())
                lifetime.begin(tileIndex, fetch.plannedMissSlots);
            typename Device::Tile handle = device.commitTile(tileIndex, tile, fetch);
            pending.push_back({tileIndex, std::move(handle), std::move(fetch)});
            while (pending.size() > static_cast<size_t>(detail::routedTileDepthLimit))
                drainOldest();
        }
        while (!pending.empty())
            drainOldest();
    } catch (...) {
        // Tiles still in flight read expert slots that, once the error has left, the next plan may
        // hand to other experts and overwrite: the error leaves only after they have completed.
        for (PendingPrefillTile& tile : pending)
            device.settleTile(tile.handle);
        throw;
    }
}

} // namespace morva
