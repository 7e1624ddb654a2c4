/*
 * Gives out a reusable zeroed scratch buffer, growing it by doubling and never past a fixed limit.
 */
#include "MorvaEngineRepack/Core/Writing/BoundedScratch.hpp"

#include "MorvaEngineRepack/Core/Workflow/RepackError.hpp"
#include "Platform/Check.hpp"

#include <algorithm>

namespace morva {

BoundedScratch::BoundedScratch(int64_t limitBytes)
    : limitBytes_(limitBytes), largestEverBytes_(initialBytes), buffer_(static_cast<size_t>(initialBytes)) {}

std::span<uint8_t> BoundedScratch::ensure(int64_t bytes) {
    // The check comes first, so a refused request leaves the current buffer in place.
    if (bytes > limitBytes_)
        throw RepackError(RepackError::ScratchExceeded{bytes, limitBytes_});
    const auto current = static_cast<int64_t>(buffer_.size());
    if (bytes <= current)
        return buffer_.span();
    // With the limit below 2^62, and the buffer never larger than the limit, `current * 2` cannot
    // overflow.
    MORVA_CHECK_MSG(limitBytes_ < (int64_t{1} << 62),
                    "scratch limits of 2^62 bytes or more are not supported");
    // For example, growing 524,288 bytes to hold 900,000 gives min(max(1,048,576, 900,000),
    // 1,048,575), which is 1,048,575.
    const int64_t grown = std::min(std::max(current * 2, bytes), limitBytes_);
    buffer_ = AlignedBuffer(static_cast<size_t>(grown));
    largestEverBytes_ = std::max(largestEverBytes_, grown);
    return buffer_.span();
}

} // namespace morva
