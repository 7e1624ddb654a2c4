/*
 * Checks the decode attention wrapper in three ways. It checks the chunk count, tokens per chunk,
 * window start and pipeline pair that Attention::plan picks for each shape, and that it refuses
 * shapes the kernels cannot take. It also checks the kernels' output against a double-precision
 * softmax. CacheFixture builds random half-precision queries, keys and values, writing row p into
 * slot p mod capacity while keeping every logical row for the reference. Runs are compared bit for
 * bit across contexts and between specialized and generic pipelines, and only approximately
 * against the reference and under forced instruction sets.
 */
#include <gtest/gtest.h>

#include "KernelTestSupport.hpp"
#include "MorvaEngine/Kernels/Attention/Attention.hpp"

namespace morva {
namespace {

using namespace kerneltest;
using PP = Attention::PartialPipeline;
using CP = Attention::CombinePipeline;

// Full attention with head dimension 512 and 16 query heads over 2 key/value heads; the reference
// ignores the 1024 window field when fullAttention is set.
Attention::Shape fullShape(uint32_t length) {
    return {true, 512, 16, 2, 1024, length, 0};
}
// Sliding window of 1024 with 16 query heads over 8 key/value heads; a ring of 0 gives the cache
// one slot per position.
Attention::Shape slidingShape(uint32_t length, int64_t ring = 0) {
    return {false, 256, 16, 8, 1024, length, ring};
}

TEST(DecodeAttentionPlanTest, ChunksAndPipelinesByLength) {
    struct Case {
        Attention::Shape shape;
        uint32_t chunks, tokensPerChunk, windowStart;
        PP partial;
        CP combine;
        uint64_t groups;
    };
    // partialGroups is chunks times query heads for the full and ungrouped rows (15 × 16 = 240, 16
    // × 6 = 96) and chunks times key/value heads for the grouped ones (6 × 8 = 48, 16 × 2 = 32).
    // From 16 positions on, a full loop splits into 16 chunks rounded up, so 16385 gives 1025
    // tokens each.
    const Case cases[] = {
        {fullShape(1), 1, 1, 0, PP::partialFull, CP::combineFull, 16},
        {fullShape(15), 15, 1, 0, PP::partialFull, CP::combineFull, 240},
        {fullShape(16), 16, 1, 0, PP::partialFullChunks16, CP::combineFullChunks16, 256},
        {fullShape(16384), 16, 1024, 0, PP::partialFullChunks16, CP::combineFullChunks16, 256},
        {fullShape(16385), 16, 1025, 0, PP::partialFullChunks16, CP::combineFullChunks16, 256},
        {slidingShape(3), 6, 1, 0, PP::gqaPartialSWA, CP::combineSWA, 48},
        {slidingShape(7), 14, 1, 0, PP::gqaPartialSWA, CP::combineSWA, 112},
        {slidingShape(8), 16, 1, 0, PP::gqaPartialSWAChunks16, CP::combineSWAChunks16, 128},
        {slidingShape(1024), 16, 64, 0, PP::gqaPartialSWAChunks16, CP::combineSWAChunks16, 128},
        {slidingShape(1025), 16, 64, 1, PP::gqaPartialSWAChunks16, CP::combineSWAChunks16, 128},
        // A ring of 1152 rows: cached pipelines up to L = 1152, the ring specialization after.
        {slidingShape(1152, 1152), 16, 64, 128, PP::gqaPartialSWAChunks16, CP::combineSWAChunks16, 128},
        {slidingShape(1153, 1152), 16, 64, 129, PP::ringSpecialized, CP::combineSWAChunks16, 128},
        // Other shapes: the generic pipelines; a query group of 3 or more uses the ungrouped kernel.
        {{false, 64, 4, 2, 32, 100, 0}, 16, 2, 68, PP::gqaPartial, CP::combine, 32},
        {{false, 64, 6, 2, 32, 20, 0}, 16, 2, 0, PP::partial, CP::combine, 96},
        {{true, 128, 4, 1, 32, 40, 0}, 16, 3, 0, PP::partial, CP::combine, 64},
    };
    for (const Case& c : cases) {
        Attention::Plan p = Attention::plan(c.shape);
        SCOPED_TRACE(::testing::Message()
                     << (c.shape.fullAttention ? "full" : "sliding") << " L=" << c.shape.length);
        EXPECT_EQ(p.chunks, c.chunks);
        EXPECT_EQ(p.tokensPerChunk, c.tokensPerChunk);
        // The window start is the length minus the window once the length reaches it: 1025 − 1024
        // = 1, 1152 − 1024 = 128, and 100 − 32 = 68; the 20-position row stays at 0.
        EXPECT_EQ(p.windowStart, c.windowStart);
        EXPECT_EQ(p.partial, c.partial);
        EXPECT_EQ(p.combine, c.combine);
        EXPECT_EQ(p.partialGroups, c.groups);
    }
    // 1153 positions exceed the 1152-slot ring, and the plan must carry that capacity for the
    // ring-specialized pipeline.
    EXPECT_EQ(Attention::plan(slidingShape(1153, 1152)).ringCapacity, 1152u);
}

TEST(DecodeAttentionPlanDeathTest, RefusesShapesTheKernelsCannotTake) {
    // The threadsafe style re-runs the test binary for each death check instead of forking a
    // process that may already hold threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 513 is one past the largest head dimension used elsewhere. Both 32 query heads and 6 query
    // heads over 4 key/value heads fail with the query-head message, and a length of 0 fails with
    // the position message.
    EXPECT_DEATH(Attention::plan({true, 513, 16, 2, 1024, 5, 0}), "head dimension");
    EXPECT_DEATH(Attention::plan({true, 64, 32, 2, 1024, 5, 0}), "query heads");
    EXPECT_DEATH(Attention::plan({true, 64, 6, 4, 1024, 5, 0}), "query heads");
    EXPECT_DEATH(Attention::plan({true, 64, 4, 2, 1024, 0, 0}), "position");
}

// A layer's cache: `length` random rows written at slot p (or p mod ring), and the logical rows.
struct CacheFixture {
    Attention::Shape shape;
    uint64_t capacity;
    std::vector<uint16_t> q;
    std::vector<std::vector<uint16_t>> keys, values; // per position: kvHeads x headDim
    ComputeBufferRef k, v, qb, out;

