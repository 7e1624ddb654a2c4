#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "MorvaEngine/Infrastructure/Compute/ComputeDevice.hpp"
#include "MorvaEngine/Infrastructure/Streaming/PreadExpertStreamer.hpp"
#include "Platform/IoPool.hpp"
#include "Platform/MemoryLock.hpp"
#include "Support/MemoryLockRefusal.hpp"
#include "Support/SanitizedBuild.hpp"

namespace morva {
namespace {

using Experts = std::vector<int64_t>;

// The byte at position j of expert e's blob: differs between experts at almost every position.
uint8_t patternByte(int64_t expert, uint64_t j) {
    return static_cast<uint8_t>((expert + 1) * 37 + j * 11 + (j >> 8) * 3 + (j >> 16));
}

std::vector<uint8_t> expertBlob(int64_t expert, uint64_t stride) {
    std::vector<uint8_t> blob(stride);
    for (uint64_t j = 0; j < stride; ++j)
        blob[j] = patternByte(expert, j);
    return blob;
}

class PreadExpertStreamerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/morva-streamer-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        device_ = ComputeDevice::create({.threads = 1});
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // A layer file of `experts` blobs of `stride` bytes after `lead` bytes of padding.
    std::string writeLayerFile(int64_t experts, uint64_t stride, uint64_t lead = 0,
                               const std::string& name = "layer.bin") {
        std::string path = dir_ + "/" + name;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        std::vector<char> padding(lead, 'x');
        out.write(padding.data(), static_cast<std::streamsize>(lead));
        for (int64_t e = 0; e < experts; ++e) {
            std::vector<uint8_t> blob = expertBlob(e, stride);
            out.write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(stride));
        }
        return path;
    }

    StreamLayout layoutFor(const std::string& path, int64_t experts, uint64_t stride, uint64_t lead = 0) {
        StreamLayout layout;
        layout.path = path;
        layout.streamOffset = lead;
        layout.streamSize = static_cast<uint64_t>(experts) * stride;
        layout.expertsPerLayer = experts;
        layout.expertStride = stride;
        return layout;
    }

    std::unique_ptr<PreadExpertStreamer> makeStreamer(int64_t slots, ExpertCachePolicy policy,
                                                      int64_t experts = 32, uint64_t stride = 5000) {
        std::string path = writeLayerFile(experts, stride);
        return std::make_unique<PreadExpertStreamer>(layoutFor(path, experts, stride), *device_, slots,
                                                     policy);
    }

    static void expectHolds(const ExpertSlotRange& range, int64_t expert, uint64_t stride) {
        ASSERT_TRUE(range.buffer);
        EXPECT_EQ(range.offset, 0u);
        EXPECT_EQ(range.size, stride);
        std::vector<uint8_t> expected = expertBlob(expert, stride);
        EXPECT_EQ(std::memcmp(range.buffer->contents(), expected.data(), stride), 0) << "expert " << expert;
    }

    std::string dir_;
    std::shared_ptr<ComputeDevice> device_;
};

Experts range(int64_t from, int64_t to) {
    Experts out;
    for (int64_t e = from; e < to; ++e)
        out.push_back(e);
    return out;
}

ExpertCachePlan planOf(Experts experts, Experts slots, Experts misses) {
    ExpertCachePlan plan;
    plan.hits = static_cast<int64_t>(experts.size() - misses.size());
    plan.experts = std::move(experts);
    plan.assignedSlots = std::move(slots);
    plan.misses = std::move(misses);
    return plan;
}

TEST_F(PreadExpertStreamerTest, SlotsArePageRoundedAlignedDeviceBuffers) {
    auto streamer = makeStreamer(4, ExpertCachePolicy::lfu, 8, 5000);
    uint64_t page = static_cast<uint64_t>(::getpagesize());
    EXPECT_EQ(streamer->slotSize(), (5000 + page - 1) / page * page);
    for (int64_t slot = 0; slot < 4; ++slot) {
        const ComputeBufferRef& buffer = streamer->slotBuffer(slot);
        EXPECT_EQ(buffer->length(), streamer->slotSize());
        EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer->contents()) % PreadExpertStreamer::scratchAlignment,
                  0u);
    }
    EXPECT_EQ(streamer->slotExperts(), Experts(4, -1));
    EXPECT_EQ(streamer->cachePolicy(), ExpertCachePolicy::lfu);
    EXPECT_EQ(PreadExpertStreamer::cachePolicyDefault, ExpertCachePolicy::lfu);
}

