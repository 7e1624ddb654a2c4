#pragma once
// The dense weights of model_weights.bin as one device buffer: the payload after the resident
// index is mapped read-only, once, and wrapped without copying. The buffer's deallocator unmaps
// the region, so the mapping lives exactly as long as the last holder of the buffer (this
// object, tensor views, command buffers in flight). The mapping is locked in memory where the
// system allows it (Platform/MemoryLock.hpp); a refusal leaves it unlocked and is reported once.

#include "MorvaEngine/Infrastructure/Compute/ComputeBuffer.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace morva {

class ComputeDevice;

class ResidentBuffer {
  public:
    // Maps [fileOffset, fileOffset + residentSize) of the file. With a descriptor given it is
    // duplicated and never closed here; otherwise the path is opened. The path names the file
    // in errors. Throws ModelError: posixFailed for open/fstat/mmap, indexCorrupt when the
    // range does not lie in a regular file, residentBufferWrapFailed when the device refuses
    // the wrap. A failure leaves no mapping and no descriptor behind.
    ResidentBuffer(const std::string& filePath, uint64_t fileOffset, uint64_t residentSize,
                   ComputeDevice& device, std::optional<int> fileDescriptor = std::nullopt);

    const ComputeBufferRef& buffer() const { return buffer_; }
    // Whether the mapping is locked in memory.
    bool locked() const { return locked_; }

  private:
    ComputeBufferRef buffer_;
    bool locked_ = false;
};

} // namespace morva