    CacheFixture(const Attention::Shape& s, uint32_t seed) : shape(s) {
        std::mt19937 rng(seed);
        const size_t row = size_t{s.numKVHeads} * s.headDim;
        // Without a ring the cache has exactly length slots, so p % capacity is p itself.
        capacity = s.ringCapacity > 0 ? static_cast<uint64_t>(s.ringCapacity) : s.length;
        q = randomHalves(size_t{s.numQHeads} * s.headDim, rng, 0.15f);
        std::vector<uint16_t> kc(capacity * row), vc(capacity * row);
        for (uint32_t p = 0; p < s.length; ++p) {
            keys.push_back(randomHalves(row, rng));
            values.push_back(randomHalves(row, rng));
            // Once p reaches capacity, later rows overwrite earlier slots, while keys and values
            // keep every row for the reference.
            std::copy(keys.back().begin(), keys.back().end(), kc.begin() + (p % capacity) * row);
            std::copy(values.back().begin(), values.back().end(), vc.begin() + (p % capacity) * row);
        }
        k = bufferOf(kc);
        v = bufferOf(vc);
        qb = bufferOf(q);
        // Output holds one half per query element, two bytes each.
        out = zeroBuffer(q.size() * 2);
    }

    std::vector<double> reference() const {
        const uint32_t share = shape.numQHeads / shape.numKVHeads, d = shape.headDim;
        // For length 100 and window 32, a sliding layer attends to positions 68 through 99.
        const uint32_t start = shape.fullAttention || shape.length < shape.slidingWindow
                                   ? 0
                                   : shape.length - shape.slidingWindow;
        std::vector<double> out(size_t{shape.numQHeads} * d, 0.0);
        for (uint32_t h = 0; h < shape.numQHeads; ++h) {
            // Query heads map to key/value heads in contiguous runs: 16 over 2 gives share 8, so
            // heads 0–7 read key/value head 0.
            const uint32_t kv = h / share;
            std::vector<double> scores;
            double m = -INFINITY;
            for (uint32_t p = start; p < shape.length; ++p) {
                double s = 0.0;
                for (uint32_t i = 0; i < d; ++i)
                    s += double(halfToFloat(q[h * d + i])) * halfToFloat(keys[p][kv * d + i]);
                scores.push_back(s);
                m = std::max(m, s);
            }
            double z = 0.0;
            for (double& s : scores)
                z += (s = std::exp(s - m));
            for (uint32_t p = start; p < shape.length; ++p)
                for (uint32_t i = 0; i < d; ++i)
                    out[h * d + i] += scores[p - start] / z * halfToFloat(values[p][kv * d + i]);
        }
        return out;
    }

