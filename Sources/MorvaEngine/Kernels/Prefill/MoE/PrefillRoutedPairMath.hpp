#pragma once
// The arithmetic of the prefill's batched routed-expert kernels. A microbatch of sorted
// token-expert pairs falls into runs of one expert each; every run is a small matrix product: the
// run's token rows against the expert's gate and up projections (then the gated activation), and
// the run's activation rows against its down projection. Each weight row is read once per run and
// meets all of the run's rows in the rows-times-vectors dot, so an element gets exactly the value
// the decode path's row dot gives it; work items are (run, block of output rows), so results do
// not depend on the number of threads.

#include <array>
#include <cstdint>

#include "MorvaEngine/Infrastructure/Compute/ComputePool.hpp"
#include "MorvaEngine/Infrastructure/Compute/KernelAbi.hpp"
#include "MorvaEngine/Kernels/MoE/MoEExpertOffsets.hpp"
#include "MorvaEngine/Kernels/Prefill/MoE/PrefillTokenExpertPair.hpp"
#include "MorvaEngine/Kernels/Primitives/KernelMath.hpp"

namespace morva::kmath {

// One microbatch as the kernels see it.
struct RoutedPairBatch {
    const PrefillTokenExpertPair* pairs = nullptr; // the microbatch's pairs
    uint32_t count = 0;
    const ArgumentEntry* experts = nullptr; // the tile's expert blobs by local slot
    std::array<uint32_t, 16> expertIDs{};   // the tile's expert ids by local slot
    uint32_t expertCount = 0;
    MoEExpertOffsets offsets;
    uint32_t hidden = 0, inter = 0, topK = 0, rowStride = 0;
};

// For pair i of the batch: gate and up projections of its token's row of `hiddenRows` (rows
// `rowStride` apart) and their gated product, as FP16 row i of `gateUpAct` (3 x inter values:
// gate, up, activation). Runs its work on `pool` (all on this thread when null). An expert not
// bound in the tile, or sub-tensors outside their blob, stop the process.
void routedGateUpActBatch(const RoutedPairBatch& batch, const uint16_t* hiddenRows, uint16_t* gateUpAct,
                          ComputePool* pool, SimdPath path);

// For pair i: its activation row (in `gateUpAct`) through its expert's down projection, as FP16
// row i of `downScratch` and, unrounded, f32 row token x topK + rank of `routePartials` (rows
// `rowStride` apart): the decode step weights and adds its experts' dots before any rounding.
void routedDownBatch(const RoutedPairBatch& batch, const uint16_t* gateUpAct, uint16_t* downScratch,
                     float* routePartials, ComputePool* pool, SimdPath path);

} // namespace morva::kmath
