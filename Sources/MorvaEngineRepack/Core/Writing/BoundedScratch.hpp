#pragma once
// A growable, zero-filled scratch buffer with a hard upper limit. It grows by doubling,
// never past its limit, and reuses its memory for every request it already covers.

#include "MorvaEngineRepack/Core/Writing/AlignedBuffer.hpp"

#include <cstdint>
#include <span>

namespace morva {

class BoundedScratch {
  public:
    static constexpr int64_t defaultLimitBytes = 1048575; // one byte less than 1 MiB
    static constexpr int64_t initialBytes = 16384;

    // Allocates the first 16,384 zeroed bytes whatever the limit.
    explicit BoundedScratch(int64_t limitBytes = defaultLimitBytes);
    BoundedScratch(const BoundedScratch&) = delete;
    BoundedScratch& operator=(const BoundedScratch&) = delete;

    // A buffer of at least `bytes` bytes. A grown buffer is freshly zeroed (the old contents
    // are not carried over); a covered request returns the same memory, contents included.
    // Throws scratchExceeded above the limit, keeping the current buffer.
    std::span<uint8_t> ensure(int64_t bytes);

    // The current buffer; zero only until something writes into it.
    std::span<const uint8_t> zeroBuffer() const noexcept { return buffer_.span(); }

    int64_t limitBytes() const noexcept { return limitBytes_; }
    int64_t largestEverBytes() const noexcept { return largestEverBytes_; }

  private:
    const int64_t limitBytes_;
    int64_t largestEverBytes_ = 0;
    AlignedBuffer buffer_;
};

} // namespace morva
