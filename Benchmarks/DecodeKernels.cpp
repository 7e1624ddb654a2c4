// Weight bandwidth of the decode kernels against the same run's read-bandwidth probe.
//
//   build/bench_DecodeKernels --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// Each case prints GB/s (weight bytes the kernel must read per call, times calls per second),
// probeGB/s (the read-bandwidth probe with the same number of threads, measured again right after
// the case) and ratio (GB/s over that probe); the "max" aggregate is the best
// round and "median" the median. Each iteration (the printed time) is one command buffer of eight
// calls, committed and waited for. The cases cycle through copies of their weights or caches (at
// least 512 MiB in all), so every call reads them from memory as a decode step does, not from a
// cache. The attention cases also print ceilGB/s: the keys and values per second the call could
// read if its multiply-adds ran at the rate of the arithmetic probe (measured right after the
// case), and ceilRatio, that over the read probe: the ratio no kernel doing those multiply-adds in
// f32 can pass on this machine. The GEMV, routed and shared expert cases also print readGB/s: what a
// plain read of the same weights, split as their dispatches are, reaches (measured right after the
// case), and readRatio, that over the read probe.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "ArithmeticProbe.hpp"
#include "BandwidthProbe.hpp"
#include "MorvaEngine/Infrastructure/Compute/CommandQueue.hpp"
#include "MorvaEngine/Infrastructure/Compute/ComputeDevice.hpp"
#include "MorvaEngine/Infrastructure/Compute/ComputePool.hpp"
#include "MorvaEngine/Infrastructure/Compute/Float16.hpp"
#include "MorvaEngine/Infrastructure/Metal/MetalContext.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/Quantization.hpp"
#include "MorvaEngine/Kernels/Attention/Attention.hpp"
#include "MorvaEngine/Kernels/MoE/MoE.hpp"
#include "MorvaEngine/Kernels/MoE/SharedExpert.hpp"
#include "MorvaEngine/Kernels/Quant/QuantizedGEMV.hpp"
#include "MorvaEngine/Kernels/Sampling/SamplingKernels.hpp"
#include "Support/ComputeContexts.hpp"

