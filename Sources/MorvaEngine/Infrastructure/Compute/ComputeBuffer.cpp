/*
 * Holds a buffer's memory, its label and the buffers an argument encoder wrote into it, keyed by
 * byte position. The mutex guards the label and map, and the deallocator, if set, gets the pointer
 * and length on destruction.
 */
#include "MorvaEngine/Infrastructure/Compute/ComputeBuffer.hpp"

namespace morva {

ComputeBuffer::ComputeBuffer(Token, std::byte* data, uint64_t length, StorageMode mode,
                             Deallocator deallocator)
    : data_(data), length_(length), mode_(mode), deallocator_(std::move(deallocator)) {}

ComputeBuffer::~ComputeBuffer() {
    // Target buffers are released first, before this buffer's own memory goes.
    argumentTargets_.clear();
    if (deallocator_)
        deallocator_(data_, length_);
}

std::string ComputeBuffer::label() const {
    std::lock_guard lock(mutex_);
    return label_;
}

void ComputeBuffer::setLabel(std::string label) {
    std::lock_guard lock(mutex_);
    label_ = std::move(label);
}

void ComputeBuffer::setArgumentTarget(uint64_t position, ComputeBufferRef target) {
    std::lock_guard lock(mutex_);
    if (target)
        argumentTargets_[position] = std::move(target);
    else
        argumentTargets_.erase(position);
    hasArgumentTargets_.store(!argumentTargets_.empty(), std::memory_order_release);
}

void ComputeBuffer::appendArgumentTargets(std::vector<ComputeBufferRef>& out) const {
    // Early out without the lock: the flag is set under the lock after each map change, and it is
    // false whenever the map is empty.
    if (!hasArgumentTargets_.load(std::memory_order_acquire))
        return;
    std::lock_guard lock(mutex_);
    for (const auto& [position, target] : argumentTargets_)
        out.push_back(target);
}

} // namespace morva
