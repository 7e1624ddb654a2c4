/*
 * Checks the prefill kernels, which process a chunk of token rows at once, against CPU references
 * and against their one-token decode counterparts. The int4 matrix product is built from random
 * quantized matrices and FP16 inputs. It is compared with a reference product, with the decode dot
 * and across CPU paths and thread counts, and the tensor-operation variant must give its bits.
 * Embedding, RMS norm, the QKV epilogue, post-attention setup, layer tail, expert combine, final
 * head and shared expert are then checked row by row, mostly to the bit, against the decode kernel
 * run on that row's slice. Each test fills buffers with bufferOf or zeroBuffer, encodes inside run
 * and reads results back with read.
 */
#include <gtest/gtest.h>

#include "KernelTestSupport.hpp"
#include "MorvaEngine/Kernels/Fusions/FusedDecodeKernels.hpp"
#include "MorvaEngine/Kernels/Prefill/Epilogues/PrefillEpilogues.hpp"
#include "MorvaEngine/Kernels/Prefill/Primitives/PrefillPrimitives.hpp"
#include "MorvaEngine/Kernels/Quant/QuantizedDot.hpp"
#include "MorvaEngine/Kernels/TensorCore/MPPPrefillInt4QMM.hpp"
#include "Support/Reference/ReferenceMath.hpp"

