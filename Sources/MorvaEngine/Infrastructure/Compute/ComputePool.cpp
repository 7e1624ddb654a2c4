#include "MorvaEngine/Infrastructure/Compute/ComputePool.hpp"

#include <algorithm>
#include <immintrin.h>
#include <sched.h>

namespace morva {

namespace {

constexpr uint64_t closed = 0xFFFFFFFFu;
constexpr uint64_t maxWorkers = 1023;

// The pool whose chunks the current thread is running, if any.
thread_local const ComputePool* tlsRunningPool = nullptr;

struct RunningPoolScope {
    const ComputePool* previous;
    explicit RunningPoolScope(const ComputePool* pool) : previous(tlsRunningPool) { tlsRunningPool = pool; }
    ~RunningPoolScope() { tlsRunningPool = previous; }
};

} // namespace

unsigned ComputePool::availableProcessors() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

ComputePool::ComputePool(unsigned threads, std::chrono::microseconds spin) : spin_(spin) {
    if (threads == 0) threads = availableProcessors();
    uint64_t workers = std::min<uint64_t>(threads - 1, maxWorkers);
    workers_.reserve(workers);
    for (uint64_t i = 0; i < workers; ++i) workers_.emplace_back([this] { workerLoop(); });
}

ComputePool::~ComputePool() {
    stopping_.store(true, std::memory_order_seq_cst);
    wakeSeq_.fetch_add(1, std::memory_order_seq_cst);
    wakeSeq_.notify_all();
    for (auto& worker : workers_) worker.join();
}

void ComputePool::runInline(uint64_t count, uint64_t grain, ChunkFunction fn, void* context) noexcept {
    for (uint64_t begin = 0; begin < count; begin += grain) fn(context, begin, std::min(count, begin + grain));
}

void ComputePool::runChunk(uint64_t k) noexcept {
    uint64_t begin = k * job_.grain;
    job_.fn(job_.context, begin, std::min(job_.count, begin + job_.grain));
    done_.fetch_add(1, std::memory_order_release);
}

void ComputePool::run(uint64_t count, uint64_t grain, ChunkFunction fn, void* context) noexcept {
    if (count == 0) return;
    if (grain == 0) grain = 1;
    uint64_t chunks = count / grain + (count % grain != 0);
    if (chunks == 1 || workers_.empty() || tlsRunningPool == this || chunks >= closed)
        return runInline(count, grain, fn, context);
    if (busy_.test_and_set(std::memory_order_acquire)) return runInline(count, grain, fn, context);

    // The previous loop left control_ closed, so nobody reads the job while it is written.
    job_ = Job{fn, context, count, grain};
    chunks_.store(chunks, std::memory_order_relaxed);
    done_.store(0, std::memory_order_relaxed);
    if (++epoch_ == 0) epoch_ = 1;
    uint64_t epochBits = uint64_t{epoch_} << 32;
    control_.store(epochBits, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) {
        wakeSeq_.fetch_add(1, std::memory_order_seq_cst);
        wakeSeq_.notify_all();
    }

    {
        RunningPoolScope scope(this);
        for (;;) {
            uint64_t k = control_.fetch_add(1, std::memory_order_acq_rel) & 0xFFFFFFFFu;
            if (k >= chunks) break;
            runChunk(k);
        }
    }
    // Every chunk is claimed; wait for those still running elsewhere.
    for (unsigned spins = 0; done_.load(std::memory_order_acquire) != chunks; ++spins) {
        if (spins < 4096)
            _mm_pause();
        else
            std::this_thread::yield(); // a preempted worker may need this core
    }
    control_.store(epochBits | closed, std::memory_order_release);
    busy_.clear(std::memory_order_release);
}

void ComputePool::workerLoop() {
    using Clock = std::chrono::steady_clock;
    auto lastActive = Clock::now();
    unsigned spins = 0;
    auto claimable = [this](uint64_t c) {
        uint64_t k = c & 0xFFFFFFFFu;
        return k != closed && k < chunks_.load(std::memory_order_acquire);
    };
    for (;;) {
        uint64_t c = control_.load(std::memory_order_acquire);
        if (claimable(c)) {
            if (control_.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel, std::memory_order_relaxed)) {
                RunningPoolScope scope(this);
                runChunk(c & 0xFFFFFFFFu);
                lastActive = Clock::now();
            }
            continue;
        }
        if (stopping_.load(std::memory_order_relaxed)) return;
        if (++spins % 64 != 0 || Clock::now() - lastActive < spin_) {
            _mm_pause();
            continue;
        }
        uint32_t seq = wakeSeq_.load(std::memory_order_seq_cst);
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        if (!claimable(control_.load(std::memory_order_seq_cst)) && !stopping_.load(std::memory_order_seq_cst))
            wakeSeq_.wait(seq, std::memory_order_seq_cst);
        sleepers_.fetch_sub(1, std::memory_order_seq_cst);
        lastActive = Clock::now();
    }
}

} // namespace morva