// Slots stay in memory where the system lets the process lock them, and serve all the same where
// it does not (the refusal is counted, and the memory is unlocked again when a slot is freed).
TEST_F(PreadExpertStreamerTest, SlotsAreLockedWhereAllowedAndServeWhereRefused) {
    if (test::sanitizedBuild)
        GTEST_SKIP() << "a sanitizer's runtime makes mlock succeed without locking anything";
    const int64_t before = testing::lockedBytesOfThisProcess();
    if (before < 0)
        GTEST_SKIP() << "no VmLck in /proc/self/status";
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "lock refused" : "lock allowed");
        std::optional<testing::ScopedMemoryLockRefusal> refusal;
        if (refused) {
            refusal.emplace();
            if (!refusal->held())
                GTEST_SKIP() << "this process cannot give up its right to lock memory";
        }
        const uint64_t refusedBefore = memoryLockTotals().refusedBytes;
        {
            auto streamer = makeStreamer(4, ExpertCachePolicy::lfu, 8, 5000);
            const int64_t locked = testing::lockedBytesOfThisProcess() - before;
            if (refused) {
                EXPECT_EQ(locked, 0);
                EXPECT_EQ(memoryLockTotals().refusedBytes - refusedBefore, 4 * streamer->slotSize());
            } else if (memoryLockTotals().refusedBytes == refusedBefore) {
                EXPECT_EQ(locked, static_cast<int64_t>(4 * streamer->slotSize()));
            }
            const std::vector<ExpertSlotRange> loaded = streamer->loadExpertsCached({6, 1, 3});
            for (size_t i = 0; i < loaded.size(); ++i)
                expectHolds(loaded[i], Experts{6, 1, 3}[i], 5000);
        }
        EXPECT_EQ(testing::lockedBytesOfThisProcess(), before);
    }
}

// Plans and their effect on the slot table, step by step, for both policies.
TEST_F(PreadExpertStreamerTest, PlanTables) {
    struct Step {
        Experts experts;
        Experts avoiding;
        ExpertCachePlan expected;
    };
    struct Case {
        const char* name;
        ExpertCachePolicy policy;
        std::vector<Step> steps;
    };
    // Every slot but 0 and 12, to compare exactly those two as victims.
    Experts onlyZeroAndTwelve;
    for (int64_t s = 1; s < 16; ++s)
        if (s != 12)
            onlyZeroAndTwelve.push_back(s);
    const Experts mixed{0, 1, 2, 3, 8, 9, 10, 11};
    const std::vector<Case> table = {
        {"lru fills 0-7 then 8-15, then evicts the least recently used",
         ExpertCachePolicy::lru,
         {
             {range(0, 8), {}, planOf(range(0, 8), range(0, 8), range(0, 8))},
             {range(8, 16), {}, planOf(range(8, 16), range(8, 16), range(0, 8))},
             // 0-3 hit; 16-19 evict slots 4-7 (last used by the first plan, before 8-15).
             {{0, 1, 2, 3, 16, 17, 18, 19},
              {},
              planOf({0, 1, 2, 3, 16, 17, 18, 19}, range(0, 8), {4, 5, 6, 7})},
             // Now slots 8-15 are the oldest.
             {{20, 21}, {}, planOf({20, 21}, {8, 9}, {0, 1})},
         }},
        {"lfu takes empty slots first, then the least requested expert",
         ExpertCachePolicy::lfu,
         {
             {range(0, 8), {}, planOf(range(0, 8), range(0, 8), range(0, 8))},
             // 0-3 hit; the misses take the empty slots 8-11, not the occupied 4-7.
             {mixed, {}, planOf(mixed, mixed, {4, 5, 6, 7})},
             {range(12, 16), {}, planOf(range(12, 16), range(12, 16), range(0, 4))},
             // All occupied; counts are 2 for experts 0-3 and 1 for the rest; among equal counts the
             // least recently used goes first: 4, 5, 6 (stamp 1) before 8-11 (stamp 2).
             {{20, 21, 22}, {}, planOf({20, 21, 22}, {4, 5, 6}, {0, 1, 2})},
             // Count beats recency: slot 0 (expert 0, requested twice, last used at stamp 2) against
             // slot 12 (expert 12, requested once, used at stamp 3).
             {{30}, onlyZeroAndTwelve, planOf({30}, {12}, {0})},
         }},
        {"lru ignores counts",
         ExpertCachePolicy::lru,
         {
             {range(0, 8), {}, planOf(range(0, 8), range(0, 8), range(0, 8))},
             {mixed, {}, planOf(mixed, mixed, {4, 5, 6, 7})},
             {range(12, 16), {}, planOf(range(12, 16), range(12, 16), range(0, 4))},
             {{30}, onlyZeroAndTwelve, planOf({30}, {0}, {0})},
         }},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        auto streamer = makeStreamer(16, c.policy);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step& step = c.steps[i];
            ExpertCachePlan plan = streamer->planExpertsCached(step.experts, step.avoiding);
            EXPECT_EQ(plan, step.expected);
            std::vector<ExpertSlotRange> ranges = streamer->executeExpertCachePlan(plan);
            ASSERT_EQ(ranges.size(), step.experts.size());
            for (size_t k = 0; k < ranges.size(); ++k) {
                EXPECT_EQ(ranges[k].buffer, streamer->slotBuffer(plan.assignedSlots[k]));
                expectHolds(ranges[k], step.experts[k], 5000);
            }
        }
    }
}

