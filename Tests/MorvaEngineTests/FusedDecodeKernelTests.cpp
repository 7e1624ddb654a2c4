/*
 * Tests fused decode-step kernels on the Metal context against the reference math. RMSNorm is
 * checked whole-vector, in place, with its 2816-length specialization and per head. FusedQKVGEMV
 * runs three int4 projections into a query buffer and a KV-cache slot, and FusedQKVEpilogue
 * normalizes and rotates q and k in place. FusedPostAttentionSetup and FusedLayerTail are checked
 * against the residual and norm sums they fold together. Specialized pipelines must match the
 * generic ones bit for bit, while results against the reference need only be near.
 */
#include <gtest/gtest.h>

#include "KernelTestSupport.hpp"
#include "MorvaEngine/Kernels/Fusions/FusedDecodeKernels.hpp"
#include "MorvaEngine/Kernels/Primitives/RMSNorm.hpp"
#include "Support/Reference/ReferenceMath.hpp"

namespace morva {
namespace {

using namespace kerneltest;

// Double-valued reference RMS norm with the same 1e-6 epsilon the kernels get; an empty weight
// vector, as the per-head and router checks pass, means no scale.
std::vector<double> referenceNorm(const std::vector<float>& x, const std::vector<float>& w) {
    return toDouble(reference::rmsNorm(x, w, 1e-6f));
}

TEST(RMSNormKernelTest, WholeVectorAndInPlace) {
    MetalContext& ctx = context();
    RMSNorm norm(ctx);
    // Constructing the wrapper must yield a separate pipeline for length 2816.
    EXPECT_NE(norm.psoBF16D2816, norm.psoBF16);
    // 2816 is the specialized length, while 2048 and 100 are other sizes; 100 does not even fill
    // one group of 256 threads.
    for (uint32_t d : {2816u, 2048u, 100u}) {
        std::mt19937 rng(d);
        auto x = randomHalves(d, rng, 3.0f);
        auto w = randomBF16(d, rng, 1.0f, 0.3f);
        const auto want = referenceNorm(halvesToFloats(x), reference::bf16Floats(w));
        ComputeBufferRef xb = bufferOf(x), wb = bufferOf(w), y = zeroBuffer(2 * d);
        run(ctx, [&](CommandBuffer& cb) { norm.encodeBF16(cb, xb, 0, wb, 0, y, 0, d, 1e-6f); });
        const auto out = read<uint16_t>(y, d);
        EXPECT_TRUE(nearAll(halvesToFloats(out), want)) << d;
        // In place, as the shared expert's post norm runs.
        run(ctx, [&](CommandBuffer& cb) { norm.encodeBF16(cb, xb, 0, wb, 0, xb, 0, d, 1e-6f); });
        EXPECT_EQ(read<uint16_t>(xb, d), out) << d;
    }
}

TEST(RMSNormKernelTest, SpecializedLengthEqualsGenericAndPerHeadForms) {
    MetalContext& ctx = context();
    RMSNorm norm(ctx);
    std::mt19937 rng(2);
    const uint32_t d = 2816;
    auto x = randomHalves(d, rng);
    auto w = randomBF16(d, rng, 1.0f, 0.2f);
    ComputeBufferRef xb = bufferOf(x), wb = bufferOf(w), y1 = zeroBuffer(2 * d), y2 = zeroBuffer(2 * d);
    // Binds the same five arguments for either pipeline and dispatches 256 threads in one group,
    // so for d = 2816 each thread covers 2816/256 = 11 elements.
    auto encode = [&](CommandBuffer& cb, const ComputePipelineRef& pso, const ComputeBufferRef& y) {
        ComputeCommandEncoder* enc = cb.computeCommandEncoder();
        enc->setComputePipelineState(pso);
        enc->setBuffer(xb, 0, 0);
        enc->setBuffer(wb, 0, 1);
        enc->setBuffer(y, 0, 2);
        enc->setBytes(&d, 4, 3);
        const float eps = 1e-6f;
        enc->setBytes(&eps, 4, 4);
        enc->dispatchThreads({256, 1, 1}, {256, 1, 1});
        enc->endEncoding();
    };
    // Both norms run in one command buffer on separate outputs and must agree exactly.
    run(ctx, [&](CommandBuffer& cb) {
        encode(cb, norm.psoBF16, y1);
        encode(cb, norm.psoBF16D2816, y2);
    });
    EXPECT_EQ(read<uint16_t>(y1, d), read<uint16_t>(y2, d));

    // Per head: 4 heads of 256, each normalized on its own, with and without the weight.
    const uint32_t headDim = 256, heads = 4;
    auto xh = randomHalves(headDim * heads, rng, 2.0f);
    auto wh = randomBF16(headDim, rng, 1.0f, 0.2f);
    ComputeBufferRef xhb = bufferOf(xh), whb = bufferOf(wh), yw = zeroBuffer(2 * headDim * heads),
                     yn = zeroBuffer(2 * headDim * heads);
    const float eps = 1e-6f;
    run(ctx, [&](CommandBuffer& cb) {
        ComputeCommandEncoder* enc = cb.computeCommandEncoder();
        // Weighted per-head form: one threadgroup per head, with the one weight vector shared by
        // all heads.
        enc->setComputePipelineState(norm.psoBF16PerHead256);
        enc->setBuffer(xhb, 0, 0);
        enc->setBuffer(whb, 0, 1);
        enc->setBuffer(yw, 0, 2);
        enc->setBytes(&headDim, 4, 3);
        enc->setBytes(&eps, 4, 4);
        enc->dispatchThreadgroups({heads, 1, 1}, {256, 1, 1});
        enc->endEncoding();
        // The no-scale form takes no weight buffer, so output, length and epsilon move down to
        // indices 1, 2 and 3.
        enc = cb.computeCommandEncoder();
        enc->setComputePipelineState(norm.psoNoScalePerHead);
        enc->setBuffer(xhb, 0, 0);
        enc->setBuffer(yn, 0, 1);
        enc->setBytes(&headDim, 4, 2);
        enc->setBytes(&eps, 4, 3);
        enc->dispatchThreadgroups({heads, 1, 1}, {256, 1, 1});
        enc->endEncoding();
    });
    const auto gotW = halvesToFloats(read<uint16_t>(yw, headDim * heads));
    const auto gotN = halvesToFloats(read<uint16_t>(yn, headDim * heads));
    const auto xf = halvesToFloats(xh);
    for (uint32_t h = 0; h < heads; ++h) {
        // Each head's slice is normalized on its own in the reference.
        std::vector<float> head(xf.begin() + h * headDim, xf.begin() + (h + 1) * headDim);
        EXPECT_TRUE(nearAll({gotW.begin() + h * headDim, gotW.begin() + (h + 1) * headDim},
                            referenceNorm(head, reference::bf16Floats(wh))));
        EXPECT_TRUE(
            nearAll({gotN.begin() + h * headDim, gotN.begin() + (h + 1) * headDim}, referenceNorm(head, {})));
    }
}

struct QkvCase {
    uint32_t headDim, qHeads, kvHeads, n;
};

TEST(FusedQKVGEMVTest, ComputesTheThreeProjectionsIntoQueryAndCacheSlot) {
    MetalContext& ctx = context();
    FusedQKVGEMV qkv(ctx);
    // Two specialized pipelines exist.
    EXPECT_EQ(qkv.specializedPSOs.size(), 2u);
    // The first case is 16 query and 8 KV heads of 256 over n = 2816; the others shrink it, and
    // headDim 72 gives row counts of 216 and 72, which are not powers of two.
    for (QkvCase c : {QkvCase{256, 16, 8, 2816}, QkvCase{64, 4, 2, 256}, QkvCase{72, 3, 1, 192}}) {
        std::mt19937 rng(c.headDim);
        // For the first case qRows = 16*256 = 4096 and kvRows = 8*256 = 2048.
        const uint32_t qRows = c.qHeads * c.headDim, kvRows = c.kvHeads * c.headDim;
        QuantMatrix wq = randomQuantMatrix(4, qRows, c.n, rng), wk = randomQuantMatrix(4, kvRows, c.n, rng),
                    wv = randomQuantMatrix(4, kvRows, c.n, rng);
        auto x = randomHalves(c.n, rng);
        ComputeBufferRef bq = bufferOf(wq.blob()), bk = bufferOf(wk.blob()), bv = bufferOf(wv.blob());
        ComputeBufferRef xb = bufferOf(x), q = zeroBuffer(2 * qRows);
        // The cache rows at slot 3 of a 5-row cache.
        const int64_t slot = 3 * 2 * int64_t{kvRows};
        // Only row 3 is read back; the other four rows stay zero.
        ComputeBufferRef kc = zeroBuffer(5ull * 2 * kvRows), vc = zeroBuffer(5ull * 2 * kvRows);
        auto weights = [](const ComputeBufferRef& b, const QuantMatrix& m) {
            return QuantizedWeights{b, 0, static_cast<int64_t>(m.scalesOffset()),
                                    static_cast<int64_t>(m.biasesOffset())};
        };
        // Returns q, then k, then v in one vector, so a single equality covers all three outputs.
        auto runOnce = [&](MetalContext& on) {
            run(on, [&](CommandBuffer& cb) {
                qkv.encode(cb, weights(bq, wq), weights(bk, wk), weights(bv, wv), xb, q, {kc, slot},
                           {vc, slot}, qRows, kvRows, c.n);
            });
            auto out = read<uint16_t>(q, qRows);
            auto k = read<uint16_t>(kc, kvRows, slot), v = read<uint16_t>(vc, kvRows, slot);
            out.insert(out.end(), k.begin(), k.end());
            out.insert(out.end(), v.begin(), v.end());
            return out;
        };
        const auto got = runOnce(ctx);
        const auto xf = halvesToFloats(x);
        const auto rq = reference::gemv(wq, xf), rk = reference::gemv(wk, xf), rv = reference::gemv(wv, xf);
        const auto gf = halvesToFloats(got);
        EXPECT_TRUE(nearAll({gf.begin(), gf.begin() + qRows}, rq));
        EXPECT_TRUE(nearAll({gf.begin() + qRows, gf.begin() + qRows + kvRows}, rk));
        EXPECT_TRUE(nearAll({gf.begin() + qRows + kvRows, gf.end()}, rv));
        // On a two-thread context the outputs must be bit-identical.
        EXPECT_EQ(runOnce(context(2)), got);
    }
}

TEST(FusedQKVGEMVDeathTest, RefusesOddWeightOffsets) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MetalContext& ctx = context();
    FusedQKVGEMV qkv(ctx);
    ComputeBufferRef b = zeroBuffer(4096);
    auto cb = ctx.queue()->commandBuffer();
    // Only the key weights' offset is odd (3), which must abort with a message containing "even".
    EXPECT_DEATH(qkv.encode(*cb, {b, 0, 0, 0}, {b, 3, 0, 0}, {b, 0, 0, 0}, b, b, {b, 0}, {b, 0}, 64, 64, 64),
                 "even");
}

struct EpilogueCase {
    FusedQKVEpilogue::Shape shape;
    uint32_t position;
    float theta;
};

TEST(FusedQKVEpilogueTest, NormalizesAndRotatesInPlace) {
    MetalContext& ctx = context();
    FusedQKVEpilogue epilogue(ctx);
    // The second case's 64 pairs cover 128 of 512 dimensions; the first case's 128 pairs cover all
    // 256.
    const EpilogueCase cases[] = {
        {{256, 16, 8, 128}, 7, 10000.0f},      // sliding layer of the model
        {{512, 16, 2, 64}, 12345, 1000000.0f}, // full layer: a quarter of the head rotates
        {{64, 4, 2, 32}, 65000, 10000.0f},     // long position
        {{128, 4, 1, 16}, 3, 1000000.0f},
    };
    for (const EpilogueCase& c : cases) {
        const auto& s = c.shape;
        // Seeded from head size and position so each case draws different data.
        std::mt19937 rng(s.headDim + c.position);
        auto q = randomHalves(size_t{s.numQHeads} * s.headDim, rng, 2.0f);
        auto k = randomHalves(size_t{s.numKVHeads} * s.headDim, rng, 2.0f);
        auto v = randomHalves(size_t{s.numKVHeads} * s.headDim, rng, 2.0f);
        auto qn = randomBF16(s.headDim, rng, 1.0f, 0.2f), kn = randomBF16(s.headDim, rng, 1.0f, 0.2f);
        ComputeBufferRef qb = bufferOf(q), kb = bufferOf(k), vb = bufferOf(v), qnb = bufferOf(qn),
                         knb = bufferOf(kn);
        run(ctx, [&](CommandBuffer& cb) {
            // The epilogue works in place, so q, k and v are read back from their own input
            // buffers.
            epilogue.encode(cb, qb, {kb, 0}, {vb, 0}, {qnb, 0}, {knb, 0}, s, c.position, c.theta, 1e-6f);
        });
        // The reference per head is an RMS norm with the given weight, or none when null, followed
        // by NEOX rotation of the first pairs at the case's position and theta.
        auto check = [&](const std::vector<uint16_t>& in, const ComputeBufferRef& out, uint32_t heads,
                         const std::vector<uint16_t>* weight, uint32_t pairs) {
            const auto got = halvesToFloats(read<uint16_t>(out, size_t{heads} * s.headDim));
            const auto xf = halvesToFloats(in);
            for (uint32_t h = 0; h < heads; ++h) {
                std::vector<float> head(xf.begin() + h * s.headDim, xf.begin() + (h + 1) * s.headDim);
                std::vector<float> normed = reference::rmsNorm(
                    head, weight ? reference::bf16Floats(*weight) : std::vector<float>{}, 1e-6f);
                reference::ropeNeox(normed, pairs, c.position, c.theta, s.headDim);
                EXPECT_TRUE(nearAll({got.begin() + h * s.headDim, got.begin() + (h + 1) * s.headDim},
                                    toDouble(normed)))
                    << "head " << h << " of head dim " << s.headDim;
            }
        };
        check(q, qb, s.numQHeads, &qn, s.rotatedPairs);
        check(k, kb, s.numKVHeads, &kn, s.rotatedPairs);
        // V gets only the unweighted norm, with zero rotated pairs.
        check(v, vb, s.numKVHeads, nullptr, 0);
    }
    // 64 pairs at head size 512 has a specialized pipeline; 128 pairs at the same size falls back
    // to the generic one.
    EXPECT_NE(epilogue.pipelineFor({512, 16, 2, 64}), epilogue.pso);
    EXPECT_EQ(epilogue.pipelineFor({512, 16, 2, 128}), epilogue.pso);
}

TEST(FusedQKVEpilogueDeathTest, RefusesRotationWiderThanHalfTheHead) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MetalContext& ctx = context();
    FusedQKVEpilogue epilogue(ctx);
    ComputeBufferRef b = zeroBuffer(1 << 16);
    auto cb = ctx.queue()->commandBuffer();
    // 33 pairs exceed 64/2 = 32, the most a 64-wide head holds, so encode must abort with a
    // message containing "rotated".
    EXPECT_DEATH(epilogue.encode(*cb, b, {b, 0}, {b, 0}, {b, 0}, {b, 0}, {64, 4, 2, 33}, 0, 1.0f, 1e-6f),
                 "rotated");
}

