#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "MorvaEngine/Infrastructure/Compute/ComputeError.hpp"
#include "MorvaEngine/Infrastructure/Streaming/StreamerError.hpp"
#include "MorvaEngine/Runtime/Inference/PrefillRoutedTilePipeline.hpp"

namespace morva {
namespace {

constexpr int64_t layerIndex = 5;

// Tile t of these routes binds experts 8t ... 8t + 7 (token t routes to them).
PrefillMoEGroupedRoutes routesOfTiles(int64_t tiles) {
    std::vector<PrefillTokenExpertPair> pairs;
    for (uint32_t t = 0; t < tiles; ++t)
        for (uint32_t r = 0; r < 8; ++r)
            pairs.push_back(PrefillTokenExpertPair::withWeight(t, 8 * t + r, r, 0.125f));
    return PrefillMoEGrouping::groupTokenExpertPairs(pairs, tiles, 8, 128, 8);
}

std::string list(const std::vector<int64_t>& values) {
    std::ostringstream out;
    out << '[';
    for (size_t i = 0; i < values.size(); ++i)
        out << (i ? " " : "") << values[i];
    out << ']';
    return out.str();
}

// One record of everything the loop asks of the model and the device, in order, with the rules
// the loop must keep checked as it goes: reads never land in a slot an in-flight tile reads (a
// plain read, whose slots are unknown, only with nothing in flight), at most one tile in flight
// when another is committed, and a tile's buffers released only after it was waited for, also
// when the loop leaves on an error.
struct Recorder {
    std::vector<std::string> events;
    std::vector<std::string> violations;
    std::map<int64_t, std::optional<std::set<int64_t>>> inFlight; // tile -> slots it reads (none: unknown)
    std::set<int64_t> waited;

    void checkReadInto(int64_t tile, const std::vector<int64_t>& slots) {
        for (const auto& [other, held] : inFlight) {
            if (!held) {
                violations.push_back("read " + std::to_string(tile) + " while plain tile " +
                                     std::to_string(other) + " in flight");
                continue;
            }
            for (int64_t s : slots)
                if (held->count(s))
                    violations.push_back("read " + std::to_string(tile) + " into slot " + std::to_string(s) +
                                         " of in-flight tile " + std::to_string(other));
        }
    }
};

int64_t tileOf(const std::vector<int64_t>& experts) {
    return experts.front() / 8;
}

std::vector<TensorView> viewsFor(const std::vector<int64_t>& experts) {
    std::vector<TensorView> views(experts.size());
    for (size_t i = 0; i < views.size(); ++i)
        views[i].shape = {0, static_cast<uint32_t>(experts[i]), 0, 0};
    return views;
}

// The model's side: each tile's cache placement is scripted (the slot of each of its experts and
// which of them must be read); a tile without a script cannot be planned at all and is read plainly.
struct FakeSource {
    struct Placement {
        std::vector<int64_t> slots;
        std::vector<int64_t> misses; // positions in the tile
    };
    Recorder& recorder;
    std::map<int64_t, Placement> placements;
    std::optional<int64_t> failingRead;

    std::optional<RoutedExpertFetchPlan>
    planRoutedExpertsIfPossible(int64_t layer, const std::vector<int64_t>& experts,
                                const std::vector<int64_t>& avoiding) const {
        EXPECT_EQ(layer, layerIndex);
        const int64_t tile = tileOf(experts);
        recorder.events.push_back("plan " + std::to_string(tile) + " avoiding " + list(avoiding));
        const auto it = placements.find(tile);
        if (it == placements.end())
            return std::nullopt;
        for (int64_t s : it->second.slots)
            if (std::find(avoiding.begin(), avoiding.end(), s) != avoiding.end())
                return std::nullopt;
        const auto misses = static_cast<int64_t>(it->second.misses.size());
        return RoutedExpertFetchPlan{
            layer,
            {experts, it->second.slots, it->second.misses, static_cast<int64_t>(experts.size()) - misses}};
    }
    std::vector<TensorView> fetchRoutedExperts(const RoutedExpertFetchPlan& plan) const {
        const int64_t tile = tileOf(plan.experts());
        recorder.events.push_back("read " + std::to_string(tile));
        std::vector<int64_t> written;
        for (int64_t m : plan.misses())
            written.push_back(plan.assignedSlots()[static_cast<size_t>(m)]);
        recorder.checkReadInto(tile, written);
        if (failingRead == tile)
            throw StreamerError::preadFailed(5);
        return viewsFor(plan.experts());
    }
    std::vector<TensorView> fetchRoutedExperts(int64_t, const std::vector<int64_t>& experts) const {
        const int64_t tile = tileOf(experts);
        recorder.events.push_back("read " + std::to_string(tile) + " plainly");
        for (const auto& [other, held] : recorder.inFlight)
            recorder.violations.push_back("plain read " + std::to_string(tile) + " while tile " +
                                          std::to_string(other) + " in flight");
        return viewsFor(experts);
    }
};
static_assert(PrefillRoutedExpertSource<FakeSource>);

// The device's side: a tile's handle stands for its command buffer and argument buffer; its
// release is recorded when the loop lets go of it.
struct FakeDevice {
    struct Release {
        Recorder& recorder;
        int64_t tile;
        ~Release() {
            recorder.events.push_back("release " + std::to_string(tile));
            if (recorder.inFlight.count(tile))
                recorder.violations.push_back("tile " + std::to_string(tile) + " released while in flight");
        }
    };
    struct Tile {
        int64_t index = 0;
        std::shared_ptr<Release> buffers;
    };

