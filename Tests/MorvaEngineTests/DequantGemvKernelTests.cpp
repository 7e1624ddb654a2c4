/*
 * Checks the Metal 4-bit and 8-bit dequantizing GEMV kernels against a CPU reference and against
 * each other. runGemv puts a QuantMatrix blob behind a filler lead. It then encodes either the
 * wrapper's own pipeline choice or a forced pipeline with hand-bound buffers, and verifies that no
 * byte past row m was written. The parameterized test compares each shape with the reference on
 * contexts of different thread counts and under forced instruction sets. The other tests pin the
 * specialized pipelines, the wrapper's argument checks and the int4 embedding lookup.
 */
#include <gtest/gtest.h>

#include "KernelTestSupport.hpp"
#include "MorvaEngine/Kernels/Quant/QuantizedGEMV.hpp"

namespace morva {
namespace {

using namespace kerneltest;

struct GemvCase {
    unsigned bits;
    uint32_t m, n;
};

// Runs the GEMV of `w` on x with the wrapper's pipeline choice; the blob sits at a non-zero offset.
std::vector<uint16_t> runGemv(MetalContext& ctx, const QuantMatrix& w, const std::vector<uint16_t>& x,
                              const ComputePipelineRef* forced = nullptr) {
    // The 64 filler bytes move every weight, scale and bias offset away from zero, so the kernels
    // must honour the offsets they are given rather than the buffer start.
    static constexpr uint64_t kLead = 64;
    std::vector<uint8_t> blob(kLead, 0xAB);
    auto body = w.blob();
    blob.insert(blob.end(), body.begin(), body.end());
    ComputeBufferRef weights = bufferOf(blob);
    ComputeBufferRef xb = bufferOf(x);
    // Outputs are 2-byte halves, so y holds 2*rows bytes for the result plus 16 spare bytes that
    // act as the sentinel.
    ComputeBufferRef y = zeroBuffer(2ull * w.rows + 16);
    // Sentinel past the last row: rows at or past m are never written.
    std::memset(static_cast<std::byte*>(y->contents()) + 2ull * w.rows, 0x5A, 16);
    run(ctx, [&](CommandBuffer& cb) {
        // The forced path binds weights, scales, biases, x, y, rows and cols at indices 0 to 6 and
        // launches ceil(rows/8) threadgroups of 256 threads; for rows = 100 that is (100+7)/8 = 13
        // groups, the last one only half used.
        if (forced) {
            ComputeCommandEncoder* enc = cb.computeCommandEncoder();
            enc->setComputePipelineState(*forced);
            enc->setBuffer(weights, kLead, 0);
            enc->setBuffer(weights, kLead + w.scalesOffset(), 1);
            enc->setBuffer(weights, kLead + w.biasesOffset(), 2);
            enc->setBuffer(xb, 0, 3);
            enc->setBuffer(y, 0, 4);
            enc->setBytes(&w.rows, 4, 5);
            enc->setBytes(&w.cols, 4, 6);
            enc->dispatchThreadgroups({(w.rows + 7) / 8, 1, 1}, {256, 1, 1});
            enc->endEncoding();
        } else if (w.bits == 4) {
            DequantInt4GEMV gemv(ctx);
            gemv.encode(cb, weights, kLead, weights, kLead + w.scalesOffset(), weights,
                        kLead + w.biasesOffset(), xb, 0, y, 0, w.rows, w.cols);
        } else {
            DequantInt8GEMV gemv(ctx);
            gemv.encode(cb, weights, kLead, weights, kLead + w.scalesOffset(), weights,
                        kLead + w.biasesOffset(), xb, 0, y, 0, w.rows, w.cols);
        }
    });
    // Reads the 16 bytes that start right after the last output half.
    auto tail = read<uint8_t>(y, 16, 2ull * w.rows);
    for (uint8_t b : tail)
        EXPECT_EQ(b, 0x5A) << "a row past m was written";
    return read<uint16_t>(y, w.rows);
}

class DequantGemvTest : public ::testing::TestWithParam<GemvCase> {};

TEST_P(DequantGemvTest, MatchesReferenceOnEveryPathAndThreadCount) {
    const GemvCase c = GetParam();
    // The seed depends only on the shape, e.g. {4, 100, 128} gives 100*31+128+4 = 3232, so each
    // case sees the same data on every run.
    std::mt19937 rng(c.m * 31 + c.n + c.bits);
    QuantMatrix w = randomQuantMatrix(c.bits, c.m, c.n, rng);
    auto x = randomHalves(c.n, rng);
    auto want = reference::gemv(w, halvesToFloats(x));

    auto best = runGemv(context(), w, x);
    EXPECT_TRUE(nearAll(halvesToFloats(best), want));
    // The same bits on one thread and on three.
    EXPECT_EQ(runGemv(context(1), w, x), best);
    EXPECT_EQ(runGemv(context(3), w, x), best);
    // Under each forced instruction set the result need only be near the reference, not bit-equal
    // to best.
    for (CpuIsa isa : {CpuIsa::scalar, CpuIsa::avx2}) {
        IsaGuard guard(isa);
        EXPECT_TRUE(nearAll(halvesToFloats(runGemv(context(), w, x)), want)) << cpuIsaName(isa);
    }
}

// Every n is a multiple of 64 (704 = 11*64, 2112 = 33*64), which the wrapper requires, while m
// values such as 1, 13 and 37 leave the last group of eight rows partial and so exercise the
// sentinel.
INSTANTIATE_TEST_SUITE_P(Shapes, DequantGemvTest,
                         ::testing::Values(GemvCase{4, 100, 128}, GemvCase{4, 1, 64}, GemvCase{4, 37, 704},
                                           GemvCase{4, 2816, 4096}, GemvCase{4, 1024, 2816},
                                           GemvCase{8, 100, 128}, GemvCase{8, 128, 2816},
                                           GemvCase{8, 2816, 2112}, GemvCase{8, 13, 192}));

TEST(DequantGemvTest, SpecializedPipelinesEqualTheGenericOneBitForBit) {
    MetalContext& ctx = context();
    DequantInt4GEMV int4(ctx);
    DequantInt8GEMV int8(ctx);
    // The int4 wrapper holds six specialized pipelines and the int8 wrapper three.
    EXPECT_EQ(int4.specializedPipelines().size(), 6u);
    EXPECT_EQ(int8.specializedPSOs().size(), 3u);
    // The logits head has no specialization; m = 2816, n = 4096 does, with constants 20/21/22.
    EXPECT_EQ(int4.pipelineFor(262144, 2816), int4.pipeline());
    const ComputePipelineRef& special = int4.pipelineFor(2816, 4096);
    ASSERT_NE(special, int4.pipeline());
    EXPECT_EQ(special->function()->constants().uint32(20), 2816u);
    EXPECT_EQ(special->function()->constants().uint32(21), 4096u);
    EXPECT_TRUE(special->function()->constants().boolean(22));
    EXPECT_EQ(int4.pipeline()->maxTotalThreadsPerThreadgroup(), 512u);

    std::mt19937 rng(5);
    QuantMatrix w4 = randomQuantMatrix(4, 2816, 4096, rng);
    auto x4 = randomHalves(4096, rng);
    // Both runs use the same forced dispatch and data, so any difference could only come from the
    // specialized constants.
    EXPECT_EQ(runGemv(ctx, w4, x4, &special), runGemv(ctx, w4, x4, &int4.pipeline()));
    QuantMatrix w8 = randomQuantMatrix(8, 128, 2816, rng);
    auto x8 = randomHalves(2816, rng);
    EXPECT_EQ(runGemv(ctx, w8, x8, &int8.pipelineFor(128, 2816)), runGemv(ctx, w8, x8, &int8.pso()));
}

TEST(DequantGemvDeathTest, RefusesOddOffsetsAndPartialGroups) {
    // The threadsafe style re-executes the test binary for each death check, so the child builds
    // its own context instead of forking this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MetalContext& ctx = context();
    DequantInt4GEMV gemv(ctx);
    ComputeBufferRef b = zeroBuffer(1 << 20);
    auto cb = ctx.queue()->commandBuffer();
    // A weights offset of 1 is odd and must abort with a message containing "even"; below, cols =
    // 2800 is 43.75 groups of 64 and must abort naming "multiple of 64".
    EXPECT_DEATH(gemv.encode(*cb, b, 1, b, 0, b, 0, b, 0, b, 0, 8, 64), "even");
    EXPECT_DEATH(gemv.encode(*cb, b, 0, b, 0, b, 0, b, 0, b, 0, 8, 2800), "multiple of 64");
}

TEST(EmbedLookupInt4Test, ScalesTheDequantizedRowBySqrtD) {
    MetalContext& ctx = context();
    std::mt19937 rng(11);
    const uint32_t vocab = 50, d = 320;
    QuantMatrix e = randomQuantMatrix(4, vocab, d, rng, 1.0f);
    ComputeBufferRef blob = bufferOf(e.blob());
    ComputeBufferRef hidden = zeroBuffer(2 * d);
    EmbedLookupInt4 lookup(ctx);
    // The first, a middle and the last token cover both ends of the table; hidden is overwritten
    // by each lookup.
    for (uint32_t token : {0u, 17u, vocab - 1}) {
        run(ctx, [&](CommandBuffer& cb) {
            lookup.encode(cb, blob, 0, static_cast<int64_t>(e.scalesOffset()),
                          static_cast<int64_t>(e.biasesOffset()), hidden, token, d);
        });
        std::vector<double> want(d);
        // For d = 320 the factor is sqrt(320), about 17.89.
        const float scale = std::sqrt(static_cast<float>(d));
        for (uint32_t i = 0; i < d; ++i)
            want[i] = static_cast<double>(e.dense[size_t{token} * d + i]) * scale;
        EXPECT_TRUE(nearAll(halvesToFloats(read<uint16_t>(hidden, d)), want)) << "token " << token;
    }
}

} // namespace
} // namespace morva
