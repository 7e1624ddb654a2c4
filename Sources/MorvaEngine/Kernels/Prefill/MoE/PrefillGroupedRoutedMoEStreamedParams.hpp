#pragma once
// The 128-byte parameter block both batched routed-expert kernels take by value: which sorted
// pairs a microbatch computes, the shapes, the tile's experts by local slot, and where the
// projections sit inside every expert blob of the layer.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "MorvaEngine/Kernels/MoE/MoEExpertOffsets.hpp"

namespace morva {

struct PrefillGroupedRoutedMoEStreamedParams {
    static constexpr uint32_t maxExperts = 16;
    static constexpr uint32_t absentExpert = 0xFFFFFFFFu;

    uint32_t pairStart = 0;         // first sorted pair to compute
    uint32_t pairCount = 0;         // pairs to compute
    uint32_t hiddenSize = 0;        // model dimension
    uint32_t intermediateSize = 0;  // a routed expert's intermediate width
    uint32_t topK = 0;              // experts per token
    uint32_t rowStrideElements = 0; // stride of the input and output rows
    uint32_t expertCount = 0;       // experts bound in the tile
    uint32_t expertIDs[maxExperts] = {absentExpert, absentExpert, absentExpert, absentExpert,
                                      absentExpert, absentExpert, absentExpert, absentExpert,
                                      absentExpert, absentExpert, absentExpert, absentExpert,
                                      absentExpert, absentExpert, absentExpert, absentExpert};
    MoEExpertOffsets offsets; // the layer's sub-tensor offsets inside an expert blob

    friend bool operator==(const PrefillGroupedRoutedMoEStreamedParams&,
                           const PrefillGroupedRoutedMoEStreamedParams&) = default;
};

static_assert(sizeof(PrefillGroupedRoutedMoEStreamedParams) == 128 &&
              std::is_trivially_copyable_v<PrefillGroupedRoutedMoEStreamedParams>);
static_assert(offsetof(PrefillGroupedRoutedMoEStreamedParams, expertIDs) == 28 &&
              offsetof(PrefillGroupedRoutedMoEStreamedParams, offsets) == 92);

} // namespace morva
