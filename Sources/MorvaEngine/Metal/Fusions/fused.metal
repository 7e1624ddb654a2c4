// Kernel module "fused": fused decode layer kernels.
// Kernel source for the CPU compute device, compiled as C++ (see
// Infrastructure/Compute/KernelSource.hpp for how a kernel is written and registered).
// The ten main modules form one unit in a fixed order, so this one may use what earlier ones declare.

#include "MorvaEngine/Kernels/Fusions/FusedLayerMath.hpp"

namespace morva::kernels {

// Per-head norms and rotary embedding of the new token's q, k and v, in place: thread groups
// [0, q heads) take the query heads, the next k heads the key heads, the rest the value heads.
// Buffers 0 q, 1 key slot, 2 value slot, 3 q-norm, 4 k-norm (BF16); bytes 5 head dim, 6 q heads,
// 7 kv heads, 8 position, 9 theta (f32), 10 rotated pairs, 11 eps. Constants 82-85 replace bytes
// 5, 6, 7 and 10 when 86 is set.
template <SimdPath P> static void fusedQkvEpilogue(const DispatchArgs& args, GroupRange groups) {
    const bool shaped = args.constantBool(86);
    const uint32_t headDim = shaped ? args.constantUInt(82) : args.bytes<uint32_t>(5);
    const uint32_t qHeads = shaped ? args.constantUInt(83) : args.bytes<uint32_t>(6);
    const uint32_t kvHeads = shaped ? args.constantUInt(84) : args.bytes<uint32_t>(7);
    const uint32_t pairs = shaped ? args.constantUInt(85) : args.bytes<uint32_t>(10);
    const uint32_t position = args.bytes<uint32_t>(8);
    const float theta = args.bytes<float>(9), eps = args.bytes<float>(11);
    MORVA_CHECK_MSG(2ull * pairs <= headDim && headDim <= 512, "rotated pairs exceed half the head");
    auto q = args.buffer<uint16_t>(0, uint64_t{qHeads} * headDim);
    auto k = args.buffer<uint16_t>(1, uint64_t{kvHeads} * headDim);
    auto v = args.buffer<uint16_t>(2, uint64_t{kvHeads} * headDim);
    auto qNorm = args.buffer<const uint16_t>(3, headDim);
    auto kNorm = args.buffer<const uint16_t>(4, headDim);
    float cosTable[256], sinTable[256];
    kmath::ropeTable(position, theta, headDim, pairs, cosTable, sinTable);
    kmath::qkvEpilogueHeads(
        {q.data(), k.data(), v.data(), qNorm.data(), kNorm.data(), headDim, qHeads, kvHeads, pairs},
        groups.begin, groups.end, eps, cosTable, sinTable, P);
}

MORVA_KERNEL(fused_qkv_epilogue,
             .entry = {.scalar = fusedQkvEpilogue<SimdPath::scalar>,
                       .avx2 = fusedQkvEpilogue<SimdPath::avx2>},
             .bindings = {bufferBinding(0), bufferBinding(1), bufferBinding(2), bufferBinding(3),
                          bufferBinding(4), bytesBinding<uint32_t>(5), bytesBinding<uint32_t>(6),
                          bytesBinding<uint32_t>(7), bytesBinding<uint32_t>(8), bytesBinding<float>(9),
                          bytesBinding<uint32_t>(10), bytesBinding<float>(11)},
             .constants = {uintConstant(82), uintConstant(83), uintConstant(84), uintConstant(85),
                           boolConstant(86)});

// Constant 80 (the hidden size) replaces the runtime size when 86 is set.
static uint32_t fusedHiddenSize(const DispatchArgs& args, uint32_t bytesIndex) {
    return args.constantBool(86) ? args.constantUInt(80) : args.bytes<uint32_t>(bytesIndex);
}

// Residual add and the feed-forward inputs (one thread group). Buffers 0 hidden, 1 oOut, 2 denseX,
// 3 routedX, 4 routerInput, 5-7 the post-attention and two pre-feed-forward norm weights; bytes
// 8 hidden size, 9 eps.
template <SimdPath P> static void fusedPostAttnSetup(const DispatchArgs& args, GroupRange groups) {
    if (groups.begin != 0)
        return;
    const uint32_t n = fusedHiddenSize(args, 8);
    kmath::PostAttentionWeights w{args.buffer<const uint16_t>(5, n).data(),
                                  args.buffer<const uint16_t>(6, n).data(),
                                  args.buffer<const uint16_t>(7, n).data()};
    kmath::postAttentionSetup(args.buffer<uint16_t>(0, n).data(), args.buffer<const uint16_t>(1, n).data(),
                              args.buffer<uint16_t>(2, n).data(), args.buffer<uint16_t>(3, n).data(),
                              args.buffer<uint16_t>(4, n).data(), w, n, args.bytes<float>(9), P);
}

// hidden = (hidden + RMSNorm(h1 + RMSNorm(h2, w2), w)) x layer scalar (one thread group).
// Buffers 0 h2, 1 h1, 2 hidden, 3 second post-feed-forward weight, 4 post-feed-forward weight;
// bytes 5 hidden size, 6 eps, 7 layer scalar.
template <SimdPath P> static void fusedLayerTail(const DispatchArgs& args, GroupRange groups) {
    if (groups.begin != 0)
        return;
    const uint32_t n = fusedHiddenSize(args, 5);
    kmath::layerTail(args.buffer<const uint16_t>(0, n).data(), args.buffer<const uint16_t>(1, n).data(),
                     args.buffer<uint16_t>(2, n).data(), args.buffer<const uint16_t>(3, n).data(),
                     args.buffer<const uint16_t>(4, n).data(), n, args.bytes<float>(6), args.bytes<float>(7),
                     P);
}

MORVA_KERNEL(fused_post_attn_setup,
             .entry = {.scalar = fusedPostAttnSetup<SimdPath::scalar>,
                       .avx2 = fusedPostAttnSetup<SimdPath::avx2>},
             .bindings = {bufferBinding(0), bufferBinding(1), bufferBinding(2), bufferBinding(3),
                          bufferBinding(4), bufferBinding(5), bufferBinding(6), bufferBinding(7),
                          bytesBinding<uint32_t>(8), bytesBinding<float>(9)},
             .constants = {uintConstant(80), boolConstant(86)});
MORVA_KERNEL(fused_layer_tail,
             .entry = {.scalar = fusedLayerTail<SimdPath::scalar>, .avx2 = fusedLayerTail<SimdPath::avx2>},
             .bindings = {bufferBinding(0), bufferBinding(1), bufferBinding(2), bufferBinding(3),
                          bufferBinding(4), bytesBinding<uint32_t>(5), bytesBinding<float>(6),
                          bytesBinding<float>(7)},
             .constants = {uintConstant(80), boolConstant(86)});

// act[i] = gelu_tanh(gate[i]) x up[i], one thread per element. Buffers 0 gate, 1 up, 2 act (FP16);
// bytes 3 count.
static void geluMulFp16(const DispatchArgs& args, GroupRange groups) {
    const uint32_t count = args.bytes<uint32_t>(3);
    auto gate = args.buffer<const uint16_t>(0, count);
    auto up = args.buffer<const uint16_t>(1, count);
    auto act = args.buffer<uint16_t>(2, count);
    const uint64_t width = args.threadsPerThreadgroup.width;
    const uint64_t end = std::min<uint64_t>(groups.end * width, count);
    for (uint64_t i = groups.begin * width; i < end; ++i)
        act[i] = kmath::floatToHalf(kmath::geluTanh(kmath::halfToFloat(gate[i])) * kmath::halfToFloat(up[i]));
}

MORVA_KERNEL(gelu_mul_fp16, .entry = {.scalar = geluMulFp16},
             .bindings = {bufferBinding(0), bufferBinding(1), bufferBinding(2), bytesBinding<uint32_t>(3)});

} // namespace morva::kernels
