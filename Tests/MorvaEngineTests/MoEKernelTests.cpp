/*
 * Checks the mixture-of-experts kernels against double-precision references. Covered are the BF16
 * router-scale rounding, router logits with top-8 selection and weights, and the two routed-expert
 * phases with their subset and split-dispatch forms. The CPU row-dot and gated-GELU helpers are
 * tested under each SIMD path. Data comes from seeded generators and quantized matrices, GPU work
 * is encoded through run and read back with read. Besides closeness to the reference, many checks
 * demand identical bits across thread counts, dispatch splits and batch sizes, so results do not
 * depend on how work is divided.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "KernelTestSupport.hpp"
#include "MorvaEngine/Kernels/MoE/MoE.hpp"
#include "MorvaEngine/Kernels/MoE/RoutedExpertMath.hpp"
#include "Support/Reference/ReferenceMath.hpp"

namespace morva {
namespace {

using namespace kerneltest;

// routerInputScale(2816) is exactly the float 1/sqrt(2816). effectiveRouterScaleBits multiplies a
// BF16 scale by a float factor and rounds the product back to BF16. The cases cover exact
// products, zero, a negative sign and a factor that is not exact.
TEST(MoEKernelTest, EffectiveRouterScaleBitPatterns) {
    const float s2816 = MoE::routerInputScale(2816);
    EXPECT_EQ(s2816, 1.0f / std::sqrt(2816.0f));
    struct Case {
        uint16_t scale;
        float factor;
        uint16_t want;
    };
    const Case cases[] = {
        {0x3F80, s2816, floatToBfloat16(s2816)},
        {0x4000, 0.5f, 0x3F80}, // 2.0 x 0.5 = 1.0 exactly
        {0x3F81, 0.5f, 0x3F01}, // exact halving keeps the mantissa
        {0x0000, s2816, 0x0000},
        {0x8000 | 0x3F80, 0.25f, 0xBE80}, // -1.0 x 0.25
        {0x3FC0, 1.0f / 3.0f, 0x3F00},    // 1.5 / 3 = 0.5
    };
    for (const Case& c : cases)
        EXPECT_EQ(MoE::effectiveRouterScaleBits(c.scale, c.factor), c.want) << std::hex << c.scale;
    // A product whose low half is exactly 0x8000 goes to the even neighbour.
    uint32_t bits = 0x3F818000; // odd BF16 0x3F81 with a tie below: rounds up to 0x3F82
    // memcpy sets the float's bits without an aliasing cast; with scale 0x3F80 the product equals
    // the factor, so only its rounding is tested.
    float tie;
    std::memcpy(&tie, &bits, 4);
    EXPECT_EQ(MoE::effectiveRouterScaleBits(0x3F80, tie), 0x3F82);
    bits = 0x3F808000; // even 0x3F80 with a tie: stays
    std::memcpy(&tie, &bits, 4);
    EXPECT_EQ(MoE::effectiveRouterScaleBits(0x3F80, tie), 0x3F80);
}

// One router shape: expert count, input width d and the seed for its random data.
struct RouterCase {
    uint32_t experts, d;
    uint32_t seed;
};

TEST(MoEKernelTest, RouterLogitsTopEightAndWeights) {
    MetalContext& ctx = context();
    MoE moe(ctx);
    // Shapes cover the production width, 16 experts, 9 experts (only one left out of the top 8),
    // and 256 experts, the largest encodeRouter accepts.
    for (RouterCase c :
         {RouterCase{128, 2816, 1}, RouterCase{16, 256, 4}, RouterCase{9, 128, 2}, RouterCase{256, 64, 3}}) {
        std::mt19937 rng(c.seed);
        // 8-bit router matrix of experts rows by d columns; the input is FP16, the per-channel and
        // per-expert scales BF16.
        QuantMatrix router = randomQuantMatrix(8, c.experts, c.d, rng, 0.5f);
        auto input = randomHalves(c.d, rng);
        auto scale = randomBF16(c.d, rng, 0.03f, 0.01f);
        auto perExpert = randomBF16(c.experts, rng, 1.0f, 0.3f);
        ComputeBufferRef rb = bufferOf(router.blob()), ib = bufferOf(input), sb = bufferOf(scale);
        // ids holds 8 uint32 ids (32 bytes) and weights 8 FP16 weights (16 bytes).
        ComputeBufferRef pb = bufferOf(perExpert), ids = zeroBuffer(32), weights = zeroBuffer(16);
        MoE::RouterBuffers buffers{
            {rb, 0, static_cast<int64_t>(router.scalesOffset()), static_cast<int64_t>(router.biasesOffset())},
            ib,
            sb,
            {pb, 0},
            ids,
            weights};
        run(ctx, [&](CommandBuffer& cb) { moe.encodeRouter(cb, buffers, c.experts, c.d, 8); });

        // Reference logit for expert e: the sum over i of router[e][i] × input[i] × scale[i], in
        // double, from the dequantized matrix.
        std::vector<double> want(c.experts, 0.0);
        for (uint32_t e = 0; e < c.experts; ++e)
            for (uint32_t i = 0; i < c.d; ++i)
                want[e] += double(router.dense[size_t{e} * c.d + i]) * halfToFloat(input[i]) *
                           bfloat16ToFloat(scale[i]);
        const auto logits = read<float>(moe.routerLogits, c.experts);
        // Tolerance scales with the size of the logits.
        const double tol = 1e-4 * scaleOf(want);
        for (uint32_t e = 0; e < c.experts; ++e)
            EXPECT_NEAR(logits[e], want[e], tol) << e;

        // Experts ordered by reference logit, highest first.
        std::vector<uint32_t> order(c.experts);
        std::iota(order.begin(), order.end(), 0u);
        std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return want[a] > want[b]; });
        // If ranks 8 and 9 were within tolerance, the kernel could pick either, so a seed giving a
        // near tie fails here instead of testing the kernel.
        if (c.experts > 8) {
            ASSERT_GT(want[order[7]] - want[order[8]], 4 * tol) << "seed gives a near tie";
        }
        const auto gotIds = read<uint32_t>(ids, 8);
        const auto gotWeights = halvesToFloats(read<uint16_t>(weights, 8));
        std::vector<double> expWeights(8);
        // Softmax over the top-8 logits only, shifted by the largest, then scaled by each chosen
        // expert's per-expert factor; two equal top logits each get exp(0)/z.
        double z = 0.0;
        for (int k = 0; k < 8; ++k)
            z += (expWeights[k] = std::exp(want[order[k]] - want[order[0]]));
        for (int k = 0; k < 8; ++k) {
            EXPECT_EQ(gotIds[k], order[k]) << "rank " << k;
            const double w = expWeights[k] / z * bfloat16ToFloat(perExpert[order[k]]);
            // Allows two FP16 ulps of the weight plus 1e-3 absolute for small weights.
            EXPECT_NEAR(gotWeights[k], w, 2 * halfUlp(w) + 1e-3) << "rank " << k;
        }
    }
}

// encodeRouter aborts above 256 experts or with a top count other than 8, and
// makeRoutedArgumentBuffer needs exactly eight blobs and a count of 8.
TEST(MoEDeathTest, RouterAndArgumentBufferContracts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MetalContext& ctx = context();
    MoE moe(ctx);
    ComputeBufferRef b = zeroBuffer(1 << 16);
    auto cb = ctx.queue()->commandBuffer();
    MoE::RouterBuffers buffers{{b, 0, 0, 0}, b, b, {b, 0}, b, b};
    EXPECT_DEATH(moe.encodeRouter(*cb, buffers, 257, 64, 8), "256");
    EXPECT_DEATH(moe.encodeRouter(*cb, buffers, 128, 64, 4), "8");
    std::vector<ComputeBufferRef> seven(7, b), eight(8, b);
    EXPECT_DEATH(moe.makeRoutedArgumentBuffer(seven, 8), "eight blobs");
    EXPECT_DEATH(moe.makeRoutedArgumentBuffer(eight, 4), "eight blobs");
}

// Eight experts of (d, inter) in blobs laid out as gate | up | down (each codes, scales, biases).
struct Experts {
    uint32_t d, inter;
    std::vector<QuantMatrix> gate, up, down;
    std::vector<ComputeBufferRef> blobs;
    // One set of offsets serves all eight blobs: every expert has the same shapes, so each
    // iteration writes the same values.
    MoEExpertOffsets offsets;

    // Each expert gets 4-bit gate and up matrices of inter rows by d columns and a down matrix of
    // d rows by inter columns.
    Experts(uint32_t dIn, uint32_t interIn, std::mt19937& rng) : d(dIn), inter(interIn) {
        for (int k = 0; k < 8; ++k) {
            gate.push_back(randomQuantMatrix(4, inter, d, rng, 0.05f));
            up.push_back(randomQuantMatrix(4, inter, d, rng, 0.05f));
            down.push_back(randomQuantMatrix(4, d, inter, rng, 0.05f));
            // 128 leading zero bytes make every offset non-zero, so a kernel that ignored the
            // offsets would read the wrong bytes.
            std::vector<uint8_t> blob(128, 0); // sub-tensors need not start at 0
            // Appends the matrix's blob and records where its codes, scales and biases start,
            // adding the matrix's own offsets to the blob length before the append.
            auto add = [&](const QuantMatrix& m, uint32_t& w, uint32_t& s, uint32_t& b) {
                const auto body = m.blob();
                w = static_cast<uint32_t>(blob.size());
                s = w + static_cast<uint32_t>(m.scalesOffset());
                b = w + static_cast<uint32_t>(m.biasesOffset());
                blob.insert(blob.end(), body.begin(), body.end());
            };
            add(gate.back(), offsets.gateWOff, offsets.gateSOff, offsets.gateBOff);
            add(up.back(), offsets.upWOff, offsets.upSOff, offsets.upBOff);
            add(down.back(), offsets.downWOff, offsets.downSOff, offsets.downBOff);
            blobs.push_back(bufferOf(blob));
        }
    }

    // Phase-1 reference: for each of the 8 experts, gelu_tanh of the gate product times the up
    // product, expert-major with inter values per expert.
    std::vector<double> phase1(const std::vector<float>& x) const {
        std::vector<double> acts(8ull * inter);
        for (int k = 0; k < 8; ++k) {
            const auto g = reference::gemv(gate[k], x), u = reference::gemv(up[k], x);
            for (uint32_t r = 0; r < inter; ++r)
                acts[k * inter + r] = reference::geluTanh(float(g[r])) * u[r];
        }
        return acts;
    }
};

TEST(MoEKernelTest, RoutedPhasesMatchReference) {
    MetalContext& ctx = context();
    MoE moe(ctx);
    struct Shape {
        uint32_t d, inter;
    };
    for (Shape s : {Shape{2816, 704}, Shape{256, 64}, Shape{128, 192}}) {
        // Seeded from the shape, so each shape draws fixed data.
        std::mt19937 rng(s.d + s.inter);
        Experts ex(s.d, s.inter, rng);
        ComputeBufferRef args = moe.makeRoutedArgumentBuffer(ex.blobs, 8);
        ASSERT_TRUE(args);
        auto x = randomHalves(s.d, rng);
        // acts holds 8 × inter FP16 values (16 × inter bytes).
        ComputeBufferRef xb = bufferOf(x), acts = zeroBuffer(16ull * s.inter);
        // Argument buffer, the blobs it refers to and the shared offsets.
        MoE::RoutedBuffers routed{args, ex.blobs, ex.offsets};
        run(ctx, [&](CommandBuffer& cb) { moe.encodePhase1(cb, routed, xb, acts, s.d, s.inter); });
        const auto actsHalf = read<uint16_t>(acts, 8ull * s.inter);
        EXPECT_TRUE(nearAll(halvesToFloats(actsHalf), ex.phase1(halvesToFloats(x))));
        // Bit-identical on one thread (other group ranges, other runs per expert).
        ComputeBufferRef oneThreadActs = zeroBuffer(16ull * s.inter);
        // The same encoding on a one-thread context must give the same bits as on ctx.
        run(context(1),
            [&](CommandBuffer& cb) { moe.encodePhase1(cb, routed, xb, oneThreadActs, s.d, s.inter); });
        EXPECT_EQ(read<uint16_t>(oneThreadActs, 8ull * s.inter), actsHalf);

        // The subset form writes only the listed ranks' rows and the same values.
        ComputeBufferRef subsetActs = bufferOf(std::vector<uint16_t>(8ull * s.inter, 0x7C01));
        // Ranks given out of order, 5 then 2, with a count of 2.
        ComputeBufferRef ranks = bufferOf(std::vector<uint32_t>{5, 2});
        run(ctx, [&](CommandBuffer& cb) {
            moe.encodePhase1Subset(cb, routed, xb, subsetActs, ranks, 2, s.d, s.inter);
        });
        const auto subset = read<uint16_t>(subsetActs, 8ull * s.inter);
        ComputeBufferRef oneThreadSubset = bufferOf(std::vector<uint16_t>(8ull * s.inter, 0x7C01));
        run(context(1), [&](CommandBuffer& cb) {
            moe.encodePhase1Subset(cb, routed, xb, oneThreadSubset, ranks, 2, s.d, s.inter);
        });
        EXPECT_EQ(read<uint16_t>(oneThreadSubset, 8ull * s.inter), subset);
        // Listed ranks must match the full phase 1 exactly, and every other row must still hold
        // the sentinel.
        for (uint32_t k = 0; k < 8; ++k)
            for (uint32_t r = 0; r < s.inter; ++r) {
                const size_t i = size_t{k} * s.inter + r;
                if (k == 5 || k == 2)
                    ASSERT_EQ(subset[i], actsHalf[i]) << k << "," << r;
                else
                    ASSERT_EQ(subset[i], 0x7C01) << "rank " << k << " was written";
            }

        // Phase 2 over the phase-1 activations with a non-zero residual.
        std::vector<uint16_t> w(8);
        std::vector<float> wf(8);
        // Each weight is rounded to FP16 and back, so the reference multiplies by the value the
        // kernel reads.
        for (int k = 0; k < 8; ++k)
            wf[k] = halfToFloat(w[k] = floatToHalf(0.05f + 0.1f * k));
        auto residual = randomHalves(s.d, rng, 0.1f);
        // h2 is d FP16 values; dots gives 8 × d floats of scratch (32 × d bytes).
        ComputeBufferRef wb = bufferOf(w), rb = bufferOf(residual), h2 = zeroBuffer(2 * s.d),
                         dots = zeroBuffer(32ull * s.d);
        run(ctx,
            [&](CommandBuffer& cb) { moe.encodePhase2(cb, routed, acts, wb, rb, dots, h2, s.d, s.inter); });
        // Reference: h2[d] = residual[d] plus the sum over k of w[k] × (row d of down_k · acts_k),
        // using the FP16 phase-1 activations the kernel read.
        std::vector<double> want(s.d);
        const auto af = halvesToFloats(actsHalf);
        for (uint32_t dIdx = 0; dIdx < s.d; ++dIdx) {
            double sum = halfToFloat(residual[dIdx]);
            for (int k = 0; k < 8; ++k) {
                double dot = 0.0;
                for (uint32_t i = 0; i < s.inter; ++i)
                    dot += double(ex.down[k].dense[size_t{dIdx} * s.inter + i]) *
                           af[static_cast<size_t>(k) * s.inter + i];
                sum += wf[k] * dot;
            }
            want[dIdx] = sum;
        }
        const auto h2Out = read<uint16_t>(h2, s.d);
        EXPECT_TRUE(nearAll(halvesToFloats(h2Out), want));
        // Bit-identical on one thread, and specialized (2816, 704) equals generic.
        run(context(1),
            [&](CommandBuffer& cb) { moe.encodePhase2(cb, routed, acts, wb, rb, dots, h2, s.d, s.inter); });
        EXPECT_EQ(read<uint16_t>(h2, s.d), h2Out);
        // The dots of the ranks in separate dispatches, in any order and grouping, then the sum:
        // the same h2 bit for bit. A rank with a zero weight is left unread and unwritten.
        {
            // Rank 3's weight is zeroed for both the whole run and the split run.
            std::vector<uint16_t> someZero = w;
            someZero[3] = 0;
            ComputeBufferRef zb = bufferOf(someZero), whole = zeroBuffer(2 * s.d),
                             parted = zeroBuffer(2 * s.d);
            run(ctx, [&](CommandBuffer& cb) {
                moe.encodePhase2(cb, routed, acts, zb, rb, dots, whole, s.d, s.inter);
            });
            // NaN-filled scratch: any written slot shows a number, and reading an unwritten slot
            // would turn the sum into NaN.
            ComputeBufferRef partDots = bufferOf(std::vector<float>(8ull * s.d, std::nanf("")));
            ComputeBufferRef pair = bufferOf(std::vector<uint32_t>{6, 1}),
                             rest = bufferOf(std::vector<uint32_t>{2, 3, 4, 5});
            // Ranks 7 and 0 go in command buffers of their own; then 6 and 1, and the other four,
            // share one buffer with the reduce, so every rank is covered once.
            for (uint32_t k : {7u, 0u}) // alone, each in a command buffer of its own
                run(ctx, [&](CommandBuffer& cb) {
                    moe.encodePhase2Dots(cb, routed, acts, zb, bufferOf(std::vector<uint32_t>{k}), 1,
                                         partDots, s.d, s.inter);
                });
            run(ctx, [&](CommandBuffer& cb) {
                moe.encodePhase2Dots(cb, routed, acts, zb, pair, 2, partDots, s.d, s.inter);
                moe.encodePhase2Dots(cb, routed, acts, zb, rest, 4, partDots, s.d, s.inter);
                moe.encodePhase2Reduce(cb, partDots, zb, rb, parted, s.d);
            });
            // Equal bits show that splitting, order and grouping leave h2 unchanged; rank 3 was in
            // the rest list, yet its slice stays NaN.
            EXPECT_EQ(read<uint16_t>(parted, s.d), read<uint16_t>(whole, s.d));
            const auto partDotValues = read<float>(partDots, 8ull * s.d);
            for (uint32_t dIdx = 0; dIdx < s.d; ++dIdx)
                ASSERT_TRUE(std::isnan(partDotValues[3ull * s.d + dIdx])) << "rank 3 was written";
        }
        {
            // With the CPU instruction set held to scalar for this scope, phase 1 still stays near
            // the reference.
            IsaGuard guard(CpuIsa::scalar);
            run(ctx, [&](CommandBuffer& cb) { moe.encodePhase1(cb, routed, xb, acts, s.d, s.inter); });
            EXPECT_TRUE(
                nearAll(halvesToFloats(read<uint16_t>(acts, 8ull * s.inter)), ex.phase1(halvesToFloats(x))));
        }

        // All weights zero: h2 is the residual unchanged.
        ComputeBufferRef zeros = zeroBuffer(16), zeroResidual = zeroBuffer(2 * s.d);
        run(ctx, [&](CommandBuffer& cb) {
            moe.encodePhase2(cb, routed, acts, zeros, zeroResidual, dots, h2, s.d, s.inter);
        });
        for (uint16_t v : read<uint16_t>(h2, s.d))
            ASSERT_EQ(v, 0);
    }
}

// The routed experts' own arithmetic: several rows per dot match the reference and give each row
// the value it gets alone, bit for bit (so a run's split into calls cannot change results), and
// the batched gated GELU stays within FP16 rounding of the reference on every path, including
// saturated, tiny and signed-zero inputs, whatever the batch length and position.
TEST(MoEKernelTest, RoutedRowDotsAndGeluProducts) {
    using kmath::SimdPath;
    // avx512 is tested only when the CPU reports it.
    std::vector<SimdPath> paths{SimdPath::scalar, SimdPath::avx2};
    if (kmath::cpuHasAvx512())
        paths.push_back(SimdPath::avx512);
    std::mt19937 rng(7);
    for (uint32_t cols : {704u, 2816u, 64u, 192u}) {
        // 4-bit matrix of 4 rows by cols columns.
        const QuantMatrix m = randomQuantMatrix(4, 4, cols, rng);
        const auto x = randomHalves(cols, rng);
        kmath::QuantVector v;
        // The input vector is prepared once and shared by every row and path.
        v.prepareInt4(x.data(), cols);
        std::array<kmath::QuantRow, 4> rows;
        // Each row starts at its share of the packed arrays: cols/2 code bytes and cols/64 scales
        // and biases per row. With 704 columns, row 1 begins 352 code bytes and 11 scales in.
        for (uint32_t r = 0; r < 4; ++r)
            rows[r] = {m.codes.data() + size_t{r} * cols / 2, m.scales.data() + size_t{r} * cols / 64,
                       m.biases.data() + size_t{r} * cols / 64};
        std::vector<float> xf = halvesToFloats(x);
        for (SimdPath path : paths) {
            std::vector<float> alone(4);
            // Each row computed alone sets the value that batched calls must match exactly.
            for (uint32_t r = 0; r < 4; ++r)
                kmath::dotInt4Rows(&rows[r], 1, v, path, &alone[r]);
            ASSERT_TRUE(nearAll(alone, reference::gemv(m, xf))) << cols << " columns";
            // A row's value does not depend on how many rows share the call.
            for (uint32_t count = 2; count <= 4; ++count) {
                std::array<float, 4> got{};
                kmath::dotInt4Rows(rows.data(), count, v, path, got.data());
                for (uint32_t r = 0; r < count; ++r)
                    ASSERT_EQ(got[r], alone[r]) << cols << " columns, " << count << " rows";
            }
        }
    }

    // Signed zeros, tiny, saturating and large gates, then random values in [-8, 8) up to 53
    // entries; 53 is prime, so no power-of-two block divides the batch evenly.
    std::vector<float> gate{0.0f, -0.0f, 1e-6f, -1e-6f, 0.5f,  -0.5f,  1.0f, -1.0f, 3.0f,  -3.0f,
                            9.5f, -9.5f, 20.0f, -20.0f, 60.0f, -60.0f, 1e4f, -1e4f, 5e-3f, -5e-3f};
    std::uniform_real_distribution<float> wide(-8.0f, 8.0f);
    while (gate.size() < 53)
        gate.push_back(wide(rng));
    std::vector<float> up(gate.size());
    // Every third up value is 1, so those products equal the GELU value itself.
    for (size_t i = 0; i < up.size(); ++i)
        up[i] = i % 3 == 0 ? 1.0f : wide(rng) / 4.0f;
    std::vector<double> want(gate.size());
    for (size_t i = 0; i < gate.size(); ++i)
        want[i] = double(reference::geluTanh(gate[i])) * up[i];
    for (SimdPath path : paths) {
        std::vector<uint16_t> out(gate.size());
        kmath::geluTanhProducts(gate.data(), up.data(), out.data(), out.size(), path);
        // Allowed error is two FP16 ulps of the reference product.
        for (size_t i = 0; i < out.size(); ++i)
            ASSERT_LE(std::fabs(halfToFloat(out[i]) - want[i]), 2.0 * halfUlp(want[i]))
                << "x " << gate[i] << " path " << int(path);
        // A shorter batch at another position gives the same values.
        std::vector<uint16_t> part(19);
        // 19 entries from offset 5 must match the full batch bit for bit, so an element's value
        // does not depend on where it falls in a batch.
        kmath::geluTanhProducts(gate.data() + 5, up.data() + 5, part.data(), part.size(), path);
        for (size_t i = 0; i < part.size(); ++i)
            ASSERT_EQ(part[i], out[5 + i]) << i;
        // An infinite gate passes through as the reference's infinity.
        const float inf = std::numeric_limits<float>::infinity(), one = 1.0f;
        uint16_t edge = 0;
        kmath::geluTanhProducts(&inf, &one, &edge, 1, path);
        EXPECT_EQ(edge, 0x7C00) << int(path);
    }
}

// Blobs get lengths 100 to 107, so each entry's length identifies its blob and a reordering would
// show.
TEST(MoEKernelTest, ArgumentBufferReferencesTheBlobsInOrder) {
    MetalContext& ctx = context();
    MoE moe(ctx);
    std::vector<ComputeBufferRef> blobs;
    for (int k = 0; k < 8; ++k)
        blobs.push_back(zeroBuffer(100 + k));
    ComputeBufferRef args = moe.makeRoutedArgumentBuffer(blobs, 8);
    ASSERT_TRUE(args);
    // Each entry holds its blob's contents pointer and length, in blob order.
    const auto entries = read<ArgumentEntry>(args, 8);
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(entries[k].pointer, blobs[k]->contents());
        EXPECT_EQ(entries[k].length, blobs[k]->length());
    }
    // The reusable argument buffer is sized exactly to the encoder's encoded length.
    EXPECT_EQ(moe.reusableRoutedArgBuffer->length(), moe.routedArgEncoder->encodedLength());
}

} // namespace
} // namespace morva