namespace morva {
namespace {

using namespace kerneltest;
using reference::bf16Floats;

// A view of a blob holding one quantized matrix (codes, scales, biases).
TensorView viewOf(const QuantMatrix& m, const ComputeBufferRef& blob) {
    // Offset 0 and a length of the codes' bytes only; the scale and bias offsets come from the
    // matrix's own layout, so blob must hold m.blob().
    TensorView v;
    v.buffer = blob;
    v.offset = 0;
    v.length = m.codes.size();
    v.scaleOffset = m.scalesOffset();
    v.biasOffset = m.biasesOffset();
    return v;
}

// A BF16 vector as a view.
TensorView vectorView(const std::vector<uint16_t>& w) {
    TensorView v;
    v.buffer = bufferOf(w);
    // Length is in bytes, two per BF16 element; the offset keeps its default.
    v.length = w.size() * 2;
    return v;
}

// ---- the int4 matrix product ----

struct Product {
    // A weight matrix of rows by cols, count input rows of cols FP16 each, and the buffers made
    // from them once so every run reads the same data.
    QuantMatrix w;
    std::vector<uint16_t> x;
    ComputeBufferRef blob, xb;
    uint32_t count;
};

// The matrix is drawn before the inputs from one generator, so a seed fixes both and the draw
// order matters.
Product makeProduct(uint32_t rows, uint32_t columns, uint32_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    Product p{randomQuantMatrix(4, rows, columns, rng),
              randomHalves(uint64_t{count} * columns, rng),
              {},
              {},
              count};
    p.blob = bufferOf(p.w.blob());
    p.xb = bufferOf(p.x);
    return p;
}

// Output is token-major: element t * rows + r is weight row r dotted with input row t, count *
// rows FP16 values in all.
std::vector<uint16_t> runBlocked(MetalContext& ctx, const Product& p) {
    PrefillInt4QMM qmm(ctx);
    ComputeBufferRef y = zeroBuffer(uint64_t{p.count} * p.w.rows * 2);
    run(ctx, [&](CommandBuffer& cb) {
        qmm.encode(cb, viewOf(p.w, p.blob), p.xb, y, p.count, p.w.rows, p.w.cols);
    });
    return read<uint16_t>(y, uint64_t{p.count} * p.w.rows);
}

TEST(PrefillInt4QMMTest, MatchesTheReferenceAtModelAndOddShapes) {
    MetalContext& ctx = context();
    struct Shape {
        uint32_t rows, columns, count;
    };
    // The model's two projection shapes (704 by 2816 and its transpose) and small, odd row and
    // chunk counts down to 7 rows and a single input.
    for (const Shape s : {Shape{704, 2816, 128}, Shape{2816, 704, 13}, Shape{100, 192, 33}, Shape{7, 64, 1},
                          Shape{37, 128, 17}}) {
        const Product p = makeProduct(s.rows, s.columns, s.count, s.rows + s.count);
        const auto got = halvesToFloats(runBlocked(ctx, p));
        for (uint32_t t = 0; t < s.count; ++t) {
            const std::vector<float> xt = halvesToFloats(
                {p.x.begin() + uint64_t{t} * s.columns, p.x.begin() + uint64_t{t + 1} * s.columns});
            const std::vector<float> row(got.begin() + uint64_t{t} * s.rows,
                                         got.begin() + uint64_t{t + 1} * s.rows);
            // ASSERT stops at the first failing row so one bad shape does not flood the log.
            ASSERT_TRUE(nearAll(row, reference::gemv(p.w, xt)))
                << s.rows << " x " << s.columns << ", row " << t << " of " << s.count;
        }
    }
}

// Each element is the decode dot's value for that row and input, rounded to FP16: the same input
// rounding and the same group terms, summed in another order (f32 rounding apart), whatever the
// chunk's size and the tile an input falls in.
TEST(PrefillInt4QMMTest, EveryRowIsTheDecodeDotsRow) {
    MetalContext& ctx = context();
    // Chunk sizes on both sides of 16 and up to 128, so inputs land at many positions within a
    // chunk.
    for (const uint32_t count : {1u, 9u, 16u, 17u, 45u, 128u}) {
        const Product p = makeProduct(37, 2816, count, count);
        const auto got = halvesToFloats(runBlocked(ctx, p));
        // One scale and bias per 64 columns: 2816 columns give 44 groups per row, and row r's
        // terms start at r * 44.
        const uint64_t groups = p.w.cols / 64;
        const uint8_t* codes = p.w.codes.data();
        kmath::QuantVector v;
        for (uint32_t t = 0; t < count; ++t) {
            // Input row t is prepared once and reused for every weight row, as the decode dot
            // consumes it.
            v.prepareInt4(p.x.data() + uint64_t{t} * p.w.cols, p.w.cols);
            for (uint32_t r = 0; r < p.w.rows; ++r) {
                const float want =
                    kmath::dotInt4Row(codes + uint64_t{r} * p.w.cols / 2, p.w.scales.data() + r * groups,
                                      p.w.biases.data() + r * groups, v, detectedCpuIsa());
                const float g = got[uint64_t{t} * p.w.rows + r];
                // Within one FP16 step of the decode value (half a step of output rounding) plus the
                // f32 rounding of sums whose terms are far larger than a small result.
                ASSERT_LE(std::fabs(g - want), std::ldexp(std::fabs(want), -10) + 1e-5f)
                    << "count " << count << ", input " << t << ", row " << r << ": " << g << " vs " << want;
            }
        }
    }
}

// Every path does the same integer products and the same float operations in the same order.
TEST(PrefillInt4QMMTest, PathsAndThreadCountsGiveTheSameBits) {
    const Product p = makeProduct(300, 2816, 45, 7);
    // The reference bits come from the default context on the detected path; every other path and
    // thread count must match them exactly.
    const auto want = runBlocked(context(), p);
    for (CpuIsa isa : {CpuIsa::avx512, CpuIsa::avx2, CpuIsa::scalar}) {
        // Paths ranked above the detected one in the enum are skipped, as the processor lacks
        // them.
        if (isa > detectedCpuIsa())
            continue;
        // The guard forces this path until the end of the loop body.
        IsaGuard guard(isa);
        EXPECT_EQ(runBlocked(context(), p), want) << static_cast<int>(isa);
    }
    // A fresh context per thread count; 3 does not divide 300 rows or 45 inputs evenly.
    for (unsigned threads : {1u, 3u, 8u})
        EXPECT_EQ(runBlocked(context(threads), p), want) << threads << " threads";
}

TEST(MPPPrefillInt4QMMTest, OnlyTensorDevicesGetItAndItGivesTheBlockedBits) {
    // Without the tensor-operation family no pipeline is built.
    MPPPrefillInt4QMM plain(deniedTensorOpsContext());
    EXPECT_FALSE(plain.pipeline);

    auto device = ComputeDevice::create({});
    // The device reports the family as present, so the pipeline is built here.
    device->claimTensorOpFamilyForTesting(true);
    MetalContext ctx(device, ResourceBundle::module());
    MPPPrefillInt4QMM mpp(ctx);
    ASSERT_TRUE(mpp.pipeline);
    const Product p = makeProduct(256, 2816, 64, 8);
    const TensorView view = viewOf(p.w, p.blob);
    // The first three arguments are count, rows and cols: 32 inputs are accepted and 31 refused, a
    // 2800-column width is refused, and so are zero rows.
    EXPECT_TRUE(mpp.usable(32, 256, 2816, view));
    EXPECT_FALSE(mpp.usable(31, 256, 2816, view));
    EXPECT_FALSE(mpp.usable(64, 256, 2800, view));
    EXPECT_FALSE(mpp.usable(64, 0, 2816, view));
    TensorView odd = view;
    // Moving the bias offset by one byte is enough for the view to be refused.
    odd.biasOffset += 1;
    EXPECT_FALSE(mpp.usable(64, 256, 2816, odd));

    ComputeBufferRef y = zeroBuffer(uint64_t{p.count} * p.w.rows * 2);
    run(ctx, [&](CommandBuffer& cb) { mpp.encode(cb, view, p.xb, y, p.count, p.w.rows, p.w.cols); });
    // Not a tolerance: the tensor kernel must reproduce the blocked kernel's bits.
    EXPECT_EQ(read<uint16_t>(y, uint64_t{p.count} * p.w.rows), runBlocked(ctx, p));
}

// ---- embedding, norms, epilogue ----

TEST(PrefillEmbedLookupInt4Test, ScalesEachTokensRow) {
    MetalContext& ctx = context();
    PrefillEmbedLookupInt4 embed(ctx);
    std::mt19937 rng(1);
    const uint32_t vocab = 50, d = 192;
    const QuantMatrix table = randomQuantMatrix(4, vocab, d, rng, 1.0f);
    // Seventeen tokens including the first and last ids of the 50-entry table and a repeated 7, so
    // rows may share a source.
    const std::vector<uint32_t> tokens{0, 49, 7, 7, 13, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 30};
    const auto count = static_cast<uint32_t>(tokens.size());
    ComputeBufferRef blob = bufferOf(table.blob()), ids = bufferOf(tokens),
                     hidden = zeroBuffer(count * d * 2);
    run(ctx, [&](CommandBuffer& cb) { embed.encode(cb, viewOf(table, blob), ids, hidden, count, d); });
    const auto got = halvesToFloats(read<uint16_t>(hidden, uint64_t{count} * d));
    // Each row is the dequantized table row times sqrt(d): sqrt(192), about 13.86.
    const double scale = std::sqrt(static_cast<float>(d));
    for (uint32_t t = 0; t < count; ++t) {
        std::vector<double> want(d);
        for (uint32_t i = 0; i < d; ++i)
            want[i] = table.dense[uint64_t{tokens[t]} * d + i] * scale;
        EXPECT_TRUE(nearAll({got.begin() + t * d, got.begin() + (t + 1) * d}, want)) << "row " << t;
    }
}

TEST(PrefillRMSNormTest, EveryRowAndInPlace) {
    MetalContext& ctx = context();
    PrefillRMSNorm norm(ctx);
    std::mt19937 rng(2);
    // 13 rows of 2816; the weights are BF16 and the inputs FP16 with a spread of 3.
    const uint32_t d = 2816, count = 13;
    auto x = randomHalves(uint64_t{count} * d, rng, 3.0f);
    auto w = randomBF16(d, rng, 1.0f, 0.3f);
    ComputeBufferRef xb = bufferOf(x), y = zeroBuffer(uint64_t{count} * d * 2);
    const TensorView weight = vectorView(w);
    run(ctx, [&](CommandBuffer& cb) { norm.encode(cb, xb, weight, y, count, d, kPrefillRmsEps); });
    const auto got = read<uint16_t>(y, uint64_t{count} * d);
    const auto xf = halvesToFloats(x), gf = halvesToFloats(got);
    for (uint32_t t = 0; t < count; ++t) {
        const auto want =
            reference::rmsNorm({xf.begin() + t * d, xf.begin() + (t + 1) * d}, bf16Floats(w), 1e-6f);
        EXPECT_TRUE(nearAll({gf.begin() + t * d, gf.begin() + (t + 1) * d}, toDouble(want))) << "row " << t;
    }
    // Input and output are the same buffer; the in-place result must equal the separate-output
    // bits.
    run(ctx, [&](CommandBuffer& cb) { norm.encode(cb, xb, weight, xb, count, d, kPrefillRmsEps); });
    EXPECT_EQ(read<uint16_t>(xb, uint64_t{count} * d), got);
}

struct EpilogueCase {
    // rotatedPairs is the number of dimension pairs turned per head; start is the first row's
    // position.
    uint32_t headDim, numQHeads, numKVHeads, rotatedPairs, start, count;
    float theta;
};

// Each row is what the decode epilogue makes of that token, to the bit: a head is normalized
// and rotated in f32 and rounded to FP16 once (rounding between the norm and the rotation put a
// chunk's keys and queries a rounding apart from decode's, which attention then amplifies).
TEST(PrefillQKVEpilogueTest, EveryRowIsTheDecodeEpiloguesBits) {
    MetalContext& ctx = context();
    PrefillQKVEpilogue epilogue(ctx);
    FusedQKVEpilogue decode(ctx);
    const EpilogueCase cases[] = {
        {256, 16, 8, 128, 1000, 13, 10000.0f},  // the model's sliding layer: every pair turns
        {512, 16, 2, 64, 20000, 5, 1000000.0f}, // the full layer: a quarter of the head
        {64, 4, 2, 32, 0, 1, 10000.0f},
        {128, 4, 1, 16, 65000, 3, 1000000.0f},
    };
    for (const EpilogueCase& c : cases) {
        // The seed differs per case, so the inputs of each case differ.
        std::mt19937 rng(c.headDim + c.start);
        // Strides wider than the heads, as a caller's rows may be.
        const uint32_t qStride = c.numQHeads * c.headDim + 64, kvStride = c.numKVHeads * c.headDim + 32;
        auto q = randomHalves(uint64_t{c.count} * qStride, rng, 2.0f);
        auto k = randomHalves(uint64_t{c.count} * kvStride, rng, 2.0f);
        auto v = randomHalves(uint64_t{c.count} * kvStride, rng, 2.0f);
        auto qn = randomBF16(c.headDim, rng, 1.0f, 0.2f), kn = randomBF16(c.headDim, rng, 1.0f, 0.2f);
        ComputeBufferRef qb = bufferOf(q), kb = bufferOf(k), vb = bufferOf(v), qnb = bufferOf(qn),
                         knb = bufferOf(kn);
        run(ctx, [&](CommandBuffer& cb) {
            // The epilogue rewrites q, k and v in place; the three reads after it take the chunk's
            // results from the same buffers.
            epilogue.encode(cb, qb, 0, kb, 0, vb, 0, qnb, 0, knb, 0, c.start, c.count, c.headDim, c.numQHeads,
                            c.numKVHeads, qStride, kvStride, c.theta, c.rotatedPairs, kPrefillRmsEps);
        });
        const auto gotQ = read<uint16_t>(qb, uint64_t{c.count} * qStride);
        const auto gotK = read<uint16_t>(kb, uint64_t{c.count} * kvStride);
        const auto gotV = read<uint16_t>(vb, uint64_t{c.count} * kvStride);
        const uint32_t qRow = c.numQHeads * c.headDim, kvRow = c.numKVHeads * c.headDim;
        for (uint32_t t = 0; t < c.count; ++t) {
            auto rowOf = [&](const std::vector<uint16_t>& all, uint32_t stride, uint32_t length) {
                return std::vector<uint16_t>(all.begin() + uint64_t{t} * stride,
                                             all.begin() + uint64_t{t} * stride + length);
            };
            // The decode epilogue gets row t of the input vectors packed without padding, at
            // position start + t.
            ComputeBufferRef dq = bufferOf(rowOf(q, qStride, qRow)), dk = bufferOf(rowOf(k, kvStride, kvRow)),
                             dv = bufferOf(rowOf(v, kvStride, kvRow));
            run(ctx, [&](CommandBuffer& cb) {
                decode.encode(cb, dq, {dk, 0}, {dv, 0}, {qnb, 0}, {knb, 0},
                              {c.headDim, c.numQHeads, c.numKVHeads, c.rotatedPairs}, c.start + t, c.theta,
                              kPrefillRmsEps);
            });
            ASSERT_EQ(rowOf(gotQ, qStride, qRow), read<uint16_t>(dq, qRow)) << "q row " << t;
            ASSERT_EQ(rowOf(gotK, kvStride, kvRow), read<uint16_t>(dk, kvRow)) << "k row " << t;
            ASSERT_EQ(rowOf(gotV, kvStride, kvRow), read<uint16_t>(dv, kvRow)) << "v row " << t;
            // The padding past the heads is never written.
            for (uint32_t e = qRow; e < qStride; ++e)
                ASSERT_EQ(gotQ[uint64_t{t} * qStride + e], q[uint64_t{t} * qStride + e]);
            for (uint32_t e = kvRow; e < kvStride; ++e)
                ASSERT_EQ(gotK[uint64_t{t} * kvStride + e], k[uint64_t{t} * kvStride + e]);
        }
        // And the decode epilogue is the reference's norm and rotation, rounded once.
        const auto gf = halvesToFloats(gotK), kf = halvesToFloats(k);
        for (uint32_t h = 0; h < c.numKVHeads; ++h) {
            // The last row of the chunk, head h; at is an element index into the padded layout.
            const uint64_t at = uint64_t{c.count - 1} * kvStride + h * c.headDim;
            std::vector<float> want =
                reference::rmsNorm({kf.begin() + at, kf.begin() + at + c.headDim}, bf16Floats(kn), 1e-6f);
            // The reference normalizes, then rotates at the last row's position, in f32
            // throughout.
            reference::ropeNeox(want, c.rotatedPairs, c.start + c.count - 1, c.theta, c.headDim);
            EXPECT_TRUE(nearAll({gf.begin() + at, gf.begin() + at + c.headDim}, toDouble(want)));
        }
    }
}

TEST(PrefillQKVEpilogueDeathTest, RefusesRotationWiderThanHalfTheHead) {
    // Threadsafe style re-executes the test binary in the child, avoiding a fork of a process with
    // live GPU threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MetalContext& ctx = context();
    PrefillQKVEpilogue epilogue(ctx);
    ComputeBufferRef b = zeroBuffer(1 << 16);
    auto cb = ctx.queue()->commandBuffer();
    EXPECT_DEATH(
        epilogue.encode(*cb, b, 0, b, 0, b, 0, b, 0, b, 0, 0, 1, 64, 4, 2, 256, 128, 1.0f, 33, 1e-6f),
        "rotated");
    EXPECT_DEATH(
        epilogue.encode(*cb, b, 0, b, 0, b, 0, b, 0, b, 0, 0, 1, 64, 4, 2, 255, 128, 1.0f, 32, 1e-6f),
        "stride");
}

// ---- post-attention setup, routed combine, layer tail: per row what the decode kernels compute ----

TEST(PrefillLayerKernelsTest, EachRowEqualsTheDecodeKernelsBits) {
    MetalContext& ctx = context();
    PrefillPostAttentionSetup setup(ctx);
    PrefillLayerTail tail(ctx);
    FusedPostAttentionSetup decodeSetup(ctx);
    FusedLayerTail decodeTail(ctx);
    // The model's hidden width and a small one, 5 rows each.
    for (uint32_t n : {2816u, 256u}) {
        const uint32_t count = 5;
        std::mt19937 rng(n);
        auto hidden = randomHalves(uint64_t{count} * n, rng, 4.0f),
             h1 = randomHalves(uint64_t{count} * n, rng);
        auto w1 = randomBF16(n, rng, 1.0f, 0.2f), w2 = randomBF16(n, rng, 0.5f, 0.2f),
             w3 = randomBF16(n, rng, 1.5f, 0.2f);
        // hidden and h1 are inputs; the three zeroed buffers are the setup's outputs, read below
        // as denseX, routedX and routerX.
        PrefillPostAttentionRows rows{bufferOf(hidden), bufferOf(h1), zeroBuffer(count * n * 2),
                                      zeroBuffer(count * n * 2), zeroBuffer(count * n * 2)};
        run(ctx, [&](CommandBuffer& cb) {
            setup.encode(cb, rows, vectorView(w1), vectorView(w2), vectorView(w3), count, n, kPrefillRmsEps);
        });
        auto h2 = randomHalves(uint64_t{count} * n, rng, 0.5f);
        auto p2 = randomBF16(n, rng, 1.0f, 0.2f), p1 = randomBF16(n, rng, 1.0f, 0.2f);
        // The tail's scalar is rounded through BF16 first so both kernels get the same
        // representable value.
        const float scalar = bfloat16ToFloat(floatToBfloat16(0.7f));
        // The tail works on a fresh copy of the original hidden rows, apart from rows.hidden,
        // which the setup wrote.
        ComputeBufferRef h2b = bufferOf(h2), tailHidden = bufferOf(hidden);
        run(ctx, [&](CommandBuffer& cb) {
            tail.encode(cb, h2b, rows.h1, tailHidden, vectorView(p2), vectorView(p1), count, n,
                        kPrefillRmsEps, scalar);
        });
        for (uint32_t t = 0; t < count; ++t) {
            auto slice = [&](const std::vector<uint16_t>& v) {
                return std::vector<uint16_t>(v.begin() + uint64_t{t} * n, v.begin() + uint64_t{t + 1} * n);
            };
            // The decode setup gets row t's slices of the original host vectors and its own weight
            // copies.
            PostAttentionBuffers one{bufferOf(slice(hidden)), bufferOf(slice(h1)), zeroBuffer(2 * n),
                                     zeroBuffer(2 * n),       zeroBuffer(2 * n),   {bufferOf(w1), 0},
                                     {bufferOf(w2), 0},       {bufferOf(w3), 0}};
            run(ctx, [&](CommandBuffer& cb) { decodeSetup.encode(cb, one, n, kPrefillRmsEps); });
            // Byte offset of row t in the chunk's buffers: two bytes per FP16 element.
            const uint64_t at = uint64_t{t} * n * 2;
            EXPECT_EQ(read<uint16_t>(rows.hidden, n, at), read<uint16_t>(one.hidden, n)) << n << " row " << t;
            EXPECT_EQ(read<uint16_t>(rows.denseX, n, at), read<uint16_t>(one.denseX, n));
            EXPECT_EQ(read<uint16_t>(rows.routedX, n, at), read<uint16_t>(one.routedX, n));
            EXPECT_EQ(read<uint16_t>(rows.routerX, n, at), read<uint16_t>(one.routerInput, n));

            LayerTailBuffers oneTail{bufferOf(slice(h2)),
                                     bufferOf(slice(h1)),
                                     bufferOf(slice(hidden)),
                                     {bufferOf(p2), 0},
                                     {bufferOf(p1), 0}};
            // The decode tail's hidden result is compared with row t of the prefill tail's output,
            // to the bit.
            run(ctx, [&](CommandBuffer& cb) { decodeTail.encode(cb, oneTail, n, kPrefillRmsEps, scalar); });
            EXPECT_EQ(read<uint16_t>(tailHidden, n, at), read<uint16_t>(oneTail.hidden, n))
                << n << " row " << t;
        }
    }
}

// Per row what the decode step's second phase does with its experts' dots: weighted, added in
// rank order in f32 and rounded to FP16 once (rounding each partial first put a chunk's routed
// output 3e-4 from decode's on the full-size model).
TEST(PrefillMoETest, CombinesEachRowsRanksWithTheirWeightsRoundingOnce) {
    MetalContext& ctx = context();
    PrefillMoE moe(ctx);
    std::mt19937 rng(4);
    // 13 rows with 8 ranked experts each over width 2816; partials are f32 and weights FP16.
    const uint32_t count = 13, topK = 8, d = 2816;
    std::vector<float> partials(uint64_t{count} * topK * d);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (float& p : partials)
        p = normal(rng);
    auto weights = randomHalves(uint64_t{count} * topK, rng, 0.3f);
    ComputeBufferRef h2 = zeroBuffer(uint64_t{count} * d * 2);
    run(ctx, [&](CommandBuffer& cb) {
        moe.encodeReduce(cb, bufferOf(partials), bufferOf(weights), h2, count, topK, d);
    });
    const auto got = read<uint16_t>(h2, uint64_t{count} * d);
    for (uint32_t t = 0; t < count; ++t)
        for (uint32_t i = 0; i < d; ++i) {
            // The expected value: weight times partial summed in rank order 0 to 7 in f32, then
            // rounded to FP16 once; ASSERT_EQ demands the exact bits.
            float sum = 0.0f;
            for (uint32_t r = 0; r < topK; ++r)
                sum += halfToFloat(weights[t * topK + r]) * partials[(uint64_t{t} * topK + r) * d + i];
            ASSERT_EQ(got[uint64_t{t} * d + i], floatToHalf(sum)) << "row " << t << " element " << i;
        }
}

TEST(PrefillFinalRowHeadInt4Test, LogitsOfTheLastRowOnly) {
    MetalContext& ctx = context();
    // A width of 256 gives a 512-byte buffer for one FP16 normed row.
    PrefillFinalRowHeadInt4 head(ctx, 256);
    EXPECT_EQ(head.normed->length(), 512u);
    std::mt19937 rng(5);
    const uint32_t d = 256, vocab = 1000, count = 7;
    const QuantMatrix table = randomQuantMatrix(4, vocab, d, rng);
    auto hidden = randomHalves(uint64_t{count} * d, rng, 2.0f);
    auto norm = randomBF16(d, rng, 1.0f, 0.2f);
    ComputeBufferRef blob = bufferOf(table.blob()), logits = zeroBuffer(vocab * 2);
    run(ctx, [&](CommandBuffer& cb) {
        head.encode(cb, bufferOf(hidden), count, d, vectorView(norm), viewOf(table, blob), vocab, logits,
                    kPrefillRmsEps);
    });
    const auto hf = halvesToFloats(hidden);
    // Only the last of the 7 rows is normed and projected; the others must not affect the logits.
    const auto normed = reference::rmsNorm({hf.end() - d, hf.end()}, bf16Floats(norm), 1e-6f);
    std::vector<float> normedHalves(d);
    for (uint32_t i = 0; i < d; ++i)
        normedHalves[i] = halfToFloat(floatToHalf(normed[i])); // the head keeps the normed row in FP16
    // The expected logits are the reference product of the table with that FP16-rounded row.
    EXPECT_TRUE(nearAll(halvesToFloats(read<uint16_t>(logits, vocab)), reference::gemv(table, normedHalves)));
}

TEST(PrefillFinalRowHeadInt4DeathTest, NeedsAWidth) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A width of 0 dies mentioning "width".
    EXPECT_DEATH(PrefillFinalRowHeadInt4(context(), 0), "width");
}

// ---- the shared expert of every row ----

TEST(PrefillSharedExpertTest, EachRowAsTheDecodeSharedExpertAndShapeErrors) {
    MetalContext& ctx = context();
    std::mt19937 rng(6);
    const uint32_t d = 256, inter = 128, count = 3;
    // Both 4-bit and 8-bit weights go through the same checks.
    for (unsigned bits : {4u, 8u}) {
        PrefillSharedExpert block(ctx, static_cast<int>(bits));
        SharedExpertRuntime single(ctx, static_cast<int>(bits));
        const QuantMatrix gate = randomQuantMatrix(bits, inter, d, rng),
                          up = randomQuantMatrix(bits, inter, d, rng),
                          down = randomQuantMatrix(bits, d, inter, rng);
        auto projection = [](const QuantMatrix& m) {
            ComputeBufferRef b = bufferOf(m.blob());
            // Codes, scales and biases all live in one blob: codes at offset 0, the others at the
            // matrix's own offsets.
            return SharedExpertProjection{b,
                                          b,
                                          b,
                                          0,
                                          static_cast<int64_t>(m.scalesOffset()),
                                          static_cast<int64_t>(m.biasesOffset()),
                                          m.rows,
                                          m.cols};
        };
        const auto g = projection(gate), u = projection(up), dn = projection(down);
        auto x = randomHalves(uint64_t{count} * d, rng);
        // sg, su and sa are inter-wide FP16 scratch buffers shared by the block and the one-row
        // runtime.
        ComputeBufferRef xb = bufferOf(x), y = zeroBuffer(count * d * 2), sg = zeroBuffer(inter * 2),
                         su = zeroBuffer(inter * 2), sa = zeroBuffer(inter * 2);
        run(ctx, [&](CommandBuffer& cb) {
            block.encodeBlock(cb, xb, 0, y, 0, g, u, dn, sg, 0, su, 0, sa, 0, count, d, inter, d, d);
        });
        for (uint32_t t = 0; t < count; ++t) {
            ComputeBufferRef y1 = zeroBuffer(d * 2);
            run(ctx, [&](CommandBuffer& cb) {
                // The one-row runtime reads row t at byte offset t * d * 2 of the chunk's input
                // buffer.
                single.encode(cb, g, u, dn, {xb, int64_t{t} * d * 2, y1, 0, sg, 0, su, 0, sa, 0});
            });
            // The same products to f32 rounding: an activation a step off moves the output a little.
            const auto decoded = halvesToFloats(read<uint16_t>(y1, d));
            // A tolerance here, since an activation one step off moves the output a little.
            EXPECT_TRUE(nearAll(halvesToFloats(read<uint16_t>(y, d, uint64_t{t} * d * 2)),
                                std::vector<double>(decoded.begin(), decoded.end())))
                << bits << " bits, row " << t;
        }
        // A swapped shape throws before anything is encoded; no rows encode nothing.
        auto cb = ctx.queue()->commandBuffer();
        try {
            // Gate and down are swapped, so gate arrives as 256 by 128 and the block throws a
            // dimension mismatch naming the expected (128,256) and (256,128).
            block.encodeBlock(*cb, xb, 0, y, 0, dn, u, g, sg, 0, su, 0, sa, 0, count, d, inter, d, d);
            ADD_FAILURE() << "no throw";
        } catch (const SharedExpertInt8Error& e) {
            EXPECT_EQ(e,
                      SharedExpertInt8Error::dimensionMismatch("expected gate/up=(128,256) down=(256,128)"));
            EXPECT_EQ(e.description(),
                      "SharedExpertInt8 dimension mismatch: expected gate/up=(128,256) down=(256,128)");
        }
        ComputeBufferRef untouched = zeroBuffer(count * d * 2);
        run(ctx, [&](CommandBuffer& c) {
            // A count of 0 runs without error and leaves the output all zero.
            block.encodeBlock(c, xb, 0, untouched, 0, g, u, dn, sg, 0, su, 0, sa, 0, 0, d, inter, d, d);
        });
        EXPECT_EQ(read<uint16_t>(untouched, count * d), std::vector<uint16_t>(count * d, 0));
    }
}

} // namespace
} // namespace morva