namespace morva::bench {
namespace {

ReadBandwidthProbe* probe = nullptr;

void fillRandom(void* p, uint64_t bytes, uint64_t seed) {
    auto* w = static_cast<uint64_t*>(p);
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (uint64_t i = 0; i < bytes / 8; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        w[i] = x;
    }
}

// A quantized matrix in one buffer: codes, then scales, then biases (plausible values).
struct Matrix {
    ComputeBufferRef buffer;
    uint64_t codes = 0, groups = 0;
    uint32_t rows = 0, cols = 0;
    uint64_t bytes() const { return codes + groups * 4; }
};

Matrix makeMatrix(ComputeDevice& device, unsigned bits, uint32_t rows, uint32_t cols, uint64_t seed) {
    Matrix m;
    m.rows = rows;
    m.cols = cols;
    m.codes = uint64_t{rows} * cols * bits / 8;
    m.groups = uint64_t{rows} * cols / Quantization::groupSize;
    m.buffer = device.newBuffer(m.bytes());
    auto* base = static_cast<std::byte*>(m.buffer->contents());
    fillRandom(base, m.codes, seed);
    auto* s = reinterpret_cast<uint16_t*>(base + m.codes);
    for (uint64_t g = 0; g < m.groups; ++g) {
        s[g] = floatToBfloat16(0.01f + 0.001f * static_cast<float>(g % 7));
        s[m.groups + g] = floatToBfloat16(-0.05f - 0.001f * static_cast<float>(g % 5));
    }
    return m;
}

ComputeBufferRef halfVector(ComputeDevice& device, uint64_t n, float value = 0.5f) {
    ComputeBufferRef b = device.newBuffer(n * 2);
    auto* h = static_cast<uint16_t*>(b->contents());
    for (uint64_t i = 0; i < n; ++i)
        h[i] = floatToHalf(value * static_cast<float>((i % 13)) / 13.0f - 0.2f);
    return b;
}

// Copies of a weight set that together hold at least 512 MiB.
uint64_t rotationCount(uint64_t bytesPerSet) {
    constexpr uint64_t total = 512ull << 20;
    return std::max<uint64_t>(1, (total + bytesPerSet - 1) / bytesPerSet);
}

// `count` matrices with the contents of `m` (copying is faster than drawing new random codes).
std::vector<Matrix> copies(ComputeDevice& device, const Matrix& m, uint64_t count) {
    std::vector<Matrix> all{m};
    for (uint64_t i = 1; i < count; ++i) {
        Matrix c = m;
        c.buffer = device.newBuffer(m.bytes());
        std::memcpy(c.buffer->contents(), m.buffer->contents(), m.bytes());
        all.push_back(c);
    }
    return all;
}

// The copies of a `bits`-bit matrix of one shape, made once and shared by every case that reads it
// (drawing hundreds of MiB of random codes is slow).
const std::vector<Matrix>& weightCopies(ComputeDevice& device, unsigned bits, uint32_t rows, uint32_t cols,
                                        uint64_t seed) {
    static std::map<std::tuple<unsigned, uint32_t, uint32_t>, std::vector<Matrix>> made;
    auto [it, fresh] = made.try_emplace({bits, rows, cols});
    if (fresh) {
        const Matrix first = makeMatrix(device, bits, rows, cols, seed);
        it->second = copies(device, first, rotationCount(first.bytes()));
    }
    return it->second;
}

// Calls encoded into one command buffer: a decode step encodes all of its dispatches into a few
// buffers, so the cost of one commit and wait is spread over many calls there too.
constexpr uint64_t kCallsPerBuffer = 8;

// The probe is measured again right after each case's timed loop: this machine's bandwidth drifts
// by tens of percent within minutes, so a ratio is only fair against a probe taken next to it.
// Returns that probe's GB/s.
double report(benchmark::State& state, uint64_t bytesPerCall, bool oneThread) {
    const BandwidthProbe now = probe->measure(3);
    const double base = (oneThread ? now.oneThreadGBps : now.allThreadsGBps) * 1e9;
    state.counters["probeGB/s"] = base / 1e9;
    const double bytes = static_cast<double>(bytesPerCall * kCallsPerBuffer);
    state.counters["GB/s"] = benchmark::Counter(bytes / 1e9, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["ratio"] = benchmark::Counter(bytes / base, benchmark::Counter::kIsIterationInvariantRate);
    return base / 1e9;
}

// The ceiling set by arithmetic for a call reading `bytesPerCall` with `macsPerCall` f32
// multiply-adds, and its ratio to `probeGBps` (what report() measured).
void reportArithmeticCeiling(benchmark::State& state, uint64_t bytesPerCall, uint64_t macsPerCall,
                             bool oneThread, double probeGBps) {
    const ArithmeticRate now = measureArithmetic(3);
    const double macsPerSecond = (oneThread ? now.oneThreadGMacs : now.allThreadsGMacs) * 1e9;
    const double ceiling =
        macsPerSecond / static_cast<double>(macsPerCall) * static_cast<double>(bytesPerCall);
    state.counters["ceilGB/s"] = ceiling / 1e9;
    state.counters["ceilRatio"] = ceiling / 1e9 / probeGBps;
}

// Per iteration, one command buffer holding encode(commandBuffer, call number) for kCallsPerBuffer
// consecutive call numbers, committed and waited for.
template <class Encode> void runLoop(benchmark::State& state, MetalContext& ctx, Encode&& encode) {
    uint64_t call = 0;
    for (auto _ : state) {
        auto cb = ctx.queue()->commandBuffer();
        for (uint64_t i = 0; i < kCallsPerBuffer; ++i)
            encode(*cb, call++);
        cb->commit();
        cb->waitUntilCompleted();
    }
}

// A case over one matrix shape; args: rows, columns, threads (0: all). Its context, and the shared
// copies of its `bits`-bit weights.
struct MatrixCase {
    uint32_t rows, cols;
    unsigned threads;
    MetalContext& ctx;
    const std::vector<Matrix>& weights;
};

MatrixCase matrixCase(const benchmark::State& state, unsigned bits) {
    const auto rows = static_cast<uint32_t>(state.range(0)), cols = static_cast<uint32_t>(state.range(1));
    const auto threads = static_cast<unsigned>(state.range(2));
    MetalContext& ctx = test::computeContext(threads);
    const uint64_t seed = bits == 4 ? rows + cols : rows ^ cols;
    return {rows, cols, threads, ctx, weightCopies(*ctx.device(), bits, rows, cols, seed)};
}

// What one thread group of a dispatch reads: `span` bytes at base + (g - firstGroup) x span, for each
// group g in [firstGroup, firstGroup + groups).
struct GroupReads {
    const std::byte* base;
    uint64_t firstGroup, groups, span;
};

// One dispatch of a call: its thread groups and what they read.
struct ReadDispatch {
    uint64_t groups;
    std::vector<GroupReads> reads;
};

// The sum of the whole cache lines that hold [begin, end) (memory is read in lines).
uint64_t sumLines(const std::byte* begin, const std::byte* end) {
    const uintptr_t first = reinterpret_cast<uintptr_t>(begin) & ~uintptr_t{63};
    const uintptr_t last = (reinterpret_cast<uintptr_t>(end) + 63) & ~uintptr_t{63};
    return detail::sum(reinterpret_cast<const uint64_t*>(first), (last - first) / 8);
}

// What a plain read of a case's weights reaches: calls[i] holds the dispatches of call i (one per
// copy of the weights), each summed through the device's pool in the chunks a dispatch of as many
// thread groups gets, calls back to back; the best of three passes over the calls. Measured right
// after the case, like the probe. A kernel split this way reads no faster, whatever it computes:
// around each mid-sized dispatch the memory pipeline fills and drains, which the 4 GiB probe never
// sees.
double plainReadGBps(ComputeDevice& device, const std::vector<std::vector<ReadDispatch>>& calls) {
    ComputePool& pool = device.pool();
    uint64_t bytes = 0;
    for (const auto& call : calls)
        for (const ReadDispatch& dispatch : call)
            for (const GroupReads& r : dispatch.reads)
                bytes += r.groups * r.span;
    std::atomic<uint64_t> sink{0};
    double best = 0;
    for (int pass = 0; pass < 3; ++pass) {
        const auto start = std::chrono::steady_clock::now();
        for (const auto& call : calls)
            for (const ReadDispatch& dispatch : call)
                pool.parallelFor(dispatch.groups, dispatchGrain(dispatch.groups, pool.threadCount()),
                                 [&](uint64_t begin, uint64_t end) {
                                     uint64_t sum = 0;
                                     for (const GroupReads& r : dispatch.reads) {
                                         const uint64_t lo = std::max(begin, r.firstGroup);
                                         const uint64_t hi = std::min(end, r.firstGroup + r.groups);
                                         if (lo < hi)
                                             sum += sumLines(r.base + (lo - r.firstGroup) * r.span,
                                                             r.base + (hi - r.firstGroup) * r.span);
                                     }
                                     sink.fetch_add(sum, std::memory_order_relaxed);
                                 });
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = std::max(best, static_cast<double>(bytes) / seconds / 1e9);
    }
    benchmark::DoNotOptimize(sink.load());
    return best;
}

// Prints the plain read of `calls` (readGB/s) and its ratio to the case's probe (readRatio).
void reportPlainRead(benchmark::State& state, ComputeDevice& device,
                     const std::vector<std::vector<ReadDispatch>>& calls, double probeGBps) {
    const double read = plainReadGBps(device, calls);
    state.counters["readGB/s"] = read;
    state.counters["readRatio"] = read / probeGBps;
}

// The reads of a matrix's codes, scales and biases (at those offsets from `base`), `rowsPerGroup`
// rows per thread group, from its first row on, by thread groups [firstGroup, firstGroup + groups).
std::vector<GroupReads> matrixReads(const std::byte* base, uint64_t codesOffset, uint64_t scalesOffset,
                                    uint64_t biasesOffset, uint64_t codeBytesPerRow,
                                    uint64_t groupBytesPerRow, uint64_t firstGroup, uint64_t groups,
                                    uint64_t rowsPerGroup) {
    return {{base + codesOffset, firstGroup, groups, rowsPerGroup * codeBytesPerRow},
            {base + scalesOffset, firstGroup, groups, rowsPerGroup * groupBytesPerRow},
            {base + biasesOffset, firstGroup, groups, rowsPerGroup * groupBytesPerRow}};
}

// A GEMV's dispatch over `m`: 8 rows per thread group (rows a multiple of 8).
ReadDispatch gemvReads(const Matrix& m) {
    const auto* base = static_cast<const std::byte*>(m.buffer->contents());
    return {m.rows / 8ull, matrixReads(base, 0, m.codes, m.codes + m.groups * 2, m.codes / m.rows,
                                       m.groups * 2 / m.rows, 0, m.rows / 8ull, 8)};
}

// y = W x through one of the quantized GEMVs (DequantInt4GEMV or DequantInt8GEMV) of `bits`-bit
// weights.
template <class Gemv> void quantizedGemv(benchmark::State& state, unsigned bits) {
    const MatrixCase c = matrixCase(state, bits);
    const std::vector<Matrix>& m = c.weights;
    ComputeDevice& device = *c.ctx.device();
    ComputeBufferRef x = halfVector(device, c.cols), y = device.newBuffer(uint64_t{c.rows} * 2);
    Gemv gemv(c.ctx);
    runLoop(state, c.ctx, [&](CommandBuffer& cb, uint64_t call) {
        const Matrix& w = m[call % m.size()];
        gemv.encode(cb, w.buffer, 0, w.buffer, static_cast<int64_t>(w.codes), w.buffer,
                    static_cast<int64_t>(w.codes + w.groups * 2), x, 0, y, 0, c.rows, c.cols);
    });
    const double probeGBps = report(state, m[0].bytes(), c.threads == 1);
    std::vector<std::vector<ReadDispatch>> calls;
    for (const Matrix& w : m)
        calls.push_back({gemvReads(w)});
    reportPlainRead(state, device, calls, probeGBps);
}

void Int4Gemv(benchmark::State& state) {
    quantizedGemv<DequantInt4GEMV>(state, 4);
}
void Int8Gemv(benchmark::State& state) {
    quantizedGemv<DequantInt8GEMV>(state, 8);
}

// The decode step's greedy head over the same 4-bit weights: RMS norm, every row's logit, the
// argmax.
void GreedyHeadInt4(benchmark::State& state) {
    const MatrixCase c = matrixCase(state, 4);
    const std::vector<Matrix>& m = c.weights;
    ComputeDevice& device = *c.ctx.device();
    ComputeBufferRef hidden = halfVector(device, c.cols), norm = device.newBuffer(uint64_t{c.cols} * 2),
                     token = device.newBuffer(4);
    LMHeadChainInt4 head(c.ctx, c.cols, c.rows);
    runLoop(state, c.ctx, [&](CommandBuffer& cb, uint64_t call) {
        const Matrix& w = m[call % m.size()];
        head.encodeGreedyDecode(cb, hidden, 0, norm, 0, w.buffer, 0, w.buffer, static_cast<int64_t>(w.codes),
                                w.buffer, static_cast<int64_t>(w.codes + w.groups * 2), token, c.cols, c.rows,
                                1e-6f);
    });
    report(state, m[0].bytes(), c.threads == 1);
}

// Routed phase 1 and phase 2 for eight experts of (2816, 704) in one command buffer; args: threads,
// phases (3: both, 1: phase 1 alone, 2: phase 2 alone; a single phase counts only its weights).
void RoutedExperts8(benchmark::State& state) {
    const auto threads = static_cast<unsigned>(state.range(0));
    const auto phases = static_cast<unsigned>(state.range(1));
    MetalContext& ctx = test::computeContext(threads);
    ComputeDevice& device = *ctx.device();
    const uint32_t d = 2816, inter = 704;
    const uint64_t gateBytes = uint64_t{inter} * d / 2,
                   groupBytes = uint64_t{inter} * d / Quantization::groupSize * 2;
    const uint64_t matrixBytes = gateBytes + 2 * groupBytes;
    MoEExpertOffsets off;
    off.gateWOff = 0;
    off.gateSOff = static_cast<uint32_t>(gateBytes);
    off.gateBOff = static_cast<uint32_t>(gateBytes + groupBytes);
    off.upWOff = static_cast<uint32_t>(matrixBytes);
    off.upSOff = off.upWOff + off.gateSOff;
    off.upBOff = off.upWOff + off.gateBOff;
    off.downWOff = static_cast<uint32_t>(2 * matrixBytes);
    off.downSOff = off.downWOff + off.gateSOff;
    off.downBOff = off.downWOff + off.gateBOff;
    // Expert slots are separate page-aligned allocations in the server; separate buffers here.
    const uint64_t slots = 8 * rotationCount(8 * 3 * matrixBytes);
    std::vector<ComputeBufferRef> blobs;
    for (uint64_t k = 0; k < slots; ++k) {
        ComputeBufferRef blob = device.newBuffer(3 * matrixBytes);
        if (k < 8) {
            Matrix all = makeMatrix(device, 4, 3 * inter, d, 100 + k);
            auto* dst = static_cast<std::byte*>(blob->contents());
            auto* src = static_cast<std::byte*>(all.buffer->contents());
            for (int part = 0; part < 3; ++part) {
                std::memcpy(dst + part * matrixBytes, src + part * gateBytes, gateBytes);
                std::memcpy(dst + part * matrixBytes + gateBytes, src + all.codes, groupBytes);
                std::memcpy(dst + part * matrixBytes + gateBytes + groupBytes,
                            src + all.codes + all.groups * 2, groupBytes);
            }
        } else {
            std::memcpy(blob->contents(), blobs[k % 8]->contents(), 3 * matrixBytes);
        }
        blobs.push_back(blob);
    }
    MoE moe(ctx);
    std::vector<MoE::RoutedBuffers> sets;
    for (uint64_t first = 0; first < slots; first += 8) {
        std::span<const ComputeBufferRef> eight(blobs.data() + first, 8);
        sets.push_back({moe.makeRoutedArgumentBuffer(eight, 8), eight, off});
    }
    ComputeBufferRef x = halfVector(device, d), acts = device.newBuffer(8ull * inter * 2);
    ComputeBufferRef weights = halfVector(device, 8, 1.0f), residual = device.newBuffer(d * 2),
                     h2 = device.newBuffer(d * 2), dots = device.newBuffer(8ull * d * 4);
    runLoop(state, ctx, [&](CommandBuffer& cb, uint64_t call) {
        const MoE::RoutedBuffers& routed = sets[call % sets.size()];
        if (phases & 1)
            moe.encodePhase1(cb, routed, x, acts, d, inter);
        if (phases & 2)
            moe.encodePhase2(cb, routed, acts, weights, residual, dots, h2, d, inter);
    });
    const uint64_t matrices = (phases & 1 ? 2 : 0) + (phases & 2 ? 1 : 0);
    const double probeGBps = report(state, 8 * matrices * matrixBytes, threads == 1);
    // Phase 1: eight (expert, row) items per thread group, expert by expert, each a gate and an up
    // row; phase 2: one row of one expert's down projection per thread group, expert by expert
    // (the sum over experts after it reads no weights).
    const uint64_t codeBytes = d / 2, groupBytesPerRow = d / Quantization::groupSize * 2,
                   itemGroups = inter / 8;
    std::vector<std::vector<ReadDispatch>> calls;
    for (const MoE::RoutedBuffers& set : sets) {
        ReadDispatch phase1{8 * itemGroups, {}}, phase2{8ull * d, {}};
        for (uint64_t k = 0; k < 8; ++k) {
            const auto* blob = static_cast<const std::byte*>(set.blobs[k]->contents());
            for (const auto& [w, s, b] : {std::tuple{off.gateWOff, off.gateSOff, off.gateBOff},
                                          std::tuple{off.upWOff, off.upSOff, off.upBOff}})
                for (const GroupReads& r :
                     matrixReads(blob, w, s, b, codeBytes, groupBytesPerRow, k * itemGroups, itemGroups, 8))
                    phase1.reads.push_back(r);
            for (const GroupReads& r : matrixReads(blob, off.downWOff, off.downSOff, off.downBOff, inter / 2,
                                                   inter / Quantization::groupSize * 2, k * d, d, 1))
                phase2.reads.push_back(r);
        }
        calls.emplace_back();
        if (phases & 1)
            calls.back().push_back(phase1);
        if (phases & 2)
            calls.back().push_back(phase2);
    }
    reportPlainRead(state, device, calls, probeGBps);
}

// The 8-bit shared expert (2816, 2112); arg: threads.
void SharedExpertInt8Bench(benchmark::State& state) {
    const auto threads = static_cast<unsigned>(state.range(0));
    MetalContext& ctx = test::computeContext(threads);
    ComputeDevice& device = *ctx.device();
    const uint32_t d = 2816, inter = 2112;
    const Matrix gate = makeMatrix(device, 8, inter, d, 1), up = makeMatrix(device, 8, inter, d, 2),
                 down = makeMatrix(device, 8, d, inter, 3);
    const uint64_t setBytes = gate.bytes() + up.bytes() + down.bytes(), sets = rotationCount(setBytes);
    const std::vector<Matrix> gates = copies(device, gate, sets), ups = copies(device, up, sets),
                              downs = copies(device, down, sets);
    auto view = [](const Matrix& m) {
        return SharedExpertProjection{m.buffer,
                                      m.buffer,
                                      m.buffer,
                                      0,
                                      static_cast<int64_t>(m.codes),
                                      static_cast<int64_t>(m.codes + m.groups * 2),
                                      m.rows,
                                      m.cols};
    };
    SharedExpertRuntime expert(ctx, 8);
    SharedExpertBuffers b{halfVector(device, d),       0, device.newBuffer(d * 2),     0,
                          device.newBuffer(inter * 2), 0, device.newBuffer(inter * 2), 0,
                          device.newBuffer(inter * 2), 0};
    runLoop(state, ctx, [&](CommandBuffer& cb, uint64_t call) {
        const uint64_t i = call % sets;
        expert.encode(cb, view(gates[i]), view(ups[i]), view(downs[i]), b);
    });
    const double probeGBps = report(state, setBytes, threads == 1);
    // The fused gate and up dispatch (8 rows of each per thread group), then the down GEMV.
    std::vector<std::vector<ReadDispatch>> calls;
    for (uint64_t i = 0; i < sets; ++i) {
        ReadDispatch gateUp = gemvReads(gates[i]);
        for (const GroupReads& r : gemvReads(ups[i]).reads)
            gateUp.reads.push_back(r);
        calls.push_back({gateUp, gemvReads(downs[i])});
    }
    reportPlainRead(state, device, calls, probeGBps);
}

// Decode attention at L cached positions; args: L, threads, full (1: a full layer, 16 query heads
// over 2 key/value heads of 512; 0: a sliding layer, 16 over 8 of 256, window 1024, in a ring of
// 1152 rows). Bytes are the keys and values the call must read.
void DecodeAttentionFull(benchmark::State& state) {
    const auto length = static_cast<uint32_t>(state.range(0));
    const auto threads = static_cast<unsigned>(state.range(1));
    const bool full = state.range(2) != 0;
    MetalContext& ctx = test::computeContext(threads);
    ComputeDevice& device = *ctx.device();
    const uint32_t headDim = full ? 512 : 256, kvHeads = full ? 2 : 8, window = 1024;
    const uint32_t ring = full ? 0 : 1152, rows = full ? length : std::min(length, ring);
    const uint64_t rowBytes = uint64_t{kvHeads} * headDim * 2;
    const uint64_t cacheBytes = rows * rowBytes;
    // Small random FP16 values (a finite, varied cache), in copies that together exceed the caches.
    const uint64_t sets = rotationCount(2 * cacheBytes);
    std::vector<ComputeBufferRef> ks, vs;
    for (uint64_t i = 0; i < sets; ++i) {
        for (auto* list : {&ks, &vs}) {
            list->push_back(device.newBuffer(cacheBytes));
            auto* h = static_cast<uint16_t*>(list->back()->contents());
            if (i > 0) {
                std::memcpy(h, (*list)[0]->contents(), cacheBytes);
                continue;
            }
            fillRandom(h, cacheBytes, length + (list == &vs));
            for (uint64_t j = 0; j < cacheBytes / 2; ++j)
                h[j] = static_cast<uint16_t>(0x3000 | (h[j] & 0x83FF));
        }
    }
    constexpr uint32_t queryHeads = 16;
    ComputeBufferRef q = halfVector(device, queryHeads * headDim, 0.1f),
                     out = device.newBuffer(queryHeads * headDim * 2);
    Attention attention(ctx);
    const Attention::Shape shape{full, headDim, queryHeads, kvHeads, window, length, ring};
    runLoop(state, ctx, [&](CommandBuffer& cb, uint64_t call) {
        const uint64_t i = call % sets;
        attention.encode(cb, q, out, ks[i], vs[i], shape);
    });
    const uint64_t attended = full ? length : std::min(length, window);
    const uint64_t bytes = 2 * attended * rowBytes;
    const double probeGBps = report(state, bytes, threads == 1);
    // Each attended position: every query head's score over the head dimension, then its
    // weighted value.
    reportArithmeticCeiling(state, bytes, uint64_t{attended} * queryHeads * headDim * 2, threads == 1,
                            probeGBps);
}

double best(const std::vector<double>& v) {
    return *std::max_element(v.begin(), v.end());
}

} // namespace
} // namespace morva::bench

using namespace morva::bench;

BENCHMARK(Int4Gemv)
    ->ArgNames({"rows", "cols", "threads"})
    ->Args({262144, 2816, 0})
    ->Args({262144, 2816, 1})
    ->Args({4096, 2816, 0})
    ->Args({704, 2816, 0})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->ComputeStatistics("max", best);
BENCHMARK(GreedyHeadInt4)
    ->ArgNames({"rows", "cols", "threads"})
    ->Args({262144, 2816, 0})
    ->Args({262144, 2816, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->ComputeStatistics("max", best);
BENCHMARK(Int8Gemv)
    ->ArgNames({"rows", "cols", "threads"})
    ->Args({262144, 2816, 0})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->ComputeStatistics("max", best);
BENCHMARK(RoutedExperts8)
    ->ArgNames({"threads", "phases"})
    ->Args({0, 3})
    ->Args({0, 1})
    ->Args({0, 2})
    ->Args({1, 3})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->ComputeStatistics("max", best);
BENCHMARK(SharedExpertInt8Bench)
    ->ArgNames({"threads"})
    ->Arg(0)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->ComputeStatistics("max", best);
BENCHMARK(DecodeAttentionFull)
    ->ArgNames({"L", "threads", "full"})
    ->Args({16384, 0, 1})
    ->Args({16384, 1, 1})
    ->Args({1024, 0, 1})
    ->Args({4096, 0, 0})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->ComputeStatistics("max", best);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    ReadBandwidthProbe buffer;
    probe = &buffer;
    const BandwidthProbe first = buffer.measure(8);
    std::printf(
        "read bandwidth probe (sum over 4 GiB, best of 8): %.2f GB/s on %u threads, %.2f GB/s on 1 thread\n",
        first.allThreadsGBps, first.threads, first.oneThreadGBps);
    const ArithmeticRate arithmetic = measureArithmetic(8);
    std::printf(
        "arithmetic probe (f32 multiply-adds in vector FMAs, best of 8): %.1f G/s on %u threads at once "
        "(slowest thread %.1f, fastest %.1f), %.1f G/s on 1 thread\n",
        arithmetic.allThreadsGMacs, arithmetic.threads, arithmetic.slowestThreadGMacs,
        arithmetic.fastestThreadGMacs, arithmetic.oneThreadGMacs);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
