// The prefill chunk's heavy kernels at the model's shapes, next to the same run's arithmetic probes
// and, when built with the peer (see below), the same products through llama.cpp's CPU backend.
//
//   build/bench_PrefillKernels [--rounds 7] [--threads 8]
//
// Int4 products of n = 128 rows: y = W x for the attention projections (4096 x 2816 and
// 2816 x 2816) and a routed expert's gate or up (704 x 2816) and down (2816 x 704) projections, by
// the blocked kernel (the one the runtime takes) and the tensor-operation kernel (reached through
// the device's test switch), each dispatched, committed and waited for. GFLOP/s counts
// 2 x n x rows x columns. Causal attention of a 128-row chunk ending at L = 1,024 and 16,384 on a
// sliding layer (window 1,024 in a ring of 1,152 rows) and on a full layer; GFLOP/s counts
// 4 x rows x query heads x attended positions x head dimension (scores and values).
//
// The probes measure, on the same threads between the cases, u8 x s8 multiply-adds in 8-bit dot
// products (the int4 products' instruction; GOP/s = 2 x the rate) and f32 multiply-adds in vector
// FMAs (attention's). Every case runs --rounds rounds, interleaved with the peer's; best and
// median are printed with the ratio of our median to the peer's.
//
// The peer (llama.cpp's ggml, Q4_0 weights repacked as llama.cpp does at load, f32 inputs) is
// built in only when CMake is given its libraries and a checkout of its source for the headers
// (never part of the repository):
//   cmake -B build -DMORVA_PEER_GGML_SOURCE=/tmp/llama-v0.9.0
//         -DMORVA_PEER_GGML_BIN=/tmp/peer/node_modules/@node-llama-cpp/linux-x64/bins/linux-x64

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ArithmeticProbe.hpp"
#include "MorvaEngine/Infrastructure/Compute/CommandQueue.hpp"
#include "MorvaEngine/Infrastructure/Compute/Float16.hpp"
#include "MorvaEngine/Kernels/Attention/PrefillAttention.hpp"
#include "MorvaEngine/Kernels/Prefill/Primitives/PrefillPrimitives.hpp"
#include "MorvaEngine/Kernels/TensorCore/MPPPrefillInt4QMM.hpp"
#include "Support/ComputeContexts.hpp"

#ifdef MORVA_PEER_GGML
#include "PeerGgml.hpp"
#endif

