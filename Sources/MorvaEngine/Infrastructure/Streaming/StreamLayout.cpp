/*
 * Maps a layer and expert to a byte offset inside the expert stream, either from the per-expert
 * table or from packed arithmetic in which every product and sum is checked for overflow.
 */
#include "MorvaEngine/Infrastructure/Streaming/StreamLayout.hpp"

#include "Platform/Check.hpp"

namespace morva {

uint64_t StreamLayout::expertOffset(int64_t layer, int64_t expert) const {
    MORVA_CHECK(layer >= 0 && expert >= 0);
    if (layer == 0 && expertOffsets && static_cast<uint64_t>(expert) < expertOffsets->size())
        return (*expertOffsets)[static_cast<size_t>(expert)];
    // The count is checked only on the packed path, because a table hit returns before this line.
    MORVA_CHECK(expertsPerLayer >= 0);
    uint64_t layerBytes = 0, layerStart = 0, expertStart = 0, offset = 0;
    // With 4 experts per layer and a stride of 100, layer 2 and expert 3 give layerBytes 400,
    // layerStart 800, expertStart 300 and offset 1100; the || chain stops at the first step that
    // overflows.
    bool overflow =
        __builtin_mul_overflow(static_cast<uint64_t>(expertsPerLayer), expertStride, &layerBytes) ||
        __builtin_mul_overflow(static_cast<uint64_t>(layer), layerBytes, &layerStart) ||
        __builtin_mul_overflow(static_cast<uint64_t>(expert), expertStride, &expertStart) ||
        __builtin_add_overflow(layerStart, expertStart, &offset);
    MORVA_CHECK_MSG(!overflow, "expert offset overflows");
    return offset;
}

} // namespace morva
