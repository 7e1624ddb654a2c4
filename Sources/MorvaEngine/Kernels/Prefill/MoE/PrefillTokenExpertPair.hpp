#pragma once
// One routed choice of a prefill chunk: token row t sends its hidden row to `expert` as its
// rank-th choice with the given weight. The same 16 bytes are the host's record and the routed
// kernels' input (a buffer of sorted pairs), so the layout is fixed.

#include <cstdint>
#include <type_traits>

#include "MorvaEngine/Infrastructure/Compute/Float16.hpp"

namespace morva {

struct PrefillTokenExpertPair {
    uint32_t token = 0;  // row of the token inside the chunk
    uint32_t expert = 0; // routed expert id
    uint32_t rank = 0;   // position of the expert in the token's top-k list (0 = first)
    // Low 16 bits: the FP16 bit pattern of the weight; high 16 bits: reserved, 0.
    uint32_t weightBitsAndReserved = 0;

    PrefillTokenExpertPair() = default;
    PrefillTokenExpertPair(uint32_t tokenIn, uint32_t expertIn, uint32_t rankIn,
                           uint32_t weightBitsAndReservedIn) noexcept
        : token(tokenIn), expert(expertIn), rank(rankIn), weightBitsAndReserved(weightBitsAndReservedIn) {}

    // Stores the weight's FP16 bits (its low half) and zeroes the reserved half.
    static PrefillTokenExpertPair withWeightBits(uint32_t token, uint32_t expert, uint32_t rank,
                                                 uint16_t weightBits) noexcept {
        return {token, expert, rank, weightBits};
    }
    static PrefillTokenExpertPair withWeight(uint32_t token, uint32_t expert, uint32_t rank,
                                             float weight) noexcept {
        return withWeightBits(token, expert, rank, floatToHalf(weight));
    }

    uint16_t weightBits() const noexcept { return static_cast<uint16_t>(weightBitsAndReserved & 0xFFFFu); }
    float weight() const noexcept { return halfToFloat(weightBits()); }

    friend bool operator==(const PrefillTokenExpertPair&, const PrefillTokenExpertPair&) = default;
};

static_assert(sizeof(PrefillTokenExpertPair) == 16 && std::is_trivially_copyable_v<PrefillTokenExpertPair>);

} // namespace morva