TEST_F(PreadExpertStreamerTest, RepeatsAndAvoidedSlots) {
    for (ExpertCachePolicy policy : {ExpertCachePolicy::lru, ExpertCachePolicy::lfu}) {
        auto streamer = makeStreamer(4, policy);
        streamer->loadExpertsCached({5});
        // The same expert twice: one hit in its slot, one miss read into another.
        ExpertCachePlan plan = streamer->planExpertsCached({5, 5});
        EXPECT_EQ(plan, planOf({5, 5}, {0, 1}, {1}));
        auto ranges = streamer->executeExpertCachePlan(plan);
        expectHolds(ranges[0], 5, 5000);
        expectHolds(ranges[1], 5, 5000);
        EXPECT_EQ(streamer->slotExperts(), (Experts{5, 5, -1, -1}));
        // Both copies hit now.
        EXPECT_EQ(streamer->planExpertsCached({5, 5}), planOf({5, 5}, {0, 1}, {}));
        // An expert held only by an avoided slot is still a hit; avoided slots never become
        // victims; avoided slots outside the table are ignored.
        EXPECT_EQ(streamer->planExpertsCached({5, 7}, {0, 1, 2, -3, 99}), planOf({5, 7}, {0, 3}, {1}));
    }
}

TEST_F(PreadExpertStreamerTest, ImpossiblePlanChangesNothing) {
    for (ExpertCachePolicy policy : {ExpertCachePolicy::lru, ExpertCachePolicy::lfu}) {
        auto withAttempt = makeStreamer(4, policy);
        auto without = makeStreamer(4, policy);
        for (auto* streamer : {withAttempt.get(), without.get()}) {
            streamer->loadExpertsCached({0, 1, 2, 3});
            streamer->loadExpertsCached({0, 1});
        }
        // Two misses but only slot 3 is neither a hit nor avoided.
        EXPECT_EQ(withAttempt->planExpertsCachedIfPossible({4, 5}, {0, 1, 2}), std::nullopt);
        EXPECT_EQ(withAttempt->planExpertsCachedIfPossible({0, 4, 5}, {1, 2}), std::nullopt);
        EXPECT_EQ(withAttempt->slotExperts(), (Experts{0, 1, 2, 3}));
        // Clock, counts and slots are as if the attempts never happened: the two streamers plan alike.
        for (const Experts& request : {Experts{6, 7}, Experts{2, 8, 9}, Experts{10}}) {
            auto a = withAttempt->planExpertsCachedIfPossible(request);
            auto b = without->planExpertsCachedIfPossible(request);
            ASSERT_TRUE(a.has_value());
            EXPECT_EQ(a, b);
            withAttempt->executeExpertCachePlan(*a);
            without->executeExpertCachePlan(*b);
        }
    }
}

