/*
 * Checks a CPU-run compute device built in the style of a GPU API: buffers, command queues,
 * command buffers, compute and blit encoders, pipelines made from a kernel library, function
 * constants, and picking an entry point by instruction set. The test kernels at the top are
 * registered by name in testLibrary. The fixture gives every test a fresh device with 4 pool
 * threads, a queue and that library. Most tests encode work, commit, then wait, and read the
 * results back from shared buffers. The log buffer used by append_value keeps its entry count in
 * word 0 and the entries after it. Faults are injected through device->faults().
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "MorvaEngine/Infrastructure/Compute/CommandQueue.hpp"
#include "MorvaEngine/Infrastructure/Compute/ComputeDevice.hpp"
#include "MorvaEngine/Infrastructure/Compute/CpuIsa.hpp"

namespace morva {
namespace {

// ---- Test kernels -------------------------------------------------------------------------------

// hits[linear thread id] += 1 for every thread of the grid; bytes 1 holds the grid (w, h, d).
void countThreads(const DispatchArgs& args, GroupRange groups) {
    // Each group clips its extent at the grid edge. The non-uniform grid test relies on this to
    // keep writes inside the buffer and to hit every thread exactly once.
    auto hits = args.buffer<uint32_t>(0);
    const GridSize& grid = args.threadsPerGrid;
    for (uint64_t g = groups.begin; g < groups.end; ++g) {
        GridSize pos = args.groupPosition(g), origin = args.groupOrigin(pos), extent = args.groupExtent(pos);
        for (uint64_t z = 0; z < extent.depth; ++z)
            for (uint64_t y = 0; y < extent.height; ++y)
                for (uint64_t x = 0; x < extent.width; ++x) {
                    // Linear id in x-fastest order. In a 37x11x3 grid, thread (5, 2, 1) gets (1*11
                    // + 2)*37 + 5 = 486.
                    uint64_t id = ((origin.depth + z) * grid.height + origin.height + y) * grid.width +
                                  origin.width + x;
                    hits[id] += 1;
                }
    }
}

// log[1 + log[0]++] = value (one thread group).
void appendValue(const DispatchArgs& args, GroupRange) {
    auto log = args.buffer<uint32_t>(0, 1);
    uint32_t value = args.bytes<uint32_t>(1);
    // Stops when the log has no free word left. A 4*1001-byte log holds a count plus 1000 entries.
    MORVA_CHECK(log[0] + 1 < log.size());
    // The increment is not atomic, so two runs at once could lose an entry. The multi-thread
    // ordering test depends on this to detect overlapping buffers.
    log[1 + log[0]++] = value;
}

// Busy for bytes 1 microseconds, then writes 1 into every byte of buffer 0.
void slowFill(const DispatchArgs& args, GroupRange) {
    // Spins instead of sleeping so the kernel stays running for the whole interval. That gives the
    // drop-mid-flight test a window in which to release its references.
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(args.bytes<uint32_t>(1));
    while (std::chrono::steady_clock::now() < until) {
    }
    auto out = args.buffer<uint8_t>(0);
    std::memset(out.data(), 1, out.size());
}

// out[k] = sum of the bytes of argument entry k (argument buffer at 0, 4 entries).
void sumArguments(const DispatchArgs& args, GroupRange) {
    // Entry pointers and lengths come from whatever the argument encoder stored for binding 0.
    auto entries = args.arguments(0, 4);
    auto out = args.buffer<uint32_t>(1, 4);
    for (size_t k = 0; k < entries.size(); ++k) {
        uint32_t sum = 0;
        // Entry k holds 10+k bytes of value k+1, so entry 2 sums to 12*3 = 36.
        auto* p = static_cast<const uint8_t*>(entries[k].pointer);
        for (uint64_t i = 0; i < entries[k].length; ++i)
            sum += p[i];
        out[k] = sum;
    }
}

// out[0] = which entry point ran (1 scalar, 2 AVX2, 3 AVX-512) x 1000 + constant 5 (+ 100 if
// constant 6 is true).
template <uint32_t Tag> void reportEntry(const DispatchArgs& args, GroupRange) {
    // For example, the AVX2 entry with constant 5 = 3 and constant 6 true writes 2000 + 3 + 100 =
    // 2103.
    args.buffer<uint32_t>(0, 1)[0] = Tag * 1000 + args.constantUInt(5) + (args.constantBool(6) ? 100 : 0);
}
// When constant 5 is 42, only a scalar entry with tag 7 is returned. The test expects 7042
// whatever instruction set is detected. Any other value keeps all three tiers.
KernelEntryPoints specializeReport(const FunctionConstants& constants) {
    if (constants.uint32(5) == 42)
        return {.scalar = reportEntry<7>};
    return {.scalar = reportEntry<1>, .avx2 = reportEntry<2>, .avx512 = reportEntry<3>};
}

// out[g] = a long float reduction over group g's inputs (one output per group).
void groupReduce(const DispatchArgs& args, GroupRange groups) {
    auto in = args.buffer<const float>(0);
    auto out = args.buffer<float>(1);
    uint64_t width = args.threadsPerThreadgroup.width;
    for (uint64_t g = groups.begin; g < groups.end; ++g) {
        float sum = 0;
        // Group g covers indices [g*width, (g+1)*width), clipped to the input size; with width 64,
        // group 2 sums 128..191. Each sum is added in a fixed order by one call, so the result
        // cannot depend on how groups are spread over threads.
        for (uint64_t i = g * width; i < std::min<uint64_t>((g + 1) * width, in.size()); ++i)
            sum += in[i] * 1.0001f;
        out[g] = sum;
    }
}

// One thread group that spreads its own work over the pool: out[i] = 1 + index of the thread that
// ran item i among those seen.
void splitOnPool(const DispatchArgs& args, GroupRange) {
    // The mutex and the seen-list are local to this call. Every chunk registers the thread that
    // ran it under the lock.
    auto out = args.buffer<uint32_t>(0, 64);
    std::mutex mutex;
    std::vector<std::thread::id> seen;
    args.pool->parallelFor(64, 1, [&](uint64_t b, uint64_t e) {
        // The sleep holds each chunk long enough for other workers to take items. Without it, one
        // thread could finish all 64 and the test would see a single thread.
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        std::lock_guard lock(mutex);
        auto id = std::this_thread::get_id();
        auto it = std::find(seen.begin(), seen.end(), id);
        if (it == seen.end())
            it = seen.insert(seen.end(), id);
        for (uint64_t i = b; i < e; ++i)
            out[i] = static_cast<uint32_t>(it - seen.begin()) + 1;
    });
}

// A kernel that spreads a whole grid's work itself: out[0] counts its calls, out[1] and out[2]
// hold the group range of the last one, out[3 + i] = 1 + the thread that ran item i as above.
void splitGrid(const DispatchArgs& args, GroupRange groups) {
    auto out = args.buffer<uint32_t>(0, 3 + 64);
    // The call counter is atomic, so it stays exact even if the kernel were entered on several
    // threads. The test expects exactly 1.
    std::atomic_ref<uint32_t>(out[0]).fetch_add(1);
    out[1] = static_cast<uint32_t>(groups.begin);
    out[2] = static_cast<uint32_t>(groups.end);
    // Copies the args and points binding 0 at the 64 words after the three header words.
    // splitOnPool then writes out[3..66], and its buffer(0, 64) view fits the 256 bytes given.
    DispatchArgs rest = args;
    rest.bindings[0].data = reinterpret_cast<std::byte*>(out.data() + 3);
    rest.bindings[0].length = 64 * 4;
    splitOnPool(rest, groups);
}

ComputeLibraryRef testLibrary() {
    std::vector<KernelDescriptor> kernels;
    kernels.push_back(
        {.name = "count_threads", .entry = {.scalar = countThreads}, .bindings = {bufferBinding(0)}});
    kernels.push_back({.name = "append_value",
                       .entry = {.scalar = appendValue},
                       .bindings = {bufferBinding(0, 4), bytesBinding<uint32_t>(1)},
                       .maxTotalThreadsPerThreadgroup = 256});
    kernels.push_back({.name = "slow_fill",
                       .entry = {.scalar = slowFill},
                       .bindings = {bufferBinding(0), bytesBinding<uint32_t>(1)}});
    kernels.push_back({.name = "sum_arguments",
                       .entry = {.scalar = sumArguments},
                       .bindings = {argumentBufferBinding(0, 4), bufferBinding(1, 16)}});
    kernels.push_back(
        {.name = "split_on_pool", .entry = {.scalar = splitOnPool}, .bindings = {bufferBinding(0, 256)}});
    // With splitsGrid set, the device hands the whole group range to one call instead of dividing
    // it; the split_grid test checks this.
    kernels.push_back({.name = "split_grid",
                       .entry = {.scalar = splitGrid},
                       .bindings = {bufferBinding(0, 4 * (3 + 64))},
                       .splitsGrid = true});
    kernels.push_back({.name = "group_reduce",
                       .entry = {.scalar = groupReduce},
                       .bindings = {bufferBinding(0), bufferBinding(1)}});
    // Constant 5 defaults to 9. The test expects best*1000 + 9 from a run with no values, so
    // constant 6 adds nothing by default.
    kernels.push_back({.name = "report_entry",
                       .entry = {.scalar = reportEntry<1>, .avx2 = reportEntry<2>, .avx512 = reportEntry<3>},
                       .bindings = {bufferBinding(0, 4)},
                       .constants = {uintConstant(5, 9), boolConstant(6)},
                       .specialize = specializeReport});
    return ComputeLibrary::fromKernels(std::move(kernels));
}

class ComputeDeviceTest : public ::testing::Test {
  protected:
    // Each fixture instance gets its own 4-thread device. Tests that need another thread count
    // create their own device.
    std::shared_ptr<ComputeDevice> device = ComputeDevice::create({.threads = 4});
    std::shared_ptr<CommandQueue> queue = device->newCommandQueue();
    ComputeLibraryRef library = testLibrary();

    // The optional limit is passed through as the pipeline's per-group thread limit. The constants
    // test shows it can only lower the kernel's own maximum.
    ComputePipelineRef pipeline(const char* name, const FunctionConstantValues& values = {},
                                std::optional<uint32_t> limit = std::nullopt) {
        return device->newComputePipelineState(library->newFunction(name, values), limit);
    }

    // One command buffer appending `value` to the log.
    std::shared_ptr<CommandBuffer> append(const ComputeBufferRef& log, uint32_t value,
                                          const std::string& label = "") {
        // The label is set before encoding and before commit, so label-based faults can match it.
        // The buffer is returned uncommitted for the caller to commit.
        auto cb = queue->commandBuffer();
        cb->setLabel(label);
        auto* enc = cb->computeCommandEncoder();
        enc->setComputePipelineState(pipeline("append_value"));
        enc->setBuffer(log, 0, 0);
        enc->setBytes(&value, sizeof value, 1);
        // One group of one thread, so the kernel appends exactly one value.
        enc->dispatchThreadgroups({1, 1, 1}, {1, 1, 1});
        enc->endEncoding();
        return cb;
    }
    static std::vector<uint32_t> logged(const ComputeBufferRef& log) {
        auto* p = static_cast<const uint32_t*>(log->contents());
        // Returns log[1 .. 1+log[0]]. This needs shared storage, since contents() is null for
        // private buffers.
        return std::vector<uint32_t>(p + 1, p + 1 + p[0]);
    }
};

// ---- Buffers ------------------------------------------------------------------------------------

TEST_F(ComputeDeviceTest, BuffersSharedPrivateAndNoCopy) {
    // New shared buffers come back zero-filled; the loop below checks all 100 bytes.
    auto shared = device->newBuffer(100);
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->length(), 100u);
    ASSERT_NE(shared->contents(), nullptr);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(static_cast<uint8_t*>(shared->contents())[i], 0);
    shared->setLabel("prefill.q");
    EXPECT_EQ(shared->label(), "prefill.q");

    // A 3 MiB private buffer has no CPU contents pointer, yet storage() still exposes its zeroed
    // bytes.
    auto big = device->newBuffer(3u << 20, StorageMode::gpuPrivate);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->contents(), nullptr);
    EXPECT_EQ(big->storage()[(3u << 20) - 1], std::byte{0});

    const char text[] = "hello";
    auto copy = device->newBuffer(text, sizeof text);
    EXPECT_STREQ(static_cast<const char*>(copy->contents()), "hello");

    // A zero-length request yields null rather than an empty buffer.
    EXPECT_EQ(device->newBuffer(0), nullptr);

    std::vector<uint8_t> memory(4096, 7);
    int released = 0;
    {
        // Wraps the caller's memory without copying. The deallocator receives the original pointer
        // and length.
        auto wrapped = device->newBufferNoCopy(memory.data(), memory.size(), [&](void* p, uint64_t n) {
            EXPECT_EQ(p, memory.data());
            EXPECT_EQ(n, 4096u);
            ++released;
        });
        ASSERT_TRUE(wrapped);
        EXPECT_EQ(wrapped->contents(), memory.data());
        // The copy keeps the buffer alive past reset, so release only happens when the scope ends
        // and the last reference goes.
        auto second = wrapped;
        wrapped.reset();
        EXPECT_EQ(released, 0);
    }
    EXPECT_EQ(released, 1);
    EXPECT_EQ(device->newBufferNoCopy(nullptr, 10, {}), nullptr);

    // The two failures are shared across newBuffer and newBufferNoCopy. The third allocation after
    // this call succeeds again.
    device->faults().failNextBufferAllocations(2);
    EXPECT_EQ(device->newBuffer(16), nullptr);
    EXPECT_EQ(device->newBufferNoCopy(memory.data(), 16, {}), nullptr);
    EXPECT_NE(device->newBuffer(16), nullptr);
}

// ---- Grids --------------------------------------------------------------------------------------

TEST_F(ComputeDeviceTest, EveryThreadOfANonUniformGridRunsOnce) {
    struct Case {
        GridSize grid, group;
        bool threadgroups;
    };
    // {37,11,3} over {8,4,2} needs 5x3x2 groups with partial edge groups, because 37 = 4*8 + 5.
    // The threadgroups case runs 5x7x2 groups of 3x2x1, giving 15x14x2 = 420 threads.
    const Case cases[] = {
        {{1000, 1, 1}, {256, 1, 1}, false}, {{37, 11, 3}, {8, 4, 2}, false}, {{1, 1, 1}, {64, 1, 1}, false},
        {{255, 3, 1}, {16, 16, 1}, false},  {{5, 7, 2}, {3, 2, 1}, true},    {{4096, 1, 1}, {1, 1, 1}, false},
    };
    for (const Case& c : cases) {
        // dispatchThreadgroups takes a group count, so the thread total is grid times group size
        // per axis. dispatchThreads takes the thread count directly.
        GridSize threads = c.threadgroups
                               ? GridSize{c.grid.width * c.group.width, c.grid.height * c.group.height,
                                          c.grid.depth * c.group.depth}
                               : c.grid;
        // The buffer starts zeroed, so any thread run twice or skipped shows up as a count other
        // than 1.
        uint64_t total = threads.width * threads.height * threads.depth;
        auto hits = device->newBuffer(total * 4);
        auto cb = queue->commandBuffer();
        auto* enc = cb->computeCommandEncoder();
        enc->setComputePipelineState(pipeline("count_threads"));
        enc->setBuffer(hits, 0, 0);
        if (c.threadgroups)
            enc->dispatchThreadgroups(c.grid, c.group);
        else
            enc->dispatchThreads(c.grid, c.group);
        enc->endEncoding();
        cb->commit();
        cb->waitUntilCompleted();
        ASSERT_EQ(cb->status(), CommandBufferStatus::completed);
        auto* h = static_cast<const uint32_t*>(hits->contents());
        for (uint64_t i = 0; i < total; ++i)
            ASSERT_EQ(h[i], 1u) << "thread " << i;
    }
}

TEST_F(ComputeDeviceTest, ResultsDoNotDependOnTheThreadCount) {
    std::vector<float> input(64 * 1000);
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = std::sin(static_cast<float>(i)) * 1000.0f;
    std::vector<std::vector<float>> results;
    // Separate devices with 1, 3 and 8 threads run the same 1000 groups of 64. The outputs are
    // then compared bit for bit.
    for (unsigned threads : {1u, 3u, 8u}) {
        auto dev = ComputeDevice::create({.threads = threads});
        auto q = dev->newCommandQueue();
        auto in = dev->newBuffer(input.data(), input.size() * 4);
        auto out = dev->newBuffer(1000 * 4);
        auto cb = q->commandBuffer();
        auto* enc = cb->computeCommandEncoder();
        enc->setComputePipelineState(dev->newComputePipelineState(library->newFunction("group_reduce")));
        enc->setBuffer(in, 0, 0);
        enc->setBuffer(out, 0, 1);
        enc->dispatchThreadgroups({1000, 1, 1}, {64, 1, 1});
        enc->endEncoding();
        cb->commit();
        cb->waitUntilCompleted();
        auto* p = static_cast<const float*>(out->contents());
        results.emplace_back(p, p + 1000);
    }
    EXPECT_EQ(0, std::memcmp(results[0].data(), results[1].data(), 4000));
    EXPECT_EQ(0, std::memcmp(results[0].data(), results[2].data(), 4000));
}

TEST_F(ComputeDeviceTest, AOneGroupKernelMaySplitItsWorkOnThePool) {
    auto out = device->newBuffer(256);
    auto cb = queue->commandBuffer();
    auto* enc = cb->computeCommandEncoder();
    enc->setComputePipelineState(pipeline("split_on_pool"));
    enc->setBuffer(out, 0, 0);
    // A single group of 256 threads, so the kernel is entered once and all spreading comes from
    // its own parallelFor.
    enc->dispatchThreads({256, 1, 1}, {256, 1, 1});
    enc->endEncoding();
    cb->commit();
    cb->waitUntilCompleted();
    auto* p = static_cast<const uint32_t*>(out->contents());
    uint32_t threadsSeen = *std::max_element(p, p + 64);
    EXPECT_GT(threadsSeen, 1u);
    for (int i = 0; i < 64; ++i)
        EXPECT_GE(p[i], 1u);
}

TEST_F(ComputeDeviceTest, AKernelThatSplitsTheGridItselfIsCalledOnceWithAllOfIt) {
    auto out = device->newBuffer(4 * (3 + 64));
    auto cb = queue->commandBuffer();
    auto* enc = cb->computeCommandEncoder();
    enc->setComputePipelineState(pipeline("split_grid"));
    enc->setBuffer(out, 0, 0);
    // 50x3 groups give 150 in total. The kernel is called once with the range [0, 150).
    enc->dispatchThreadgroups({50, 3, 1}, {32, 1, 1});
    enc->endEncoding();
    cb->commit();
    cb->waitUntilCompleted();
    auto* p = static_cast<const uint32_t*>(out->contents());
    EXPECT_EQ(p[0], 1u);
    EXPECT_EQ(p[1], 0u);
    EXPECT_EQ(p[2], 150u);
    EXPECT_GT(*std::max_element(p + 3, p + 3 + 64), 1u) << "its own split still runs on several threads";
    for (int i = 0; i < 64; ++i)
        EXPECT_GE(p[3 + i], 1u);
}

// ---- Executor -----------------------------------------------------------------------------------

TEST_F(ComputeDeviceTest, ThousandCommandBuffersCompleteInCommitOrder) {
    auto log = device->newBuffer(4 * 1001);
    std::vector<std::shared_ptr<CommandBuffer>> buffers;
    for (uint32_t i = 0; i < 1000; ++i) {
        buffers.push_back(append(log, i));
        buffers.back()->commit();
    }
    // Waits only on the last buffer. Completion follows commit order, so every earlier buffer must
    // already report completed.
    buffers.back()->waitUntilCompleted();
    for (auto& cb : buffers)
        EXPECT_EQ(cb->status(), CommandBufferStatus::completed); // no wait needed
    std::vector<uint32_t> expected(1000);
    for (uint32_t i = 0; i < 1000; ++i)
        expected[i] = i;
    EXPECT_EQ(logged(log), expected);
}

// Nobody waits here, so only the executor can run the buffers, including while the pool's workers
// keep every processor busy.
TEST_F(ComputeDeviceTest, BuffersNobodyWaitsForStillComplete) {
    // Replaces the fixture's device and queue. Later lines then use the new device.
    device = ComputeDevice::create({.threads = 0});
    queue = device->newCommandQueue();
    auto log = device->newBuffer(4 * 3);
    std::atomic<bool> stop{false};
    // Keeps the pool saturated so buffers can only finish if the executor runs them despite the
    // load.
    std::thread busy([&] {
        // Back-to-back loops on the pool: its workers never park while this runs.
        while (!stop.load())
            device->pool().parallelFor(1024, 1, [](uint64_t, uint64_t) {});
    });
    std::vector<std::shared_ptr<CommandBuffer>> buffers{append(log, 0), append(log, 1)};
    for (auto& cb : buffers)
        cb->commit();
    // Polls instead of calling waitUntilCompleted, because a waiting thread would run the buffers
    // itself. The 20 s deadline keeps a stuck executor from hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (buffers.back()->status() != CommandBufferStatus::completed &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Must come before join, or the busy thread never exits.
    stop.store(true);
    busy.join();
    EXPECT_EQ(buffers[0]->status(), CommandBufferStatus::completed);
    EXPECT_EQ(buffers[1]->status(), CommandBufferStatus::completed);
    EXPECT_EQ(logged(log), (std::vector<uint32_t>{0, 1}));
}

// Waiting threads run buffers nobody has started; with several committing and waiting at once,
// buffers must still run one at a time (the log's unguarded counter would lose entries otherwise)
// and each thread's buffers in its commit order.
TEST_F(ComputeDeviceTest, WaitersOnSeveralThreadsRunBuffersOneAtATimeInCommitOrder) {
    // 4 threads x 300 buffers give 1200 entries. The log needs 1201 words including the count.
    constexpr uint32_t threads = 4, perThread = 300;
    auto log = device->newBuffer(4 * (threads * perThread + 1));
    std::vector<std::thread> committers;
    for (uint32_t t = 0; t < threads; ++t)
        committers.emplace_back([&, t] {
            std::shared_ptr<CommandBuffer> previous;
            for (uint32_t i = 0; i < perThread; ++i) {
                // The value encodes its thread and order: 605 is thread 2, item 5.
                auto cb = append(log, t * perThread + i);
                cb->commit();
                // Alternate waiting on the newest and on the one before it.
                if (i % 2 == 0)
                    cb->waitUntilCompleted();
                else if (previous)
                    previous->waitUntilCompleted();
                previous = cb;
            }
            // Final wait so every buffer of this thread has run before the thread joins.
            previous->waitUntilCompleted();
        });
    for (auto& c : committers)
        c.join();
    std::vector<uint32_t> got = logged(log);
    // A short log means two buffers ran at once and the unguarded counter lost an entry.
    ASSERT_EQ(got.size(), threads * perThread);
    std::vector<uint32_t> next(threads, 0);
    for (uint32_t value : got) {
        // Each thread's items must appear as 0, 1, 2, … in sequence; next[t] tracks the one
        // expected.
        uint32_t t = value / perThread;
        EXPECT_EQ(value % perThread, next[t]++) << "thread " << t;
    }
}

// A stalled executor starts nothing: committed buffers stay queued, counted as unfinished, until a
// thread waits for them (or a later one) and runs them itself, in commit order.
TEST_F(ComputeDeviceTest, AStalledExecutorLeavesBuffersToTheirWaiters) {
    auto log = device->newBuffer(4 * 4);
    EXPECT_EQ(queue->unfinishedCommandBuffers(), 0u);
    // With executors stalled, committed buffers run only when a thread waits on them.
    device->faults().stallExecutors(true);
    std::vector<std::shared_ptr<CommandBuffer>> buffers{append(log, 0), append(log, 1), append(log, 2)};
    for (auto& cb : buffers)
        cb->commit();
    EXPECT_EQ(queue->unfinishedCommandBuffers(), 3u);
    EXPECT_EQ(logged(log), std::vector<uint32_t>{});
    // Waiting on buffer 1 runs buffers 0 and 1 in commit order but leaves buffer 2 queued.
    buffers[1]->waitUntilCompleted();
    EXPECT_EQ(logged(log), (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(buffers[2]->status(), CommandBufferStatus::committed);
    EXPECT_EQ(queue->unfinishedCommandBuffers(), 1u);
    // Clears the stall. The following wait still finishes buffer 2.
    device->faults().reset();
    buffers[2]->waitUntilCompleted();
    EXPECT_EQ(queue->unfinishedCommandBuffers(), 0u);
    EXPECT_EQ(logged(log), (std::vector<uint32_t>{0, 1, 2}));
}

TEST_F(ComputeDeviceTest, InjectedErrorSkipsTheRestOfItsBufferOnly) {
    auto log = device->newBuffer(64);
    // The fault fires on the buffer labelled layer.1. The test expects the first encoder's 10 to
    // land and the later 11 and 12 to be skipped.
    device->faults().failCommandBuffer("layer.1", 1);

    auto first = queue->commandBuffer();
    first->setLabel("layer.1");
    for (uint32_t v : {10u, 11u, 12u}) {
        auto* enc = first->computeCommandEncoder();
        enc->setComputePipelineState(pipeline("append_value"));
        enc->setBuffer(log, 0, 0);
        enc->setBytes(&v, sizeof v, 1);
        enc->dispatchThreadgroups({1, 1, 1}, {1, 1, 1});
        enc->endEncoding();
    }
    first->commit();
    auto second = append(log, 20, "layer.2");
    second->commit();
    // Waiting on the second buffer is enough, because the first must finish before it.
    second->waitUntilCompleted();

    EXPECT_EQ(first->status(), CommandBufferStatus::error);
    ASSERT_TRUE(first->error());
    EXPECT_EQ(first->error()->code(), ComputeError::Code::commandBufferFailed);
    EXPECT_NE(std::string(first->error()->what()).find("layer.1"), std::string::npos);
    EXPECT_EQ(second->status(), CommandBufferStatus::completed);
    EXPECT_FALSE(second->error());
    EXPECT_EQ(logged(log), (std::vector<uint32_t>{10, 20}));

    // The fault fired once: the same label later succeeds.
    auto again = append(log, 30, "layer.1");
    again->commit();
    again->waitUntilCompleted();
    EXPECT_EQ(again->status(), CommandBufferStatus::completed);

    // Fails the second commit after this call: b errors while a and c still run, so the log gains
    // 40 and 42 only.
    device->faults().failCommitNumber(2);
    auto a = append(log, 40), b = append(log, 41), c = append(log, 42);
    a->commit();
    b->commit();
    c->commit();
    c->waitUntilCompleted();
    EXPECT_EQ(b->status(), CommandBufferStatus::error);
    EXPECT_EQ(logged(log), (std::vector<uint32_t>{10, 20, 30, 40, 42}));
}

TEST_F(ComputeDeviceTest, UnobtainableEncoderRecordsAnErrorInsteadOfSkippingSilently) {
    auto log = device->newBuffer(64);
    auto cb = append(log, 1);
    // append already took its encoder, so only the next request is refused.
    device->faults().failEncoderNumber(1);
    EXPECT_EQ(cb->computeCommandEncoder(), nullptr);
    // Work encoded after the refused encoder does not run either.
    auto* enc = cb->computeCommandEncoder();
    // Once an encoder was refused, the buffer ends in error. The value 2 encoded after it never
    // lands, leaving only 1 in the log.
    ASSERT_NE(enc, nullptr);
    uint32_t v = 2;
    enc->setComputePipelineState(pipeline("append_value"));
    enc->setBuffer(log, 0, 0);
    enc->setBytes(&v, sizeof v, 1);
    enc->dispatchThreadgroups({1, 1, 1}, {1, 1, 1});
    enc->endEncoding();
    cb->commit();
    cb->waitUntilCompleted();
    EXPECT_EQ(cb->status(), CommandBufferStatus::error);
    EXPECT_EQ(cb->error()->code(), ComputeError::Code::encoderUnavailable);
    EXPECT_EQ(logged(log), std::vector<uint32_t>{1});

    // Refuses every encoder kind for buffers labelled tail until the faults are reset.
    device->faults().failEncoders("tail");
    auto tail = queue->commandBuffer();
    tail->setLabel("tail");
    EXPECT_EQ(tail->blitCommandEncoder(), nullptr);
    EXPECT_EQ(tail->computeCommandEncoder(), nullptr);
    device->faults().reset();
    EXPECT_NE(tail->computeCommandEncoder(), nullptr);

    // Only the next command buffer request returns null; the one after succeeds.
    device->faults().failNextCommandBuffers(1);
    EXPECT_EQ(queue->commandBuffer(), nullptr);
    EXPECT_NE(queue->commandBuffer(), nullptr);
}

TEST_F(ComputeDeviceTest, BuffersDroppedMidFlightLiveUntilCompletion) {
    std::atomic<int> released{0};
    // Ownership of the heap vector passes to the deallocator, which deletes it after checking the
    // bytes.
    std::vector<uint8_t>* memory = new std::vector<uint8_t>(8192, 0);
    std::shared_ptr<CommandBuffer> last;
    {
        auto target = device->newBufferNoCopy(memory->data(), memory->size(), [&, memory](void*, uint64_t) {
            // The kernel has written every byte by the time the last reference goes.
            for (uint8_t b : *memory)
                EXPECT_EQ(b, 1);
            delete memory;
            released.fetch_add(1);
        });
        auto cb = queue->commandBuffer();
        auto* enc = cb->computeCommandEncoder();
        enc->setComputePipelineState(pipeline("slow_fill"));
        enc->setBuffer(target, 0, 0);
        // A 20 ms spin keeps the kernel running when the scope below ends.
        uint32_t micros = 20000;
        enc->setBytes(&micros, sizeof micros, 1);
        enc->dispatchThreadgroups({1, 1, 1}, {1, 1, 1});
        enc->endEncoding();
        cb->commit();
        // An empty buffer committed after the fill. Waiting on it implies the fill has completed,
        // because of commit order.
        last = queue->commandBuffer();
        last->commit();
        // The caller drops the buffer, the pipeline and the command buffer while it runs.
    }
    // The test expects the target still held while the spinning kernel runs, even though the
    // caller dropped every reference.
    EXPECT_EQ(released.load(), 0);
    last->waitUntilCompleted();
    EXPECT_EQ(released.load(), 1);
}

TEST_F(ComputeDeviceTest, ArgumentBuffersAndBlitCopies) {
    auto fn = library->newFunction("sum_arguments");
    auto encoder = fn->newArgumentEncoder(0);
    // The argument encoder reports 64 bytes for binding 0's four entries; the argument buffer is
    // sized from that.
    EXPECT_EQ(encoder->encodedLength(), 64u);
    auto args = device->newBuffer(encoder->encodedLength());
    encoder->setArgumentBuffer(args, 0);
    std::vector<ComputeBufferRef> blobs;
    int released = 0;
    for (int k = 0; k < 4; ++k) {
        std::vector<uint8_t> bytes(10 + k, static_cast<uint8_t>(k + 1));
        auto source = device->newBuffer(bytes.data(), bytes.size());
        // Each blob lives in private storage, filled by a blit copy; entry k starts at byte k.
        auto blob = device->newBuffer(bytes.size() + k, StorageMode::gpuPrivate);
        auto cb = queue->commandBuffer();
        auto* blit = cb->blitCommandEncoder();
        blit->copyFromBuffer(source, 0, blob, k, bytes.size());
        blit->endEncoding();
        cb->commit();
        cb->waitUntilCompleted();
        encoder->setBuffer(blob, k, static_cast<uint32_t>(k));
        blobs.push_back(blob);
    }
    auto out = device->newBuffer(16);
    auto cb = queue->commandBuffer();
    auto* enc = cb->computeCommandEncoder();
    enc->setComputePipelineState(device->newComputePipelineState(fn));
    enc->setBuffer(args, 0, 0);
    enc->setBuffer(out, 0, 1);
    for (auto& b : blobs)
        enc->useResource(b, ResourceUsage::read);
    enc->dispatchThreadgroups({1, 1, 1}, {1, 1, 1});
    enc->endEncoding();
    blobs.clear(); // the argument buffer's targets are kept alive by the command buffer
    cb->commit();
    cb->waitUntilCompleted();
    auto* sums = static_cast<const uint32_t*>(out->contents());
    // For example, k = 3 gives 13 bytes of value 4, so 52.
    for (uint32_t k = 0; k < 4; ++k)
        EXPECT_EQ(sums[k], (10 + k) * (k + 1));
    (void)released;
}

// ---- Functions, constants, instruction sets -----------------------------------------------------

TEST_F(ComputeDeviceTest, ConstantsDefaultsSpecializationAndIsaSelection) {
    auto run = [&](const ComputePipelineRef& p) {
        auto out = device->newBuffer(4);
        auto cb = queue->commandBuffer();
        auto* enc = cb->computeCommandEncoder();
        enc->setComputePipelineState(p);
        enc->setBuffer(out, 0, 0);
        enc->dispatchThreadgroups({1, 1, 1}, {1, 1, 1});
        enc->endEncoding();
        cb->commit();
        cb->waitUntilCompleted();
        return *static_cast<const uint32_t*>(out->contents());
    };
    // Assumes the instruction-set enum counts from 0 in the same order as the tags 1, 2, 3.
    uint32_t best = 1 + static_cast<uint32_t>(detectedCpuIsa());
    EXPECT_EQ(run(pipeline("report_entry")), best * 1000 + 9);
    FunctionConstantValues values;
    values.setUInt(5, 3);
    values.setBool(6, true);
    values.setFloat(99, 1.5f); // undeclared: ignored
    // Constant 5 becomes 3 and constant 6 adds 100. The float for index 99 has no declared
    // constant and changes nothing.
    EXPECT_EQ(run(pipeline("report_entry", values)), best * 1000 + 103);
    forceCpuIsaForTesting(CpuIsa::scalar);
    // Forcing scalar selects tag 1 even when the processor supports more.
    EXPECT_EQ(run(pipeline("report_entry", values)), 1103u);
    forceCpuIsaForTesting(std::nullopt);
    FunctionConstantValues special;
    special.setUInt(5, 42);
    EXPECT_EQ(run(pipeline("report_entry", special)), 7042u);

    FunctionConstantValues wrongType;
    wrongType.setFloat(5, 1.0f);
    // A float given for a uint constant throws. An unknown name throws with the two-argument form
    // but yields null with the one-argument form.
    EXPECT_THROW(library->newFunction("report_entry", wrongType), ComputeError);
    EXPECT_THROW(library->newFunction("nope", {}), ComputeError);
    EXPECT_EQ(library->newFunction("nope"), nullptr);

    EXPECT_EQ(pipeline("append_value")->maxTotalThreadsPerThreadgroup(), 256u);
    EXPECT_EQ(pipeline("append_value", {}, 64)->maxTotalThreadsPerThreadgroup(), 64u);
    // A requested limit can lower the kernel's 256 but not raise it, so 4096 comes back as 256.
    EXPECT_EQ(pipeline("append_value", {}, 4096)->maxTotalThreadsPerThreadgroup(), 256u);
    EXPECT_EQ(pipeline("append_value")->threadExecutionWidth(), 32u);

    // Every processor this program runs on has AVX2: the device claims the tensor-op family, and
    // only that one, unless a test denies it.
    EXPECT_TRUE(device->supportsFamily(GpuFamily::apple10));
    // Families are also accepted as raw numbers; per these checks, apple10 is 1010 and 1009 is not
    // claimed.
    EXPECT_TRUE(device->supportsFamily(1010u));
    EXPECT_FALSE(device->supportsFamily(1009u));
    device->claimTensorOpFamilyForTesting(false);
    EXPECT_FALSE(device->supportsFamily(GpuFamily::apple10));
    device->claimTensorOpFamilyForTesting(true);
    EXPECT_TRUE(device->supportsFamily(1010u));
}

// ---- Dispatch checks ----------------------------------------------------------------------------

using ComputeDeviceDeathTest = ComputeDeviceTest;

TEST_F(ComputeDeviceDeathTest, DispatchChecksStopTheProcess) {
    // Threadsafe style re-executes the test binary for each death check. That avoids forking while
    // the pool's threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto log = device->newBuffer(64);
    uint32_t v = 1;
    uint64_t wide = 1;
    // Only dispatches. The binding and size checks fire at dispatch and stop the process before
    // endEncoding.
    auto encodeWith = [&](auto&& bind, GridSize group) {
        auto cb = queue->commandBuffer();
        auto* enc = cb->computeCommandEncoder();
        enc->setComputePipelineState(pipeline("append_value"));
        bind(enc);
        enc->dispatchThreadgroups({1, 1, 1}, group);
    };
    EXPECT_DEATH(encodeWith([&](auto* e) { e->setBuffer(log, 0, 0); }, {1, 1, 1}), "binding 1 is not set");
    // Binding 1 was declared as bytes, so binding a buffer there is rejected.
    EXPECT_DEATH(encodeWith(
                     [&](auto* e) {
                         e->setBuffer(log, 0, 0);
                         e->setBuffer(log, 0, 1);
                     },
                     {1, 1, 1}),
                 "binding 1 must be bytes");
    EXPECT_DEATH(encodeWith(
                     [&](auto* e) {
                         e->setBuffer(log, 0, 0);
                         e->setBytes(&wide, 8, 1);
                     },
                     {1, 1, 1}),
                 "takes 4 bytes, got 8");
    // Offset 62 in a 64-byte buffer leaves 2 bytes, fewer than binding 0's declared 4.
    EXPECT_DEATH(encodeWith(
                     [&](auto* e) {
                         e->setBuffer(log, 62, 0);
                         e->setBytes(&v, 4, 1);
                     },
                     {1, 1, 1}),
                 "needs 4 bytes past its offset");
    // A 16x17 group is 272 threads, over append_value's 256.
    EXPECT_DEATH(encodeWith(
                     [&](auto* e) {
                         e->setBuffer(log, 0, 0);
                         e->setBytes(&v, 4, 1);
                     },
                     {16, 17, 1}),
                 "exceeds the pipeline limit of 256");
    EXPECT_DEATH(device->newComputePipelineState(library->newFunction("append_value"), 0u), "at least 1");
}

} // namespace
} // namespace morva