    Tile commitTile(int64_t tileIndex, const PrefillMoETile& tile,
                    const PrefillStreamedTileFetchResult& fetch) {
        EXPECT_EQ(fetch.binding.expertIDs, PrefillStreamedTileBinding::expertIDsForTile(tileIndex, routes));
        EXPECT_EQ(tile.pairStart, routes.tiles[static_cast<size_t>(tileIndex)].pairStart);
        recorder.events.push_back("commit " + std::to_string(tileIndex));
        if (recorder.inFlight.size() > 1)
            recorder.violations.push_back("commit " + std::to_string(tileIndex) + " with " +
                                          std::to_string(recorder.inFlight.size()) + " tiles in flight");
        if (fetch.usedPlannedFetch)
            recorder.inFlight[tileIndex] =
                std::set<int64_t>(fetch.plannedAssignedSlots.begin(), fetch.plannedAssignedSlots.end());
        else
            recorder.inFlight[tileIndex] = std::nullopt;
        return {tileIndex, std::shared_ptr<Release>(new Release{recorder, tileIndex})};
    }
    void waitForTile(Tile& tile) {
        recorder.events.push_back("wait " + std::to_string(tile.index));
        recorder.inFlight.erase(tile.index);
        recorder.waited.insert(tile.index);
        if (failingTile == tile.index)
            throw ComputeError(ComputeError::Code::commandBufferFailed, "tile failed on the device");
    }
    void settleTile(Tile& tile) noexcept {
        recorder.events.push_back("settle " + std::to_string(tile.index));
        recorder.inFlight.erase(tile.index);
    }

