#pragma once
// A block of memory the compute device works on. Shared buffers are visible to the CPU through
// contents(); private buffers are not (contents() is null), like GPU-private memory: fill them with
// kernels or blit copies. A no-copy buffer wraps memory the caller owns and runs its deallocator
// when the last reference goes away. Buffers are reference-counted: command buffers keep every
// buffer they use alive until they complete.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace morva {

enum class StorageMode { shared, gpuPrivate };
enum class ResourceUsage { read, write, readWrite };

class ComputeBuffer;
using ComputeBufferRef = std::shared_ptr<ComputeBuffer>;

class ComputeBuffer {
  public:
    using Deallocator = std::function<void(void* pointer, uint64_t length)>;
    struct Token {
      private:
        Token() = default;
        friend class ComputeDevice;
    };

    ComputeBuffer(Token, std::byte* data, uint64_t length, StorageMode mode, Deallocator deallocator);
    ~ComputeBuffer();
    ComputeBuffer(const ComputeBuffer&) = delete;
    ComputeBuffer& operator=(const ComputeBuffer&) = delete;

    uint64_t length() const noexcept { return length_; }
    StorageMode storageMode() const noexcept { return mode_; }
    // CPU view of a shared buffer; null for a private one.
    void* contents() const noexcept { return mode_ == StorageMode::shared ? data_ : nullptr; }
    // The memory itself, whatever the storage mode (kernels, blit copies and tests).
    std::byte* storage() const noexcept { return data_; }

    std::string label() const;
    void setLabel(std::string label);

    // Argument-buffer bookkeeping: the buffers an argument encoder wrote into this one, so that a
    // command buffer binding it keeps them alive too.
    void setArgumentTarget(uint64_t position, ComputeBufferRef target);
    void appendArgumentTargets(std::vector<ComputeBufferRef>& out) const;

  private:
    std::byte* data_;
    uint64_t length_;
    StorageMode mode_;
    Deallocator deallocator_;
    mutable std::mutex mutex_;
    std::string label_;
    std::atomic<bool> hasArgumentTargets_{false};
    std::map<uint64_t, ComputeBufferRef> argumentTargets_;
};

} // namespace morva