namespace morva::bench {
namespace {

struct Stats {
    double best = 0, median = 0;
};

Stats statsOf(std::vector<double> rates) {
    std::sort(rates.begin(), rates.end());
    return {rates.back(), rates[rates.size() / 2]};
}

// Seconds of one encode-commit-wait of `encode`.
double timeOnce(MetalContext& ctx, const std::function<void(CommandBuffer&)>& encode) {
    const auto start = std::chrono::steady_clock::now();
    auto cb = ctx.queue()->commandBuffer();
    encode(*cb);
    cb->commit();
    cb->waitUntilCompleted();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

ComputeBufferRef randomBytes(ComputeDevice& device, uint64_t bytes, uint32_t seed) {
    ComputeBufferRef b = device.newBuffer(bytes);
    std::mt19937 rng(seed);
    auto* p = static_cast<uint8_t*>(b->contents());
    for (uint64_t i = 0; i < bytes; ++i)
        p[i] = static_cast<uint8_t>(rng());
    return b;
}

ComputeBufferRef randomHalves(ComputeDevice& device, uint64_t count, float sigma, uint32_t seed) {
    ComputeBufferRef b = device.newBuffer(count * 2);
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, sigma);
    auto* p = static_cast<uint16_t*>(b->contents());
    for (uint64_t i = 0; i < count; ++i)
        p[i] = floatToHalf(normal(rng));
    return b;
}

// A rows x columns 4-bit weight with plausible scales and biases, as one view.
TensorView randomWeight(ComputeDevice& device, uint32_t rows, uint32_t columns) {
    const uint64_t codes = uint64_t{rows} * columns / 2, groups = uint64_t{rows} * columns / 64;
    TensorView v;
    v.buffer = randomBytes(device, codes + groups * 4, rows + columns);
    auto* s = reinterpret_cast<uint16_t*>(static_cast<uint8_t*>(v.buffer->contents()) + codes);
    for (uint64_t g = 0; g < groups; ++g) {
        s[g] = floatToBfloat16(0.01f + 0.001f * static_cast<float>(g % 7));
        s[groups + g] = floatToBfloat16(-0.05f - 0.001f * static_cast<float>(g % 5));
    }
    v.length = codes;
    v.scaleOffset = codes;
    v.biasOffset = codes + groups * 2;
    return v;
}

struct Options {
    int rounds = 7;
    unsigned threads = 0; // 0: every processor
};

void products(const Options& o) {
    MetalContext& ctx = test::computeContext(o.threads);
    // The same threads, claiming the tensor-operation family, for the tensor-op kernel.
    auto tensorDevice = ComputeDevice::create({o.threads, ComputePool::defaultSpin});
    tensorDevice->claimTensorOpFamilyForTesting(true);
    MetalContext tensorCtx(tensorDevice, ResourceBundle::module());
    PrefillInt4QMM blocked(ctx);
    MPPPrefillInt4QMM tensor(tensorCtx);
#ifdef MORVA_PEER_GGML
    const unsigned threads = ctx.device()->pool().threadCount();
    PeerGgml peer(MORVA_PEER_GGML_BIN, static_cast<int>(threads));
    std::printf("peer: llama.cpp's CPU backend, Q4_0 weights in %s, %u threads\n", peer.weightBufferName(),
                threads);
#endif
    const uint32_t n = 128;
    struct Shape {
        const char* what;
        uint32_t rows, columns;
    };
    for (const Shape s : {Shape{"query (sliding)", 4096, 2816}, Shape{"hidden x hidden", 2816, 2816},
                          Shape{"expert gate/up", 704, 2816}, Shape{"expert down", 2816, 704}}) {
        const double flops = 2.0 * n * s.rows * s.columns;
        const TensorView w = randomWeight(*ctx.device(), s.rows, s.columns);
        const TensorView wt = randomWeight(*tensorDevice, s.rows, s.columns);
        ComputeBufferRef x = randomHalves(*ctx.device(), uint64_t{n} * s.columns, 1.0f, 1);
        ComputeBufferRef y = ctx.device()->newBuffer(uint64_t{n} * s.rows * 2);
        ComputeBufferRef xt = randomHalves(*tensorDevice, uint64_t{n} * s.columns, 1.0f, 1);
        ComputeBufferRef yt = tensorDevice->newBuffer(uint64_t{n} * s.rows * 2);
        std::vector<double> ours, ops, probe, theirs;
        for (int r = -1; r < o.rounds; ++r) { // round -1 warms up
            const double a =
                timeOnce(ctx, [&](CommandBuffer& cb) { blocked.encode(cb, w, x, y, n, s.rows, s.columns); });
            const double b = timeOnce(
                tensorCtx, [&](CommandBuffer& cb) { tensor.encode(cb, wt, xt, yt, n, s.rows, s.columns); });
#ifdef MORVA_PEER_GGML
            const double c = peer.timeProduct(s.rows, s.columns, n, 1).front();
#endif
            if (r < 0)
                continue;
            ours.push_back(flops / a / 1e9);
            ops.push_back(flops / b / 1e9);
#ifdef MORVA_PEER_GGML
            theirs.push_back(flops / c / 1e9);
#endif
            probe.push_back(2.0 * measureArithmetic(1, detail::ProbeKind::int8Dot).allThreadsGMacs);
        }
        const Stats a = statsOf(ours), b = statsOf(ops), p = statsOf(probe);
        std::printf(
            "int4 product n=%u %4u x %4u (%s): blocked best %6.0f median %6.0f GFLOP/s | tensor-op best "
            "%6.0f median %6.0f | int8 probe median %6.0f GOP/s (blocked median %.2f of it)",
            n, s.rows, s.columns, s.what, a.best, a.median, b.best, b.median, p.median, a.median / p.median);
        if (!theirs.empty()) {
            const Stats c = statsOf(theirs);
            std::printf(" | peer best %6.0f median %6.0f, ours/peer %.2f", c.best, c.median,
                        a.median / c.median);
        }
        std::printf("\n");
        std::fflush(stdout);
    }
}

void attention(const Options& o) {
    MetalContext& ctx = test::computeContext(o.threads);
    PrefillAttention kernel(ctx);
    struct Case {
        const char* what;
        uint32_t headDim, kvHeads, window, ring, length;
    };
    const uint32_t rows = 128, qHeads = 16;
    for (const Case c :
         {Case{"sliding", 256, 8, 1024, 1152, 1024}, Case{"sliding", 256, 8, 1024, 1152, 16384},
          Case{"full", 512, 2, 0, 0, 1024}, Case{"full", 512, 2, 0, 0, 16384}}) {
        const uint32_t start = c.length - rows, kvRow = c.kvHeads * c.headDim, qRow = qHeads * c.headDim;
        const uint32_t window = c.window ? c.window : c.length;
        const uint32_t cacheRows = c.ring ? c.ring : c.length;
        ComputeBufferRef q = randomHalves(*ctx.device(), uint64_t{rows} * qRow, 0.1f, 2);
        ComputeBufferRef k = randomHalves(*ctx.device(), uint64_t{cacheRows} * kvRow, 0.1f, 3);
        ComputeBufferRef v = randomHalves(*ctx.device(), uint64_t{cacheRows} * kvRow, 1.0f, 4);
        ComputeBufferRef out = ctx.device()->newBuffer(uint64_t{rows} * qRow * 2);
        const PrefillAttentionParams params{start,  rows,  c.headDim, qHeads, c.kvHeads, c.length,
                                            window, kvRow, qRow,      qRow,   1.0f};
        const uint32_t ring = c.ring && c.ring < c.length ? c.ring : 0;
        double attended = 0;
        for (uint32_t i = 0; i < rows; ++i)
            attended += std::min<double>(start + i + 1, window);
        const double flops = 4.0 * qHeads * c.headDim * attended;
        std::vector<double> ours, probe;
        for (int r = -1; r < o.rounds; ++r) {
            const double t = timeOnce(ctx, [&](CommandBuffer& cb) {
                kernel.encodeCausal(cb, q, 0, k, 0, v, 0, out, 0, params, ring,
                                    RuntimePrefillAttentionPath::fullTensorOps2DPreferred);
            });
            if (r < 0)
                continue;
            ours.push_back(flops / t / 1e9);
            probe.push_back(2.0 * measureArithmetic(1).allThreadsGMacs);
        }
        const Stats a = statsOf(ours), p = statsOf(probe);
        std::printf(
            "causal attention %s layer, %u rows ending at L=%u: best %6.0f median %6.0f GFLOP/s | f32 FMA "
            "probe median %6.0f GFLOP/s (median %.2f of it)\n",
            c.what, rows, c.length, a.best, a.median, p.median, a.median / p.median);
        std::fflush(stdout);
    }
}

} // namespace
} // namespace morva::bench

int main(int argc, char** argv) {
    using namespace morva::bench;
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--rounds")
            o.rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (flag == "--threads")
            o.threads = static_cast<unsigned>(std::atoi(argv[i + 1]));
        else {
            std::fprintf(stderr, "usage: %s [--rounds N] [--threads N]\n", argv[0]);
            return 2;
        }
    }
    const ArithmeticRate dot = measureArithmetic(8, detail::ProbeKind::int8Dot);
    const ArithmeticRate fma = measureArithmetic(8);
    std::printf(
        "probes (best of 8): 8-bit dot products %.0f G multiply-adds/s on %u threads (%.0f on 1); f32 FMA "
        "%.0f G/s (%.0f on 1)\n",
        dot.allThreadsGMacs, dot.threads, dot.oneThreadGMacs, fma.allThreadsGMacs, fma.oneThreadGMacs);
    products(o);
    attention(o);
    return 0;
}
