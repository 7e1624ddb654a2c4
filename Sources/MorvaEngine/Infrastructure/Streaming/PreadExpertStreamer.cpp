/*
 * Implements one layer's expert slot cache over a file read with positioned reads. The constructor
 * checks the file against the layout and allocates fixed, page-rounded slots; later calls change
 * only which expert each slot is listed as holding. A cached load takes two steps. First, planning
 * under cacheLock_ picks hits and victims, stamps them and counts uses. Then execution reads the
 * misses on the I/O pool without a lock, and lists each victim's expert only after every read of
 * the plan has succeeded. The advice methods turn expert ids into absolute file ranges, merge the
 * ranges that touch and give read-ahead hints for them.
 */
#include "MorvaEngine/Infrastructure/Streaming/PreadExpertStreamer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <limits>

#include "MorvaEngine/Infrastructure/Compute/ComputeDevice.hpp"
#include "Platform/Check.hpp"
#include "Platform/IoPool.hpp"
#include "Platform/MemoryLock.hpp"
#include "Platform/MonotonicClock.hpp"
#include "Platform/PageMemory.hpp"
#include "Platform/PositionedIO.hpp"

namespace morva {
namespace {

constexpr uint64_t maxAdviceCount = 2147483647; // the advice call's count is a 32-bit int on some systems

// Every stream offset and range end is summed through this, so a wrapped sum stops the process
// instead of slipping under a bounds test.
uint64_t checkedAdd(uint64_t a, uint64_t b) {
    uint64_t sum = 0;
    MORVA_CHECK_MSG(!__builtin_add_overflow(a, b, &sum), "expert range overflows");
    return sum;
}

} // namespace

PreadExpertStreamer::PreadExpertStreamer(StreamLayout layout, ComputeDevice& device, int64_t slotCount,
                                         ExpertCachePolicy cachePolicy, std::optional<int> fileDescriptor,
                                         IoPool* ioPool)
    : layout_(std::move(layout)), slotCount_(slotCount), cachePolicy_(cachePolicy),
      ioPool_(ioPool ? ioPool : &IoPool::shared()) {
    MORVA_CHECK_MSG(slotCount_ >= 1, "an expert streamer needs at least one slot");

    // A given descriptor is duplicated with close-on-exec, so the streamer owns its copy and the
    // caller keeps its own descriptor.
    if (fileDescriptor)
        fd_.reset(::fcntl(*fileDescriptor, F_DUPFD_CLOEXEC, 0));
    else
        fd_.reset(::open(layout_.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd_)
        throw StreamerError::openFailed(layout_.path, errno);

    // From here on a throw closes the descriptor (fd_) and releases the wrapped slots, whose
    // deallocators free their memory.
    struct stat st {};
    // Cleared so that when fstat succeeds but the file is not regular or reports a negative size,
    // the error falls back to EINVAL instead of a stale errno.
    errno = 0;
    if (::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
        int error = errno;
        throw StreamerError::openFailed(layout_.path, error != 0 ? error : EINVAL);
    }
    uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    uint64_t streamEnd = 0;
    // An overflowing offset plus size saturates, so the size check below refuses it instead of
    // comparing against a wrapped end.
    if (__builtin_add_overflow(layout_.streamOffset, layout_.streamSize, &streamEnd))
        streamEnd = std::numeric_limits<uint64_t>::max();
    if (fileSize < streamEnd)
        throw StreamerError::sizeMismatch(streamEnd, fileSize);

    uint64_t pageSize = static_cast<uint64_t>(::getpagesize());
    // The bound leaves room for the page rounding below to stay within int64_t.
    if (layout_.expertStride == 0 ||
        layout_.expertStride > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - (pageSize - 1))
        throw StreamerError::invalidIOSplitConfiguration(
            "expertStride " + std::to_string(layout_.expertStride) + " is not addressable");
    // Rounds the stride up to whole pages: with 4096-byte pages, a stride of 5000 gives 8192-byte
    // slots, and a stride of 8192 stays 8192. Only the first expertStride bytes of a slot are ever
    // read or returned.
    slotSize_ = (layout_.expertStride + pageSize - 1) / pageSize * pageSize;

    slotPointers_.reserve(static_cast<size_t>(slotCount_));
    slotBuffers_.reserve(static_cast<size_t>(slotCount_));
    for (int64_t slot = 0; slot < slotCount_; ++slot) {
        void* memory = nullptr;
        // posix_memalign reports failure through its return value rather than errno, and that
        // value becomes the allocation error.
        int result = ::posix_memalign(&memory, scratchAlignment, slotSize_);
        if (result != 0)
            throw StreamerError::allocFailed(result);
        if (!memory)
            throw StreamerError::allocFailed(0);
        // The routed kernels stream each slot from memory once per use: huge pages spare them
        // the page walks (the slots start on a huge-page boundary already).
        adviseHugePages(memory, slotSize_);
        // Slots are never paged out: a slot's expert is read again by every token that routes to
        // it. The lock is dropped before the memory goes back to the allocator.
        lockInMemory(memory, slotSize_, "expert slots");
        // The deallocator undoes the memory lock before freeing, in the reverse order of the setup
        // above.
        ComputeBufferRef buffer =
            device.newBufferNoCopy(memory, slotSize_, [](void* pointer, uint64_t length) {
                unlockInMemory(pointer, length);
                std::free(pointer);
            });
        if (!buffer) {
            unlockInMemory(memory, slotSize_);
            std::free(memory); // not wrapped, so no deallocator will run
            throw StreamerError::bufferWrapFailed();
        }
        slotPointers_.push_back(static_cast<std::byte*>(memory));
        slotBuffers_.push_back(std::move(buffer));
    }

    // Every slot starts empty with a last use of 0. The use-count table keeps at least one entry
    // even for a layer with no experts, and ids beyond it count as never used.
    slotExpert_.assign(static_cast<size_t>(slotCount_), -1);
    slotLastUse_.assign(static_cast<size_t>(slotCount_), 0);
    expertUseCount_.assign(static_cast<size_t>(std::max<int64_t>(layout_.expertsPerLayer, 1)), 0);
}

PreadExpertStreamer::~PreadExpertStreamer() = default;

const ComputeBufferRef& PreadExpertStreamer::slotBuffer(int64_t slot) const {
    MORVA_CHECK(slot >= 0 && slot < slotCount_);
    return slotBuffers_[static_cast<size_t>(slot)];
}

// Bounds are checked against the stream and then shifted into the file. With streamOffset 4096, an
// expert offset of 10000 and a stride of 5000, the expert must end by stream byte 15000 and is
// read from file byte 14096.
ExpertSlotRange PreadExpertStreamer::loadExpert(int64_t layer, int64_t expert, int64_t slot) {
    if (slot < 0 || slot >= slotCount_)
        throw StreamerError::slotOutOfRange(slot);
    uint64_t offset = layout_.expertOffset(layer, expert);
    if (checkedAdd(offset, layout_.expertStride) > layout_.streamSize)
        throw StreamerError::offsetOutOfRange(offset);
    readFull(slotPointers_[static_cast<size_t>(slot)], checkedAdd(layout_.streamOffset, offset),
             layout_.expertStride);
    return {slotBuffers_[static_cast<size_t>(slot)], 0, layout_.expertStride};
}

ExpertSlotRange PreadExpertStreamer::loadExpert(int64_t layer, int64_t expert) {
    int64_t slot;
    {
        // Hands out slots in turn: with three slots, successive calls use 0, 1, 2, 0 and so on,
        // whatever those slots hold.
        std::lock_guard lock(cursorLock_);
        slot = nextSlot_;
        nextSlot_ = (nextSlot_ + 1) % slotCount_;
    }
    {
        // The slot's memory is about to hold another expert's bytes.
        std::lock_guard lock(cacheLock_);
        slotExpert_[static_cast<size_t>(slot)] = -1;
    }
    return loadExpert(layer, expert, slot);
}

void PreadExpertStreamer::readFull(std::byte* into, uint64_t fileOffset, uint64_t count) const {
    // Expert reads fail on any error, an interruption included: it reaches the forward pass unchanged.
    const TransferResult read = preadAll(fd_.get(), into, count, fileOffset, OnInterrupt::fail);
    // A read error and a short file are told apart: the first reports the error number, the second
    // reports how many bytes arrived out of count.
    if (read.end == TransferResult::End::failed)
        throw StreamerError::preadFailed(read.errorNumber);
    if (read.end == TransferResult::End::endOfFile)
        throw StreamerError::sizeMismatch(count, read.transferred);
}

// Orders slots for eviction, where true means slot a goes before slot b. Under LFU, an empty slot
// comes before a filled one and two empty slots tie; filled slots go by their experts' use counts,
// fewest first. Any remaining ties, and every comparison under LRU, go by last use, oldest first.
bool PreadExpertStreamer::shouldEvictSlot(int64_t a, int64_t b) const {
    auto lastUse = [&](int64_t slot) { return slotLastUse_[static_cast<size_t>(slot)]; };
    if (cachePolicy_ == ExpertCachePolicy::lfu) {
        int64_t expertA = slotExpert_[static_cast<size_t>(a)];
        int64_t expertB = slotExpert_[static_cast<size_t>(b)];
        if (expertA < 0 || expertB < 0)
            return expertA < expertB; // empty slots first
        auto useCount = [&](int64_t expert) -> int64_t {
            return static_cast<uint64_t>(expert) < expertUseCount_.size()
                       ? expertUseCount_[static_cast<size_t>(expert)]
                       : 0;
        };
        int64_t countA = useCount(expertA), countB = useCount(expertB);
        if (countA != countB)
            return countA < countB;
    }
    return lastUse(a) < lastUse(b);
}

// Everything up to the feasibility check works on local vectors, so a nullopt leaves the cache as
// it was. Only after that check are the clock, use counts, stamps and victims committed.
std::optional<ExpertCachePlan>
PreadExpertStreamer::makeExpertCachePlan(const std::vector<int64_t>& experts,
                                         const std::vector<int64_t>& avoidingSlots) {
    MORVA_CHECK_MSG(static_cast<int64_t>(experts.size()) <= slotCount_,
                    "more experts requested than cache slots");
    const size_t slots = static_cast<size_t>(slotCount_);
    std::vector<int64_t> assigned(experts.size(), -1);
    std::vector<bool> used(slots, false);

    std::lock_guard lock(cacheLock_);
    int64_t stamp = useClock_ + 1;

    // Each slot matches at most one request, so a repeated expert hits once per slot that holds
    // it. Requesting [7, 7] with only slot 2 holding 7 gives position 0 a hit on slot 2 and makes
    // position 1 a miss.
    for (size_t i = 0; i < experts.size(); ++i) {
        for (size_t slot = 0; slot < slots; ++slot) {
            if (!used[slot] && slotExpert_[slot] == experts[i]) {
                assigned[i] = static_cast<int64_t>(slot);
                used[slot] = true;
                break;
            }
        }
    }
    // Avoided slots are marked after the hits, so a hit in an avoided slot still counts; avoidance
    // only keeps a slot from becoming a victim. Slot numbers out of range are ignored.
    for (int64_t slot : avoidingSlots)
        if (slot >= 0 && slot < slotCount_)
            used[static_cast<size_t>(slot)] = true;

    std::vector<int64_t> misses;
    for (size_t i = 0; i < experts.size(); ++i)
        if (assigned[i] < 0)
            misses.push_back(static_cast<int64_t>(i));
    std::vector<int64_t> candidates;
    for (size_t slot = 0; slot < slots; ++slot)
        if (!used[slot])
            candidates.push_back(static_cast<int64_t>(slot));
    if (candidates.size() < misses.size())
        return std::nullopt;
    // The sort is stable, so slots the policy cannot tell apart stay in ascending order and the
    // lowest of them is evicted first.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [this](int64_t a, int64_t b) { return shouldEvictSlot(a, b); });

    useClock_ = stamp;
    // Every request is counted, including repeats and misses; ids outside the count table are not
    // counted.
    for (int64_t expert : experts)
        if (expert >= 0 && static_cast<uint64_t>(expert) < expertUseCount_.size())
            ++expertUseCount_[static_cast<size_t>(expert)];
    for (size_t i = 0; i < experts.size(); ++i)
        if (assigned[i] >= 0)
            slotLastUse_[static_cast<size_t>(assigned[i])] = stamp;
    // The k-th miss takes the k-th best victim. Example: with four slots, slot 1 holding expert 3,
    // and a request for [3, 9] that avoids slot 0, position 0 hits slot 1, position 1 misses, and
    // the better of slots 2 and 3 becomes its victim.
    for (size_t k = 0; k < misses.size(); ++k) {
        int64_t slot = candidates[k];
        assigned[static_cast<size_t>(misses[k])] = slot;
        slotExpert_[static_cast<size_t>(slot)] = -1; // empty until its read succeeds
        slotLastUse_[static_cast<size_t>(slot)] = stamp;
    }

    ExpertCachePlan plan;
    plan.experts = experts;
    plan.assignedSlots = std::move(assigned);
    plan.hits = static_cast<int64_t>(experts.size() - misses.size());
    plan.misses = std::move(misses);
    return plan;
}

ExpertCachePlan PreadExpertStreamer::planExpertsCached(const std::vector<int64_t>& experts,
                                                       const std::vector<int64_t>& avoidingSlots) {
    std::optional<ExpertCachePlan> plan = makeExpertCachePlan(experts, avoidingSlots);
    MORVA_CHECK_MSG(plan.has_value(), "too few expert cache slots that are neither hits nor avoided");
    return std::move(*plan);
}

std::optional<ExpertCachePlan>
PreadExpertStreamer::planExpertsCachedIfPossible(const std::vector<int64_t>& experts,
                                                 const std::vector<int64_t>& avoidingSlots) {
    return makeExpertCachePlan(experts, avoidingSlots);
}

std::vector<ExpertSlotRange> PreadExpertStreamer::executeExpertCachePlan(const ExpertCachePlan& plan,
                                                                         const MissLanded& landed) {
    // Only the sizes and miss positions are checked here. A miss whose slot is out of range makes
    // loadExpert throw slotOutOfRange, which is handled like a read error.
    MORVA_CHECK(static_cast<int64_t>(plan.experts.size()) <= slotCount_);
    MORVA_CHECK(plan.assignedSlots.size() == plan.experts.size());
    for (int64_t position : plan.misses)
        MORVA_CHECK(position >= 0 && static_cast<uint64_t>(position) < plan.experts.size());

    // Each read catches its own exception so none escapes into the pool; only the first one
    // recorded is kept and rethrown once parallelFor returns.
    std::mutex errorLock;
    std::exception_ptr firstError;
    ioPool_->parallelFor(plan.misses.size(), [&](uint64_t i) {
        size_t position = static_cast<size_t>(plan.misses[i]);
        try {
            // Plans are always read with layer 0. landed receives the index into misses, and a
            // throw from it is caught like a read error.
            loadExpert(0, plan.experts[position], plan.assignedSlots[position]);
            if (landed)
                landed(static_cast<size_t>(i));
        } catch (...) {
            std::lock_guard lock(errorLock);
            if (!firstError)
                firstError = std::current_exception();
        }
    });
    // Victims stay listed as empty: even those whose reads succeeded belong to a failed call.
    if (firstError)
        std::rethrow_exception(firstError);

    {
        // Victims are listed as holding their experts only now, after every read has succeeded.
        // Hit slots were never cleared, so they need no update.
        std::lock_guard lock(cacheLock_);
        for (int64_t position : plan.misses) {
            size_t p = static_cast<size_t>(position);
            slotExpert_[static_cast<size_t>(plan.assignedSlots[p])] = plan.experts[p];
        }
    }
    return expertCachePlanBuffers(plan);
}

std::vector<ExpertSlotRange> PreadExpertStreamer::loadExpertsCached(const std::vector<int64_t>& experts) {
    return executeExpertCachePlan(planExpertsCached(experts));
}

// Each range covers bytes 0 to expertStride of its slot, the same shape that loadExpert returns.
std::vector<ExpertSlotRange> PreadExpertStreamer::expertCachePlanBuffers(const ExpertCachePlan& plan) const {
    MORVA_CHECK(plan.assignedSlots.size() == plan.experts.size());
    std::vector<ExpertSlotRange> ranges;
    ranges.reserve(plan.assignedSlots.size());
    for (int64_t slot : plan.assignedSlots) {
        MORVA_CHECK(slot >= 0 && slot < slotCount_);
        ranges.push_back({slotBuffers_[static_cast<size_t>(slot)], 0, layout_.expertStride});
    }
    return ranges;
}

std::vector<int64_t> PreadExpertStreamer::slotExperts() const {
    std::lock_guard lock(cacheLock_);
    return slotExpert_;
}

// An expert whose blob would run past the stream is dropped silently here, whereas loadExpert
// would throw for it. The ranges kept use absolute file offsets at layer 0.
std::vector<PreadExpertStreamer::AdviceRange>
PreadExpertStreamer::expertAdviceRanges(const std::vector<int64_t>& experts) const {
    std::vector<AdviceRange> ranges;
    ranges.reserve(experts.size());
    for (int64_t expert : experts) {
        uint64_t offset = layout_.expertOffset(0, expert);
        if (checkedAdd(offset, layout_.expertStride) <= layout_.streamSize)
            ranges.push_back({checkedAdd(layout_.streamOffset, offset), layout_.expertStride});
    }
    return ranges;
}

std::vector<PreadExpertStreamer::AdviceRange>
PreadExpertStreamer::coalescedAdjacentAdviceRanges(std::vector<AdviceRange> ranges) {
    // Drops empty ranges, sorts by offset, and merges any range that overlaps or touches the
    // previous one. For example, (0, 100), (100, 50) and (300, 10) become (0, 150) and (300, 10).
    // A range inside the last one, such as (20, 10) after (0, 100), leaves it unchanged, and
    // duplicate ranges collapse into one.
    std::erase_if(ranges, [](const AdviceRange& r) { return r.count == 0; });
    std::stable_sort(ranges.begin(), ranges.end(), [](const AdviceRange& a, const AdviceRange& b) {
        return a.offset != b.offset ? a.offset < b.offset : a.count < b.count;
    });
    std::vector<AdviceRange> merged;
    for (const AdviceRange& range : ranges) {
        if (!merged.empty()) {
            AdviceRange& last = merged.back();
            uint64_t lastEnd = checkedAdd(last.offset, last.count);
            if (lastEnd >= range.offset) {
                last.count = std::max(lastEnd, checkedAdd(range.offset, range.count)) - last.offset;
                continue;
            }
        }
        merged.push_back(range);
    }
    return merged;
}

ExpertIOAdviceResult PreadExpertStreamer::adviseRanges(std::vector<AdviceRange> ranges,
                                                       int64_t requested) const {
    std::vector<AdviceRange> coalesced = coalescedAdjacentAdviceRanges(std::move(ranges));
    int64_t failed = 0;
    uint64_t bytes = 0, maxCallNanos = 0;
    for (const AdviceRange& range : coalesced) {
        // Each merged range becomes one call, with its length clamped to maxAdviceCount; bytes
        // adds up the clamped lengths, so it reports only what was actually advised.
        uint64_t count = std::min(range.count, maxAdviceCount);
        MORVA_CHECK(range.offset <= static_cast<uint64_t>(std::numeric_limits<off_t>::max()));
        uint64_t start = monotonicRawNanos();
        int result = ::posix_fadvise(fd_.get(), static_cast<off_t>(range.offset), static_cast<off_t>(count),
                                     POSIX_FADV_WILLNEED);
        uint64_t elapsed = monotonicRawNanos() - start;
        if (result != 0)
            ++failed; // posix_fadvise returns the error number and leaves errno alone
        bytes += count;
        maxCallNanos = std::max(maxCallNanos, elapsed);
    }
    // calls is the number of merged ranges rather than the number of experts, and nothing is
    // counted as skipped here; requested is the caller's count.
    return ExpertIOAdviceResult(requested, failed, static_cast<int64_t>(coalesced.size()), bytes, 0,
                                maxCallNanos);
}

ExpertIOAdviceResult PreadExpertStreamer::adviseExperts(const std::vector<int64_t>& experts) {
    return adviseRanges(expertAdviceRanges(experts), static_cast<int64_t>(experts.size()));
}

// The hit test is a snapshot taken under cacheLock_. The advice runs after the lock is released,
// so the slots may change in between.
ExpertIOAdviceResult PreadExpertStreamer::adviseExpertMisses(const std::vector<int64_t>& experts) {
    std::vector<int64_t> missing;
    {
        std::lock_guard lock(cacheLock_);
        for (int64_t expert : experts)
            if (std::find(slotExpert_.begin(), slotExpert_.end(), expert) == slotExpert_.end())
                missing.push_back(expert);
    }
    return adviseRanges(expertAdviceRanges(missing), static_cast<int64_t>(missing.size()));
}

// Takes its misses from the plan rather than the current slots, so it can run after planning and
// before execution.
ExpertIOAdviceResult PreadExpertStreamer::adviseExpertCachePlanMisses(const ExpertCachePlan& plan) {
    std::vector<int64_t> missing;
    missing.reserve(plan.misses.size());
    for (int64_t position : plan.misses) {
        MORVA_CHECK(position >= 0 && static_cast<uint64_t>(position) < plan.experts.size());
        missing.push_back(plan.experts[static_cast<size_t>(position)]);
    }
    return adviseRanges(expertAdviceRanges(missing), static_cast<int64_t>(missing.size()));
}

} // namespace morva
