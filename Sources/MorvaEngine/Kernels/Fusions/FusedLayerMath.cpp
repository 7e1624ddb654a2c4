/*
 * Host-side math of the fused decode-layer steps, on FP16 activations and BF16 norm weights.
 * ropeTable builds one token's cos/sin pairs, which normRotateHead applies to each q and k head
 * after its RMS norm. qkvEpilogueHeads maps a flat head range onto the q, k and v rows, so the
 * heads can be split across callers. postAttentionSetup and layerTail apply RMS norms around the
 * residual stream in hidden. Scratch vectors are thread_local, so concurrent calls on different
 * threads do not share them.
 */
#include "MorvaEngine/Kernels/Fusions/FusedLayerMath.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "MorvaEngine/Kernels/Primitives/RMSNormMath.hpp"

namespace morva::kmath {

void ropeTable(std::uint32_t position, float theta, std::uint32_t headDim, std::uint32_t rotatedPairs,
               float* cosOut, float* sinOut) noexcept {
    // Positions reach tens of thousands of radians: the angle is formed in f64 so the rotation
    // keeps f32 accuracy at long contexts.
    for (std::uint32_t j = 0; j < rotatedPairs; ++j) {
        // The frequency is theta^(-2j/headDim): with headDim 256 and j 64 the exponent is -0.5, so
        // the angle is position / sqrt(theta).
        double inv = std::pow(static_cast<double>(theta), -2.0 * j / static_cast<double>(headDim));
        double angle = static_cast<double>(position) * inv;
        cosOut[j] = static_cast<float>(std::cos(angle));
        sinOut[j] = static_cast<float>(std::sin(angle));
    }
}

void normRotateHead(std::uint16_t* head, const std::uint16_t* weightBF16, std::uint32_t headDim, float eps,
                    const float* cosTable, const float* sinTable, std::uint32_t rotatedPairs,
                    SimdPath path) noexcept {
    // The vector is reused per thread and resized to headDim, so the normalized head stays in f32
    // until one rounding at the end.
    thread_local std::vector<float> v;
    v.resize(headDim);
    const float inv = rmsInverseHalf(head, headDim, eps, path);
    for (std::uint32_t i = 0; i < headDim; ++i) {
        float x = halfToFloat(head[i]) * inv;
        v[i] = weightBF16 ? x * bf16ToFloat(weightBF16[i]) : x;
    }
    // Pairs split the head into halves: with headDim 256 and rotatedPairs 64, elements 0-63 rotate
    // with 128-191 and the rest are only normalized. rotatedPairs must stay at most headDim/2, and
    // nothing here checks it.
    const std::uint32_t half = headDim / 2;
    for (std::uint32_t j = 0; j < rotatedPairs; ++j) {
        // a and b are read before either is written, since each new value needs both old ones.
        float a = v[j], b = v[j + half];
        v[j] = a * cosTable[j] - b * sinTable[j];
        v[j + half] = a * sinTable[j] + b * cosTable[j];
    }
    for (std::uint32_t i = 0; i < headDim; ++i)
        head[i] = floatToHalf(v[i]);
}

void qkvEpilogueHeads(const QkvHeads& token, std::uint64_t first, std::uint64_t end, float eps,
                      const float* cosTable, const float* sinTable, SimdPath path) noexcept {
    const std::uint32_t d = token.headDim;
    const std::uint64_t kvStart = token.qHeads, vStart = kvStart + token.kvHeads;
    // The range is clipped to qHeads + 2 x kvHeads, so an end past the last head is harmless and
    // first >= end does nothing. With 16 q heads and 8 kv heads, heads 0-15 are q, 16-23 are k and
    // 24-31 are v.
    for (std::uint64_t g = first; g < std::min<std::uint64_t>(end, vStart + token.kvHeads); ++g) {
        if (g < kvStart)
            normRotateHead(token.q + g * d, token.qNorm, d, eps, cosTable, sinTable, token.rotatedPairs,
                           path);
        else if (g < vStart)
            normRotateHead(token.k + (g - kvStart) * d, token.kNorm, d, eps, cosTable, sinTable,
                           token.rotatedPairs, path);
        else
            normRotateHead(token.v + (g - vStart) * d, nullptr, d, eps, cosTable, sinTable, 0, path);
    }
}

void postAttentionSetup(std::uint16_t* hidden, const std::uint16_t* oOut, std::uint16_t* denseX,
                        std::uint16_t* routedX, std::uint16_t* routerInput, const PostAttentionWeights& w,
                        std::uint32_t n, float eps, SimdPath path) noexcept {
    const float invO = rmsInverseHalf(oOut, n, eps, path);
    for (std::uint32_t i = 0; i < n; ++i) {
        float add = halfToFloat(oOut[i]) * invO * bf16ToFloat(w.postAttention[i]);
        hidden[i] = floatToHalf(halfToFloat(hidden[i]) + add);
    }
    // The second norm reads hidden after its FP16 rounding, so all three outputs derive from the
    // stored values.
    const float invH = rmsInverseHalf(hidden, n, eps, path);
    for (std::uint32_t i = 0; i < n; ++i) {
        float x = halfToFloat(hidden[i]) * invH;
        denseX[i] = floatToHalf(x * bf16ToFloat(w.preFeedForward[i]));
        routedX[i] = floatToHalf(x * bf16ToFloat(w.preFeedForward2[i]));
        routerInput[i] = floatToHalf(x);
    }
}

void layerTail(const std::uint16_t* h2, const std::uint16_t* h1, std::uint16_t* hidden,
               const std::uint16_t* postFFN2, const std::uint16_t* postFFN, std::uint32_t n, float eps,
               float layerScalar, SimdPath path) noexcept {
    // The sum of h1 and the normalized h2 stays in f32 and is never stored, so the second norm
    // sees it unrounded.
    thread_local std::vector<float> t;
    t.resize(n);
    const float inv2 = rmsInverseHalf(h2, n, eps, path);
    for (std::uint32_t i = 0; i < n; ++i)
        t[i] = halfToFloat(h1[i]) + halfToFloat(h2[i]) * inv2 * bf16ToFloat(postFFN2[i]);
    const float inv = rmsInverse(t.data(), n, eps, path);
    for (std::uint32_t i = 0; i < n; ++i) {
        float v = halfToFloat(hidden[i]) + t[i] * inv * bf16ToFloat(postFFN[i]);
        // layerScalar multiplies the whole residual sum, old hidden included, before the single
        // rounding.
        hidden[i] = floatToHalf(v * layerScalar);
    }
}

} // namespace morva::kmath
