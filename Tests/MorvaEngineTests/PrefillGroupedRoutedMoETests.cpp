#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "KernelTestSupport.hpp"
#include "MorvaEngine/Kernels/MoE/MoE.hpp"
#include "MorvaEngine/Kernels/Prefill/MoE/PrefillGroupedRoutedMoE.hpp"
#include "MorvaEngine/Kernels/Prefill/MoE/PrefillRouter.hpp"
#include "Support/Reference/ReferenceMath.hpp"

namespace morva {
namespace {

using namespace kerneltest;
using Params = PrefillGroupedRoutedMoEStreamedParams;

// `count` routed experts of (d, inter), each one blob laid out gate | up | down (codes, scales,
// biases each), all with the same sub-tensor offsets, as an expert cache holds them.
struct ExpertSet {
    uint32_t d, inter;
    std::vector<QuantMatrix> gate, up, down;
    std::vector<ComputeBufferRef> blobs;
    MoEExpertOffsets offsets;

    ExpertSet(uint32_t count, uint32_t dIn, uint32_t interIn, std::mt19937& rng) : d(dIn), inter(interIn) {
        for (uint32_t e = 0; e < count; ++e) {
            gate.push_back(randomQuantMatrix(4, inter, d, rng));
            up.push_back(randomQuantMatrix(4, inter, d, rng));
            down.push_back(randomQuantMatrix(4, d, inter, rng));
            std::vector<uint8_t> blob(64, 0);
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

    TensorView view(int64_t expert) const {
        TensorView v;
        v.buffer = blobs[static_cast<size_t>(expert)];
        v.length = v.buffer->length();
        return v;
    }

    // The pair's output row: down(FP16(gelu(gate x) x up x)) in double from the dequantized weights.
    std::vector<double> reference(uint32_t expert, const std::vector<float>& x) const {
        const auto g = reference::gemv(gate[expert], x), u = reference::gemv(up[expert], x);
        std::vector<float> act(inter);
        for (uint32_t r = 0; r < inter; ++r)
            act[r] = halfToFloat(floatToHalf(float(reference::geluTanh(float(g[r])) * u[r])));
        return reference::gemv(down[expert], act);
    }
};

// What the route partials hold where no pair writes (the rows' padding past the hidden width).
constexpr float kUnwritten = -1.0e30f;

// One chunk's routed path through the tiles: rows, routes, grouping and every tile encoded and run.
struct Chunk {
    uint32_t queryCount, topK, stride;
    std::vector<uint16_t> hidden;
    PrefillMoEGroupedRoutes routes;

    // Token t's rank r goes to expertOf(t, r).
    template <class F>
    Chunk(const ExpertSet& experts, uint32_t numExperts, uint32_t rows, uint32_t k, uint32_t rowStride,
          std::mt19937& rng, F expertOf, const std::vector<uint64_t>* keys = nullptr)
        : queryCount(rows), topK(k), stride(rowStride) {
        hidden = randomHalves(size_t{rows} * stride, rng);
        std::vector<PrefillTokenExpertPair> pairs;
        for (uint32_t t = 0; t < rows; ++t)
            for (uint32_t r = 0; r < k; ++r)
                pairs.push_back(PrefillTokenExpertPair::withWeight(t, expertOf(t, r), r, 0.125f));
        std::optional<std::span<const uint64_t>> sortKeys;
        if (keys)
            sortKeys = *keys;
        routes = PrefillMoEGrouping::groupTokenExpertPairs(pairs, rows, k, numExperts, 8, sortKeys);
        (void)experts;
    }

    std::vector<float> row(uint32_t t, uint32_t d) const {
        std::vector<uint16_t> r(hidden.begin() + size_t{t} * stride, hidden.begin() + size_t{t} * stride + d);
        return halvesToFloats(r);
    }

    struct Output {
        std::vector<float> partials;
        std::vector<uint16_t> gateUpAct;
        int64_t microbatches = 0;
    };
    // Runs every tile on `ctx`, 32 pairs per microbatch; the route partials and the last
    // microbatch's phase-one rows.
    Output run(MetalContext& ctx, const ExpertSet& experts, uint32_t microbatch = 32) const {
        PrefillGroupedRoutedMoE moe(ctx);
        const uint64_t partialElements = uint64_t{queryCount} * topK * stride;
        Output out;
        ComputeBufferRef hiddenBuffer = bufferOf(hidden);
        ComputeBufferRef partials = bufferOf(std::vector<float>(partialElements, kUnwritten));
        ComputeBufferRef gateUpAct = zeroBuffer(2ull * 3 * experts.inter * microbatch);
        ComputeBufferRef down = zeroBuffer(2ull * experts.d * microbatch);
        const auto metadata = PrefillGroupedRoutedMoE::makeStreamedMetadataBuffers(*ctx.device(), routes);
        for (size_t t = 0; t < routes.tiles.size(); ++t) {
            const auto ids = PrefillStreamedTileBinding::expertIDsForTile(static_cast<int64_t>(t), routes);
            std::vector<TensorView> views;
            for (int64_t id : ids)
                views.push_back(experts.view(id));
            const PrefillStreamedTileBinding binding(ids, views);
            const PrefillMoETile& tile = routes.tiles[t];
            binding.validateCoversPairs(routes.sortedPairs, tile.pairStart, tile.pairCount);
            const auto args = moe.makeStreamedArgumentBuffer(*ctx.device(), binding);
            Params params;
            params.pairStart = tile.pairStart;
            params.pairCount = tile.pairCount;
            params.hiddenSize = experts.d;
            params.intermediateSize = experts.inter;
            params.topK = topK;
            params.rowStrideElements = stride;
            params.expertCount = static_cast<uint32_t>(ids.size());
            for (size_t i = 0; i < ids.size(); ++i)
                params.expertIDs[i] = static_cast<uint32_t>(ids[i]);
            params.offsets = experts.offsets;
            kerneltest::run(ctx, [&](CommandBuffer& cb) {
                out.microbatches += moe.encodeStreamedBatched(
                    cb,
                    {{hiddenBuffer, 0}, {metadata.sortedPairs, 0}, {partials, 0}, {gateUpAct, 0}, {down, 0}},
                    args, binding, params, microbatch);
            });
        }
        out.partials = read<float>(partials, partialElements);
        out.gateUpAct = read<uint16_t>(gateUpAct, 3ull * experts.inter * microbatch);
        return out;
    }

    // Every (token, rank) row against the reference; the stride's padding untouched.
    ::testing::AssertionResult matchesReference(const Output& out, const ExpertSet& experts) const {
        for (const PrefillTokenExpertPair& p : routes.sortedPairs) {
            const size_t at = (size_t{p.token} * topK + p.rank) * stride;
            std::vector<float> got(out.partials.begin() + at, out.partials.begin() + at + experts.d);
            auto result = nearAll(got, experts.reference(p.expert, row(p.token, experts.d)));
            if (!result)
                return result << " (token " << p.token << ", rank " << p.rank << ", expert " << p.expert
                              << ")";
            for (uint32_t i = experts.d; i < stride; ++i)
                if (out.partials[at + i] != kUnwritten)
                    return ::testing::AssertionFailure() << "padding written at token " << p.token;
        }
        return ::testing::AssertionSuccess();
    }
};

// The routed path of whole chunks against the reference, with chunk rows 1, 13 and 128, the real
// and odd widths, row strides wider than a row, the even spread and the worst case (every token
// on the same eight experts: 1,024 pairs in one tile); identical bits on 1, 3 and 8 threads.
TEST(PrefillGroupedRoutedMoETest, ChunksMatchReferenceOnAnyThreadCount) {
    struct Case {
        const char* name;
        uint32_t numExperts, d, inter, rows, stride;
        uint32_t (*expertOf)(uint32_t t, uint32_t r);
    };
    const Case cases[] = {
        {"real width, 13 rows", 12, 2816, 704, 13, 2816,
         [](uint32_t t, uint32_t r) { return (t * 3 + r) % 12; }},
        {"one row", 16, 256, 64, 1, 320, [](uint32_t, uint32_t r) { return 15 - 2 * r; }},
        {"even, 128 rows", 16, 256, 64, 128, 256, [](uint32_t t, uint32_t r) { return (t + 2 * r) % 16; }},
        {"worst, 128 rows", 16, 192, 128, 128, 256, [](uint32_t, uint32_t r) { return 3 + r; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(c.d + c.rows);
        const ExpertSet experts(c.numExperts, c.d, c.inter, rng);
        const Chunk chunk(experts, c.numExperts, c.rows, 8, c.stride, rng, c.expertOf);
        const auto out = chunk.run(context(), experts);
        EXPECT_TRUE(chunk.matchesReference(out, experts));
        for (unsigned threads : {1u, 3u, 8u})
            EXPECT_EQ(chunk.run(context(threads), experts).partials, out.partials) << threads << " threads";
    }
}

// The scalar and AVX2 paths against the reference, and with the same seed the SIMD path's rows.
TEST(PrefillGroupedRoutedMoETest, ScalarAndSimdPathsMatchReference) {
    std::mt19937 rng(5);
    const ExpertSet experts(10, 320, 192, rng);
    const Chunk chunk(experts, 10, 5, 8, 320, rng, [](uint32_t t, uint32_t r) { return (t + r) % 10; });
    for (CpuIsa isa : {CpuIsa::scalar, CpuIsa::avx2, detectedCpuIsa()}) {
        IsaGuard guard(isa);
        EXPECT_TRUE(chunk.matchesReference(chunk.run(context(), experts), experts)) << int(isa);
    }
}

// One token's activations are the decode path's to FP16 rounding: the same dots (their group terms
// summed in another order), the same activation.
TEST(PrefillGroupedRoutedMoETest, OneTokensActivationsEqualTheDecodePhaseOne) {
    std::mt19937 rng(9);
    const ExpertSet experts(8, 2816, 704, rng);
    const Chunk chunk(experts, 8, 1, 8, 2816, rng, [](uint32_t, uint32_t r) { return (r * 3) % 8; });
    MetalContext& ctx = context();
    const auto out = chunk.run(ctx, experts);
    ASSERT_EQ(out.microbatches, 1);
    // Decode ranks in the token's rank order; the chunk's microbatch in sorted (expert) order.
    MoE moe(ctx);
    std::vector<ComputeBufferRef> blobs;
    for (uint32_t r = 0; r < 8; ++r)
        blobs.push_back(experts.blobs[(r * 3) % 8]);
    ComputeBufferRef args = moe.makeRoutedArgumentBuffer(blobs, 8);
    ComputeBufferRef x = bufferOf(chunk.hidden), acts = zeroBuffer(16ull * experts.inter);
    run(ctx, [&](CommandBuffer& cb) {
        moe.encodePhase1(cb, {args, blobs, experts.offsets}, x, acts, experts.d, experts.inter);
    });
    const auto decode = read<uint16_t>(acts, 8ull * experts.inter);
    for (uint32_t i = 0; i < 8; ++i) {
        const PrefillTokenExpertPair& p = chunk.routes.sortedPairs[i];
        const auto first = out.gateUpAct.begin() + i * 3ull * experts.inter + 2ull * experts.inter;
        const auto want = decode.begin() + p.rank * uint64_t{experts.inter};
        EXPECT_TRUE(halvesAgree({first, first + experts.inter}, {want, want + experts.inter}))
            << "rank " << p.rank;
    }
}

// A tile of 40 pairs in microbatches of 32 is two microbatches, four encoders in all; the blocks
// the encoder refuses encode nothing.
TEST(PrefillGroupedRoutedMoETest, MicrobatchesAndRefusedBlocks) {
    std::mt19937 rng(3);
    const ExpertSet experts(9, 128, 64, rng);
    // Five tokens on experts 0-7: one tile of 40 pairs.
    const Chunk chunk(experts, 9, 5, 8, 128, rng, [](uint32_t, uint32_t r) { return r; });
    ASSERT_EQ(chunk.routes.tiles.size(), 1u);
    ASSERT_EQ(chunk.routes.tiles[0].pairCount, 40u);
    MetalContext& ctx = context();
    auto& faults = ctx.device()->faults();
    // The fifth encoder never comes: no error. The fourth is refused: the buffer fails.
    faults.failEncoderNumber(5);
    const auto out = chunk.run(ctx, experts);
    faults.reset();
    EXPECT_EQ(out.microbatches, 2);
    EXPECT_TRUE(chunk.matchesReference(out, experts));
    PrefillGroupedRoutedMoE moe(ctx);
    const auto ids = PrefillStreamedTileBinding::expertIDsForTile(0, chunk.routes);
    std::vector<TensorView> views;
    for (int64_t id : ids)
        views.push_back(experts.view(id));
    const PrefillStreamedTileBinding binding(ids, views);
    const auto args = moe.makeStreamedArgumentBuffer(*ctx.device(), binding);
    ComputeBufferRef b = zeroBuffer(1 << 20);
    Params params;
    params.pairCount = 40;
    params.hiddenSize = 128;
    params.intermediateSize = 64;
    params.topK = 8;
    params.rowStrideElements = 128;
    params.expertCount = 8;
    for (uint32_t i = 0; i < 8; ++i)
        params.expertIDs[i] = static_cast<uint32_t>(ids[i]);
    params.offsets = experts.offsets;
    // Zeroed pairs: every one is token 0's rank 0 on expert 0. The dispatches that are encoded
    // run, so each binding has a region of its own: none writes where another reads.
    auto cb = ctx.queue()->commandBuffer();
    const PrefillGroupedRoutedMoE::StreamedBatchedBindings bindings{
        {b, 0}, {b, 1 << 12}, {b, 1 << 13}, {b, 1 << 14}, {b, 1 << 16}};
    faults.failEncoderNumber(4);
    EXPECT_EQ(moe.encodeStreamedBatched(*cb, bindings, args, binding, params, 32), 2);
    faults.reset();
    cb->commit();
    cb->waitUntilCompleted();
    EXPECT_TRUE(cb->error().has_value()) << "four encoders were asked for";

    auto idle = ctx.queue()->commandBuffer();
    faults.failEncoderNumber(1);
    Params empty = params;
    empty.pairCount = 0;
    Params wrongCount = params;
    wrongCount.expertCount = 7;
    EXPECT_EQ(moe.encodeStreamedBatched(*idle, bindings, args, binding, empty, 32), 0);
    EXPECT_EQ(moe.encodeStreamedBatched(*idle, bindings, args, binding, wrongCount, 32), 0);
    EXPECT_EQ(moe.encodeStreamedBatched(*idle, bindings, args, binding, params, 0), 0);
    faults.reset();
    idle->commit();
    idle->waitUntilCompleted();
    EXPECT_FALSE(idle->error().has_value()) << "a refused block asked for an encoder";
}

// Sort keys (file offsets) reorder the experts, not the results.
TEST(PrefillGroupedRoutedMoETest, SortKeysChangeOrderNotResults) {
    std::mt19937 rng(13);
    const ExpertSet experts(12, 128, 64, rng);
    const std::vector<uint64_t> keys{90, 10, 80, 20, 70, 30, 60, 40, 50, 0, 100, 5};
    auto expertOf = [](uint32_t t, uint32_t r) { return (t * 5 + r) % 12; };
    std::mt19937 a(1), b(1);
    const Chunk plain(experts, 12, 13, 8, 128, a, expertOf);
    const Chunk keyed(experts, 12, 13, 8, 128, b, expertOf, &keys);
    ASSERT_NE(plain.routes.sortedPairs, keyed.routes.sortedPairs);
    EXPECT_EQ(plain.run(context(), experts).partials, keyed.run(context(), experts).partials);
}

TEST(PrefillGroupedRoutedMoETest, ArgumentAndMetadataBuffers) {
    MetalContext& ctx = context();
    PrefillGroupedRoutedMoE moe(ctx);
    EXPECT_EQ(moe.streamedArgEncoder->encodedLength(), 16u * sizeof(ArgumentEntry));
    std::vector<ComputeBufferRef> slots{zeroBuffer(8192), zeroBuffer(8192)};
    TensorView first, second;
    first.buffer = slots[1];
    first.offset = 4096;
    second.buffer = slots[0];
    const PrefillStreamedTileBinding binding({12, 3}, {first, second});
    const auto args = moe.makeStreamedArgumentBuffer(*ctx.device(), binding);
    EXPECT_EQ(args.buffer->label(), "prefill.groupedMoe.streamedArgumentBuffer");
    const auto entries = read<ArgumentEntry>(args.buffer, 3);
    EXPECT_EQ(entries[0].pointer, slots[1]->storage() + 4096);
    EXPECT_EQ(entries[1].pointer, slots[0]->storage());
    EXPECT_EQ(entries[2].pointer, nullptr);

    const auto routes = PrefillMoEGrouping::groupTokenExpertPairs(
        std::vector<PrefillTokenExpertPair>{{0, 5, 0, 0x3C00}, {0, 2, 1, 0x3800}}, 1, 2, 8, 8);
    const auto metadata = PrefillGroupedRoutedMoE::makeStreamedMetadataBuffers(*ctx.device(), routes);
    EXPECT_EQ(read<PrefillTokenExpertPair>(metadata.sortedPairs, 2), routes.sortedPairs);

    ctx.device()->faults().failNextBufferAllocations(1);
    try {
        moe.makeStreamedArgumentBuffer(*ctx.device(), binding);
        ADD_FAILURE() << "no error";
    } catch (const PrefillGroupedRoutedMoEError& e) {
        EXPECT_EQ(e.description(), "failed to allocate prefill streamed expert argument buffer");
    }
    ctx.device()->faults().failNextBufferAllocations(1);
    try {
        PrefillGroupedRoutedMoE::makeStreamedMetadataBuffers(*ctx.device(), routes);
        ADD_FAILURE() << "no error";
    } catch (const PrefillGroupedRoutedMoEError& e) {
        EXPECT_EQ(e, PrefillGroupedRoutedMoEError::allocationFailed("prefill sorted route pairs"));
        EXPECT_EQ(e.description(), "failed to allocate prefill sorted route pairs");
    }
    ctx.device()->faults().reset();
}

} // namespace
} // namespace morva
