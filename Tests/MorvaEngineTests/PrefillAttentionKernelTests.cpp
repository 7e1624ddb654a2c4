#include <gtest/gtest.h>

#include "KernelTestSupport.hpp"
#include "MorvaEngine/Kernels/Attention/Attention.hpp"
#include "MorvaEngine/Kernels/Attention/PrefillAttention.hpp"
#include "Support/Reference/PrefillAttentionReference.hpp"

namespace morva {
namespace {

using namespace kerneltest;

// One chunk's attention: the case, the layer's ring capacity (0: one row per position), whether it
// is a full-attention layer and the cache rows in place, with the inputs kept as floats for the
// reference.
struct Chunk {
    reference::PrefillAttentionCase c;
    uint32_t ringCapacity = 0;
    bool full = false;
    std::vector<uint16_t> q, k, v;       // k and v as the cache holds them
    std::vector<float> qf, keys, values; // keys and values by position
    uint32_t kvLength() const { return c.start + c.count; }
    uint32_t kvRow() const { return c.numKVHeads * c.headDim; }
    uint32_t qRow() const { return c.numQHeads * c.headDim; }
    uint32_t rows() const { return ringCapacity ? std::min(ringCapacity, kvLength()) : kvLength(); }

    // Writes position j's rows into the cache (slot j, or j mod the ring's capacity).
    void store(uint32_t j, const std::vector<uint16_t>& key, const std::vector<uint16_t>& value) {
        const uint64_t slot = ringCapacity ? j % ringCapacity : j;
        std::copy(key.begin(), key.end(), k.begin() + slot * kvRow());
        std::copy(value.begin(), value.end(), v.begin() + slot * kvRow());
        for (uint32_t e = 0; e < kvRow(); ++e) {
            keys[uint64_t{j} * kvRow() + e] = halfToFloat(key[e]);
            values[uint64_t{j} * kvRow() + e] = halfToFloat(value[e]);
        }
    }
};

// Random rows for every position up to the chunk's end, written in order (a ring keeps the last).
Chunk makeChunk(const reference::PrefillAttentionCase& c, uint32_t ringCapacity, uint32_t seed,
                bool full = false) {
    Chunk ch{c, ringCapacity, full, {}, {}, {}, {}, {}, {}};
    std::mt19937 rng(seed);
    ch.q = randomHalves(uint64_t{c.count} * ch.qRow(), rng, 0.25f);
    ch.qf = halvesToFloats(ch.q);
    ch.k.assign(uint64_t{ch.rows()} * ch.kvRow(), 0);
    ch.v.assign(ch.k.size(), 0);
    ch.keys.assign(uint64_t{ch.kvLength()} * ch.kvRow(), 0.0f);
    ch.values.assign(ch.keys.size(), 0.0f);
    for (uint32_t j = 0; j < ch.kvLength(); ++j)
        ch.store(j, randomHalves(ch.kvRow(), rng, 0.25f), randomHalves(ch.kvRow(), rng, 1.0f));
    return ch;
}

// As the runner fills them: a full layer's window is its whole length.
PrefillAttentionParams paramsOf(const Chunk& ch) {
    const auto& c = ch.c;
    const uint32_t window = ch.full ? ch.kvLength() : c.window;
    return {c.start, c.count,    c.headDim, c.numQHeads, c.numKVHeads, ch.kvLength(),
            window,  ch.kvRow(), ch.qRow(), ch.qRow(),   c.scale};
}

std::vector<uint16_t> runChunk(MetalContext& ctx, PrefillAttention& attention, const Chunk& ch,
                               RuntimePrefillAttentionPath path = RuntimePrefillAttentionPath::causalTiled) {
    ComputeBufferRef q = bufferOf(ch.q), k = bufferOf(ch.k), v = bufferOf(ch.v);
    ComputeBufferRef out = zeroBuffer(uint64_t{ch.c.count} * ch.qRow() * 2);
    const uint32_t ring = ch.ringCapacity && ch.ringCapacity < ch.kvLength() ? ch.ringCapacity : 0;
    run(ctx, [&](CommandBuffer& cb) {
        attention.encodeCausal(cb, q, 0, k, 0, v, 0, out, 0, paramsOf(ch), ring, path);
    });
    return read<uint16_t>(out, uint64_t{ch.c.count} * ch.qRow());
}

// The output rows of the decode attention for each row of the chunk: the token at its position
// with its query row, over the same cache.
std::vector<uint16_t> decodeRows(MetalContext& ctx, const Chunk& ch) {
    Attention attention(ctx);
    const auto& c = ch.c;
    ComputeBufferRef k = bufferOf(ch.k), v = bufferOf(ch.v), out = zeroBuffer(uint64_t{ch.qRow()} * 2);
    std::vector<uint16_t> rows;
    for (uint32_t i = 0; i < c.count; ++i) {
        const std::vector<uint16_t> q(ch.q.begin() + uint64_t{i} * ch.qRow(),
                                      ch.q.begin() + uint64_t{i + 1} * ch.qRow());
        const ComputeBufferRef qb = bufferOf(q);
        const Attention::Shape shape{ch.full,  c.headDim,       c.numQHeads,    c.numKVHeads,
                                     c.window, c.start + i + 1, ch.ringCapacity};
        run(ctx, [&](CommandBuffer& cb) { attention.encode(cb, qb, out, k, v, shape); });
        const std::vector<uint16_t> row = read<uint16_t>(out, ch.qRow());
        rows.insert(rows.end(), row.begin(), row.end());
    }
    return rows;
}

// Whether two chunks' output rows have the same bits; else the first element that differs.
::testing::AssertionResult sameBits(const std::vector<uint16_t>& got, const std::vector<uint16_t>& want,
                                    uint32_t rowElements) {
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << "size " << got.size() << " vs " << want.size();
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != want[i])
            return ::testing::AssertionFailure()
                   << "row " << i / rowElements << " element " << i % rowElements << ": "
                   << halfToFloat(got[i]) << " vs " << halfToFloat(want[i]);
    return ::testing::AssertionSuccess();
}

struct AttentionCase {
    const char* name;
    reference::PrefillAttentionCase c;
    uint32_t ringCapacity;
    bool full = false;
};

// Sliding windows of 32 (tiny model) and 1024 (the model) with rings that hold a window and a
// chunk; full layers.
const AttentionCase kCases[] = {
    {"one row at position 0", {0, 1, 64, 4, 2, 32, 1.0f}, 48},
    {"13 rows inside the window", {5, 13, 64, 4, 2, 32, 1.0f}, 48},
    {"13 rows crossing the window's start", {30, 13, 64, 4, 2, 32, 1.0f}, 48},
    {"ring wrapped", {60, 16, 64, 4, 2, 32, 1.0f}, 48},
    {"ring wrapped twice, odd rows", {131, 29, 64, 4, 2, 32, 0.5f}, 60},
    {"full layer", {7, 13, 128, 4, 1, 20, 1.0f}, 0, true},
    {"model sliding layer, 128 rows, ring wrapped", {1100, 128, 256, 16, 8, 1024, 1.0f}, 1152},
    {"model full layer, 128 rows", {200, 128, 512, 16, 2, 1024, 1.0f}, 0, true},
};

TEST(PrefillAttentionKernelTest, MatchesTheReferenceOnEveryPath) {
    MetalContext& ctx = context();
    PrefillAttention attention(ctx);
    for (const AttentionCase& tc : kCases) {
        const Chunk ch = makeChunk(tc.c, tc.ringCapacity, tc.c.start + tc.c.count, tc.full);
        const auto want = reference::prefillAttention(tc.c, ch.qf, ch.keys, ch.values);
        for (CpuIsa isa : {CpuIsa::avx512, CpuIsa::avx2, CpuIsa::scalar}) {
            if (isa > detectedCpuIsa())
                continue;
            IsaGuard guard(isa);
            EXPECT_TRUE(nearAll(halvesToFloats(runChunk(ctx, attention, ch)), want))
                << tc.name << " on " << static_cast<int>(isa);
        }
    }
}

// Every row of a chunk is, to the bit, what the decode attention computes for the token at its
// position: the model's two shapes across the split's thresholds (under 16 positions, the sliding
// window's start moving, a wrapped ring, chunks of more than 512 positions scored in pieces), on
// every path the processor has (the thread count changes no bit: see the next test).
TEST(PrefillAttentionKernelTest, RowsEqualTheDecodeAttentionBitForBit) {
    const AttentionCase cases[] = {
        {"sliding, rows 0-12", {0, 13, 256, 16, 8, 1024, 1.0f}, 1152},
        {"sliding, window start leaving 0", {1000, 40, 256, 16, 8, 1024, 1.0f}, 1152},
        {"sliding, ring wrapped", {1500, 128, 256, 16, 8, 1024, 1.0f}, 1152},
        {"full, rows 0-19", {0, 20, 512, 16, 2, 1024, 1.0f}, 0, true},
        {"full, mid-context", {300, 128, 512, 16, 2, 1024, 1.0f}, 0, true},
        {"full, chunks turning into pieces", {8188, 6, 512, 16, 2, 1024, 1.0f}, 0, true},
    };
    PrefillAttention attention(context());
    for (const AttentionCase& tc : cases) {
        const Chunk ch = makeChunk(tc.c, tc.ringCapacity, tc.c.start + 17, tc.full);
        for (CpuIsa isa : {CpuIsa::avx512, CpuIsa::avx2, CpuIsa::scalar}) {
            if (isa > detectedCpuIsa())
                continue;
            IsaGuard guard(isa);
            const std::vector<uint16_t> want = decodeRows(context(), ch);
            EXPECT_TRUE(sameBits(runChunk(context(), attention, ch), want, ch.qRow()))
                << tc.name << " on " << cpuIsaName(isa);
        }
    }
}

TEST(PrefillAttentionKernelTest, SameBitsOnOneThreeAndEightThreads) {
    const Chunk ch = makeChunk(kCases[6].c, kCases[6].ringCapacity, 1);
    std::vector<uint16_t> first;
    for (unsigned threads : {1u, 3u, 8u}) {
        PrefillAttention attention(context(threads));
        const auto got = runChunk(context(threads), attention, ch);
        if (first.empty())
            first = got;
        EXPECT_EQ(got, first) << threads << " threads";
    }
}

// Changing the rows a query row must not see (the next position, and the one just before its
// window) leaves that row's output unchanged to the bit; changing the first position it sees
// does not.
TEST(PrefillAttentionKernelTest, CausalMaskAndWindowEdgesAreExact) {
    MetalContext& ctx = context();
    PrefillAttention attention(ctx);
    const reference::PrefillAttentionCase c{40, 16, 64, 4, 2, 32, 1.0f};
    const Chunk base = makeChunk(c, 0, 3);
    const auto before = runChunk(ctx, attention, base);
    const uint32_t row = 5, p = c.start + row; // sees positions p - 31 .. p
    auto rowOf = [&](const std::vector<uint16_t>& out) {
        return std::vector<uint16_t>(out.begin() + uint64_t{row} * base.qRow(),
                                     out.begin() + uint64_t{row + 1} * base.qRow());
    };
    std::mt19937 rng(9);
    for (uint32_t j : {p + 1, p - c.window, p - c.window + 1}) {
        Chunk changed = base;
        changed.store(j, randomHalves(changed.kvRow(), rng, 4.0f),
                      randomHalves(changed.kvRow(), rng, 100.0f));
        const bool seen = j + c.window > p && j <= p;
        EXPECT_EQ(rowOf(runChunk(ctx, attention, changed)) == rowOf(before), !seen) << "position " << j;
    }
}

TEST(PrefillAttentionKernelTest, RingCapacitiesTakeTheirOwnPipelinesAndReadTheSameRows) {
    MetalContext& ctx = context();
    PrefillAttention attention(ctx);
    const reference::PrefillAttentionCase c{70, 16, 64, 4, 2, 32, 1.0f};
    const Chunk flat = makeChunk(c, 0, 4), ring47 = makeChunk(c, 47, 4), ring56 = makeChunk(c, 56, 4);
    const auto params = paramsOf(flat);
    const auto path = RuntimePrefillAttentionPath::fullTensorOps2DPreferred;
    EXPECT_EQ(attention.plan(params, 0, path).ringCapacity, 0u);
    const size_t cached = ctx.pipelineCacheCount();
    EXPECT_EQ(attention.plan(params, 47, path).ringCapacity, 47u);
    EXPECT_EQ(attention.plan(params, 56, path).ringCapacity, 56u);
    EXPECT_EQ(attention.plan(params, 47, path).ringCapacity, 47u);
    EXPECT_EQ(ctx.pipelineCacheCount(), cached + 2);
    // The same positions read through either ring give the unwrapped layout's bits.
    const auto want = runChunk(ctx, attention, flat);
    EXPECT_EQ(runChunk(ctx, attention, ring47), want);
    EXPECT_EQ(runChunk(ctx, attention, ring56), want);
}

TEST(PrefillAttentionKernelTest, PathChoiceAndThreadGroups) {
    const PrefillAttentionParams full{100, 32, 512, 16, 2, 132, 132, 1024, 8192, 8192, 1.0f};
    const PrefillAttentionParams sliding{100, 32, 256, 16, 8, 132, 1024, 2048, 4096, 4096, 1.0f};
    const auto preferred = RuntimePrefillAttentionPath::fullTensorOps2DPreferred;

    // Without the tensor-operation family: always the tiled kernel, one group per (row, head).
    PrefillAttention plain(deniedTensorOpsContext());
    EXPECT_FALSE(plain.psoFullTensorOps2DValidityV2());
    const auto tiled = plain.plan(full, 0, preferred);
    EXPECT_FALSE(tiled.tensorOps);
    EXPECT_EQ(tiled.threadgroups, (GridSize{32, 16, 1}));
    EXPECT_EQ(tiled.threadsPerThreadgroup, (GridSize{512, 1, 1}));
    EXPECT_EQ(plain.plan(sliding, 0, preferred).threadsPerThreadgroup, (GridSize{256, 1, 1}));
    PrefillAttentionParams odd = sliding;
    odd.headDim = 100;
    odd.kvTokenStrideElements = 800;
    odd.qTokenStrideElements = odd.outTokenStrideElements = 1600;
    EXPECT_EQ(plain.plan(odd, 0, preferred).threadsPerThreadgroup, (GridSize{128, 1, 1}));

    // With it: the model's full shape takes the tensor kernel (one group per key/value head's 8
    // query heads), with the same results; sliding layers, rings and other scales never do.
    ComputeDevice::Options options;
    auto device = ComputeDevice::create(options);
    device->claimTensorOpFamilyForTesting(true);
    MetalContext ctx(device, ResourceBundle::module());
    PrefillAttention tensor(ctx);
    ASSERT_TRUE(tensor.psoFullTensorOps2DValidityV2());
    const auto chosen = tensor.plan(full, 0, preferred);
    EXPECT_TRUE(chosen.tensorOps);
    EXPECT_EQ(chosen.threadgroups, (GridSize{32, 2, 1}));
    EXPECT_EQ(chosen.threadsPerThreadgroup, (GridSize{128, 1, 1}));
    EXPECT_FALSE(tensor.plan(full, 0, RuntimePrefillAttentionPath::causalTiled).tensorOps);
    EXPECT_FALSE(tensor.plan(full, 1152, preferred).tensorOps);
    EXPECT_FALSE(tensor.plan(sliding, 0, preferred).tensorOps);
    PrefillAttentionParams scaled = full;
    scaled.scale = 0.5f;
    EXPECT_FALSE(tensor.plan(scaled, 0, preferred).tensorOps);

    const Chunk ch = makeChunk({200, 32, 512, 16, 2, 232, 1.0f}, 0, 5);
    EXPECT_EQ(runChunk(ctx, tensor, ch, preferred),
              runChunk(ctx, tensor, ch, RuntimePrefillAttentionPath::causalTiled));
}

TEST(PrefillAttentionKernelDeathTest, ValidityPathWithoutTheTensorKernelAndBrokenShapesStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    PrefillAttention attention(deniedTensorOpsContext());
    const PrefillAttentionParams full{100, 32, 512, 16, 2, 132, 132, 1024, 8192, 8192, 1.0f};
    EXPECT_DEATH(attention.plan(full, 0, RuntimePrefillAttentionPath::fullTensorOps2DValidityV2),
                 "validity-v2");
    PrefillAttentionParams bad = full;
    bad.numKVHeads = 3;
    EXPECT_DEATH(attention.plan(bad, 0, RuntimePrefillAttentionPath::causalTiled), "multiple");
    bad = full;
    bad.kvLength = 131;
    EXPECT_DEATH(attention.plan(bad, 0, RuntimePrefillAttentionPath::causalTiled), "kvLength");
    bad = full;
    bad.kvTokenStrideElements = 1023;
    EXPECT_DEATH(attention.plan(bad, 0, RuntimePrefillAttentionPath::causalTiled), "stride");
}

} // namespace
} // namespace morva