TEST_F(PreadExpertStreamerTest, PlanningTooManyExpertsStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // the I/O pool's threads are running
    auto streamer = makeStreamer(2, ExpertCachePolicy::lfu);
    EXPECT_DEATH(streamer->planExpertsCachedIfPossible({1, 2, 3}), "more experts requested than cache slots");
    EXPECT_DEATH(streamer->planExpertsCached({1, 2}, {0}), "neither hits nor avoided");
}

TEST_F(PreadExpertStreamerTest, ExpertOffsetsListedOrPacked) {
    // Experts stored in reverse order after a 100-byte lead, addressed through the offset list.
    const uint64_t stride = 3000;
    std::string path = dir_ + "/reversed.bin";
    {
        std::ofstream out(path, std::ios::binary);
        std::vector<char> lead(100, 'x');
        out.write(lead.data(), 100);
        for (int64_t e = 3; e >= 0; --e) {
            auto blob = expertBlob(e, stride);
            out.write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(stride));
        }
    }
    StreamLayout layout = layoutFor(path, 4, stride, 100);
    layout.expertOffsets = std::vector<uint64_t>{3 * stride, 2 * stride, stride, 0};
    EXPECT_EQ(layout.expertOffset(0, 0), 3 * stride);
    EXPECT_EQ(layout.expertOffset(0, 3), 0u);
    EXPECT_EQ(layout.expertOffset(0, 4), 4 * stride); // beyond the list: packed position
    EXPECT_EQ(layout.expertOffset(2, 1), 2 * 4 * stride + stride);
    PreadExpertStreamer streamer(layout, *device_, 4, ExpertCachePolicy::lru);
    auto ranges = streamer.loadExpertsCached({0, 1, 2, 3});
    for (int64_t e = 0; e < 4; ++e)
        expectHolds(ranges[static_cast<size_t>(e)], e, stride);
    // Expert 4 would end past the stream.
    try {
        streamer.loadExpert(0, 4, 0);
        FAIL();
    } catch (const StreamerError& error) {
        EXPECT_EQ(error, StreamerError::offsetOutOfRange(4 * stride));
        EXPECT_EQ(error.description(), "offset 12000 is outside the streamed range");
    }
}

TEST_F(PreadExpertStreamerTest, RoundRobinLoadUnlistsTheSlotItOverwrites) {
    auto streamer = makeStreamer(4, ExpertCachePolicy::lfu);
    ExpertCachePlan first = streamer->planExpertsCached({3});
    ASSERT_EQ(first.assignedSlots, Experts{0});
    streamer->executeExpertCachePlan(first);
    // The cursor starts at slot 0: expert 5's bytes replace expert 3's there.
    ExpertSlotRange roundRobin = streamer->loadExpert(0, 5);
    EXPECT_EQ(roundRobin.buffer, streamer->slotBuffer(0));
    expectHolds(roundRobin, 5, 5000);
    // A cached plan must not count a hit on slot 0 for expert 3 any more.
    ExpertCachePlan next = streamer->planExpertsCached({3});
    EXPECT_EQ(next.hits, 0);
    EXPECT_EQ(next.misses, Experts{0});
    expectHolds(streamer->executeExpertCachePlan(next)[0], 3, 5000);
    // The cursor advances round the slots.
    EXPECT_EQ(streamer->loadExpert(0, 6).buffer, streamer->slotBuffer(1));
    EXPECT_EQ(streamer->loadExpert(0, 7).buffer, streamer->slotBuffer(2));
    EXPECT_EQ(streamer->loadExpert(0, 8).buffer, streamer->slotBuffer(3));
    EXPECT_EQ(streamer->loadExpert(0, 9).buffer, streamer->slotBuffer(0));
}

