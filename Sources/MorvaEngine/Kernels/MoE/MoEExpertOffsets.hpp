#pragma once

#include <cstdint>
#include <type_traits>

namespace morva {

// Byte offsets of the gate, up and down projections' weights, scales and biases inside one
// routed-expert blob. Every expert of a layer shares them, so the kernels take one copy per
// layer; the struct is passed to kernels as its 36 raw bytes.
struct MoEExpertOffsets {
    uint32_t gateWOff = 0;
    uint32_t gateSOff = 0;
    uint32_t gateBOff = 0;
    uint32_t upWOff = 0;
    uint32_t upSOff = 0;
    uint32_t upBOff = 0;
    uint32_t downWOff = 0;
    uint32_t downSOff = 0;
    uint32_t downBOff = 0;

    friend bool operator==(const MoEExpertOffsets&, const MoEExpertOffsets&) = default;
};

static_assert(sizeof(MoEExpertOffsets) == 36 && std::is_trivially_copyable_v<MoEExpertOffsets>);

} // namespace morva
