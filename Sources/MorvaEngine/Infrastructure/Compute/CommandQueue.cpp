/*
 * Implements a command queue on the CPU: encoders record Dispatch and Copy commands into a
 * CommandBuffer and check each dispatch's contract as it is encoded. commit() appends the buffer
 * to the shared QueueCore's pending deque. From there either the executor thread or a thread
 * blocked in waitUntilCompleted takes buffers oldest first, one at a time under the `running`
 * flag, and runs them through execute(). finish() then drops everything the buffer held and
 * publishes its final status through an atomic wait/notify. Run times are summed by label under
 * the core's mutex, and the device's fault hooks can refuse a command buffer, an encoder or a
 * commit.
 */
#include "MorvaEngine/Infrastructure/Compute/CommandQueue.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <immintrin.h>
#include <pthread.h>
#include <sched.h>

#include "MorvaEngine/Infrastructure/Compute/ComputeDevice.hpp"
#include "MorvaEngine/Infrastructure/Compute/CpuIsa.hpp"
#include "Platform/Check.hpp"
#include "Platform/MonotonicClock.hpp"

namespace morva {

// State shared through a shared_ptr by the queue, the executor's lambda and every command buffer
// the queue made, so a committed buffer and the executor can still reach it while the CommandQueue
// is being destroyed.
struct CommandBuffer::QueueCore {
    std::shared_ptr<ComputeDevice> device;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::shared_ptr<CommandBuffer>> pending;
    // Mirrors pending.size() and is updated under the mutex, so the executor's spin can poll it
    // without taking the lock.
    std::atomic<uint64_t> pendingCount{0};
    // Incremented in commit and decremented in finish() just before the buffer's status turns
    // final.
    std::atomic<uint64_t> unfinished{0}; // committed and not completed
    bool running = false; // a thread is running a buffer: buffers run one at a time, in commit order
    // Set only by the queue's destructor; commit checks it, and the executor returns only once it
    // is set and nothing is pending.
    bool stopping = false;

    std::map<std::string, uint64_t> executionNanos; // by label, guarded by mutex

    void executorLoop();
    // Runs the pending buffers up to and including `target` on the calling thread, when no buffer
    // is running; returns without running anything otherwise.
    void runThrough(const CommandBuffer* target);
    // Runs a taken buffer (the lock not held); returns its label and how long it ran.
    static std::pair<std::string, uint64_t> run(CommandBuffer& buffer);