TEST_F(PreadExpertStreamerTest, FailedReadLeavesVictimsEmptyAndTheNextPlanReadsThemAgain) {
    const uint64_t stride = 5000;
    std::string path = writeLayerFile(8, stride);
    PreadExpertStreamer streamer(layoutFor(path, 8, stride), *device_, 4, ExpertCachePolicy::lfu);
    streamer.loadExpertsCached({6});
    // Truncate after the streamer opened the file: experts 5-7 now end past the end of file.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(5 * stride + 100)), 0);
    ExpertCachePlan plan = streamer.planExpertsCached({0, 7, 1});
    EXPECT_EQ(plan, planOf({0, 7, 1}, {1, 2, 3}, {0, 1, 2}));
    try {
        streamer.executeExpertCachePlan(plan);
        FAIL() << "the read of expert 7 must fail";
    } catch (const StreamerError& error) {
        EXPECT_EQ(error, StreamerError::sizeMismatch(stride, 0));
        EXPECT_EQ(error.description(), "file size mismatch: expected 5000, got 0");
    }
    // Every victim is empty, also those of experts 0 and 1 whose reads succeeded.
    EXPECT_EQ(streamer.slotExperts(), (Experts{6, -1, -1, -1}));
    // A partial blob reports the bytes it got.
    ExpertCachePlan partial = streamer.planExpertsCached({5});
    EXPECT_THROW(
        {
            try {
                streamer.executeExpertCachePlan(partial);
            } catch (const StreamerError& error) {
                EXPECT_EQ(error, StreamerError::sizeMismatch(stride, 100));
                throw;
            }
        },
        StreamerError);
    // Restore the file: the same request misses again and now reads all three.
    writeLayerFile(8, stride);
    ExpertCachePlan again = streamer.planExpertsCached({0, 7, 1});
    EXPECT_EQ(again.hits, 0);
    EXPECT_EQ(again.misses, (Experts{0, 1, 2}));
    auto ranges = streamer.executeExpertCachePlan(again);
    expectHolds(ranges[0], 0, stride);
    expectHolds(ranges[1], 7, stride);
    expectHolds(ranges[2], 1, stride);
}

// Each successful read is heard of once, with its index into the misses, when its bytes are in
// its slot already (the decode step starts that expert's work then); a failed read is not heard of.
TEST_F(PreadExpertStreamerTest, LandedHearsOfEachReadWhoseBytesAreInTheirSlot) {
    const uint64_t stride = 5000;
    std::string path = writeLayerFile(8, stride);
    IoPool readers(4);
    PreadExpertStreamer streamer(layoutFor(path, 8, stride), *device_, 8, ExpertCachePolicy::lfu,
                                 std::nullopt, &readers);
    streamer.loadExpertsCached({6});
    std::mutex lock;
    std::vector<size_t> heard;
    auto listen = [&](const ExpertCachePlan& plan) -> PreadExpertStreamer::MissLanded {
        return [&, plan](size_t miss) {
            const size_t position = static_cast<size_t>(plan.misses[miss]);
            const uint64_t slot = static_cast<uint64_t>(plan.assignedSlots[position]);
            const std::vector<uint8_t> want = expertBlob(plan.experts[position], stride);
            EXPECT_EQ(
                std::memcmp(streamer.slotBuffer(static_cast<int64_t>(slot))->contents(), want.data(), stride),
                0);
            std::lock_guard guard(lock);
            heard.push_back(miss);
        };
    };
    const ExpertCachePlan plan = streamer.planExpertsCached({0, 6, 3, 1, 2});
    streamer.executeExpertCachePlan(plan, listen(plan));
    std::sort(heard.begin(), heard.end());
    EXPECT_EQ(heard, (std::vector<size_t>{0, 1, 2, 3}));

    heard.clear();
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(5 * stride + 100)), 0);
    const ExpertCachePlan failing = streamer.planExpertsCached({4, 7, 5});
    EXPECT_THROW(streamer.executeExpertCachePlan(failing, listen(failing)), StreamerError);
    EXPECT_EQ(heard, (std::vector<size_t>{0})); // expert 4 only; 7 and 5 end past the file
}

