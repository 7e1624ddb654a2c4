// Kernel module "prefill": prefill block kernels.
// Kernel source for the CPU compute device, compiled as C++ (see
// Infrastructure/Compute/KernelSource.hpp for how a kernel is written and registered).
// The ten main modules form one unit in a fixed order, so this one may use what earlier ones declare.

// ---- Chunk attention, embedding, norms, projections, epilogues and the logit head ----

#include "MorvaEngine/Kernels/Attention/PrefillAttentionMath.hpp"
#include "MorvaEngine/Kernels/Attention/PrefillAttentionParams.hpp"
#include "MorvaEngine/Kernels/Fusions/FusedLayerMath.hpp"
#include "MorvaEngine/Kernels/Prefill/PrefillInt4Gemm.hpp"
#include "MorvaEngine/Kernels/Prefill/PrefillSharedExpertRows.hpp"
#include "MorvaEngine/Kernels/Primitives/RMSNormMath.hpp"

namespace morva::kernels {

// Causal attention of a chunk's query rows over the cached rows. Buffers 0 q, 1 keys, 2 values,
// 3 out; bytes 4 the 44-byte PrefillAttentionParams. Constant 76 (attention_prefill_causal_tiled
// only) is the ring capacity of a wrapped sliding-window layer: position j is in row j mod 76.
// Each row is computed as the decode attention computes its position; the entry point spreads the
// rows' items over the pool itself (see PrefillAttentionMath.hpp).
template <SimdPath P> static void attentionPrefill(const DispatchArgs& args, GroupRange) {
    const auto params = args.bytes<PrefillAttentionParams>(4);
    kmath::PrefillAttentionShape s;
    s.startPosition = params.startPosition;
    s.queryCount = params.queryCount;
    s.headDim = params.headDim;
    s.numQHeads = params.numQHeads;
    s.numKVHeads = params.numKVHeads;
    s.window = params.window;
    s.kvStride = params.kvTokenStrideElements;
    s.qStride = params.qTokenStrideElements;
    s.outStride = params.outTokenStrideElements;
    s.scale = params.scale;
    bool ringConstant = false;
    for (const auto& c : args.constants->values())
        ringConstant |= c.index == 76;
    s.ringCapacity = ringConstant ? args.constantUInt(76) : 0;
    MORVA_CHECK_MSG(s.queryCount != 0, "prefill attention shape");
    MORVA_CHECK_MSG(uint64_t{params.kvLength} >= uint64_t{s.startPosition} + s.queryCount,
                    "prefill attention kvLength below the chunk's last position");
    const uint64_t lastRow = uint64_t{s.queryCount} - 1;
    const uint64_t kvRows =
        s.ringCapacity ? std::min<uint64_t>(s.ringCapacity, params.kvLength) : params.kvLength;
    const uint64_t kvElements = (kvRows - 1) * s.kvStride + uint64_t{s.numKVHeads} * s.headDim;
    auto q = args.buffer<const uint16_t>(0, lastRow * s.qStride + uint64_t{s.numQHeads} * s.headDim);
    auto k = args.buffer<const uint16_t>(1, kvElements);
    auto v = args.buffer<const uint16_t>(2, kvElements);
    auto out = args.buffer<uint16_t>(3, lastRow * s.outStride + uint64_t{s.numQHeads} * s.headDim);
    kmath::prefillCausalAttention(q.data(), k.data(), v.data(), out.data(), s, P, args.pool);
}

#define MORVA_PREFILL_ENTRY(fn)                                                                              \
    { .scalar = fn<SimdPath::scalar>, .avx2 = fn<SimdPath::avx2>, .avx512 = fn<SimdPath::avx512> }
#define MORVA_PREFILL_ENTRY2(fn)                                                                             \
    { .scalar = fn<SimdPath::scalar>, .avx2 = fn<SimdPath::avx2> }
#define MORVA_PREFILL_ATTENTION_BINDINGS                                                                     \
    {                                                                                                        \
        bufferBinding(0), bufferBinding(1), bufferBinding(2), bufferBinding(3),                              \
            bytesBinding<PrefillAttentionParams>(4)                                                          \
    }

MORVA_KERNEL(attention_prefill_causal_tiled, .entry = MORVA_PREFILL_ENTRY(attentionPrefill),
             .bindings = MORVA_PREFILL_ATTENTION_BINDINGS, .constants = {uintConstant(76)},
             .splitsGrid = true);
// The tensor-operation form for the model's full-attention shape: the same results.
MORVA_KERNEL(attention_prefill_full_tensorops_2d_validity_v2, .entry = MORVA_PREFILL_ENTRY(attentionPrefill),
             .bindings = MORVA_PREFILL_ATTENTION_BINDINGS, .splitsGrid = true);

// hidden[t][i] = (scale x code + bias of row tokens[t], column i) x embedding scale, one thread
// per (column, row) in groups of 16 x 16. Buffers 0-2 the embedding's codes, scales and biases,
// 3 token ids (u32), 4 hidden; bytes 5 count, 6 hidden size, 7 scale (f32).
static void prefillEmbedLookupInt4(const DispatchArgs& args, GroupRange groups) {
    const uint32_t count = args.bytes<uint32_t>(5), d = args.bytes<uint32_t>(6);
    const float embedScale = args.bytes<float>(7);
    MORVA_CHECK_MSG(d % kmath::kQuantGroupSize == 0, "embedding width must be a multiple of 64");
    const uint64_t gpr = d / kmath::kQuantGroupSize;
    auto tokens = args.buffer<const uint32_t>(3, count);
    auto hidden = args.buffer<uint16_t>(4, uint64_t{count} * d);
    for (uint64_t g = groups.begin; g < groups.end; ++g) {
        const GridSize at = args.groupPosition(g), origin = args.groupOrigin(at),
                       extent = args.groupExtent(at);
        for (uint64_t t = origin.height; t < origin.height + extent.height; ++t) {
            const uint64_t token = tokens[t];
            auto w = args.buffer<const uint8_t>(0, (token + 1) * d / 2);
            auto s = args.buffer<const uint16_t>(1, (token + 1) * gpr);
            auto b = args.buffer<const uint16_t>(2, (token + 1) * gpr);
            for (uint64_t i = origin.width; i < origin.width + extent.width; ++i)
                hidden[t * d + i] = kmath::floatToHalf(
                    int4AffineElement(w.data(), s.data(), b.data(), token, i, d) * embedScale);
        }
    }
}

MORVA_KERNEL(prefill_embed_lookup_int4_block, .entry = {.scalar = prefillEmbedLookupInt4},
             .bindings = {bufferBinding(0), bufferBinding(1), bufferBinding(2), bufferBinding(3),
                          bufferBinding(4), bytesBinding<uint32_t>(5), bytesBinding<uint32_t>(6),
                          bytesBinding<float>(7)});

// One row per thread group: y[t] = x[t] / sqrt(mean(x[t]^2) + eps) x w. Buffers 0 x, 1 weight
// (BF16), 2 y (may be x); bytes 3 count, 4 hidden size, 5 eps.
template <SimdPath P> static void prefillRmsnormBF16W(const DispatchArgs& args, GroupRange groups) {
    const uint32_t count = args.bytes<uint32_t>(3), d = args.bytes<uint32_t>(4);
    const float eps = args.bytes<float>(5);
    auto x = args.buffer<const uint16_t>(0, uint64_t{count} * d);
    auto w = args.buffer<const uint16_t>(1, d);
    auto y = args.buffer<uint16_t>(2, uint64_t{count} * d);
    for (uint64_t t = groups.begin; t < std::min<uint64_t>(groups.end, count); ++t)
        kmath::rmsNormHalf(x.data() + t * d, w.data(), y.data() + t * d, d, eps, P);
}

MORVA_KERNEL(prefill_rmsnorm_bf16w_block, .entry = MORVA_PREFILL_ENTRY2(prefillRmsnormBF16W),
             .bindings = {bufferBinding(0), bufferBinding(1), bufferBinding(2), bytesBinding<uint32_t>(3),
                          bytesBinding<uint32_t>(4), bytesBinding<float>(5)});

// The Q/K/V epilogue of every row, in place, as the decode epilogue computes it for one token
// (each head normalized and rotated in f32, rounded to FP16 once): row t is at position start + t,
// one thread group per row. Buffers 0 q, 1 k, 2 v, 3 q-norm, 4 k-norm (BF16); bytes 5 start
// position, 6 count, 7 head dimension, 8 q heads, 9 kv heads, 10 q row stride, 11 kv row stride
// (elements), 12 theta (f32), 13 rotated pairs, 14 eps.
template <SimdPath P> static void prefillQkvEpilogue(const DispatchArgs& args, GroupRange groups) {
    const uint32_t start = args.bytes<uint32_t>(5), count = args.bytes<uint32_t>(6);
    const uint32_t d = args.bytes<uint32_t>(7), qHeads = args.bytes<uint32_t>(8),
                   kvHeads = args.bytes<uint32_t>(9);
    const uint32_t qStride = args.bytes<uint32_t>(10), kvStride = args.bytes<uint32_t>(11);
    const float theta = args.bytes<float>(12), eps = args.bytes<float>(14);
    const uint32_t pairs = args.bytes<uint32_t>(13);
    MORVA_CHECK_MSG(count != 0 && 2ull * pairs <= d && d <= 512, "rotated pairs exceed half the head");
    MORVA_CHECK_MSG(uint64_t{qHeads} * d <= qStride && uint64_t{kvHeads} * d <= kvStride,
                    "epilogue rows overlap");
    auto q = args.buffer<uint16_t>(0, (uint64_t{count} - 1) * qStride + uint64_t{qHeads} * d);
    auto k = args.buffer<uint16_t>(1, (uint64_t{count} - 1) * kvStride + uint64_t{kvHeads} * d);
    auto v = args.buffer<uint16_t>(2, (uint64_t{count} - 1) * kvStride + uint64_t{kvHeads} * d);
    auto qNorm = args.buffer<const uint16_t>(3, d);
    auto kNorm = args.buffer<const uint16_t>(4, d);
    float cosTable[256], sinTable[256];
    for (uint64_t t = groups.begin; t < std::min<uint64_t>(groups.end, count); ++t) {
        kmath::ropeTable(static_cast<uint32_t>(start + t), theta, d, pairs, cosTable, sinTable);
        const kmath::QkvHeads row{q.data() + t * qStride,
                                  k.data() + t * kvStride,
                                  v.data() + t * kvStride,
                                  qNorm.data(),
                                  kNorm.data(),
                                  d,
                                  qHeads,
                                  kvHeads,
                                  pairs};
        kmath::qkvEpilogueHeads(row, 0, uint64_t{qHeads} + 2ull * kvHeads, eps, cosTable, sinTable, P);
    }
}

MORVA_KERNEL(prefill_qkv_epilogue_block, .entry = MORVA_PREFILL_ENTRY2(prefillQkvEpilogue),
             .bindings = {bufferBinding(0), bufferBinding(1), bufferBinding(2), bufferBinding(3),
                          bufferBinding(4), bytesBinding<uint32_t>(5), bytesBinding<uint32_t>(6),
                          bytesBinding<uint32_t>(7), bytesBinding<uint32_t>(8), bytesBinding<uint32_t>(9),
                          bytesBinding<uint32_t>(10), bytesBinding<uint32_t>(11), bytesBinding<float>(12),
                          bytesBinding<uint32_t>(13), bytesBinding<float>(14)});

// y = x W^T for `count` dense FP16 rows and a 4-bit affine weight of rows x columns. Buffers 0-2
// the weight's codes, scales and biases, 3 x, 4 y; bytes 5 count, 6 rows, 7 columns. The entry
// point spreads the whole product over the pool (see PrefillInt4Gemm.hpp).
template <SimdPath P> static void prefillInt4Qmm(const DispatchArgs& args, GroupRange) {
    kmath::prefillInt4GemmKernel(args, P);
}

#define MORVA_PREFILL_QMM_BINDINGS                                                                           \
    {                                                                                                        \
        bufferBinding(0), bufferBinding(1), bufferBinding(2), bufferBinding(3), bufferBinding(4),            \
            bytesBinding<uint32_t>(5), bytesBinding<uint32_t>(6), bytesBinding<uint32_t>(7)                  \
    }

MORVA_KERNEL(prefill_dequant_int4_qmm_f16_block, .entry = MORVA_PREFILL_ENTRY(prefillInt4Qmm),
             .bindings = MORVA_PREFILL_QMM_BINDINGS, .splitsGrid = true);

// The shared expert of every row (see PrefillSharedExpertRows.hpp): buffers 0-2 the gate's codes,
// scales and biases, 3-5 the up projection's, 6-8 the down projection's, 9 x, 10 y; bytes 11 count,
// 12 hidden size, 13 intermediate size, 14 code bits, 15-16 the x and y row strides (elements). The
// entry point spreads the work over the pool.
template <SimdPath P> static void prefillSharedExpert(const DispatchArgs& args, GroupRange) {
    kmath::prefillSharedExpertKernel(args, P);
}

MORVA_KERNEL(prefill_shared_expert_block, .entry = MORVA_PREFILL_ENTRY(prefillSharedExpert),
             .bindings = {bufferBinding(0), bufferBinding(1), bufferBinding(2), bufferBinding(3),
                          bufferBinding(4), bufferBinding(5), bufferBinding(6), bufferBinding(7),
                          bufferBinding(8), bufferBinding(9), bufferBinding(10), bytesBinding<uint32_t>(11),
                          bytesBinding<uint32_t>(12), bytesBinding<uint32_t>(13), bytesBinding<uint32_t>(14),
                          bytesBinding<uint32_t>(15), bytesBinding<uint32_t>(16)},
             .splitsGrid = true);

// Residual add and the feed-forward inputs of every row (one row per thread group), as the decode
// post-attention setup does for one. Buffers 0 hidden, 1 h1, 2 denseX, 3 routedX, 4 routerX,
// 5-7 the post-attention and the two pre-feed-forward norm weights; bytes 8 count, 9 hidden size,
// 10-14 the row strides (elements) of buffers 0-4, 15 eps.
template <SimdPath P> static void prefillPostAttnSetup(const DispatchArgs& args, GroupRange groups) {
    const uint32_t count = args.bytes<uint32_t>(8), n = args.bytes<uint32_t>(9);
    uint64_t stride[5];
    for (uint32_t i = 0; i < 5; ++i) {
        stride[i] = args.bytes<uint32_t>(10 + i);
        MORVA_CHECK_MSG(stride[i] >= n, "post-attention rows overlap");
    }
    auto rows = [&](uint32_t i) {
        return args.buffer<uint16_t>(i, (uint64_t{count} - 1) * stride[i] + n).data();
    };
    uint16_t *hidden = rows(0), *h1 = rows(1), *dense = rows(2), *routed = rows(3), *router = rows(4);
    const kmath::PostAttentionWeights w{args.buffer<const uint16_t>(5, n).data(),
                                        args.buffer<const uint16_t>(6, n).data(),
                                        args.buffer<const uint16_t>(7, n).data()};
    const float eps = args.bytes<float>(15);
    for (uint64_t t = groups.begin; t < std::min<uint64_t>(groups.end, count); ++t)
        kmath::postAttentionSetup(hidden + t * stride[0], h1 + t * stride[1], dense + t * stride[2],
                                  routed + t * stride[3], router + t * stride[4], w, n, eps, P);
}

MORVA_KERNEL(prefill_post_attn_setup_block, .entry = MORVA_PREFILL_ENTRY2(prefillPostAttnSetup),
             .bindings = {bufferBinding(0), bufferBinding(1), bufferBinding(2), bufferBinding(3),
                          bufferBinding(4), bufferBinding(5), bufferBinding(6), bufferBinding(7),
                          bytesBinding<uint32_t>(8), bytesBinding<uint32_t>(9), bytesBinding<uint32_t>(10),
                          bytesBinding<uint32_t>(11), bytesBinding<uint32_t>(12), bytesBinding<uint32_t>(13),
                          bytesBinding<uint32_t>(14), bytesBinding<float>(15)});

// h2[t][i] = sum over ranks r (in order) of weight[t][r] x partial[t x topK + r][i], rounded to
// FP16 once, as the decode step's second phase adds its experts' dots: one thread per (element,
// row) in groups of 16 x 16. Buffers 0 partials (f32 rows, token-major), 1 weights (FP16,
// token-major), 2 h2; bytes 3 count, 4 topK, 5 hidden size.
static void prefillMoeReduceTokenMajor(const DispatchArgs& args, GroupRange groups) {
    const uint32_t count = args.bytes<uint32_t>(3), topK = args.bytes<uint32_t>(4),
                   d = args.bytes<uint32_t>(5);
    MORVA_CHECK_MSG(topK != 0, "routed combine needs at least one rank");
    auto partials = args.buffer<const float>(0, uint64_t{count} * topK * d);
    auto weights = args.buffer<const uint16_t>(1, uint64_t{count} * topK);
    auto h2 = args.buffer<uint16_t>(2, uint64_t{count} * d);
    for (uint64_t g = groups.begin; g < groups.end; ++g) {
        const GridSize at = args.groupPosition(g), origin = args.groupOrigin(at),
                       extent = args.groupExtent(at);
        for (uint64_t t = origin.height; t < origin.height + extent.height; ++t)
            for (uint64_t i = origin.width; i < origin.width + extent.width; ++i) {
                float sum = 0.0f;
                for (uint64_t r = 0; r < topK; ++r)
                    sum += kmath::halfToFloat(weights[t * topK + r]) * partials[(t * topK + r) * d + i];
                h2[t * d + i] = kmath::floatToHalf(sum);
            }
    }
}

MORVA_KERNEL(prefill_moe_reduce_token_major, .entry = {.scalar = prefillMoeReduceTokenMajor},
             .bindings = {bufferBinding(0), bufferBinding(1), bufferBinding(2), bytesBinding<uint32_t>(3),
                          bytesBinding<uint32_t>(4), bytesBinding<uint32_t>(5)});

// The layer tail of every row (one row per thread group), as the decode layer tail does for one:
// hidden = (hidden + RMSNorm(h1 + RMSNorm(h2, w2), w)) x layer scalar. Buffers 0 h2, 1 h1,
// 2 hidden, 3 the second post-feed-forward norm weight, 4 the post-feed-forward one; bytes 5 count,
// 6 hidden size, 7-9 the row strides (elements) of buffers 0-2, 10 eps, 11 layer scalar.
template <SimdPath P> static void prefillLayerTail(const DispatchArgs& args, GroupRange groups) {
    const uint32_t count = args.bytes<uint32_t>(5), n = args.bytes<uint32_t>(6);
    uint64_t stride[3];
    for (uint32_t i = 0; i < 3; ++i) {
        stride[i] = args.bytes<uint32_t>(7 + i);
        MORVA_CHECK_MSG(stride[i] >= n, "layer tail rows overlap");
    }
    auto h2 = args.buffer<const uint16_t>(0, (uint64_t{count} - 1) * stride[0] + n);
    auto h1 = args.buffer<const uint16_t>(1, (uint64_t{count} - 1) * stride[1] + n);
    auto hidden = args.buffer<uint16_t>(2, (uint64_t{count} - 1) * stride[2] + n);
    auto w2 = args.buffer<const uint16_t>(3, n), w = args.buffer<const uint16_t>(4, n);
    const float eps = args.bytes<float>(10), scalar = args.bytes<float>(11);
    for (uint64_t t = groups.begin; t < std::min<uint64_t>(groups.end, count); ++t)
        kmath::layerTail(h2.data() + t * stride[0], h1.data() + t * stride[1], hidden.data() + t * stride[2],
                         w2.data(), w.data(), n, eps, scalar, P);
}

MORVA_KERNEL(prefill_layer_tail_block, .entry = MORVA_PREFILL_ENTRY2(prefillLayerTail),
             .bindings = {bufferBinding(0), bufferBinding(1), bufferBinding(2), bufferBinding(3),
                          bufferBinding(4), bytesBinding<uint32_t>(5), bytesBinding<uint32_t>(6),
                          bytesBinding<uint32_t>(7), bytesBinding<uint32_t>(8), bytesBinding<uint32_t>(9),
                          bytesBinding<float>(10), bytesBinding<float>(11)});

#undef MORVA_PREFILL_ENTRY
#undef MORVA_PREFILL_ENTRY2
#undef MORVA_PREFILL_ATTENTION_BINDINGS
#undef MORVA_PREFILL_QMM_BINDINGS

} // namespace morva::kernels

