/*
 * Checks the prefill router encoder against the one-row decode router and against a
 * double-precision reference, and checks the limits it enforces before dispatch. RouterFixture
 * builds a random 8-bit projection, the input and per-expert scales, and strided FP16 rows. Its
 * run() encodes one router block and reads back ids and FP16 weights, and its logits() recomputes
 * the scores in double. The last tests check how token-expert pairs are packed, how they are built
 * in token-major rank order, and which lengths are rejected.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "KernelTestSupport.hpp"
#include "MorvaEngine/Kernels/MoE/MoE.hpp"
#include "MorvaEngine/Kernels/Prefill/MoE/PrefillRouter.hpp"

namespace morva {
namespace {

using namespace kerneltest;

// A router layer: 8-bit projection, input scale, per-expert scale, and `rows` FP16 input rows
// `stride` elements apart.
struct RouterFixture {
    // stride is the element distance between input rows and may exceed d; only the first d
    // elements of a row are used.
    uint32_t experts, d, rows, stride;
    QuantMatrix projection;
    std::vector<uint16_t> hidden, scale, perExpert;
    ComputeBufferRef routerBuffer, hiddenBuffer, scaleBuffer, perExpertBuffer;

    RouterFixture(uint32_t e, uint32_t dIn, uint32_t r, uint32_t s, uint32_t seed)
        : experts(e), d(dIn), rows(r), stride(s) {
        std::mt19937 rng(seed);
        projection = randomQuantMatrix(8, experts, d, rng, 0.5f);
        hidden = randomHalves(size_t{rows} * stride, rng);
        scale = randomBF16(d, rng, 0.03f, 0.01f);
        perExpert = randomBF16(experts, rng, 1.0f, 0.3f);
        // The whole quantized blob is one buffer; run() binds its scales and biases as offsets
        // into that same buffer.
        routerBuffer = bufferOf(projection.blob());
        hiddenBuffer = bufferOf(hidden);
        scaleBuffer = bufferOf(scale);
        perExpertBuffer = bufferOf(perExpert);
    }

    // Runs the prefill router; returns (ids, FP16 weights).
    std::pair<std::vector<uint32_t>, std::vector<uint16_t>>
    run(MetalContext& ctx, const PrefillRouter& router, uint32_t topK) const {
        // Four bytes per id and two per FP16 weight, for rows * topK entries.
        ComputeBufferRef ids = zeroBuffer(4ull * rows * topK), weights = zeroBuffer(2ull * rows * topK);
        PrefillRouter::Gemma4BlockBindings b{{routerBuffer, 0},
                                             {routerBuffer, static_cast<int64_t>(projection.scalesOffset())},
                                             {routerBuffer, static_cast<int64_t>(projection.biasesOffset())},
                                             {hiddenBuffer, 0},
                                             {scaleBuffer, 0},
                                             {perExpertBuffer, 0},
                                             {ids, 0},
                                             {weights, 0}};
        kerneltest::run(
            ctx, [&](CommandBuffer& cb) { router.encodeGemma4Block(cb, b, rows, experts, d, topK, stride); });
        return {read<uint32_t>(ids, size_t{rows} * topK), read<uint16_t>(weights, size_t{rows} * topK)};
    }

    // Logits of row t in double from the dequantized weights.
    std::vector<double> logits(uint32_t t) const {
        // Each logit sums the dequantized weight times the FP16 input times the input scale over
        // the first d elements of row t. The per-expert scale is left out because it only scales
        // the weights.
        std::vector<double> out(experts, 0.0);
        for (uint32_t e = 0; e < experts; ++e)
            for (uint32_t i = 0; i < d; ++i)
                out[e] += double(projection.dense[size_t{e} * d + i]) *
                          halfToFloat(hidden[size_t{t} * stride + i]) * bfloat16ToFloat(scale[i]);
        return out;
    }
};

// Each row gets exactly what the decode router gives for that row alone (ids and weight bits),
// whatever the row count, the row stride and the thread count.
TEST(PrefillRouterTest, EveryRowMatchesTheDecodeRouter) {
    MetalContext& ctx = context();
    PrefillRouter router(ctx);
    MoE moe(ctx);
    struct Case {
        uint32_t experts, d, rows, stride, seed;
    };
    // The cases cover 128 experts over 13 rows, a single row whose stride of 320 exceeds d, and
    // 128 contiguous rows.
    for (Case c : {Case{128, 2816, 13, 2816, 1}, Case{16, 256, 1, 320, 2}, Case{16, 256, 128, 256, 3}}) {
        RouterFixture f(c.experts, c.d, c.rows, c.stride, c.seed);
        const auto [ids, weights] = f.run(ctx, router, 8);
        for (uint32_t t = 0; t < c.rows; ++t) {
            // Only the first d elements of row t are copied, so the decode router sees a packed
            // row.
            ComputeBufferRef row = bufferOf(std::vector<uint16_t>(
                f.hidden.begin() + size_t{t} * c.stride, f.hidden.begin() + size_t{t} * c.stride + c.d));
            // Room for eight 4-byte ids and eight 2-byte weights, matching top-k 8.
            ComputeBufferRef oneIds = zeroBuffer(32), oneWeights = zeroBuffer(16);
            MoE::RouterBuffers rb{{f.routerBuffer, 0, static_cast<int64_t>(f.projection.scalesOffset()),
                                   static_cast<int64_t>(f.projection.biasesOffset())},
                                  row,
                                  f.scaleBuffer,
                                  {f.perExpertBuffer, 0},
                                  oneIds,
                                  oneWeights};
            run(ctx, [&](CommandBuffer& cb) { moe.encodeRouter(cb, rb, c.experts, c.d, 8); });
            const auto wantIds = read<uint32_t>(oneIds, 8);
            const auto wantWeights = read<uint16_t>(oneWeights, 8);
            // Row t's results start at t * 8, and ids must match exactly, as weight bits must
            // below.
            ASSERT_TRUE(std::equal(wantIds.begin(), wantIds.end(), ids.begin() + t * 8)) << "row " << t;
            ASSERT_TRUE(std::equal(wantWeights.begin(), wantWeights.end(), weights.begin() + t * 8))
                << "row " << t;
        }
        // Results must be bit-identical whatever the thread count of the context.
        for (unsigned threads : {1u, 3u, 8u}) {
            PrefillRouter other(context(threads));
            const auto [otherIds, otherWeights] = f.run(context(threads), other, 8);
            EXPECT_EQ(otherIds, ids) << threads << " threads";
            EXPECT_EQ(otherWeights, weights) << threads << " threads";
        }
    }
}

// Top-k other than 8 against the reference: ids in descending logit order, weights the softmax of
// the chosen logits times the per-expert scale, on the scalar and the SIMD paths.
TEST(PrefillRouterTest, TopKMatchesReferenceOnEveryPath) {
    MetalContext& ctx = context();
    PrefillRouter router(ctx);
    RouterFixture f(24, 192, 7, 192, 11);
    // IsaGuard forces each instruction-set path in turn, so the scalar and SIMD paths are checked
    // against the same reference.
    for (CpuIsa isa : {CpuIsa::scalar, CpuIsa::avx2, detectedCpuIsa()}) {
        IsaGuard guard(isa);
        for (uint32_t topK : {1u, 3u, 24u}) {
            const auto [ids, weights] = f.run(ctx, router, topK);
            for (uint32_t t = 0; t < f.rows; ++t) {
                const auto want = f.logits(t);
                std::vector<uint32_t> order(f.experts);
                std::iota(order.begin(), order.end(), 0u);
                // Stable sort in descending order, so equal logits keep the lower expert id first.
                std::stable_sort(order.begin(), order.end(),
                                 [&](uint32_t a, uint32_t b) { return want[a] > want[b]; });
                const double tol = 1e-4 * scaleOf(want);
                // The exponents are taken relative to the top logit so none exceeds 1. With top-k
                // 1, z is 1 and the expected weight is just the top expert's per-expert scale.
                double z = 0.0;
                for (uint32_t k = 0; k < topK; ++k)
                    z += std::exp(want[order[k]] - want[order[0]]);
                for (uint32_t k = 0; k < topK; ++k) {
                    // Only ranks whose neighbours are well apart have one right answer.
                    const bool clear = (k == 0 || want[order[k - 1]] - want[order[k]] > 4 * tol) &&
                                       (k + 1 == f.experts || want[order[k]] - want[order[k + 1]] > 4 * tol);
                    if (clear) {
                        EXPECT_EQ(ids[t * topK + k], order[k]) << "row " << t << " rank " << k;
                    }
                    const double w = std::exp(want[order[k]] - want[order[0]]) / z *
                                     bfloat16ToFloat(f.perExpert[order[k]]);
                    // Allows two FP16 units in the last place of the expected weight plus 1e-3.
                    EXPECT_NEAR(halfToFloat(weights[t * topK + k]), w, 2 * halfUlp(w) + 1e-3)
                        << "row " << t << " rank " << k;
                }
            }
        }
    }
}

TEST(PrefillRouterDeathTest, EncoderContractsStopBeforeAnyDispatch) {
    // The threadsafe style re-runs the test binary for each death check instead of forking the
    // running process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MetalContext& ctx = context();
    PrefillRouter router(ctx);
    // One zeroed buffer serves every binding, since each call must stop before anything is
    // dispatched.
    ComputeBufferRef b = zeroBuffer(1 << 16);
    auto cb = ctx.queue()->commandBuffer();
    PrefillRouter::Gemma4BlockBindings bindings{{b, 0}, {b, 0}, {b, 0}, {b, 0},
                                                {b, 0}, {b, 0}, {b, 0}, {b, 0}};
    EXPECT_DEATH(router.encodeGemma4Block(*cb, bindings, 4, 128, 2816, 0, 2816), "top-k");
    EXPECT_DEATH(router.encodeGemma4Block(*cb, bindings, 4, 128, 2816, 65, 2816), "top-k");
    // Each call changes one argument from an accepted set, so the matched text names that limit:
    // top-k of 0 or 65, d of 2800, 257 experts, zero rows, a stride of 2752 below d, and 6 experts
    // with top-k 8.
    EXPECT_DEATH(router.encodeGemma4Block(*cb, bindings, 4, 128, 2800, 8, 2816), "64");
    EXPECT_DEATH(router.encodeGemma4Block(*cb, bindings, 4, 257, 2816, 8, 2816), "256");
    EXPECT_DEATH(router.encodeGemma4Block(*cb, bindings, 0, 128, 2816, 8, 2816), "row");
    EXPECT_DEATH(router.encodeGemma4Block(*cb, bindings, 4, 128, 2816, 8, 2752), "stride");
    EXPECT_DEATH(router.encodeGemma4Block(*cb, bindings, 4, 6, 256, 8, 256), "expert count");
}

TEST(PrefillTokenExpertPairTest, WeightBitsAndLayout) {
    const auto one = PrefillTokenExpertPair::withWeight(3, 17, 2, 1.0f);
    // withWeight places the FP16 bits of 1.0 in the low half of the fourth word and leaves the
    // high half zero.
    EXPECT_EQ(one.weightBitsAndReserved, 0x3C00u);
    EXPECT_EQ(one.weight(), 1.0f);
    // The four-word form keeps every bit, the reserved half included; weight reads the low half.
    const PrefillTokenExpertPair raw(1, 2, 3, 0xABCD3800u);
    EXPECT_EQ(raw.weightBitsAndReserved, 0xABCD3800u);
    EXPECT_EQ(raw.weight(), 0.5f);
    // Equality compares the whole fourth word, so pairs that differ only in the reserved half are
    // unequal.
    EXPECT_NE(raw, PrefillTokenExpertPair(1, 2, 3, 0x3800u));
    const PrefillTokenExpertPair words[2] = {{1, 2, 3, 4}, {5, 6, 7, 8}};
    uint32_t flat[8];
    // The copy shows that a pair is exactly four consecutive 32-bit words in field order, with no
    // padding between pairs.
    std::memcpy(flat, words, sizeof flat);
    EXPECT_EQ(std::vector<uint32_t>(flat, flat + 8), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(PrefillTokenExpertPairTest, PairsAreTokenMajorInRankOrder) {
    const std::vector<uint32_t> ids{10, 11, 12, 20, 21, 22};
    const std::vector<uint16_t> weights{0x3C00, 0x3800, 0x3400, 0x3000, 0x2C00, 0xBC00};
    // Entry i becomes token i / 3 with rank i % 3; for example index 4 becomes token 1, expert 21,
    // rank 1, with weight bits 0x2C00.
    const auto pairs = PrefillRouter::makeTokenExpertPairs(ids, weights, 2, 3);
    const std::vector<PrefillTokenExpertPair> want{{0, 10, 0, 0x3C00}, {0, 11, 1, 0x3800},
                                                   {0, 12, 2, 0x3400}, {1, 20, 0, 0x3000},
                                                   {1, 21, 1, 0x2C00}, {1, 22, 2, 0xBC00}};
    EXPECT_EQ(pairs, want);
    EXPECT_TRUE(PrefillRouter::makeTokenExpertPairs({}, {}, 0, 8).empty());
}

TEST(PrefillTokenExpertPairDeathTest, MismatchedLengthsStopTheProcess) {
    const std::vector<uint32_t> ids(6);
    const std::vector<uint16_t> weights(5);
    // The cases are 6 ids against 5 weights, then 6 of each where 3 x 3 needs 9, then a negative
    // query count, then INT64_MAX x 3, which overflows.
    EXPECT_DEATH(PrefillRouter::makeTokenExpertPairs(ids, weights, 2, 3), "queryCount x topK");
    EXPECT_DEATH(PrefillRouter::makeTokenExpertPairs(ids, std::vector<uint16_t>(6), 3, 3),
                 "queryCount x topK");
    EXPECT_DEATH(PrefillRouter::makeTokenExpertPairs({}, {}, -1, 3), "non-negative");
    EXPECT_DEATH(PrefillRouter::makeTokenExpertPairs({}, {}, INT64_MAX, 3), "overflows");
}

} // namespace
} // namespace morva
