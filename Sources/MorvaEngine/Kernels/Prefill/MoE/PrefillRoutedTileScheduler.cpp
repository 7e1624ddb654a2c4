/*
 * Chooses the next step for routed tiles. With no pending tile it fetches the next one. Otherwise
 * it drains the oldest tile when the pending tiles exceed the depth limit, when there are no
 * pending slots, or when no plan is available, checking in that order. If none of these hold, it
 * overlaps with the pending slots.
 */
#include "MorvaEngine/Kernels/Prefill/MoE/PrefillRoutedTileScheduler.hpp"

namespace morva {

PrefillRoutedTileSchedulerDecision
PrefillRoutedTileScheduler::decide(const PrefillRoutedTileSchedulerInput& input) {
    using D = PrefillRoutedTileSchedulerDecision;
    if (!input.hasPendingTile)
        return D::fetchNext();
    if (input.depthLimit < input.pendingTileCount)
        return D::drainOldest(PrefillRoutedTileDrainReason::depthLimitReached);
    if (input.pendingSlots.empty())
        return D::drainOldest(PrefillRoutedTileDrainReason::emptyPendingSlots);
    if (!input.planAvailable)
        return D::drainOldest(PrefillRoutedTileDrainReason::planUnavailable);
    return D::overlap(input.pendingSlots);
}

} // namespace morva