  private:
    // Takes the oldest pending buffer and marks the queue running; the lock is held.
    std::shared_ptr<CommandBuffer> takeNext();
};

namespace {

// Upper bound on one setBytes copy, checked there together with a minimum of one byte.
constexpr uint64_t maxSetBytesLength = 4096;
// How long the executor polls pendingCount before it blocks on the condition variable.
constexpr auto executorSpin = std::chrono::microseconds(50);

// Marked noreturn: the checks in dispatch() rely on it, since they are plain ifs with no else, and
// a later one would read a null buffer if an earlier one returned.
[[noreturn]] void dispatchContractFailed(const std::string& message) {
    checkFailed("dispatch check", message.c_str(), __FILE__, __LINE__);
}

// Multiplies width, height and depth and stops the process if the product overflows; for example
// {4, 3, 2} gives 24, and any zero dimension gives 0.
uint64_t checkedProduct(const GridSize& size) {
    uint64_t xy = 0, xyz = 0;
    MORVA_CHECK_MSG(!__builtin_mul_overflow(size.width, size.height, &xy) &&
                        !__builtin_mul_overflow(xy, size.depth, &xyz),
                    "grid size overflows");
    return xyz;
}

// Rounds up without computing a + b - 1, which could overflow: ceilDiv(10, 4) is 2 + 1 = 3. b must
// not be zero, and both callers first check that every group dimension is positive.
uint64_t ceilDiv(uint64_t a, uint64_t b) {
    return a / b + (a % b != 0);
}

} // namespace

// ---- CommandQueue -------------------------------------------------------------------------------

CommandQueue::CommandQueue(std::shared_ptr<ComputeDevice> device)
    : core_(std::make_shared<CommandBuffer::QueueCore>()) {
    // The device is set before the thread starts, so the executor sees it.
    core_->device = std::move(device);
    // The lambda holds its own copy of the core, so the core stays alive until the thread returns.
    executor_ = std::thread([core = core_] { core->executorLoop(); });
}

// The executor's wait predicate is true once stopping is set, even while the stall fault holds,
// and the executor keeps taking buffers until pending is empty; join therefore returns only after
// every committed buffer has run.
CommandQueue::~CommandQueue() {
    {
        std::lock_guard lock(core_->mutex);
        core_->stopping = true;
    }
    core_->wake.notify_all();
    executor_.join();
}

// Returns a copy taken under the lock, a snapshot that later runs do not change.
std::map<std::string, uint64_t> CommandQueue::executionNanosByLabel() const {
    std::lock_guard lock(core_->mutex);
    return core_->executionNanos;
}

const std::shared_ptr<ComputeDevice>& CommandQueue::device() const noexcept {
    return core_->device;
}

// This acquire load pairs with the release decrement in finish().
uint64_t CommandQueue::unfinishedCommandBuffers() const noexcept {
    return core_->unfinished.load(std::memory_order_acquire);
}

// The constructor is private, so make_shared cannot reach it. shared_from_this in commit() needs
// the buffer to be owned by a shared_ptr, which this creation path provides.
std::shared_ptr<CommandBuffer> CommandQueue::commandBuffer() {
    if (core_->device->faults().takeCommandBufferFault())
        return nullptr;
    return std::shared_ptr<CommandBuffer>(new CommandBuffer(core_));
}

// The caller holds the lock, pending is not empty, and the caller must clear `running` after
// running the buffer, or every other taker stays blocked.
std::shared_ptr<CommandBuffer> CommandBuffer::QueueCore::takeNext() {
    std::shared_ptr<CommandBuffer> next = std::move(pending.front());
    pending.pop_front();
    pendingCount.fetch_sub(1, std::memory_order_relaxed);
    running = true;
    return next;
}

void CommandBuffer::QueueCore::executorLoop() {
    // The executor runs under the batch policy, whose wake-ups preempt no running thread. A commit
    // is mostly followed by a wait that runs the buffer on the committing thread, and on a machine
    // whose processors are all busy (the pool's workers spin between dispatches) waking the
    // executor at the normal policy preempted that thread or a worker: measured, a commit took
    // about 25 us and the buffer's first dispatch started 10 us late. A refusal only costs speed.
    sched_param param{};
    (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
    for (;;) {
        // Spin a little first: the next buffer of a step usually follows within microseconds.
        auto spinUntil = std::chrono::steady_clock::now() + executorSpin;
        // Polls without the lock for up to executorSpin, so a commit that follows soon is taken
        // without a sleep and a wake-up.
        while (pendingCount.load(std::memory_order_acquire) == 0 &&
               std::chrono::steady_clock::now() < spinUntil)
            _mm_pause();
        std::shared_ptr<CommandBuffer> next;
        {
            std::unique_lock lock(mutex);
            // Takes a buffer only when no thread is running one, because a thread in runThrough
            // may hold the queue. A stopping queue wakes the executor even while the stall fault
            // holds.
            wake.wait(lock, [&] {
                return !running && (stopping || (!pending.empty() && !device->faults().executorsStalled()));
            });
            // Reached with pending empty only when stopping. If buffers are still pending the loop
            // goes on running them.
            if (pending.empty())
                return;
            next = takeNext();
        }
        // Runs without the lock so other threads can commit meanwhile.
        const auto [label, nanos] = run(*next);
        {
            std::lock_guard lock(mutex);
            // running is cleared under the lock before the notify, so a thread that wakes sees the
            // queue free.
            running = false;
            executionNanos[label] += nanos;
        }
        // A thread waiting for a later buffer may want to run it itself.
        wake.notify_all();
    }
}

// The time covers execute() including finish(), read on the raw monotonic clock.
std::pair<std::string, uint64_t> CommandBuffer::QueueCore::run(CommandBuffer& buffer) {
    std::string label = buffer.label();
    const uint64_t start = monotonicRawNanos();
    buffer.execute();
    return {std::move(label), monotonicRawNanos() - start};
}

// Does nothing if a buffer is running or the target is no longer pending, for example because the
// executor has taken it. The caller then waits on the status instead. With pending [A, B, C] and
// target B, this runs A and then B, and leaves C to the executor.
void CommandBuffer::QueueCore::runThrough(const CommandBuffer* target) {
    std::unique_lock lock(mutex);
    if (running ||
        std::none_of(pending.begin(), pending.end(), [&](const auto& b) { return b.get() == target; }))
        return;
    // While this thread runs buffers the queue is marked running, so nobody else takes any and the
    // target stays behind the ones taken here.
    for (bool reached = false; !reached;) {
        // Each iteration holds the lock from the previous re-lock through this take, so briefly
        // clearing `running` at the end of the loop lets no other thread take a buffer in between.
        std::shared_ptr<CommandBuffer> next = takeNext();
        reached = next.get() == target;
        // The lock is released around the run so commits from other threads can proceed.
        lock.unlock();
        const auto [label, nanos] = run(*next);
        lock.lock();
        running = false;
        executionNanos[label] += nanos;
    }
    // The executor sleeps while a waiting thread runs buffers; wake it only for what is left.
    const bool more = !pending.empty();
    lock.unlock();
    if (more)
        wake.notify_all();
}

// ---- CommandBuffer ------------------------------------------------------------------------------

CommandBuffer::CommandBuffer(std::shared_ptr<QueueCore> queue) : queue_(std::move(queue)) {}

CommandBuffer::~CommandBuffer() = default;

// The label is read on the executor thread while its owner may set it, hence the mutex.
std::string CommandBuffer::label() const {
    std::lock_guard lock(labelMutex_);
    return label_;
}

void CommandBuffer::setLabel(std::string label) {
    std::lock_guard lock(labelMutex_);
    label_ = std::move(label);
}

// Encoding is allowed only before commit, and only with no encoder open.
void CommandBuffer::requireEncodable() const {
    MORVA_CHECK_MSG(status() == CommandBufferStatus::notEnqueued, "command buffer already committed");
    MORVA_CHECK_MSG(!encoderOpen_, "another encoder of this command buffer is still open");
}

// The first failure wins: failAt_ is the number of commands encoded so far, and execute() runs
// only commands before that index.
void CommandBuffer::recordFailure(ComputeError error) {
    if (failAt_)
        return;
    failAt_ = commands_.size();
    pendingError_ = std::move(error);
}

// On a fault encoderOpen_ stays false, so the caller may still ask for another encoder. The
// encoder object is made once and reused, and endEncoding resets it.
ComputeCommandEncoder* CommandBuffer::computeCommandEncoder() {
    requireEncodable();
    if (queue_->device->faults().takeEncoderFault(label())) {
        recordFailure(
            ComputeError(ComputeError::Code::encoderUnavailable,
                         "compute command encoder unavailable on command buffer \"" + label() + "\""));
        return nullptr;
    }
    if (!computeEncoder_)
        computeEncoder_.reset(new ComputeCommandEncoder(*this));
    encoderOpen_ = true;
    return computeEncoder_.get();
}

BlitCommandEncoder* CommandBuffer::blitCommandEncoder() {
    requireEncodable();
    if (queue_->device->faults().takeEncoderFault(label())) {
        recordFailure(ComputeError(ComputeError::Code::encoderUnavailable,
                                   "blit command encoder unavailable on command buffer \"" + label() + "\""));
        return nullptr;
    }
    if (!blitEncoder_)
        blitEncoder_.reset(new BlitCommandEncoder(*this));
    encoderOpen_ = true;
    return blitEncoder_.get();
}

// A commit fault moves the cut point to the earlier of its index, clamped to the command count,
// and any earlier failure. With 10 commands, a fault after 4 and an encoder failure at 6, failAt_
// becomes 4 and the injected-fault error replaces the encoder error.
void CommandBuffer::commit() {
    requireEncodable();
    std::string name = label();
    if (auto after = queue_->device->faults().takeCommitFault(name)) {
        size_t at = std::min<size_t>(*after, commands_.size());
        if (!failAt_ || at < *failAt_) {
            failAt_ = at;
            pendingError_ = ComputeError(ComputeError::Code::commandBufferFailed,
                                         "command buffer \"" + name + "\" failed: injected fault");
        }
    }
    // Argument buffers hold raw entries; keep what they point at alive with the rest.
    for (const Command& command : commands_)
        if (const auto* d = std::get_if<Dispatch>(&command))
            for (const Binding& b : d->bindings)
                if (b.buffer)
                    b.buffer->appendArgumentTargets(retained_);

    // The pending deque owns the buffer from here, so it still runs if the caller drops it.
    auto self = shared_from_this();
    {
        std::lock_guard lock(queue_->mutex);
        MORVA_CHECK_MSG(!queue_->stopping, "commit on a command queue that is being released");
        // The status is set under the same lock as the push, so runThrough never finds a pending
        // buffer that still reads notEnqueued.
        status_.store(CommandBufferStatus::committed, std::memory_order_release);
        queue_->pending.push_back(std::move(self));
        // This release increment pairs with the executor's acquire poll during its spin.
        queue_->pendingCount.fetch_add(1, std::memory_order_release);
        queue_->unfinished.fetch_add(1, std::memory_order_relaxed);
    }
    // Only the executor waits on `wake`, so one notification is enough.
    queue_->wake.notify_one();
}

void CommandBuffer::waitUntilCompleted() {
    CommandBufferStatus s = status();
    MORVA_CHECK_MSG(s != CommandBufferStatus::notEnqueued,
                    "waiting for a command buffer that was never committed");
    // A buffer no thread has started yet runs here: committing and then waiting (a decode step)
    // then costs no hand-off to the executor and no wake-up of this thread afterwards.
    if (s == CommandBufferStatus::committed) {
        // Runs the buffer and everything committed before it on this thread if the queue is idle.
        // Otherwise the wait below waits for whoever holds it.
        queue_->runThrough(this);
        s = status();
    }
    while (s == CommandBufferStatus::committed) {
        // Blocks until status_ differs from s; finish() calls notify_all after storing the final
        // status.
        status_.wait(s, std::memory_order_acquire);
        s = status();
    }
}

// error_ is written before the release store of the final status, so this acquire read sees it.
std::optional<ComputeError> CommandBuffer::error() const {
    if (status() != CommandBufferStatus::error)
        return std::nullopt;
    return error_;
}

void CommandBuffer::execute() {
    // Example: failAt_ 3 with 5 commands runs commands 0 to 2. failAt_ can exceed the command
    // count only through recordFailure, which is why it is clamped.
    size_t end = failAt_ ? std::min(*failAt_, commands_.size()) : commands_.size();
    for (size_t i = 0; i < end; ++i) {
        if (const auto* d = std::get_if<Dispatch>(&commands_[i])) {
            runDispatch(*d);
        } else {
            const Copy& c = std::get<Copy>(commands_[i]);
            // memmove because source and destination may be the same buffer with overlapping
            // ranges.
            std::memmove(c.destination->storage() + c.destinationOffset, c.source->storage() + c.sourceOffset,
                         c.size);
        }
    }
    finish(failAt_ ? std::move(pendingError_) : std::nullopt);
}

// Bindings become raw pointers only now: a buffer binding points at storage plus offset with the
// remaining length, and a bytes binding points into bytes_, which no longer grows once the buffer
// is committed.
void CommandBuffer::runDispatch(const Dispatch& d) {
    ComputePool& pool = queue_->device->pool();
    DispatchArgs args;
    args.threadsPerGrid = d.threads;
    args.threadsPerThreadgroup = d.groupSize;
    args.threadgroupsPerGrid = d.groups;
    args.constants = &d.pipeline->function()->constants();
    args.pool = &pool;
    // Shared by every queue in the process, so each dispatch gets a distinct serial.
    static std::atomic<uint64_t> nextSerial{1};
    args.dispatchSerial = nextSerial.fetch_add(1, std::memory_order_relaxed);
    for (const Binding& b : d.bindings) {
        if (b.kind == BindingKind::buffer)
            args.bindings[b.index] = {BindingKind::buffer, b.buffer->storage() + b.offset,
                                      b.buffer->length() - b.offset};
        else
            args.bindings[b.index] = {BindingKind::bytes, bytes_.data() + b.offset, b.length};
    }
    // Picks the kernel variant built for the CPU's instruction set.
    KernelFunction fn = d.pipeline->function()->entryPoints().select(activeCpuIsa());
    uint64_t groups = args.threadgroupCount();
    // Such kernels get the whole group range in one call on this thread instead of chunks spread
    // through the pool.
    if (d.pipeline->function()->descriptor().splitsGrid)
        return fn(args, GroupRange{0, groups});
    pool.parallelFor(groups, dispatchGrain(groups, pool.threadCount()), [&](uint64_t begin, uint64_t end) {
        fn(args, GroupRange{begin, end});
    });
}

// Examples: 1000 groups on 8 threads gives 1000 / 32 = 31 per chunk; 10 groups gives 0, raised to
// 1; 100000 groups gives 3125, lowered to 64.
uint64_t dispatchGrain(uint64_t groups, unsigned threads) noexcept {
    // About four chunks per thread (more or fewer measured slower on mid-sized grids), but at most
    // kMaxGroupsPerChunk thread groups each, so that a thread that finishes early can take over
    // small parts of a large grid (the logits head) from a slower one.
    constexpr uint64_t kMaxGroupsPerChunk = 64;
    return std::clamp<uint64_t>(groups / (uint64_t{threads} * 4), 1, kMaxGroupsPerChunk);
}

void CommandBuffer::finish(std::optional<ComputeError> error) {
    // Release everything the work held before anyone waiting can observe completion.
    commands_.clear();
    // shrink_to_fit frees the command storage itself, not just its contents.
    commands_.shrink_to_fit();
    retained_.clear();
    bytes_.clear();
    error_ = std::move(error);
    // Decremented before the status store, so a thread that sees the buffer complete no longer
    // finds it counted as unfinished.
    queue_->unfinished.fetch_sub(1, std::memory_order_release);
    status_.store(error_ ? CommandBufferStatus::error : CommandBufferStatus::completed,
                  std::memory_order_release);
    status_.notify_all();
}

// ---- ComputeCommandEncoder ----------------------------------------------------------------------

void ComputeCommandEncoder::reset() {
    // Clears only the slots the mask marks as set, dropping the buffer references the encoder
    // held.
    pipeline_.reset();
    for (uint32_t i = 0; i < maxBindings; ++i)
        if (setMask_ & (1u << i))
            slots_[i] = Slot{};
    setMask_ = 0;
}

void ComputeCommandEncoder::setComputePipelineState(ComputePipelineRef pipeline) {
    MORVA_CHECK(owner_.encoderOpen_);
    MORVA_CHECK(pipeline != nullptr);
    pipeline_ = std::move(pipeline);
}

void ComputeCommandEncoder::setBuffer(const ComputeBufferRef& buffer, uint64_t offset, uint32_t index) {
    MORVA_CHECK(owner_.encoderOpen_);
    MORVA_CHECK_MSG(index < maxBindings, "binding index out of range");
    // A null buffer unbinds the index; an offset equal to the length binds an empty range.
    if (!buffer) {
        slots_[index] = Slot{};
        setMask_ &= ~(1u << index);
        return;
    }
    MORVA_CHECK_MSG(offset <= buffer->length(), "buffer offset past the end of the buffer");
    slots_[index] = Slot{BindingKind::buffer, buffer, offset, 0};
    setMask_ |= 1u << index;
}

void ComputeCommandEncoder::setBytes(const void* bytes, uint64_t length, uint32_t index) {
    MORVA_CHECK(owner_.encoderOpen_);
    MORVA_CHECK_MSG(index < maxBindings, "binding index out of range");
    MORVA_CHECK_MSG(length > 0 && length <= maxSetBytesLength, "setBytes takes 1 to 4096 bytes");
    auto& store = owner_.bytes_;
    // Each copy starts on a 16-byte boundary: with 20 bytes stored, the next copy goes at 32.
    // Slots keep offsets, not pointers, because later resizes may move the store.
    uint64_t offset = (store.size() + 15) / 16 * 16;
    store.resize(offset + length);
    std::memcpy(store.data() + offset, bytes, length);
    slots_[index] = Slot{BindingKind::bytes, nullptr, offset, length};
    setMask_ |= 1u << index;
}

// The usage is ignored; the buffer is only kept alive until the command buffer finishes.
void ComputeCommandEncoder::useResource(const ComputeBufferRef& buffer, ResourceUsage) {
    MORVA_CHECK(owner_.encoderOpen_);
    if (buffer)
        owner_.retained_.push_back(buffer);
}

// Example: a width of 100 with groups 32 wide gives 4 groups, the last covering 4 threads.
void ComputeCommandEncoder::dispatchThreads(GridSize threadsPerGrid, GridSize threadsPerThreadgroup) {
    MORVA_CHECK_MSG(threadsPerThreadgroup.width > 0 && threadsPerThreadgroup.height > 0 &&
                        threadsPerThreadgroup.depth > 0,
                    "empty thread group");
    GridSize groups{ceilDiv(threadsPerGrid.width, threadsPerThreadgroup.width),
                    ceilDiv(threadsPerGrid.height, threadsPerThreadgroup.height),
                    ceilDiv(threadsPerGrid.depth, threadsPerThreadgroup.depth)};
    dispatch(threadsPerGrid, threadsPerThreadgroup, groups);
}

void ComputeCommandEncoder::dispatchThreadgroups(GridSize threadgroupsPerGrid,
                                                 GridSize threadsPerThreadgroup) {
    MORVA_CHECK_MSG(threadsPerThreadgroup.width > 0 && threadsPerThreadgroup.height > 0 &&
                        threadsPerThreadgroup.depth > 0,
                    "empty thread group");
    // The thread count is groups times group size in each dimension, checked for overflow.
    GridSize threads{};
    MORVA_CHECK(
        !__builtin_mul_overflow(threadgroupsPerGrid.width, threadsPerThreadgroup.width, &threads.width) &&
        !__builtin_mul_overflow(threadgroupsPerGrid.height, threadsPerThreadgroup.height, &threads.height) &&
        !__builtin_mul_overflow(threadgroupsPerGrid.depth, threadsPerThreadgroup.depth, &threads.depth));
    dispatch(threads, threadsPerThreadgroup, threadgroupsPerGrid);
}

void ComputeCommandEncoder::dispatch(GridSize threads, GridSize groupSize, GridSize groups) {
    MORVA_CHECK(owner_.encoderOpen_);
    MORVA_CHECK_MSG(pipeline_ != nullptr, "dispatch without a compute pipeline");
    const KernelDescriptor& kernel = pipeline_->function()->descriptor();
    uint64_t groupThreads = checkedProduct(groupSize);
    // A group's size is the product of its dimensions: 16 by 16 by 1 is 256 threads.
    if (groupThreads > pipeline_->maxTotalThreadsPerThreadgroup())
        dispatchContractFailed(kernel.name + ": thread group of " + std::to_string(groupThreads) +
                               " threads exceeds the pipeline limit of " +
                               std::to_string(pipeline_->maxTotalThreadsPerThreadgroup()));
    for (const BindingDecl& decl : kernel.bindings) {
        const Slot& slot = slots_[decl.index];
        // The kind test comes first, so the buffer is read only for a buffer slot. A buffer
        // binding needs at least the declared bytes past its offset, while a bytes binding needs
        // exactly the declared length.
        bool ok = slot.kind == decl.kind &&
                  (decl.kind == BindingKind::bytes ? slot.length == decl.byteLength
                                                   : slot.buffer->length() - slot.offset >= decl.byteLength);
        if (ok)
            continue;
        std::string where = kernel.name + " binding " + std::to_string(decl.index);
        if (slot.kind == BindingKind::none)
            dispatchContractFailed(where + " is not set");
        if (slot.kind != decl.kind)
            dispatchContractFailed(
                where + (decl.kind == BindingKind::buffer ? " must be a buffer" : " must be bytes"));
        if (decl.kind == BindingKind::bytes)
            dispatchContractFailed(where + " takes " + std::to_string(decl.byteLength) + " bytes, got " +
                                   std::to_string(slot.length));
        dispatchContractFailed(where + " needs " + std::to_string(decl.byteLength) +
                               " bytes past its offset, has " +
                               std::to_string(slot.buffer->length() - slot.offset));
    }
    // An empty grid passes every check but records nothing.
    if (checkedProduct(threads) == 0)
        return;
    // Only the overflow check matters here; the product is discarded.
    checkedProduct(groups);

    CommandBuffer::Dispatch d{pipeline_, threads, groupSize, groups, {}};
    d.bindings.reserve(static_cast<size_t>(__builtin_popcount(setMask_)));
    // Copies every set slot, including slots the kernel does not declare, so their buffers are
    // also kept alive.
    for (uint32_t i = 0; i < maxBindings; ++i)
        if (setMask_ & (1u << i))
            d.bindings.push_back({i, slots_[i].kind, slots_[i].buffer, slots_[i].offset, slots_[i].length});
    owner_.commands_.emplace_back(std::move(d));
}

void ComputeCommandEncoder::endEncoding() {
    MORVA_CHECK(owner_.encoderOpen_);
    // Clears the pipeline and bindings, so the next use of this encoder starts empty.
    reset();
    owner_.encoderOpen_ = false;
}

// ---- BlitCommandEncoder -------------------------------------------------------------------------

void BlitCommandEncoder::copyFromBuffer(const ComputeBufferRef& source, uint64_t sourceOffset,
                                        const ComputeBufferRef& destination, uint64_t destinationOffset,
                                        uint64_t size) {
    MORVA_CHECK(owner_.encoderOpen_);
    MORVA_CHECK(source && destination);
    uint64_t sourceEnd = 0, destinationEnd = 0;
    // The sums are overflow-checked before they are compared with the buffer lengths, so a huge
    // offset cannot wrap into range.
    MORVA_CHECK_MSG(!__builtin_add_overflow(sourceOffset, size, &sourceEnd) &&
                        sourceEnd <= source->length() &&
                        !__builtin_add_overflow(destinationOffset, size, &destinationEnd) &&
                        destinationEnd <= destination->length(),
                    "blit copy out of range");
    // A zero-size copy is range-checked but not recorded.
    if (size == 0)
        return;
    owner_.commands_.emplace_back(
        CommandBuffer::Copy{source, destination, sourceOffset, destinationOffset, size});
}

void BlitCommandEncoder::endEncoding() {
    MORVA_CHECK(owner_.encoderOpen_);
    // There is no state to reset; the next blit encoder may be opened at once.
    owner_.encoderOpen_ = false;
}

} // namespace morva