TEST(FusedLayerKernelsTest, PostAttentionSetupAndLayerTail) {
    MetalContext& ctx = context();
    FusedPostAttentionSetup setup(ctx);
    FusedLayerTail tail(ctx);
    // Both wrappers must have built their specialized pipelines; length 2816 selects the setup's
    // specialized one and 256 the generic one.
    ASSERT_TRUE(setup.specializedPSO);
    ASSERT_TRUE(tail.specializedPSO);
    EXPECT_EQ(setup.pipelineFor(256), setup.pso);
    EXPECT_EQ(setup.pipelineFor(2816), setup.specializedPSO);
    for (uint32_t n : {2816u, 256u}) {
        std::mt19937 rng(n);
        auto hidden = randomHalves(n, rng, 4.0f), oOut = randomHalves(n, rng, 1.0f);
        auto w1 = randomBF16(n, rng, 1.0f, 0.2f), w2 = randomBF16(n, rng, 0.5f, 0.2f),
             w3 = randomBF16(n, rng, 1.5f, 0.2f);
        // Setup reads hidden and the attention output and writes the three zeroed feed-forward
        // inputs; each norm weight starts at offset 0.
        PostAttentionBuffers b{bufferOf(hidden),  bufferOf(oOut),    zeroBuffer(2 * n), zeroBuffer(2 * n),
                               zeroBuffer(2 * n), {bufferOf(w1), 0}, {bufferOf(w2), 0}, {bufferOf(w3), 0}};
        run(ctx, [&](CommandBuffer& cb) { setup.encode(cb, b, n, 1e-6f); });
        const auto of = halvesToFloats(oOut), hf = halvesToFloats(hidden);
        // The new hidden is hidden + rmsNorm(oOut, w1), summed in double.
        const auto added = reference::rmsNorm(of, reference::bf16Floats(w1), 1e-6f);
        std::vector<double> newHidden(n);
        for (uint32_t i = 0; i < n; ++i)
            newHidden[i] = double(hf[i]) + added[i];
        const auto gotHidden = halvesToFloats(read<uint16_t>(b.hidden, n));
        EXPECT_TRUE(nearAll(gotHidden, newHidden));
        // The three feed-forward inputs are norms of the stored (FP16) hidden state.
        EXPECT_TRUE(nearAll(halvesToFloats(read<uint16_t>(b.denseX, n)),
                            referenceNorm(gotHidden, reference::bf16Floats(w2))));
        EXPECT_TRUE(nearAll(halvesToFloats(read<uint16_t>(b.routedX, n)),
                            referenceNorm(gotHidden, reference::bf16Floats(w3))));
        EXPECT_TRUE(nearAll(halvesToFloats(read<uint16_t>(b.routerInput, n)), referenceNorm(gotHidden, {})));

        auto h2 = randomHalves(n, rng, 0.5f), h1 = randomHalves(n, rng, 0.5f);
        auto p2 = randomBF16(n, rng, 1.0f, 0.2f), p1 = randomBF16(n, rng, 1.0f, 0.2f);
        // The tail gets a fresh copy of the original hidden, not b.hidden from setup, so hf is
        // still its input.
        LayerTailBuffers t{
            bufferOf(h2), bufferOf(h1), bufferOf(hidden), {bufferOf(p2), 0}, {bufferOf(p1), 0}};
        // The scalar is rounded through bf16 first so the kernel and the reference multiply by the
        // same value.
        const float scalar = bfloat16ToFloat(floatToBfloat16(0.7f));
        run(ctx, [&](CommandBuffer& cb) { tail.encode(cb, t, n, 1e-6f, scalar); });
        // want = (hidden + rmsNorm(h1 + rmsNorm(h2, p2), p1)) * scalar.
        const auto inner = reference::rmsNorm(halvesToFloats(h2), reference::bf16Floats(p2), 1e-6f);
        std::vector<float> sum(n);
        const auto h1f = halvesToFloats(h1);
        for (uint32_t i = 0; i < n; ++i)
            sum[i] = h1f[i] + inner[i];
        const auto outer = reference::rmsNorm(sum, reference::bf16Floats(p1), 1e-6f);
        std::vector<double> want(n);
        for (uint32_t i = 0; i < n; ++i)
            want[i] = (double(hf[i]) + outer[i]) * scalar;
        EXPECT_TRUE(nearAll(halvesToFloats(read<uint16_t>(t.hidden, n)), want));
    }
}

} // namespace
} // namespace morva
