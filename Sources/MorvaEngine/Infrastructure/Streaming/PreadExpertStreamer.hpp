#pragma once
// One layer's routed-expert cache: a few slots of page-rounded, 2 MiB-aligned host memory, each
// wrapped without a copy as a device buffer, filled with positioned reads from the layer's file.
//
// Cache plans say which requested experts already sit in a slot (hits) and which slots the
// others go to (victims chosen by the LRU or LFU policy); executing a plan reads the misses in
// parallel on the I/O pool. A victim is listed as empty from the moment its plan is made until
// its read succeeds, so a failed read never leaves a slot listed with bytes it does not hold.
// Callers that keep several plans of one streamer in flight pass the unfinished plans' slots as
// `avoidingSlots`.
//
// Two locks, never held together nor during reads: `cacheLock_` for the slot bookkeeping and
// `cursorLock_` for the round-robin cursor of uncached loads.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "MorvaEngine/Infrastructure/Compute/ComputeBuffer.hpp"
#include "MorvaEngine/Infrastructure/Streaming/ExpertCachePlan.hpp"
#include "MorvaEngine/Infrastructure/Streaming/ExpertCachePolicy.hpp"
#include "MorvaEngine/Infrastructure/Streaming/ExpertIOAdviceResult.hpp"
#include "MorvaEngine/Infrastructure/Streaming/StreamLayout.hpp"
#include "MorvaEngine/Infrastructure/Streaming/StreamerError.hpp"
#include "Platform/UniqueFd.hpp"

namespace morva {

class ComputeDevice;
class IoPool;

// One expert's bytes inside a slot buffer.
struct ExpertSlotRange {
    ComputeBufferRef buffer;
    uint64_t offset = 0;
    uint64_t size = 0;

    friend bool operator==(const ExpertSlotRange&, const ExpertSlotRange&) = default;
};

class PreadExpertStreamer {
  public:
    static constexpr uint64_t scratchAlignment = 2097152; // slot alignment (2 MiB)
    static constexpr ExpertCachePolicy cachePolicyDefault = ExpertCachePolicy::lfu;

    // Opens `layout.path`, or duplicates `fileDescriptor` when given (never takes it over), checks
    // that the file holds the stream and allocates the slots. `ioPool` reads the misses of a plan
    // (the shared pool when null). A slot count below 1 stops the process.
    PreadExpertStreamer(StreamLayout layout, ComputeDevice& device, int64_t slotCount,
                        ExpertCachePolicy cachePolicy = cachePolicyDefault,
                        std::optional<int> fileDescriptor = std::nullopt, IoPool* ioPool = nullptr);
    ~PreadExpertStreamer();
    PreadExpertStreamer(const PreadExpertStreamer&) = delete;
    PreadExpertStreamer& operator=(const PreadExpertStreamer&) = delete;

    const StreamLayout& layout() const noexcept { return layout_; }
    int64_t slotCount() const noexcept { return slotCount_; }
    ExpertCachePolicy cachePolicy() const noexcept { return cachePolicy_; }
    uint64_t slotSize() const noexcept { return slotSize_; }
    const ComputeBufferRef& slotBuffer(int64_t slot) const;

    // Reads one expert into the given slot; does not touch the cache bookkeeping.
    ExpertSlotRange loadExpert(int64_t layer, int64_t expert, int64_t slot);
    // Reads one expert into the next slot of the round-robin cursor. The slot is listed as empty
    // before the read, so no cached plan counts a hit on it afterwards.
    ExpertSlotRange loadExpert(int64_t layer, int64_t expert);

    // A plan for the experts (at most the slot count, else the process stops); avoided slots never
    // become victims. A plan that cannot be made stops the process.
    ExpertCachePlan planExpertsCached(const std::vector<int64_t>& experts,
                                      const std::vector<int64_t>& avoidingSlots = {});
    // The same, but no plan and no change at all when the misses cannot all be placed.
    std::optional<ExpertCachePlan>
    planExpertsCachedIfPossible(const std::vector<int64_t>& experts,
                                const std::vector<int64_t>& avoidingSlots = {});
    // Called on the reading thread as soon as one miss's bytes are in its slot, with the miss's
    // index into the plan's `misses`, while the plan's other reads may still run. Must not throw.
    using MissLanded = std::function<void(size_t missIndex)>;

    // Reads the plan's misses in parallel; on success each victim then holds its expert. On a read
    // error the first error is thrown and the plan's victims stay empty. `landed`, when given,
    // hears of each miss whose read succeeded, in the order the reads finish.
    std::vector<ExpertSlotRange> executeExpertCachePlan(const ExpertCachePlan& plan,
                                                        const MissLanded& landed = {});
    // Plan without avoided slots, execute, return the ranges.
    std::vector<ExpertSlotRange> loadExpertsCached(const std::vector<int64_t>& experts);
    // The assigned slots' ranges in request order; reads nothing, takes no lock.
    std::vector<ExpertSlotRange> expertCachePlanBuffers(const ExpertCachePlan& plan) const;

    // Read-ahead advice for the experts' blobs, coalesced into as few calls as the offsets allow.
    ExpertIOAdviceResult adviseExperts(const std::vector<int64_t>& experts);
    // Advice for those of the experts that no slot holds.
    ExpertIOAdviceResult adviseExpertMisses(const std::vector<int64_t>& experts);
    // Advice for the plan's misses.
    ExpertIOAdviceResult adviseExpertCachePlanMisses(const ExpertCachePlan& plan);

    // The expert each slot holds (-1 = empty), for tests and diagnostics.
    std::vector<int64_t> slotExperts() const;

  private:
    struct AdviceRange {
        uint64_t offset;
        uint64_t count;
    };

    std::optional<ExpertCachePlan> makeExpertCachePlan(const std::vector<int64_t>& experts,
                                                       const std::vector<int64_t>& avoidingSlots);
    bool shouldEvictSlot(int64_t a, int64_t b) const; // under cacheLock_
    void readFull(std::byte* into, uint64_t fileOffset, uint64_t count) const;
    std::vector<AdviceRange> expertAdviceRanges(const std::vector<int64_t>& experts) const;
    ExpertIOAdviceResult adviseRanges(std::vector<AdviceRange> ranges, int64_t requested) const;
    static std::vector<AdviceRange> coalescedAdjacentAdviceRanges(std::vector<AdviceRange> ranges);

    const StreamLayout layout_;
    const int64_t slotCount_;
    const ExpertCachePolicy cachePolicy_;
    UniqueFd fd_;
    uint64_t slotSize_ = 0;
    std::vector<std::byte*> slotPointers_;
    std::vector<ComputeBufferRef> slotBuffers_;
    IoPool* ioPool_;

    std::mutex cursorLock_;
    int64_t nextSlot_ = 0; // guarded by cursorLock_

    mutable std::mutex cacheLock_;
    std::vector<int64_t> slotExpert_;     // guarded by cacheLock_
    std::vector<int64_t> slotLastUse_;    // guarded by cacheLock_
    std::vector<int64_t> expertUseCount_; // guarded by cacheLock_
    int64_t useClock_ = 0;                // guarded by cacheLock_
};

} // namespace morva
