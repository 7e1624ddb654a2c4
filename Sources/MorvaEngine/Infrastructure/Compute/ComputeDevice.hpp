#pragma once
// The compute device: our CPU stand-in for the GPU. It makes buffers, the command queue, libraries
// and pipelines, and owns the compute pool that runs every dispatch.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaEngine/Infrastructure/Compute/ComputeBuffer.hpp"
#include "MorvaEngine/Infrastructure/Compute/ComputeLibrary.hpp"
#include "MorvaEngine/Infrastructure/Compute/ComputePool.hpp"

namespace morva {

class CommandQueue;
class CommandBuffer;

// GPU families a caller may ask about (raw values as the platform numbers them).
enum class GpuFamily : uint32_t {
    apple9 = 1009,
    apple10 = 1010, // the family whose tensor operations the tensor-op kernels need
};

// Faults a test can arm to see how callers handle GPU failures. Each counted fault fires once.
class DeviceFaults {
  public:
    // The committed command buffer labelled `label` runs its first `afterCommands` commands, then
    // completes with an error (the rest of it is skipped).
    void failCommandBuffer(std::string label, uint32_t afterCommands = 0);
    // The n-th commit from now (1 = the next) does the same.
    void failCommitNumber(uint64_t n, uint32_t afterCommands = 0);
    // Every encoder asked of a command buffer labelled `label` is refused.
    void failEncoders(std::string label);
    // The n-th encoder asked for from now (1 = the next) is refused.
    void failEncoderNumber(uint64_t n);
    // The next `count` buffer allocations fail (return null).
    void failNextBufferAllocations(uint64_t count);
    // The next `count` command buffers cannot be made (return null).
    void failNextCommandBuffers(uint64_t count);
    // While stalled, no queue's executor thread starts a command buffer: one runs only when a thread
    // waits for it or for a later one, so work nobody waits for stays queued, as on a device that
    // has not got to it yet. Meant for one waiting thread at a time; work left queued when the
    // stall ends runs at the queue's next commit.
    void stallExecutors(bool stalled);
    // Every fault off, the stall included.
    void reset();

    // Device side.
    bool takeBufferAllocationFault();
    bool takeCommandBufferFault();
    bool takeEncoderFault(const std::string& commandBufferLabel);
    std::optional<uint32_t> takeCommitFault(const std::string& label);
    bool executorsStalled() const noexcept { return executorsStalled_.load(std::memory_order_acquire); }

  private:
    struct CommandBufferFault {
        std::optional<std::string> label;
        uint64_t commitNumber = 0;
        uint32_t afterCommands = 0;
    };
    std::atomic<bool> armed_{false};
    std::atomic<bool> executorsStalled_{false};
    std::mutex mutex_;
    std::vector<CommandBufferFault> commandBufferFaults_;
    std::vector<std::string> encoderLabels_;
    std::vector<uint64_t> encoderNumbers_;
    uint64_t encodersSeen_ = 0;
    uint64_t commitsSeen_ = 0;
    uint64_t bufferAllocationFaults_ = 0;
    uint64_t commandBufferCreationFaults_ = 0;
    void rearm();
};

class ComputeDevice : public std::enable_shared_from_this<ComputeDevice> {
  public:
    struct Options {
        unsigned threads = 0; // 0: every processor available
        std::chrono::microseconds spin = ComputePool::defaultSpin;
    };

    // The process-wide default device (made on first use, never destroyed before exit).
    static std::shared_ptr<ComputeDevice> systemDefault();
    // A device of its own (tests, benchmarks).
    static std::shared_ptr<ComputeDevice> create(Options options);

    ~ComputeDevice();

    std::string name() const;

    // Zero-filled buffer; null when the length is 0 or memory runs out.
    ComputeBufferRef newBuffer(uint64_t length, StorageMode mode = StorageMode::shared);
    // Buffer holding a copy of `bytes`.
    ComputeBufferRef newBuffer(const void* bytes, uint64_t length, StorageMode mode = StorageMode::shared);
    // Shared buffer over the caller's memory; `deallocator` (may be empty) runs on the last release.
    // Null (and no deallocator call) when the pointer is null or the length 0.
    ComputeBufferRef newBufferNoCopy(void* pointer, uint64_t length, ComputeBuffer::Deallocator deallocator);

    std::shared_ptr<CommandQueue> newCommandQueue();

    // Compiles kernel source: the text must be exactly one of the kernel units this program was
    // built from (checked by digest); the library then holds that unit's registered kernels.
    // Throws ComputeError(compileFailed) otherwise.
    ComputeLibraryRef newLibrary(std::string_view source, const CompileOptions& options = {});

    // A pipeline for `function`, limited to `maxTotalThreadsPerThreadgroup` threads per group when
    // given (at least 1; the kernel's own limit still applies).
    ComputePipelineRef
    newComputePipelineState(const ComputeFunctionRef& function,
                            std::optional<uint32_t> maxTotalThreadsPerThreadgroup = std::nullopt);

    bool supportsFamily(GpuFamily family) const noexcept;
    bool supportsFamily(uint32_t rawFamily) const noexcept;
    // Whether the device claims the tensor-op family: on processors with AVX2 or better it does (the
    // tensor-op kernels run at full speed there), so production takes the tensor-op paths. Tests
    // deny it to exercise the fallback paths.
    void claimTensorOpFamilyForTesting(bool claimed) noexcept { claimTensorOps_.store(claimed); }

    ComputePool& pool() noexcept { return pool_; }
    DeviceFaults& faults() noexcept { return faults_; }

  private:
    explicit ComputeDevice(const Options& options);
    ComputePool pool_;
    DeviceFaults faults_;
    std::atomic<bool> claimTensorOps_;
};

} // namespace morva
