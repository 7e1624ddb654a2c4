/*
 * Builds one key buffer and one value buffer per layer, sizing each from the layer's kind and
 * whether the FP16 ring is on. Maps sequence positions to byte offsets in those buffers as
 * position modulo the layer's capacity. Slots locate single rows, ranges locate runs that must not
 * wrap, and views describe what attention may read. All of them read the same per-layer vectors
 * filled once in the constructor. The cursor moves only through advance and reset, and reset also
 * drops the buffers' pages.
 */
#include "MorvaEngine/Runtime/KVCache/KVCacheManager.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <unordered_set>

#include "MorvaEngine/Infrastructure/Compute/ComputeDevice.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/ModelError.hpp"
#include "Platform/Check.hpp"
#include "Platform/PageMemory.hpp"

namespace morva {
namespace {

// Stops the process instead of letting a size product wrap, since a wrapped byte count would map a
// buffer too small for its rows.
int64_t checkedMul(int64_t a, int64_t b) {
    int64_t r;
    MORVA_CHECK_MSG(!__builtin_mul_overflow(a, b, &r), "key-value cache size overflows");
    return r;
}

int64_t checkedAdd(int64_t a, int64_t b) {
    int64_t r;
    MORVA_CHECK_MSG(!__builtin_add_overflow(a, b, &r), "key-value cache size overflows");
    return r;
}

// Zero-filled, page-aligned anonymous memory wrapped as a shared buffer; unmapped on last release.
ComputeBufferRef newRowBuffer(ComputeDevice& device, uint64_t length) {
    // A null mapping is passed on as a null buffer, which the constructor turns into a thrown
    // error.
    void* memory = mapZeroedPages(length);
    if (!memory)
        return nullptr;
    // The deallocator captures the mapped length because unmapping needs it, and it ignores the
    // length the device passes back.
    ComputeBufferRef buffer = device.newBufferNoCopy(
        memory, length, [length](void* pointer, uint64_t) { unmapZeroedPages(pointer, length); });
    // If the wrap fails, no buffer owns the mapping, so it is unmapped here.
    if (!buffer)
        unmapZeroedPages(memory, length);
    return buffer;
}

} // namespace

KVCacheManager::KVCacheManager(ComputeDevice& device, ArchConfig config, int64_t maxContext,
                               bool fp16RingEnabled, std::optional<int64_t> slidingWindow,
                               int64_t maxPrefillChunkTokens, std::optional<int64_t> fp16RingCapacityOverride)
    : config_(std::move(config)), maxContext_(maxContext), fp16RingEnabled_(fp16RingEnabled) {
    MORVA_CHECK_MSG(maxContext >= 1 && maxPrefillChunkTokens >= 1,
                    "key-value cache needs a context and a chunk");
    // Elements per row for each layer kind, counted over every key/value head.
    const int64_t slidingRow = checkedMul(config_.numKVHeads, config_.headDim);
    const int64_t fullRow = checkedMul(config_.numFullKVHeads, config_.fullHeadDim);
    // The results are discarded; these calls only prove that doubling to FP16 bytes fits, so the
    // per-layer stride below cannot overflow.
    checkedMul(slidingRow, 2);
    checkedMul(fullRow, 2);
    // With a window of 512 and a chunk of 256, the candidate is 768 rows. An override replaces
    // that sum.
    const int64_t candidate =
        fp16RingCapacityOverride
            ? *fp16RingCapacityOverride
            : checkedAdd(slidingWindow.value_or(config_.slidingWindow), maxPrefillChunkTokens);
    // Clamped to the range 1 through maxContext, so an override of 0 becomes 1, and 768 with a
    // context of 4096 stays 768.
    const int64_t ring = std::min(std::max<int64_t>(candidate, 1), maxContext);
    MORVA_CHECK_MSG(config_.numLayers >= 0, "negative layer count");
    MORVA_CHECK_MSG(static_cast<int64_t>(config_.fullAttentionLayerMask.size()) >= config_.numLayers,
                    "attention layer mask shorter than the layer count");
    for (int64_t layer = 0; layer < config_.numLayers; ++layer) {
        const bool full = config_.fullAttentionLayerMask[static_cast<size_t>(layer)] != 0;
        // Stride is bytes per row. For example, 8 heads of 128 dims give 1024 elements, which is
        // 2048 bytes.
        const int64_t stride = checkedMul(full ? fullRow : slidingRow, 2);
        // Full-attention layers, and every layer when the ring is off, keep one row per context
        // position.
        const int64_t capacity = fp16RingEnabled_ && !full ? ring : maxContext_;
        // For example, 768 rows at 2048 bytes each give 1,572,864 bytes per buffer.
        const int64_t length = checkedMul(capacity, stride);
        // A failure here drops the buffers made so far with the half-built object.
        ComputeBufferRef k = newRowBuffer(device, static_cast<uint64_t>(length));
        if (!k)
            throw ModelError::residentBufferWrapFailed();
        k->setLabel("kv.K.layer" + std::to_string(layer));
        kBuffers_.push_back(std::move(k));
        ComputeBufferRef v = newRowBuffer(device, static_cast<uint64_t>(length));
        if (!v)
            throw ModelError::residentBufferWrapFailed();
        v->setLabel("kv.V.layer" + std::to_string(layer));
        vBuffers_.push_back(std::move(v));
        // These vectors are filled in step with the buffers, so every per-layer vector has one
        // entry per layer.
        strides_.push_back(stride);
        kinds_.push_back(full ? LayerKind::full : LayerKind::swa);
        capacityTokens_.push_back(capacity);
    }
}

void KVCacheManager::checkLayer(int64_t layer) const {
    MORVA_CHECK_MSG(layer >= 0 && layer < layerCount(), "key-value cache layer out of range");
}

int64_t KVCacheManager::capacity(int64_t layer) const {
    checkLayer(layer);
    return capacityTokens_[static_cast<size_t>(layer)];
}

// Returns 0 for full layers even though their capacity is maxContext, so callers can tell ring
// layers from plain ones.
int64_t KVCacheManager::ringCapacity(int64_t layer) const {
    checkLayer(layer);
    return fp16RingEnabled_ && kinds_[static_cast<size_t>(layer)] == LayerKind::swa
               ? capacityTokens_[static_cast<size_t>(layer)]
               : 0;
}

LayerKind KVCacheManager::layerKind(int64_t layer) const {
    checkLayer(layer);
    return kinds_[static_cast<size_t>(layer)];
}

int64_t KVCacheManager::stride(int64_t layer) const {
    checkLayer(layer);
    return strides_[static_cast<size_t>(layer)];
}

// Equals the length the constructor checked for overflow and mapped.
int64_t KVCacheManager::bufferLength(int64_t layer) const {
    return capacity(layer) * stride(layer);
}

// On non-ring layers the capacity is maxContext, so the modulo leaves the position unchanged. For
// a ring of 768 rows at 2048 bytes, position 1000 lands in slot 232, at offset 475,136.
int64_t KVCacheManager::slotOffset(int64_t layer, int64_t position) const {
    checkLayer(layer);
    MORVA_CHECK_MSG(position >= 0 && position < maxContext_, "key-value position out of range");
    return position % capacityTokens_[static_cast<size_t>(layer)] * strides_[static_cast<size_t>(layer)];
}

KVSlot KVCacheManager::kSlot(int64_t layer, int64_t position) const {
    int64_t offset = slotOffset(layer, position);
    return {kBuffers_[static_cast<size_t>(layer)], offset};
}

KVSlot KVCacheManager::vSlot(int64_t layer, int64_t position) const {
    int64_t offset = slotOffset(layer, position);
    return {vBuffers_[static_cast<size_t>(layer)], offset};
}

KVRange KVCacheManager::range(const std::vector<ComputeBufferRef>& buffers, int64_t layer, int64_t start,
                              int64_t count) const {
    checkLayer(layer);
    // Writing the limit as count <= maxContext - start avoids computing start + count, which could
    // overflow.
    MORVA_CHECK_MSG(start >= 0 && count >= 0 && start <= maxContext_ && count <= maxContext_ - start,
                    "key-value range out of range");
    const auto l = static_cast<size_t>(layer);
    const int64_t cap = capacityTokens_[l];
    // With a capacity of 768, start 700 and count 100 stop here (700 + 100 > 768). The caller asks
    // for 68 rows from 700 and then 32 rows from 768.
    if (count >= 1 && fp16RingEnabled_ && kinds_[l] == LayerKind::swa)
        MORVA_CHECK_MSG(start % cap + count <= cap, "key-value range wraps inside a ring");
    return {buffers[l], start % cap * strides_[l], strides_[l]};
}

KVRange KVCacheManager::kRange(int64_t layer, int64_t start, int64_t count) const {
    return range(kBuffers_, layer, start, count);
}

KVRange KVCacheManager::vRange(int64_t layer, int64_t start, int64_t count) const {
    return range(vBuffers_, layer, start, count);
}

// Does not check the layer itself; view checks it before calling. It returns 0 until the ring has
// filled. With a capacity of 768 and 1000 valid tokens, the oldest kept position is 232, and it
// lives in slot 1000 mod 768 = 232.
int64_t KVCacheManager::ringStartSlot(int64_t layer, int64_t validTokenCount) const {
    const auto l = static_cast<size_t>(layer);
    if (!fp16RingEnabled_ || kinds_[l] == LayerKind::full || capacityTokens_[l] >= validTokenCount)
        return 0;
    return validTokenCount % capacityTokens_[l];
}

KVView KVCacheManager::view(const std::vector<ComputeBufferRef>& buffers, int64_t layer,
                            int64_t validTokenCount) const {
    checkLayer(layer);
    MORVA_CHECK_MSG(validTokenCount >= 0 && validTokenCount <= maxContext_, "valid token count out of range");
    const auto l = static_cast<size_t>(layer);
    // The offset is always 0, so a reader finds wrapped rows through startSlot and the stride.
    return {buffers[l], 0, strides_[l], validTokenCount, ringStartSlot(layer, validTokenCount)};
}

KVView KVCacheManager::keyView(int64_t layer, int64_t validTokenCount) const {
    return view(kBuffers_, layer, validTokenCount);
}

KVView KVCacheManager::valueView(int64_t layer, int64_t validTokenCount) const {
    return view(vBuffers_, layer, validTokenCount);
}

// Applies the same checks as a view but returns the layer's whole buffer, with no slot arithmetic.
const ComputeBufferRef& KVCacheManager::keyBuffer(int64_t layer, int64_t validTokenCount) const {
    checkLayer(layer);
    MORVA_CHECK_MSG(validTokenCount >= 0 && validTokenCount <= maxContext_, "valid token count out of range");
    return kBuffers_[static_cast<size_t>(layer)];
}

const ComputeBufferRef& KVCacheManager::valueBuffer(int64_t layer, int64_t validTokenCount) const {
    checkLayer(layer);
    MORVA_CHECK_MSG(validTokenCount >= 0 && validTokenCount <= maxContext_, "valid token count out of range");
    return vBuffers_[static_cast<size_t>(layer)];
}

// Written as a subtraction from maxContext_ so the bound check itself cannot overflow.
void KVCacheManager::advance(int64_t by) {
    MORVA_CHECK_MSG(by >= 0 && by <= maxContext_ - position_, "key-value cursor moved past the context");
    position_ += by;
}

void KVCacheManager::reset() {
    position_ = 0;
    const uint64_t page = static_cast<uint64_t>(getpagesize());
    // Each buffer object is released once, even if it is reached through more than one entry.
    std::unordered_set<const ComputeBuffer*> handled;
    for (size_t layer = 0; layer < kinds_.size(); ++layer) {
        for (const ComputeBufferRef* buffer : {&kBuffers_[layer], &vBuffers_[layer]}) {
            if (!handled.insert(buffer->get()).second)
                continue;
            // Rounded down to whole pages, so only complete pages from the start are released, and
            // a trailing partial page keeps its bytes.
            const uint64_t whole = (*buffer)->length() / page * page;
            // Private anonymous pages read back as zeros after this; the result is not needed.
            if (whole >= 1)
                (void)madvise((*buffer)->contents(), whole, MADV_DONTNEED);
        }
    }
}

} // namespace morva