    std::vector<uint16_t> run(MetalContext& ctx) {
        // Builds a fresh Attention for each call and returns the first q.size() halves of the
        // output.
        Attention attention(ctx);
        kerneltest::run(ctx, [&](CommandBuffer& cb) { attention.encode(cb, qb, out, k, v, shape); });
        return read<uint16_t>(out, q.size());
    }
};

class DecodeAttentionTest : public ::testing::TestWithParam<Attention::Shape> {};

TEST_P(DecodeAttentionTest, MatchesReferenceOnEveryPathAndThreadCount) {
    // The seed depends on the shape, so each instantiation draws different data.
    CacheFixture f(GetParam(), GetParam().length * 7 + GetParam().headDim);
    const auto want = f.reference();
    const auto best = f.run(context());
    EXPECT_TRUE(nearAll(halvesToFloats(best), want));
    // context(1) and context(5) must reproduce the default context's output exactly, not just
    // closely.
    EXPECT_EQ(f.run(context(1)), best);
    EXPECT_EQ(f.run(context(5)), best);
    // Forced scalar and AVX2 runs are held only to nearness with the reference, not to equality
    // with best.
    for (CpuIsa isa : {CpuIsa::scalar, CpuIsa::avx2}) {
        IsaGuard guard(isa);
        EXPECT_TRUE(nearAll(halvesToFloats(f.run(context())), want)) << cpuIsaName(isa);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, DecodeAttentionTest,
    ::testing::Values(
        fullShape(1), fullShape(15), fullShape(16), fullShape(300), slidingShape(3), slidingShape(8),
        slidingShape(1025),
        // A wrapped model ring (1152 rows) and small wrapped rings of the test model's shape.
        slidingShape(1200, 1152), Attention::Shape{false, 64, 4, 2, 32, 41, 40},
        Attention::Shape{false, 64, 4, 2, 32, 100, 40}, Attention::Shape{false, 64, 6, 2, 32, 75, 40},
        Attention::Shape{true, 128, 4, 1, 32, 37, 0}, Attention::Shape{false, 64, 4, 2, 32, 5, 0},
        Attention::Shape{true, 96, 3, 3, 32, 20, 0},
        // Head dimensions that end in a partial block of 16, with 8 and 4 + 1 query
        // heads per key/value head.
        Attention::Shape{true, 72, 8, 1, 32, 50, 0}, Attention::Shape{false, 40, 5, 1, 16, 23, 0},
        // Chunks of more than 512 rows, scored in pieces: 16 chunks of 519 rows (the
        // last of 515), and a wrapped ring of 16 chunks of 550 rows.
        Attention::Shape{true, 64, 4, 1, 32, 8300, 0}, Attention::Shape{false, 64, 6, 2, 8800, 9000, 8900}));

// Encodes both passes with the given pipelines and the wrapper's plan.
std::vector<uint16_t> runWith(MetalContext& ctx, CacheFixture& f, const ComputePipelineRef& partial,
                              const ComputePipelineRef& combine) {
    // Chunking and group counts come from the wrapper's own plan, so the pipelines are the only
    // difference from f.run.
    const Attention::Plan p = Attention::plan(f.shape);
    // Used only for its scratch buffers, which carry the partial results from the first pass to
    // the second.
    Attention scratch(ctx);
    kerneltest::run(ctx, [&](CommandBuffer& cb) {
        ComputeCommandEncoder* enc = cb.computeCommandEncoder();
        enc->setComputePipelineState(partial);
        enc->setBuffer(f.qb, 0, 0);
        enc->setBuffer(f.k, 0, 1);
        enc->setBuffer(f.v, 0, 2);
        enc->setBuffer(scratch.mPartial(), 0, 3);
        enc->setBuffer(scratch.dPartial(), 0, 4);
        enc->setBuffer(scratch.oPartial(), 0, 5);
        // Seven 32-bit constants go to indices 6 through 12 in this order, then the score scale at
        // 13.
        const uint32_t u[] = {f.shape.headDim, f.shape.numQHeads, f.shape.numKVHeads,
                              f.shape.length,  p.windowStart,     p.tokensPerChunk,
                              p.chunks};
        for (uint32_t i = 0; i < 7; ++i)
            enc->setBytes(&u[i], 4, 6 + i);
        const float scale = 1.0f;
        enc->setBytes(&scale, 4, 13);
        enc->dispatchThreadgroups({p.partialGroups, 1, 1}, {256, 1, 1});
        enc->endEncoding();
        // The combine pass is encoded after the partial encoder ends and reads the same scratch
        // buffers; it dispatches one threadgroup per query head.
        enc = cb.computeCommandEncoder();
        enc->setComputePipelineState(combine);
        enc->setBuffer(scratch.mPartial(), 0, 0);
        enc->setBuffer(scratch.dPartial(), 0, 1);
        enc->setBuffer(scratch.oPartial(), 0, 2);
        enc->setBuffer(f.out, 0, 3);
        enc->setBytes(&f.shape.headDim, 4, 4);
        enc->setBytes(&p.chunks, 4, 5);
        enc->dispatchThreadgroups({f.shape.numQHeads, 1, 1}, {256, 1, 1});
        enc->endEncoding();
    });
    return read<uint16_t>(f.out, f.q.size());
}

TEST(DecodeAttentionTest, SpecializedPipelinesEqualTheGenericOnesBitForBit) {
    MetalContext& ctx = context();
    auto generic = [&](const char* name) { return ctx.pipeline(name); };
    // Length 15 takes the plan's under-16 full pipelines and 40 the 16-chunk ones, so each
    // specialization is compared with the generic kernels.
    for (uint32_t length : {15u, 40u}) {
        CacheFixture f(fullShape(length), length);
        EXPECT_EQ(f.run(ctx),
                  runWith(ctx, f, generic("attention_decode_partial"), generic("attention_decode_combine")))
            << "full L=" << length;
    }
    // Length 5 takes the plain sliding pipeline and 300 the 16-chunk one.
    for (uint32_t length : {5u, 300u}) {
        CacheFixture f(slidingShape(length), length);
        EXPECT_EQ(f.run(ctx), runWith(ctx, f, generic("attention_decode_gqa_swa_partial"),
                                      generic("attention_decode_combine")))
            << "sliding L=" << length;
    }
}

TEST(DecodeAttentionTest, WrappedRingReadsPositionModuloCapacity) {
    // Rows outside the window hold garbage in the ring's slots: only p mod capacity may be read.
    Attention::Shape shape{false, 64, 4, 2, 32, 90, 40};
    // With length 90 and window 32 the window is positions 58–89. Positions 80–89 sit in slots 0–9
    // and 58–79 in slots 18–39, while slots 10–17 still hold positions 50–57, which lie outside
    // the window.
    CacheFixture f(shape, 3);
    const auto want = f.reference();
    EXPECT_TRUE(nearAll(halvesToFloats(f.run(context())), want));
    // The same layer without the ring constant would read slot p, past the ring: the wrapper must
    // have taken the specialization (constant 69 = 40).
    EXPECT_EQ(Attention::plan(shape).partial, PP::ringSpecialized);
    // The plan must report the 40-slot ring as its capacity.
    EXPECT_EQ(Attention::plan(shape).ringCapacity, 40u);
}

} // namespace
} // namespace morva
