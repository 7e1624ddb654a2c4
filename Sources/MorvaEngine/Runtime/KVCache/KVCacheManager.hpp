#pragma once
// The attention key and value rows of every layer for one sequence, and the sequence's cursor.
//
// Each layer has one key and one value buffer of FP16 rows (key/value-head-major within a row).
// Full-attention layers keep a row per position up to the context size; sliding-window layers keep
// window + largest prefill chunk rows as a ring, position p living in slot p mod capacity. The
// buffers are page-aligned anonymous memory wrapped without copy, so `reset()` can hand their
// pages back to the system (madvise(MADV_DONTNEED)) while keeping the buffers.
//
// Out-of-range layers, positions, counts and cursor moves are caller contracts that stop the process.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "MorvaEngine/Infrastructure/Compute/ComputeBuffer.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/ArchConfig.hpp"

namespace morva {

class ComputeDevice;

enum class LayerKind { swa, full };

// A read window on one layer's key or value buffer.
struct KVView {
    ComputeBufferRef buffer;
    int64_t offset = 0;          // byte offset of slot 0; always 0
    int64_t stride = 0;          // bytes per row
    int64_t validTokenCount = 0; // positions 0 ..< validTokenCount are valid
    int64_t startSlot = 0;       // slot of the oldest row of a wrapped ring, else 0
};

// Where one row (or the first of a run of rows) is written.
struct KVSlot {
    ComputeBufferRef buffer;
    int64_t offset = 0;
};
struct KVRange {
    ComputeBufferRef buffer;
    int64_t offset = 0;
    int64_t stride = 0;
};

class KVCacheManager final {
  public:
    // Throws ModelError::residentBufferWrapFailed when a buffer cannot be made (nothing is kept).
    KVCacheManager(ComputeDevice& device, ArchConfig config, int64_t maxContext, bool fp16RingEnabled,
                   std::optional<int64_t> slidingWindow, int64_t maxPrefillChunkTokens,
                   std::optional<int64_t> fp16RingCapacityOverride = std::nullopt);
    KVCacheManager(const KVCacheManager&) = delete;
    KVCacheManager& operator=(const KVCacheManager&) = delete;

    const ArchConfig& config() const noexcept { return config_; }
    int64_t maxContext() const noexcept { return maxContext_; }
    bool fp16RingEnabled() const noexcept { return fp16RingEnabled_; }
    int64_t position() const noexcept { return position_; }
    int64_t layerCount() const noexcept { return static_cast<int64_t>(kinds_.size()); }

    int64_t capacity(int64_t layer) const;
    // The ring's capacity on a sliding-window layer kept as a ring, else 0.
    int64_t ringCapacity(int64_t layer) const;
    LayerKind layerKind(int64_t layer) const;
    int64_t stride(int64_t layer) const;
    int64_t bufferLength(int64_t layer) const;

    KVSlot kSlot(int64_t layer, int64_t position) const;
    KVSlot vSlot(int64_t layer, int64_t position) const;
    // `count` rows from `start`; a range must not wrap inside a ring (ask for two ranges instead).
    KVRange kRange(int64_t layer, int64_t start, int64_t count) const;
    KVRange vRange(int64_t layer, int64_t start, int64_t count) const;

    KVView keyView(int64_t layer, int64_t validTokenCount) const;
    KVView valueView(int64_t layer, int64_t validTokenCount) const;
    KVView keyView(int64_t layer) const { return keyView(layer, position_); }
    KVView valueView(int64_t layer) const { return valueView(layer, position_); }
    const ComputeBufferRef& keyBuffer(int64_t layer, int64_t validTokenCount) const;
    const ComputeBufferRef& valueBuffer(int64_t layer, int64_t validTokenCount) const;

    void advance() { advance(1); }
    void advance(int64_t by);
    // Cursor back to 0 and every buffer's pages released to the system (contents become zeros).
    void reset();

  private:
    void checkLayer(int64_t layer) const;
    int64_t slotOffset(int64_t layer, int64_t position) const;
    KVRange range(const std::vector<ComputeBufferRef>& buffers, int64_t layer, int64_t start,
                  int64_t count) const;
    KVView view(const std::vector<ComputeBufferRef>& buffers, int64_t layer, int64_t validTokenCount) const;
    int64_t ringStartSlot(int64_t layer, int64_t validTokenCount) const;

    ArchConfig config_;
    int64_t maxContext_;
    bool fp16RingEnabled_;
    std::vector<ComputeBufferRef> kBuffers_;
    std::vector<ComputeBufferRef> vBuffers_;
    std::vector<int64_t> strides_;
    std::vector<LayerKind> kinds_;
    std::vector<int64_t> capacityTokens_;
    int64_t position_ = 0;
};

} // namespace morva
