#include "MorvaEngine/Infrastructure/Compute/ComputePool.hpp"

#include "Platform/EngineThreads.hpp"
#include "Platform/IoPool.hpp"

#include <algorithm>
#include <immintrin.h>
#include <pthread.h>
#include <sched.h>

namespace morva {

namespace {

constexpr uint64_t maxWorkers = 1023;
constexpr uint64_t maxUnitsPerSlot = 0xFFFF;
// How often a worker sitting out a running loop for the I/O threads looks whether it may join.
// Short against one expert's copy (a few hundred microseconds) and a loop's length.
constexpr std::chrono::microseconds lentPoll{20};

// The pool whose chunks the current thread is running, if any.
thread_local const ComputePool* tlsRunningPool = nullptr;

struct RunningPoolScope {
    const ComputePool* previous;
    explicit RunningPoolScope(const ComputePool* pool) : previous(tlsRunningPool) { tlsRunningPool = pool; }
    ~RunningPoolScope() { tlsRunningPool = previous; }
};

constexpr uint64_t claimWord(uint32_t epoch, uint64_t next, uint64_t end) {
    return uint64_t{epoch} << 32 | next << 16 | end;
}

// Keeps the calling thread on `cpu`; a refusal only costs speed.
void pinCurrentThread(int cpu) noexcept {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    (void)pthread_setaffinity_np(pthread_self(), sizeof one, &one);
}

} // namespace

unsigned ComputePool::availableProcessors() noexcept {
    return morva::availableProcessors();
}

ComputePool::ComputePool(unsigned threads, std::chrono::microseconds spin) : spin_(spin) {
    if (threads == 0)
        threads = availableProcessors();
    uint64_t workers = std::min<uint64_t>(threads - 1, maxWorkers);
    slots_ = std::vector<Slot>(workers + 1);
    workers_.reserve(workers);
    // Worker i on the (i + 1)-th allowed processor, the first left to the calling thread; when
    // there are more threads than processors, none is pinned.
    const std::vector<int> cpus = allowedProcessors();
    const bool pin = cpus.size() >= workers + 1;
    for (uint64_t i = 0; i < workers; ++i)
        workers_.emplace_back([this, i, cpu = pin ? cpus[i + 1] : -1] {
            if (cpu >= 0)
                pinCurrentThread(cpu);
            workerLoop(static_cast<unsigned>(i + 1));
        });
}

ComputePool::~ComputePool() {
    stopping_.store(true, std::memory_order_seq_cst);
    wakeSeq_.fetch_add(1, std::memory_order_seq_cst);
    wakeSeq_.notify_all();
    for (auto& worker : workers_)
        worker.join();
}

void ComputePool::runInline(uint64_t count, uint64_t grain, ChunkFunction fn, void* context) noexcept {
    for (uint64_t begin = 0; begin < count; begin += grain)
        fn(context, begin, std::min(count, begin + grain));
}

void ComputePool::runUnit(uint64_t unit) noexcept {
    const uint64_t span = job_.grain * job_.unitChunks;
    const uint64_t end = std::min(job_.count, (unit + 1) * span);
    for (uint64_t begin = unit * span; begin < end; begin += job_.grain)
        job_.fn(job_.context, begin, std::min(end, begin + job_.grain));
}

uint64_t ComputePool::work(unsigned slot, uint64_t epoch) noexcept {
    const uint64_t threads = slots_.size();
    uint64_t ran = 0;
    for (uint64_t i = 0; i < threads; ++i) {
        const uint64_t owner = (slot + i) % threads;
        std::atomic<uint64_t>& word = slots_[owner].claim;
        // The owner takes its units from the front, others from the back: the owner's reads stay
        // one stream, running on into the units it takes next.
        const bool own = i == 0;
        uint64_t c = word.load(std::memory_order_acquire);
        for (;;) {
            const uint64_t next = (c >> 16) & 0xFFFF, end = c & 0xFFFF;
            if (static_cast<uint32_t>(c >> 32) != static_cast<uint32_t>(epoch) || next >= end)
                break;
            const uint64_t claimed = own ? c + (uint64_t{1} << 16) : c - 1;
            if (!word.compare_exchange_weak(c, claimed, std::memory_order_acq_rel, std::memory_order_acquire))
                continue;
            runUnit(firstUnit(owner) + (own ? next : end - 1));
            ++ran;
            c = claimed;
        }
    }
    return ran;
}

uint64_t ComputePool::finishedElsewhere(uint64_t epoch) const noexcept {
    uint64_t total = 0;
    for (size_t t = 1; t < slots_.size(); ++t)
        if (slots_[t].finishedEpoch.load(std::memory_order_acquire) == epoch)
            total += slots_[t].finishedCount.load(std::memory_order_relaxed);
    return total;
}

void ComputePool::run(uint64_t count, uint64_t grain, ChunkFunction fn, void* context) noexcept {
    if (count == 0)
        return;
    if (grain == 0)
        grain = 1;
    const uint64_t chunks = count / grain + (count % grain != 0);
    if (chunks == 1 || workers_.empty() || tlsRunningPool == this)
        return runInline(count, grain, fn, context);
    if (busy_.test_and_set(std::memory_order_acquire))
        return runInline(count, grain, fn, context);

    const uint64_t threads = slots_.size();
    const uint64_t unitChunks = 1 + (chunks - 1) / (threads * maxUnitsPerSlot);
    const uint64_t units = chunks / unitChunks + (chunks % unitChunks != 0);
    // Every unit of the previous loop has run, so nobody reads the job while it is written.
    job_ = Job{fn, context, count, grain, unitChunks, units};
    ++epoch_;
    for (uint64_t t = 0; t < threads; ++t) {
        const uint64_t owned = firstUnit(t + 1) - firstUnit(t);
        slots_[t].claim.store(claimWord(static_cast<uint32_t>(epoch_), 0, owned), std::memory_order_release);
    }
    published_.store(epoch_, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) {
        wakeSeq_.fetch_add(1, std::memory_order_seq_cst);
        wakeSeq_.notify_all();
    }

    uint64_t ranHere;
    {
        RunningPoolScope scope(this);
        ranHere = work(0, epoch_);
    }
    // Every unit is claimed; wait for those still running elsewhere.
    for (unsigned spins = 0; ranHere + finishedElsewhere(epoch_) != units; ++spins) {
        if (spins < 4096)
            _mm_pause();
        else
            std::this_thread::yield(); // a preempted worker may need this core
    }
    busy_.clear(std::memory_order_release);
}

void ComputePool::workerLoop(unsigned slot) {
    using Clock = std::chrono::steady_clock;
    auto lastActive = Clock::now();
    unsigned spins = 0;
    uint64_t seen = 0; // the last loop this worker took part in
    for (;;) {
        const uint64_t epoch = published_.load(std::memory_order_acquire);
        // The highest slots sit out while I/O threads copy: their units are taken by the others.
        const bool lent = slot + IoPool::busyThreadsInProcess() >= slots_.size();
        if (epoch != seen) {
            if (lent) {
                // Sitting out: but copies end long before a large loop does, so look again
                // shortly and join the loop's remaining chunks once the processor is free.
                if (busy_.test(std::memory_order_acquire) &&
                    published_.load(std::memory_order_acquire) == epoch) {
                    std::this_thread::sleep_for(lentPoll);
                    continue;
                }
                seen = epoch;
                continue;
            }
            seen = epoch;
            uint64_t ran;
            {
                RunningPoolScope scope(this);
                ran = work(slot, epoch);
            }
            // Reported once, after the last unit this worker ran in this loop.
            if (ran != 0) {
                slots_[slot].finishedCount.store(ran, std::memory_order_relaxed);
                slots_[slot].finishedEpoch.store(epoch, std::memory_order_release);
            }
            lastActive = Clock::now();
            continue;
        }
        if (stopping_.load(std::memory_order_relaxed))
            return;
        if (!lent && (++spins % 64 != 0 || Clock::now() - lastActive < spin_)) {
            _mm_pause();
            continue;
        }
        uint32_t seq = wakeSeq_.load(std::memory_order_seq_cst);
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        if (published_.load(std::memory_order_seq_cst) == seen && !stopping_.load(std::memory_order_seq_cst))
            wakeSeq_.wait(seq, std::memory_order_seq_cst);
        sleepers_.fetch_sub(1, std::memory_order_seq_cst);
        lastActive = Clock::now();
    }
}

} // namespace morva
