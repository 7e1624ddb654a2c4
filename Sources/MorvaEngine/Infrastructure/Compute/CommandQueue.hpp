#pragma once
// The command queue, command buffers and encoders.
//
// A command buffer records dispatches and copies; commit() hands it to the queue's executor thread,
// which runs committed buffers one at a time in commit order (each dispatch's thread groups spread
// over the device's compute pool, the executor taking a share). So once a later buffer has
// completed, every earlier one has too and its status and error can be read without waiting.
// A command buffer keeps every buffer it binds, every resource declared with useResource, every
// buffer an argument buffer it binds points at, and every pipeline alive until it completes, even
// when the caller has dropped them (and the command buffer itself).
//
// Every dispatch is checked when it is encoded: the pipeline's declared bindings must be set with
// the right kind and length, and the thread group must fit the pipeline's limit (a broken contract
// stops the process). An encoder that cannot be made (see DeviceFaults) returns null and records an
// error on its command buffer: the commands encoded before it still run, the rest of that buffer
// is skipped, and the buffer completes with the error.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "MorvaEngine/Infrastructure/Compute/ComputeBuffer.hpp"
#include "MorvaEngine/Infrastructure/Compute/ComputeError.hpp"
#include "MorvaEngine/Infrastructure/Compute/ComputeLibrary.hpp"
#include "MorvaEngine/Infrastructure/Compute/KernelAbi.hpp"

namespace morva {

class ComputeDevice;
class CommandBuffer;

enum class CommandBufferStatus : uint8_t { notEnqueued, committed, completed, error };

class ComputeCommandEncoder {
  public:
    void setComputePipelineState(ComputePipelineRef pipeline);
    // Binds `buffer` from byte `offset` on (a null buffer unbinds the index).
    void setBuffer(const ComputeBufferRef& buffer, uint64_t offset, uint32_t index);
    // Binds a copy of `length` bytes (at most 4096), taken now.
    void setBytes(const void* bytes, uint64_t length, uint32_t index);
    // Declares a buffer the kernel reaches indirectly (through an argument buffer).
    void useResource(const ComputeBufferRef& buffer, ResourceUsage usage);
    // A grid of exactly `threadsPerGrid` threads; groups at the far edges are smaller.
    void dispatchThreads(GridSize threadsPerGrid, GridSize threadsPerThreadgroup);
    void dispatchThreadgroups(GridSize threadgroupsPerGrid, GridSize threadsPerThreadgroup);
    void endEncoding();

  private:
    friend class CommandBuffer;
    explicit ComputeCommandEncoder(CommandBuffer& owner) : owner_(owner) {}
    void dispatch(GridSize threads, GridSize groupSize, GridSize groups);
    void reset();

    struct Slot {
        BindingKind kind = BindingKind::none;
        ComputeBufferRef buffer;
        uint64_t offset = 0; // buffer offset, or offset into the command buffer's byte store
        uint64_t length = 0; // bytes length
    };
    CommandBuffer& owner_;
    ComputePipelineRef pipeline_;
    std::array<Slot, maxBindings> slots_{};
    uint32_t setMask_ = 0;
};

class BlitCommandEncoder {
  public:
    void copyFromBuffer(const ComputeBufferRef& source, uint64_t sourceOffset,
                        const ComputeBufferRef& destination, uint64_t destinationOffset, uint64_t size);
    void endEncoding();

  private:
    friend class CommandBuffer;
    explicit BlitCommandEncoder(CommandBuffer& owner) : owner_(owner) {}
    CommandBuffer& owner_;
};

class CommandBuffer : public std::enable_shared_from_this<CommandBuffer> {
  public:
    ~CommandBuffer();
    CommandBuffer(const CommandBuffer&) = delete;
    CommandBuffer& operator=(const CommandBuffer&) = delete;

    std::string label() const;
    void setLabel(std::string label);

    // An encoder valid until its endEncoding(); only one may be open at a time. Null when the
    // device cannot make one, which records an error on this command buffer.
    ComputeCommandEncoder* computeCommandEncoder();
    BlitCommandEncoder* blitCommandEncoder();

    void commit();
    // Blocks until the buffer has run (it must have been committed).
    void waitUntilCompleted();
    CommandBufferStatus status() const noexcept { return status_.load(std::memory_order_acquire); }
    // The error it completed with, once its status is `error`.
    std::optional<ComputeError> error() const;

  private:
    friend class CommandQueue;
    friend class ComputeCommandEncoder;
    friend class BlitCommandEncoder;
    struct QueueCore;
    explicit CommandBuffer(std::shared_ptr<QueueCore> queue);

    struct Binding {
        uint32_t index;
        BindingKind kind;
        ComputeBufferRef buffer;
        uint64_t offset;
        uint64_t length;
    };
    struct Dispatch {
        ComputePipelineRef pipeline;
        GridSize threads, groupSize, groups;
        std::vector<Binding> bindings;
    };
    struct Copy {
        ComputeBufferRef source, destination;
        uint64_t sourceOffset, destinationOffset, size;
    };
    using Command = std::variant<Dispatch, Copy>;

    void requireEncodable() const;
    void recordFailure(ComputeError error); // runs what was encoded so far, skips the rest
    void execute();                         // on the executor or a waiting thread
    void runDispatch(const Dispatch& dispatch);
    void finish(std::optional<ComputeError> error);

    std::shared_ptr<QueueCore> queue_;
    mutable std::mutex labelMutex_;
    std::string label_;
    std::atomic<CommandBufferStatus> status_{CommandBufferStatus::notEnqueued};
    bool encoderOpen_ = false;
    std::unique_ptr<ComputeCommandEncoder> computeEncoder_;
    std::unique_ptr<BlitCommandEncoder> blitEncoder_;
    std::vector<Command> commands_;
    std::vector<std::byte> bytes_;
    std::vector<ComputeBufferRef> retained_;
    std::optional<size_t> failAt_;
    std::optional<ComputeError> pendingError_;
    std::optional<ComputeError> error_; // written before the status turns final
};

class CommandQueue {
  public:
    // Runs every committed command buffer to completion, then stops the executor.
    ~CommandQueue();
    CommandQueue(const CommandQueue&) = delete;
    CommandQueue& operator=(const CommandQueue&) = delete;

    // A new command buffer; null when the device cannot make one.
    std::shared_ptr<CommandBuffer> commandBuffer();
    const std::shared_ptr<ComputeDevice>& device() const noexcept;
    // Nanoseconds (raw monotonic clock) spent running command buffers since the queue was made,
    // summed by label: where the device's time goes.
    std::map<std::string, uint64_t> executionNanosByLabel() const;
    // Committed command buffers that have not completed yet, queued or running.
    uint64_t unfinishedCommandBuffers() const noexcept;

  private:
    friend class ComputeDevice;
    explicit CommandQueue(std::shared_ptr<ComputeDevice> device);
    std::shared_ptr<CommandBuffer::QueueCore> core_;
    std::thread executor_;
};

// Thread groups per chunk of the pool's loop when a dispatch of `groups` thread groups runs on a
// pool of `threads` threads.
uint64_t dispatchGrain(uint64_t groups, unsigned threads) noexcept;

} // namespace morva