TEST_F(PreadExpertStreamerTest, ConstructionFailures) {
    const uint64_t stride = 4096;
    std::string path = writeLayerFile(4, stride);
    auto expectError = [&](const StreamLayout& layout, const StreamerError& expected,
                           const std::string& message) {
        try {
            PreadExpertStreamer streamer(layout, *device_, 2);
            ADD_FAILURE() << "expected " << message;
        } catch (const StreamerError& error) {
            EXPECT_EQ(error, expected);
            EXPECT_EQ(error.description(), message);
        }
    };
    {
        StreamLayout layout = layoutFor(path, 5, stride); // one expert more than the file holds
        expectError(layout, StreamerError::sizeMismatch(5 * stride, 4 * stride),
                    "file size mismatch: expected 20480, got 16384");
        layout = layoutFor(path, 4, stride);
        layout.streamOffset = 1;
        expectError(layout, StreamerError::sizeMismatch(4 * stride + 1, 4 * stride),
                    "file size mismatch: expected 16385, got 16384");
        layout.streamOffset = UINT64_MAX; // the end overflows: counts as the largest value
        expectError(layout, StreamerError::sizeMismatch(UINT64_MAX, 4 * stride),
                    "file size mismatch: expected 18446744073709551615, got 16384");
    }
    {
        StreamLayout layout = layoutFor(path, 4, 0);
        expectError(layout, StreamerError::invalidIOSplitConfiguration("expertStride 0 is not addressable"),
                    "invalid expert I/O split configuration: expertStride 0 is not addressable");
        layout.expertStride = UINT64_MAX / 2; // 2^63 - 1: not addressable once rounded to a page
        layout.streamSize = 0;
        expectError(
            layout,
            StreamerError::invalidIOSplitConfiguration("expertStride 9223372036854775807 is not addressable"),
            "invalid expert I/O split configuration: expertStride 9223372036854775807 is not addressable");
    }
    {
        std::string missing = dir_ + "/absent.bin";
        expectError(layoutFor(missing, 4, stride), StreamerError::openFailed(missing, ENOENT),
                    "open(" + missing + ") failed: errno " + std::to_string(ENOENT));
        expectError(layoutFor(dir_, 0, stride), StreamerError::openFailed(dir_, EINVAL),
                    "open(" + dir_ + ") failed: errno " + std::to_string(EINVAL));
    }
    {
        // The device refuses to wrap the slot memory (which is then freed directly).
        StreamLayout layout = layoutFor(path, 4, stride);
        try {
            device_->faults().failNextBufferAllocations(1);
            PreadExpertStreamer streamer(layout, *device_, 2);
            ADD_FAILURE();
        } catch (const StreamerError& error) {
            EXPECT_EQ(error, StreamerError::bufferWrapFailed());
            EXPECT_EQ(error.description(), "failed to wrap expert cache memory in an MTLBuffer");
        }
        device_->faults().reset();
    }
}

TEST_F(PreadExpertStreamerTest, GivenDescriptorIsDuplicatedNotTakenOver) {
    const uint64_t stride = 4096;
    std::string path = writeLayerFile(4, stride);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    StreamLayout layout = layoutFor("name-only", 4, stride);
    auto streamer = std::make_unique<PreadExpertStreamer>(layout, *device_, 2, ExpertCachePolicy::lru, fd);
    ASSERT_EQ(::close(fd), 0); // ours; the streamer keeps its own duplicate
    expectHolds(streamer->loadExpertsCached({2})[0], 2, stride);
    ExpertSlotRange slot = streamer->loadExpert(0, 3, 1);
    expectHolds(slot, 3, stride);
    try {
        streamer->loadExpert(0, 1, 2);
        FAIL();
    } catch (const StreamerError& error) {
        EXPECT_EQ(error.description(), "expert cache slot 2 is out of range");
    }
    EXPECT_THROW(streamer->loadExpert(0, 1, -1), StreamerError);
    // Slot memory outlives the streamer through its buffers.
    streamer.reset();
    expectHolds(slot, 3, stride);
}