// end of the block kernels

// ---- Chunk router, token-expert pairs and the routed-expert tiles ----

#include "MorvaEngine/Kernels/MoE/RouterMath.hpp"
#include "MorvaEngine/Kernels/Prefill/MoE/PrefillGroupedRoutedMoEStreamedParams.hpp"
#include "MorvaEngine/Kernels/Prefill/MoE/PrefillRoutedPairMath.hpp"

namespace morva::kernels {

// The router of a chunk, one thread group per token row: the decode router's logits (8-bit GEMV
// of the row scaled by the effective scale) and top-k selection for that row. Buffers 0-2 the
// router tensor, 3 hidden rows (FP16), 4 effective scale (BF16), 5 per-expert scale (BF16),
// 6 ids (u32) and 7 weights (FP16), topK per row; bytes 8 rows, 9 experts, 10 d, 11 top-k,
// 12 row stride.
template <SimdPath P> static void prefillRouterGemma4Block(const DispatchArgs& args, GroupRange groups) {
    const uint32_t rows = args.bytes<uint32_t>(8), experts = args.bytes<uint32_t>(9);
    const uint32_t d = args.bytes<uint32_t>(10), topK = args.bytes<uint32_t>(11);
    const uint32_t stride = args.bytes<uint32_t>(12);
    MORVA_CHECK_MSG(experts <= 256 && d % kmath::kQuantGroupSize == 0 && stride >= d,
                    "router shape out of range");
    MORVA_CHECK_MSG(topK >= 1 && topK <= std::min(experts, kmath::kRouterMaxTopK),
                    "router top-k out of range");
    const uint64_t gpr = d / kmath::kQuantGroupSize;
    auto w = args.buffer<const uint8_t>(0, uint64_t{experts} * d);
    auto s = args.buffer<const uint16_t>(1, experts * gpr);
    auto b = args.buffer<const uint16_t>(2, experts * gpr);
    auto x = args.buffer<const uint16_t>(3, uint64_t{rows - 1} * stride + d);
    auto scale = args.buffer<const uint16_t>(4, d);
    auto perExpert = args.buffer<const uint16_t>(5, experts);
    auto ids = args.buffer<uint32_t>(6, uint64_t{rows} * topK);
    auto weights = args.buffer<uint16_t>(7, uint64_t{rows} * topK);
    thread_local std::vector<float> scaled;
    thread_local kmath::QuantVector prepared;
    float logits[256];
    scaled.resize(d);
    for (uint64_t t = groups.begin; t < std::min<uint64_t>(groups.end, rows); ++t) {
        const uint16_t* row = x.data() + t * stride;
        for (uint32_t i = 0; i < d; ++i)
            scaled[i] = kmath::halfToFloat(row[i]) * kmath::bf16ToFloat(scale[i]);
        prepared.prepareInt8(scaled.data(), d);
        for (uint32_t e = 0; e < experts; ++e)
            logits[e] = int8RowDot(w.data(), s.data(), b.data(), e, prepared, P);
        kmath::routerSelectTopK(logits, experts, perExpert.data(), topK, ids.data() + t * topK,
                                weights.data() + t * topK);
    }
}

MORVA_KERNEL(prefill_router_gemma4_block,
             .entry = {.scalar = prefillRouterGemma4Block<SimdPath::scalar>,
                       .avx2 = prefillRouterGemma4Block<SimdPath::avx2>,
                       .avx512 = prefillRouterGemma4Block<SimdPath::avx512>},
             .bindings = {bufferBinding(0), bufferBinding(1), bufferBinding(2), bufferBinding(3),
                          bufferBinding(4), bufferBinding(5), bufferBinding(6), bufferBinding(7),
                          bytesBinding<uint32_t>(8), bytesBinding<uint32_t>(9), bytesBinding<uint32_t>(10),
                          bytesBinding<uint32_t>(11), bytesBinding<uint32_t>(12)});

// The tile's pairs of one microbatch as the batched kernels see them (bytes 10: the parameter
// block; buffer 1 the sorted pairs; 9 the tile's argument buffer of 16 blobs).
static kmath::RoutedPairBatch routedPairBatch(const DispatchArgs& args) {
    const auto params = args.bytes<PrefillGroupedRoutedMoEStreamedParams>(10);
    MORVA_CHECK_MSG(params.expertCount <= PrefillGroupedRoutedMoEStreamedParams::maxExperts,
                    "a tile binds at most 16 experts");
    const uint64_t end = uint64_t{params.pairStart} + params.pairCount;
    auto pairs = args.buffer<const PrefillTokenExpertPair>(1, end);
    kmath::RoutedPairBatch batch;
    batch.pairs = pairs.data() + params.pairStart;
    batch.count = params.pairCount;
    batch.experts = args.arguments(9, params.expertCount).data();
    std::copy(std::begin(params.expertIDs), std::end(params.expertIDs), batch.expertIDs.begin());
    batch.expertCount = params.expertCount;
    batch.offsets = params.offsets;
    batch.hidden = params.hiddenSize;
    batch.inter = params.intermediateSize;
    batch.topK = params.topK;
    batch.rowStride = params.rowStrideElements;
    MORVA_CHECK_MSG(batch.rowStride >= batch.hidden, "routed row stride is shorter than a row");
    return batch;
}

// Largest token and (token, rank) row the batch names, for the bounds of the row buffers.
static uint64_t routedRowsSpanned(const kmath::RoutedPairBatch& b, bool byRank) {
    uint64_t rows = 0;
    for (uint32_t i = 0; i < b.count; ++i) {
        const PrefillTokenExpertPair& p = b.pairs[i];
        MORVA_CHECK_MSG(p.rank < b.topK, "routed pair rank out of range");
        rows = std::max(rows, (byRank ? uint64_t{p.token} * b.topK + p.rank : uint64_t{p.token}) + 1);
    }
    return rows;
}

// Phase one over a microbatch of pairs (grid intermediate x pairs, whole grid at once): buffers
// 0 input rows (FP16), 1 sorted pairs, 7 gate/up/activation rows (FP16, 3 x intermediate per pair),
// 9 argument buffer; bytes 10 the parameter block.
template <SimdPath P> static void prefillGroupedRoutedPhase1(const DispatchArgs& args, GroupRange) {
    const kmath::RoutedPairBatch b = routedPairBatch(args);
    if (b.count == 0)
        return;
    const uint64_t rows = routedRowsSpanned(b, false);
    auto hidden = args.buffer<const uint16_t>(0, (rows - 1) * b.rowStride + b.hidden);
    auto scratch = args.buffer<uint16_t>(7, 3ull * b.inter * b.count);
    kmath::routedGateUpActBatch(b, hidden.data(), scratch.data(), args.pool, P);
}

// Down over the same microbatch (grid hidden x pairs): buffers 1 sorted pairs, 5 route partials
// (f32, row token x topK + rank), 7 the phase-one rows, 8 down staging rows (FP16, hidden per
// pair), 9 argument buffer; bytes 10 the parameter block.
template <SimdPath P> static void prefillGroupedRoutedDown(const DispatchArgs& args, GroupRange) {
    const kmath::RoutedPairBatch b = routedPairBatch(args);
    if (b.count == 0)
        return;
    const uint64_t rows = routedRowsSpanned(b, true);
    auto partials = args.buffer<float>(5, (rows - 1) * b.rowStride + b.hidden);
    auto scratch = args.buffer<const uint16_t>(7, 3ull * b.inter * b.count);
    auto staging = args.buffer<uint16_t>(8, uint64_t{b.hidden} * b.count);
    kmath::routedDownBatch(b, scratch.data(), staging.data(), partials.data(), args.pool, P);
}

#define MORVA_ROUTED_ENTRY(fn)                                                                               \
    { .scalar = fn<SimdPath::scalar>, .avx2 = fn<SimdPath::avx2>, .avx512 = fn<SimdPath::avx512> }

MORVA_KERNEL(prefill_grouped_routed_moe_batched_phase1,
             .entry = MORVA_ROUTED_ENTRY(prefillGroupedRoutedPhase1),
             .bindings = {bufferBinding(0), bufferBinding(1), bufferBinding(7), argumentBufferBinding(9, 16),
                          bytesBinding<PrefillGroupedRoutedMoEStreamedParams>(10)},
             .splitsGrid = true);
MORVA_KERNEL(prefill_grouped_routed_moe_batched_down, .entry = MORVA_ROUTED_ENTRY(prefillGroupedRoutedDown),
             .bindings = {bufferBinding(1), bufferBinding(5), bufferBinding(7), bufferBinding(8),
                          argumentBufferBinding(9, 16),
                          bytesBinding<PrefillGroupedRoutedMoEStreamedParams>(10)},
             .splitsGrid = true);

#undef MORVA_ROUTED_ENTRY

} // namespace morva::kernels

// end of the routed path
