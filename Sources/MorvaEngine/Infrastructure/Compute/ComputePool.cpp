#include "MorvaEngine/Infrastructure/Compute/ComputePool.hpp"

#include <algorithm>
#include <immintrin.h>
#include <sched.h>

namespace morva {

namespace {

constexpr uint64_t closedBit = uint64_t{1} << 31;
constexpr uint64_t maxWorkers = 0x7FFF;

constexpr uint32_t epochOf(uint64_t c) { return static_cast<uint32_t>(c >> 32); }
constexpr bool isClosed(uint64_t c) { return (c & closedBit) != 0; }
constexpr uint32_t wantedOf(uint64_t c) { return static_cast<uint32_t>((c >> 16) & 0x7FFF); }
constexpr uint32_t joinedOf(uint64_t c) { return static_cast<uint32_t>(c & 0xFFFF); }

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

void ComputePool::runChunks() noexcept {
    RunningPoolScope scope(this);
    const Job& job = job_;
    for (;;) {
        uint64_t k = nextChunk_.fetch_add(1, std::memory_order_relaxed);
        if (k >= job.chunks) return;
        uint64_t begin = k * job.grain;
        job.fn(job.context, begin, std::min(job.count, begin + job.grain));
    }
}

void ComputePool::run(uint64_t count, uint64_t grain, ChunkFunction fn, void* context) noexcept {
    if (count == 0) return;
    if (grain == 0) grain = 1;
    uint64_t chunks = count / grain + (count % grain != 0);
    if (chunks == 1 || workers_.empty() || tlsRunningPool == this) return runInline(count, grain, fn, context);
    if (busy_.test_and_set(std::memory_order_acquire)) return runInline(count, grain, fn, context);

    job_ = Job{fn, context, count, grain, chunks};
    nextChunk_.store(0, std::memory_order_relaxed);
    finished_.store(0, std::memory_order_relaxed);
    uint64_t wanted = std::min<uint64_t>(workers_.size(), chunks - 1);
    if (++epoch_ == 0) epoch_ = 1;
    control_.store((uint64_t{epoch_} << 32) | (wanted << 16), std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) {
        wakeSeq_.fetch_add(1, std::memory_order_seq_cst);
        wakeSeq_.notify_all();
    }

    runChunks();

    // No worker may join once the loop is closed; wait for those that did.
    uint32_t joined = joinedOf(control_.fetch_or(closedBit, std::memory_order_acq_rel));
    while (finished_.load(std::memory_order_acquire) != joined) _mm_pause();
    busy_.clear(std::memory_order_release);
}

void ComputePool::workerLoop() {
    using Clock = std::chrono::steady_clock;
    uint32_t seenEpoch = 0;
    auto lastActive = Clock::now();
    unsigned spins = 0;
    for (;;) {
        uint64_t c = control_.load(std::memory_order_acquire);
        if (epochOf(c) != seenEpoch) {
            seenEpoch = epochOf(c);
            while (!isClosed(c) && joinedOf(c) < wantedOf(c)) {
                if (control_.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
                    runChunks();
                    finished_.fetch_add(1, std::memory_order_release);
                    break;
                }
                if (epochOf(c) != seenEpoch) break;
            }
            lastActive = Clock::now();
            continue;
        }
        if (stopping_.load(std::memory_order_relaxed)) return;
        if (++spins % 64 != 0 || Clock::now() - lastActive < spin_) {
            _mm_pause();
            continue;
        }
        uint32_t seq = wakeSeq_.load(std::memory_order_seq_cst);
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        if (epochOf(control_.load(std::memory_order_seq_cst)) == seenEpoch && !stopping_.load(std::memory_order_seq_cst))
            wakeSeq_.wait(seq, std::memory_order_seq_cst);
        sleepers_.fetch_sub(1, std::memory_order_seq_cst);
        lastActive = Clock::now();
    }
}

} // namespace morva
