#pragma once
// The math of the fused decode-layer kernels: the per-head Q/K/V epilogue (norms and rotary
// embedding), the post-attention setup and the layer tail. Activations are FP16, norm weights
// BF16; intermediates stay in f32 and each output is rounded to FP16 once.

#include <cstdint>

#include "MorvaEngine/Kernels/Primitives/KernelMath.hpp"

namespace morva::kmath {

// cos/sin of position * theta^(-2j / headDim) for pairs j < rotatedPairs (angles in f64).
void ropeTable(std::uint32_t position, float theta, std::uint32_t headDim, std::uint32_t rotatedPairs,
               float* cosOut, float* sinOut) noexcept;

// One head in place: RMS-normalize with `weightBF16` (none: without weight), then rotate the first
// `rotatedPairs` pairs (element j with element j + headDim/2) by the table; rotatedPairs 0 skips it.
void normRotateHead(std::uint16_t* head, const std::uint16_t* weightBF16, std::uint32_t headDim, float eps,
                    const float* cosTable, const float* sinTable, std::uint32_t rotatedPairs,
                    SimdPath path) noexcept;

// One token's q, k and v rows and the shape of their heads, for the Q/K/V epilogue.
struct QkvHeads {
    std::uint16_t* q;
    std::uint16_t* k;
    std::uint16_t* v;
    const std::uint16_t* qNorm; // BF16, one head long
    const std::uint16_t* kNorm;
    std::uint32_t headDim, qHeads, kvHeads, rotatedPairs;
};

// Heads [first, end) of one token's epilogue, numbered q heads first, then k heads, then v heads:
// q and k heads normalized with their weights and rotated by the token's table, v heads normalized
// without weight. Each head is rounded to FP16 once, after its rotation.
void qkvEpilogueHeads(const QkvHeads& token, std::uint64_t first, std::uint64_t end, float eps,
                      const float* cosTable, const float* sinTable, SimdPath path) noexcept;

struct PostAttentionWeights {
    const std::uint16_t* postAttention;
    const std::uint16_t* preFeedForward;
    const std::uint16_t* preFeedForward2;
};

// hidden += RMSNorm(oOut, post); denseX = RMSNorm(hidden, pre); routedX = RMSNorm(hidden, pre2);
// routerInput = RMSNorm(hidden) without weight. `hidden` is rounded to FP16 before the three norms.
void postAttentionSetup(std::uint16_t* hidden, const std::uint16_t* oOut, std::uint16_t* denseX,
                        std::uint16_t* routedX, std::uint16_t* routerInput, const PostAttentionWeights& w,
                        std::uint32_t n, float eps, SimdPath path) noexcept;

// hidden = (hidden + RMSNorm(h1 + RMSNorm(h2, post2), post)) * layerScalar.
void layerTail(const std::uint16_t* h2, const std::uint16_t* h1, std::uint16_t* hidden,
               const std::uint16_t* postFFN2, const std::uint16_t* postFFN, std::uint32_t n, float eps,
               float layerScalar, SimdPath path) noexcept;

} // namespace morva::kmath