    Recorder& recorder;
    const PrefillMoEGroupedRoutes& routes;
    std::optional<int64_t> failingTile;
};
static_assert(PrefillRoutedTileDevice<FakeDevice>);

std::vector<int64_t> range(int64_t first, int64_t count) {
    std::vector<int64_t> out(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i)
        out[static_cast<size_t>(i)] = first + i;
    return out;
}

const FakeSource::Placement slotsLow{range(0, 8), range(0, 8)};  // slots 0-7, all read
const FakeSource::Placement slotsHigh{range(8, 8), range(0, 8)}; // slots 8-15, all read
const FakeSource::Placement cachedLow{range(0, 8), {}};          // slots 0-7, all cached
const FakeSource::Placement mixedHigh{range(8, 8), {1, 6}};      // slots 8-15, two read

struct PipelineCase {
    const char* name;
    int64_t tiles;
    std::map<int64_t, FakeSource::Placement> placements;
    std::vector<std::string> events;
};

class PrefillRoutedTilePipelineOrder : public ::testing::TestWithParam<PipelineCase> {};

TEST_P(PrefillRoutedTilePipelineOrder, ReadsCommitsWaitsAndReleases) {
    const PipelineCase& c = GetParam();
    Recorder recorder;
    const PrefillMoEGroupedRoutes routes = routesOfTiles(c.tiles);
    ASSERT_EQ(routes.tiles.size(), static_cast<size_t>(c.tiles));
    FakeSource source{recorder, c.placements, std::nullopt};
    FakeDevice device{recorder, routes, std::nullopt};
    runPrefillRoutedTiles(source, device, layerIndex, routes);
    EXPECT_EQ(recorder.events, c.events);
    EXPECT_EQ(recorder.violations, std::vector<std::string>{});
    EXPECT_TRUE(recorder.inFlight.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrefillRoutedTilePipelineOrder,
    ::testing::Values(
        // One tile: fetched with nothing to avoid, committed, and waited for after the loop.
        PipelineCase{"OneTile",
                     1,
                     {{0, slotsLow}},
                     {"plan 0 avoiding []", "read 0", "commit 0", "wait 0", "release 0"}},
        // The second tile fits beside the first: its reads run while the first tile is in flight,
        // and the first is waited for right after the second is committed.
        PipelineCase{"OverlapWhenThePlanAvoidsTheRunningTile",
                     3,
                     {{0, slotsLow}, {1, slotsHigh}, {2, slotsLow}},
                     {"plan 0 avoiding []", "read 0", "commit 0", "plan 1 avoiding [0 1 2 3 4 5 6 7]",
                      "read 1", "commit 1", "wait 0", "release 0", "plan 2 avoiding [8 9 10 11 12 13 14 15]",
                      "read 2", "commit 2", "wait 1", "release 1", "wait 2", "release 2"}},
        // The second tile needs the first tile's slots: the first is waited for before the read.
        PipelineCase{"DrainWhenNoPlanAvoidsTheRunningTile",
                     2,
                     {{0, slotsLow}, {1, slotsLow}},
                     {"plan 0 avoiding []", "read 0", "commit 0", "plan 1 avoiding [0 1 2 3 4 5 6 7]",
                      "wait 0", "release 0", "plan 1 avoiding []", "read 1", "commit 1", "wait 1",
                      "release 1"}},
        // Cached experts' slots are avoided as well as read ones; a tile with nothing to read
        // still overlaps the next.
        PipelineCase{"HitsAreAvoidedToo",
                     2,
                     {{0, cachedLow}, {1, mixedHigh}},
                     {"plan 0 avoiding []", "read 0", "commit 0", "plan 1 avoiding [0 1 2 3 4 5 6 7]",
                      "read 1", "commit 1", "wait 0", "release 0", "wait 1", "release 1"}},
        // A tile read without a plan holds unknown slots: it is waited for before any later read.
        PipelineCase{"PlainTileIsDrainedBeforeTheNextRead",
                     2,
                     {{1, slotsHigh}},
                     {"plan 0 avoiding []", "read 0 plainly", "commit 0", "wait 0", "release 0",
                      "plan 1 avoiding []", "read 1", "commit 1", "wait 1", "release 1"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A tile's device error surfaces when that tile is waited for, after the next tile was committed;
// the loop leaves once the tile still in flight has completed, with the first tile's error.
TEST(PrefillRoutedTilePipeline, TileErrorSurfacesAtItsWait) {
    Recorder recorder;
    const PrefillMoEGroupedRoutes routes = routesOfTiles(4);
    FakeSource source{recorder, {{0, slotsLow}, {1, slotsHigh}, {2, slotsLow}, {3, slotsHigh}}, std::nullopt};
    FakeDevice device{recorder, routes, 1};
    try {
        runPrefillRoutedTiles(source, device, layerIndex, routes);
        ADD_FAILURE() << "no error";
    } catch (const ComputeError& e) {
        EXPECT_EQ(std::string(e.what()), "tile failed on the device");
    }
    EXPECT_EQ(recorder.events,
              (std::vector<std::string>{"plan 0 avoiding []", "read 0", "commit 0",
                                        "plan 1 avoiding [0 1 2 3 4 5 6 7]", "read 1", "commit 1", "wait 0",
                                        "release 0", "plan 2 avoiding [8 9 10 11 12 13 14 15]", "read 2",
                                        "commit 2", "wait 1", "release 1", "settle 2", "release 2"}));
    EXPECT_EQ(recorder.violations, std::vector<std::string>{});
}

struct ReadErrorCase {
    const char* name;
    int64_t failingRead;
    std::vector<std::string> events;
};

class PrefillRoutedTileReadError : public ::testing::TestWithParam<ReadErrorCase> {};

// A failed read commits nothing more and leaves, as the streamer's error, only once the tile in
// flight (whose slots the next plan could otherwise overwrite under it) has completed.
TEST_P(PrefillRoutedTileReadError, LeavesOnceTheTileInFlightHasCompleted) {
    const ReadErrorCase& c = GetParam();
    Recorder recorder;
    const PrefillMoEGroupedRoutes routes = routesOfTiles(3);
    FakeSource source{recorder, {{0, slotsLow}, {1, slotsHigh}, {2, slotsLow}}, c.failingRead};
    FakeDevice device{recorder, routes, std::nullopt};
    try {
        runPrefillRoutedTiles(source, device, layerIndex, routes);
        ADD_FAILURE() << "no error";
    } catch (const StreamerError& e) {
        EXPECT_EQ(e, StreamerError::preadFailed(5));
    }
    EXPECT_EQ(recorder.events, c.events);
    EXPECT_EQ(recorder.violations, std::vector<std::string>{});
    EXPECT_TRUE(recorder.inFlight.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrefillRoutedTileReadError,
    ::testing::Values(ReadErrorCase{"FirstTileWithNothingInFlight", 0, {"plan 0 avoiding []", "read 0"}},
                      ReadErrorCase{"SecondTileWhileTheFirstRuns",
                                    1,
                                    {"plan 0 avoiding []", "read 0", "commit 0",
                                     "plan 1 avoiding [0 1 2 3 4 5 6 7]", "read 1", "settle 0",
                                     "release 0"}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace morva
