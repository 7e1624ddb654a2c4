#pragma once
// The decision the routed-tile loop of a prefill layer takes before fetching the next tile: with
// nothing in flight, fetch it plainly; with tiles in flight, overlap its reads with their GPU work
// when a fetch plan avoiding their cache slots exists and the depth allows, else first wait for
// the oldest in-flight tile. Pure: the loop acts on the answer.

#include <cstdint>
#include <variant>
#include <vector>

namespace morva {

struct PrefillRoutedTileSchedulerInput {
    bool hasPendingTile = false;       // a routed tile of this layer is still in flight
    int64_t pendingTileCount = 0;      // how many
    std::vector<int64_t> pendingSlots; // expert-cache slots the in-flight tiles use
    bool planAvailable = false;        // a plan for the next tile avoiding pendingSlots exists
    int64_t depthLimit = 1;            // most tiles that may stay in flight
    int64_t tileExpertCount = 8;       // experts per tile (carried, not consulted)
};

enum class PrefillRoutedTileDrainReason { emptyPendingSlots, planUnavailable, depthLimitReached };

struct PrefillRoutedTileSchedulerDecision {
    // Fetch the next tile with the plan while the pending tiles run.
    struct Overlap {
        std::vector<int64_t> avoidingSlots;
        bool operator==(const Overlap&) const = default;
    };
    // Wait for the oldest pending tile first.
    struct DrainOldest {
        PrefillRoutedTileDrainReason reason;
        bool operator==(const DrainOldest&) const = default;
    };
    // Nothing in flight: fetch the next tile without a preplanned fetch.
    struct FetchNext {
        bool operator==(const FetchNext&) const = default;
    };

    std::variant<Overlap, DrainOldest, FetchNext> value;

    static PrefillRoutedTileSchedulerDecision overlap(std::vector<int64_t> avoidingSlots) {
        return {Overlap{std::move(avoidingSlots)}};
    }
    static PrefillRoutedTileSchedulerDecision drainOldest(PrefillRoutedTileDrainReason reason) {
        return {DrainOldest{reason}};
    }
    static PrefillRoutedTileSchedulerDecision fetchNext() { return {FetchNext{}}; }

    template <class Case> bool is() const { return std::holds_alternative<Case>(value); }
    template <class Case> const Case* as() const { return std::get_if<Case>(&value); }

    friend bool operator==(const PrefillRoutedTileSchedulerDecision&,
                           const PrefillRoutedTileSchedulerDecision&) = default;
};

namespace PrefillRoutedTileScheduler {

PrefillRoutedTileSchedulerDecision decide(const PrefillRoutedTileSchedulerInput& input);

} // namespace PrefillRoutedTileScheduler

} // namespace morva