TEST_F(PreadExpertStreamerTest, ReadAheadAdviceIsCoalesced) {
    const uint64_t stride = 8192;
    auto streamer = makeStreamer(4, ExpertCachePolicy::lfu, 16, stride);
    ExpertIOAdviceResult three = streamer->adviseExperts({4, 5, 6});
    EXPECT_EQ(three.requested, 3);
    EXPECT_EQ(three.calls, 1);
    EXPECT_EQ(three.bytes, 3 * stride);
    EXPECT_EQ(three.failed, 0);
    EXPECT_EQ(three.skipped, 0);
    // Out of order with repeats: 1, 2-3 and 9 give two ranges.
    ExpertIOAdviceResult mixed = streamer->adviseExperts({9, 2, 1, 2, 3});
    EXPECT_EQ(mixed.requested, 5);
    EXPECT_EQ(mixed.calls, 2);
    EXPECT_EQ(mixed.bytes, 4 * stride);
    // An expert whose blob would end past the stream is dropped silently.
    ExpertIOAdviceResult beyond = streamer->adviseExperts({16});
    EXPECT_EQ(beyond.requested, 1);
    EXPECT_EQ(beyond.calls, 0);
    EXPECT_EQ(beyond.bytes, 0u);
    // Misses only: experts held by a slot are left out.
    streamer->loadExpertsCached({4, 5});
    ExpertIOAdviceResult misses = streamer->adviseExpertMisses({4, 6, 5, 7});
    EXPECT_EQ(misses.requested, 2);
    EXPECT_EQ(misses.calls, 1);
    EXPECT_EQ(misses.bytes, 2 * stride);
    ExpertCachePlan plan = streamer->planExpertsCached({4, 10, 12});
    ExpertIOAdviceResult planMisses = streamer->adviseExpertCachePlanMisses(plan);
    EXPECT_EQ(planMisses.requested, 2);
    EXPECT_EQ(planMisses.calls, 2);
    EXPECT_EQ(planMisses.bytes, 2 * stride);

    EXPECT_EQ(ExpertIOAdviceResult::skippedAdvice(3, 999), ExpertIOAdviceResult(3, 0, 0, 999, 3, 0));
    EXPECT_EQ(ExpertIOAdviceResult(4, 1, std::nullopt, 10, 0, 5).calls, 4);
}

// Threads that keep their plans on disjoint slots (as the prefill pipeline does with avoided
// slots) share one streamer; every read lands in the slot its plan assigned.
TEST_F(PreadExpertStreamerTest, ConcurrentPlansOnDisjointSlots) {
    const uint64_t stride = 4096;
    const int threads = 4;
    const int64_t slotsPerThread = 4;
    IoPool pool(3);
    std::string path = writeLayerFile(64, stride);
    PreadExpertStreamer streamer(layoutFor(path, 64, stride), *device_, threads * slotsPerThread,
                                 ExpertCachePolicy::lfu, std::nullopt, &pool);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            Experts avoid;
            for (int64_t s = 0; s < threads * slotsPerThread; ++s)
                if (s / slotsPerThread != t)
                    avoid.push_back(s);
            std::mt19937 rng(static_cast<unsigned>(t));
            for (int round = 0; round < 60; ++round) {
                Experts request; // experts of this thread only: id % threads == t
                for (int k = 0; k < 3; ++k)
                    request.push_back(static_cast<int64_t>(rng() % 16) * threads + t);
                ExpertCachePlan plan = streamer.planExpertsCached(request, avoid);
                for (int64_t slot : plan.assignedSlots)
                    EXPECT_EQ(slot / slotsPerThread, t);
                streamer.adviseExpertCachePlanMisses(plan);
                auto ranges = streamer.executeExpertCachePlan(plan);
                for (size_t k = 0; k < ranges.size(); ++k)
                    expectHolds(ranges[k], request[k], stride);
            }
        });
    }
    for (auto& worker : workers)
        worker.join();
    Experts listed = streamer.slotExperts();
    for (size_t slot = 0; slot < listed.size(); ++slot)
        if (listed[slot] >= 0)
            expectHolds({streamer.slotBuffer(static_cast<int64_t>(slot)), 0, stride}, listed[slot], stride);
}

} // namespace
} // namespace morva
