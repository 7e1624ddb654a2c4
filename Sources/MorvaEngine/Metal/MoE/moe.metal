// Kernel module "moe": router and routed-expert kernels.
// Kernel source for the CPU compute device, compiled as C++ (see
// Infrastructure/Compute/KernelSource.hpp for how a kernel is written and registered).
// The ten main modules form one unit in a fixed order, so this one may use what earlier ones declare.

#include <algorithm>
#include <array>
#include <optional>
#include <tuple>
#include <utility>

#include "MorvaEngine/Kernels/MoE/MoEExpertOffsets.hpp"
#include "MorvaEngine/Kernels/MoE/RoutedExpertMath.hpp"
#include "MorvaEngine/Kernels/MoE/RouterMath.hpp"

namespace morva::kernels {

// Router constants: 40 experts, 41 hidden size, 42 top-k, in force when 43 is set.
static uint32_t routerExperts(const DispatchArgs& args, uint32_t bytesIndex) {
    return args.constantBool(43) ? args.constantUInt(40) : args.bytes<uint32_t>(bytesIndex);
}

// logits[e] = sum_i W[e, i] x routerInput[i] x scale[i] with 8-bit W, 4 experts per thread group.
// Buffers 0-2 the router tensor, 3 routerInput (FP16), 4 effective scale (BF16), 5 logits (f32);
// bytes 6 experts, 7 hidden size.
template <SimdPath P> static void routerGemvGemma4R4(const DispatchArgs& args, GroupRange groups) {
    const uint32_t experts = routerExperts(args, 6);
    const uint32_t d = args.constantBool(43) ? args.constantUInt(41) : args.bytes<uint32_t>(7);
    MORVA_CHECK_MSG(experts <= 256 && d % kmath::kQuantGroupSize == 0, "router shape out of range");
    const uint64_t gpr = d / kmath::kQuantGroupSize;
    auto w = args.buffer<const uint8_t>(0, uint64_t{experts} * d);
    auto s = args.buffer<const uint16_t>(1, experts * gpr);
    auto b = args.buffer<const uint16_t>(2, experts * gpr);
    auto x = args.buffer<const uint16_t>(3, d);
    auto scale = args.buffer<const uint16_t>(4, d);
    auto logits = args.buffer<float>(5, experts);
    thread_local std::vector<float> scaled;
    thread_local kmath::QuantVector prepared;
    scaled.resize(d);
    if (!prepared.preparedFor(scaled.data(), d, args.dispatchSerial)) {
        for (uint32_t i = 0; i < d; ++i)
            scaled[i] = kmath::halfToFloat(x[i]) * kmath::bf16ToFloat(scale[i]);
        prepared.prepareInt8(scaled.data(), d, args.dispatchSerial);
    }
    const uint64_t end = std::min<uint64_t>(groups.end * 4, experts);
    for (uint64_t e = groups.begin * 4; e < end; ++e)
        logits[e] = int8RowDot(w.data(), s.data(), b.data(), e, prepared, P);
}

// The eight experts with the largest logits and their routing weights, as one thread group.
// Buffers 0 logits, 1 per-expert scale (BF16), 2 ids (u32 x 8), 3 weights (FP16 x 8); bytes 4 experts.
static void routerTopkSelectK8(const DispatchArgs& args, GroupRange groups) {
    if (groups.begin != 0)
        return;
    const uint32_t experts = routerExperts(args, 4);
    MORVA_CHECK_MSG(experts >= kmath::kRouterTopK && experts <= 256, "router expert count out of range");
    kmath::routerSelectTop8(args.buffer<const float>(0, experts).data(), experts,
                            args.buffer<const uint16_t>(1, experts).data(),
                            args.buffer<uint32_t>(2, kmath::kRouterTopK).data(),
                            args.buffer<uint16_t>(3, kmath::kRouterTopK).data());
}

#define MORVA_ROUTER_CONSTANTS                                                                               \
    { uintConstant(40), uintConstant(41), uintConstant(42), boolConstant(43) }

MORVA_KERNEL(router_gemv_gemma4_r4,
             .entry = {.scalar = routerGemvGemma4R4<SimdPath::scalar>,
                       .avx2 = routerGemvGemma4R4<SimdPath::avx2>,
                       .avx512 = routerGemvGemma4R4<SimdPath::avx512>},
             .bindings = {bufferBinding(0), bufferBinding(1), bufferBinding(2), bufferBinding(3),
                          bufferBinding(4), bufferBinding(5), bytesBinding<uint32_t>(6),
                          bytesBinding<uint32_t>(7)},
             .constants = MORVA_ROUTER_CONSTANTS, .maxTotalThreadsPerThreadgroup = 512);
MORVA_KERNEL(router_topk_select_k8, .entry = {.scalar = routerTopkSelectK8},
             .bindings = {bufferBinding(0), bufferBinding(1), bufferBinding(2), bufferBinding(3),
                          bytesBinding<uint32_t>(4)},
             .constants = MORVA_ROUTER_CONSTANTS);
#undef MORVA_ROUTER_CONSTANTS

// The routed experts' shape: constants 0 hidden size, 1 intermediate size, 2 top-k when 3 is set.
struct RoutedShape {
    uint32_t hidden, inter;
};
static RoutedShape routedShape(const DispatchArgs& args, uint32_t hiddenIndex, uint32_t interIndex) {
    if (args.constantBool(3))
        return {args.constantUInt(0), args.constantUInt(1)};
    return {args.bytes<uint32_t>(hiddenIndex), args.bytes<uint32_t>(interIndex)};
}

// One expert blob: its bytes, with the sub-tensor windows checked against its length.
struct ExpertBlob {
    const uint8_t* base;
    uint64_t length;
    const uint8_t* at(uint64_t offset, uint64_t bytes) const {
        MORVA_CHECK_MSG(offset <= length && bytes <= length - offset, "expert sub-tensor outside its blob");
        return base + offset;
    }
};

// One 4-bit matrix inside an expert blob, its windows checked against the blob once.
struct RoutedMatrix {
    const uint8_t* codes;
    const uint16_t* scales;
    const uint16_t* biases;
    uint64_t rowBytes, groupsPerRow;

    RoutedMatrix(const ExpertBlob& blob, uint32_t wOff, uint32_t sOff, uint32_t bOff, uint64_t rows,
                 uint64_t cols)
        : rowBytes(cols / 2), groupsPerRow(cols / kmath::kQuantGroupSize) {
        const uint64_t groupBytes = rows * groupsPerRow * 2;
        codes = blob.at(wOff, rows * rowBytes);
        scales = reinterpret_cast<const uint16_t*>(blob.at(sOff, groupBytes));
        biases = reinterpret_cast<const uint16_t*>(blob.at(bOff, groupBytes));
    }
    kmath::QuantRow row(uint64_t r) const {
        return {codes + r * rowBytes, scales + r * groupsPerRow, biases + r * groupsPerRow};
    }
    // Asks for rows [r, r + count) ahead of use.
    void prefetch(uint64_t r, uint64_t count) const {
        kmath::prefetchQuantRow(codes + r * rowBytes, count * rowBytes, scales + r * groupsPerRow,
                                biases + r * groupsPerRow, count * groupsPerRow);
    }
    // Brings in the page translations of row r, further ahead than the prefetches (which a
    // translation miss would drop). Every page of the codes holds the start of at least one
    // touched row (a row or step is at most a page long at the model's shapes).
    void touch(uint64_t r) const {
        kmath::touchPage(codes + r * rowBytes);
        kmath::touchPage(scales + r * groupsPerRow);
        kmath::touchPage(biases + r * groupsPerRow);
    }
};

// An expert's gate and up projections (inter rows of hidden columns each).
struct RoutedGateUp {
    RoutedMatrix gate, up;
    RoutedGateUp(const ExpertBlob& blob, const MoEExpertOffsets& off, RoutedShape shape)
        : gate(blob, off.gateWOff, off.gateSOff, off.gateBOff, shape.inter, shape.hidden),
          up(blob, off.upWOff, off.upSOff, off.upBOff, shape.inter, shape.hidden) {}
};

// How far ahead the routed kernels ask for weights: phase-1 rows ahead of the one being computed
// (about 6 KB of codes at the model's width), and steps of kMaxRowsPerDot down rows
// ahead in phase 2; their pages are touched twice as far ahead. Half these distances does as well
// on an idle machine but loses up to a fifth when memory is contended and its latency grows.
constexpr uint64_t kGateUpRowsAhead = 4;
constexpr uint64_t kDownStepsAhead = 2;

// A run of phase-1 rows of one expert: the gate dots, then the up dots, then the activations
// written to out. Each projection is read as one stream, one row per dot: measured a tenth faster
// on all threads than reading the gate and up rows side by side. ahead(i) returns the expert and
// row that lie i rows past the run's first one (possibly in the next run; no expert when there is
// none in the range).
template <SimdPath P, class Ahead>
static void routedGateUpRun(const RoutedGateUp& expert, uint64_t firstRow, uint64_t rows,
                            const kmath::QuantVector& x, uint16_t* out, Ahead&& ahead) {
    thread_local std::vector<float> gate, up;
    gate.resize(rows);
    up.resize(rows);
    // The row p places on in the order of reading: this run's gate rows, its up rows, then the
    // next run's gate rows.
    auto rowAt = [&](uint64_t p) -> std::pair<const RoutedMatrix*, uint64_t> {
        if (p < rows)
            return {&expert.gate, firstRow + p};
        if (p < 2 * rows)
            return {&expert.up, firstRow + p - rows};
        const auto [next, r] = ahead(p - rows);
        return {next ? &next->gate : nullptr, r};
    };
    for (uint64_t p = 0; p < 2 * rows; ++p) {
        if (const auto [m, r] = rowAt(p + 2 * kGateUpRowsAhead); m)
            m->touch(r);
        if (const auto [m, r] = rowAt(p + kGateUpRowsAhead); m)
            m->prefetch(r, 1);
        const auto [m, r] = rowAt(p);
        const kmath::QuantRow row = m->row(r);
        (p < rows ? gate[p] : up[p - rows]) = kmath::dotInt4Row(row.codes, row.scales, row.biases, x, P);
    }
    kmath::geluTanhProducts(gate.data(), up.data(), out, rows, P);
}

static std::array<ExpertBlob, 8> routedBlobs(const DispatchArgs& args) {
    std::array<ExpertBlob, 8> blobs{};
    auto entries = args.arguments(0, 8);
    for (uint32_t k = 0; k < 8; ++k)
        blobs[k] = {static_cast<const uint8_t*>(entries[k].pointer),
                    entries[k].pointer ? entries[k].length : 0};
    return blobs;
}

// Phase 1 over `count` ranks (rank of entry e: rankOf(e)): the (entry, row) items, entry-major
// (item i is entry i / inter, row i % inter), eight per thread group. A range of groups is thus one
// or two runs of consecutive rows of one projection each, which reads memory faster than a few
// rows of every rank (measured a fifth faster on one thread and on all threads).
template <SimdPath P, class RankOf>
static void routedPhase1Items(const DispatchArgs& args, GroupRange groups, uint32_t count, RankOf&& rankOf) {
    const RoutedShape shape = routedShape(args, 4, 5);
    MORVA_CHECK_MSG(shape.hidden % kmath::kQuantGroupSize == 0,
                    "routed expert width must be a multiple of 64");
    const auto off = args.bytes<MoEExpertOffsets>(1);
    const auto blobs = routedBlobs(args);
    auto acts = args.buffer<uint16_t>(3, 8ull * shape.inter);
    const uint64_t total = uint64_t{count} * shape.inter;
    const uint64_t begin = groups.begin * 8, end = std::min<uint64_t>(groups.end * 8, total);
    if (begin >= end)
        return;
    thread_local kmath::QuantVector prepared;
    prepared.prepareInt4(args.buffer<const uint16_t>(2, shape.hidden).data(), shape.hidden,
                         args.dispatchSerial);
    // The entries this range touches, checked before any is read; each is one run of rows.
    const uint64_t firstEntry = begin / shape.inter, lastEntry = (end - 1) / shape.inter;
    std::array<uint32_t, 8> ranks{};
    std::array<std::optional<RoutedGateUp>, 8> experts;
    for (uint64_t e = firstEntry; e <= lastEntry; ++e) {
        ranks[e] = rankOf(static_cast<uint32_t>(e));
        MORVA_CHECK_MSG(ranks[e] < 8, "active rank out of range");
        experts[e].emplace(blobs[ranks[e]], off, shape);
    }
    for (uint64_t e = firstEntry; e <= lastEntry; ++e) {
        const uint64_t runBegin = std::max(begin, e * shape.inter),
                       runEnd = std::min(end, (e + 1) * shape.inter);
        const uint64_t firstRow = runBegin - e * shape.inter;
        routedGateUpRun<P>(*experts[e], firstRow, runEnd - runBegin, prepared,
                           acts.data() + ranks[e] * uint64_t{shape.inter} + firstRow,
                           [&](uint64_t i) -> std::pair<const RoutedGateUp*, uint64_t> {
                               const uint64_t a = runBegin + i;
                               if (a < end)
                                   return {&*experts[a / shape.inter], a % shape.inter};
                               return {nullptr, 0};
                           });
    }
}

// Phase 1 for all eight ranks: inter thread groups, each computing eight (rank, row) items.
// Buffers 0 argument buffer (8 blobs), 2 routedX, 3 moeActs; bytes 1 offsets, 4 hidden, 5 inter, 6 top-k.
template <SimdPath P> static void moePhase1GateUpAct(const DispatchArgs& args, GroupRange groups) {
    routedPhase1Items<P>(args, groups, 8, [](uint32_t entry) { return entry; });
}

// Phase 1 for the ranks listed in buffer 7 (bytes 8 entries).
template <SimdPath P> static void moePhase1GateUpActSubset(const DispatchArgs& args, GroupRange groups) {
    const uint32_t count = args.bytes<uint32_t>(8);
    MORVA_CHECK_MSG(count >= 1 && count <= 8, "active rank count must be 1 to 8");
    auto ranks = args.buffer<const uint32_t>(7, count);
    routedPhase1Items<P>(args, groups, count, [&](uint32_t entry) { return ranks[entry]; });
}

// Phase 2 in two steps, so that each expert's down projection can run as soon as its own
// activations are ready and the sum over experts still runs in one fixed order:
//
// The down dots of the `count` ranks listed in buffer 7 (bytes 8 entries): dots[k x hidden + d] =
// down_k[d] . acts_k, in f32. Ranks with a zero weight are neither read nor written (the reduce
// skips them). The (entry, row) items are entry-major, one per thread group, so a range of groups
// is one or two runs of one expert's rows, read as one stream a few rows per step sharing the
// expert's activations. Each row's dot does not depend on the rows beside it, so neither the
// ranges nor the split of ranks into dispatches changes a value.
// Buffers 0 argument buffer, 2 moeActs, 3 weights (FP16 x 8), 4 dots; bytes 1 offsets, 5 hidden,
// 6 inter.
template <SimdPath P> static void moePhase2DownDots(const DispatchArgs& args, GroupRange groups) {
    const RoutedShape shape = routedShape(args, 5, 6);
    MORVA_CHECK_MSG(shape.inter % kmath::kQuantGroupSize == 0,
                    "routed intermediate size must be a multiple of 64");
    const uint32_t count = args.bytes<uint32_t>(8);
    MORVA_CHECK_MSG(count >= 1 && count <= 8, "active rank count must be 1 to 8");
    auto ranks = args.buffer<const uint32_t>(7, count);
    const auto off = args.bytes<MoEExpertOffsets>(1);
    const auto blobs = routedBlobs(args);
    auto acts = args.buffer<const uint16_t>(2, 8ull * shape.inter);
    auto weights = args.buffer<const uint16_t>(3, 8);
    auto dots = args.buffer<float>(4, 8ull * shape.hidden);
    const uint64_t total = uint64_t{count} * shape.hidden;
    const uint64_t begin = groups.begin, end = std::min<uint64_t>(groups.end, total);
    if (begin >= end)
        return;
    // The entries this range touches, checked before any is read; each is one run of rows.
    const uint64_t firstEntry = begin / shape.hidden, lastEntry = (end - 1) / shape.hidden;
    std::array<uint32_t, 8> rankOf{};
    std::array<std::optional<RoutedMatrix>, 8> down;
    thread_local std::array<kmath::QuantVector, 8> prepared;
    for (uint64_t e = firstEntry; e <= lastEntry; ++e) {
        const uint32_t k = rankOf[e] = ranks[e];
        MORVA_CHECK_MSG(k < 8, "active rank out of range");
        if (kmath::halfToFloat(weights[k]) == 0.0f)
            continue;
        down[e].emplace(blobs[k], off.downWOff, off.downSOff, off.downBOff, shape.hidden, shape.inter);
        prepared[k].prepareInt4(acts.data() + k * uint64_t{shape.inter}, shape.inter, args.dispatchSerial);
    }
    constexpr uint64_t step = kmath::kMaxRowsPerDot;
    // The matrix, row and row count (up to a step) of item a of this range, if any is read.
    auto rowsAt = [&](uint64_t a) -> std::tuple<const RoutedMatrix*, uint64_t, uint64_t> {
        if (a >= end || !down[a / shape.hidden])
            return {nullptr, 0, 0};
        const uint64_t e = a / shape.hidden;
        return {&*down[e], a % shape.hidden, std::min({step, end - a, (e + 1) * shape.hidden - a})};
    };
    for (uint64_t e = firstEntry; e <= lastEntry; ++e) {
        if (!down[e])
            continue;
        const RoutedMatrix& m = *down[e];
        const uint64_t runBegin = std::max(begin, e * shape.hidden),
                       runEnd = std::min(end, (e + 1) * shape.hidden);
        float* out = dots.data() + rankOf[e] * uint64_t{shape.hidden};
        for (uint64_t a = runBegin; a < runEnd; a += step) {
            // The rows kDownStepsAhead steps on (their pages twice as far), which may be the next
            // expert's first ones.
            if (const auto [next, r, n] = rowsAt(a + 2 * kDownStepsAhead * step); next)
                next->touch(r);
            if (const auto [next, r, n] = rowsAt(a + kDownStepsAhead * step); next)
                next->prefetch(r, n);
            const uint64_t n = std::min(step, runEnd - a);
            std::array<kmath::QuantRow, step> rows;
            for (uint64_t t = 0; t < n; ++t)
                rows[t] = m.row(a - e * shape.hidden + t);
            kmath::dotInt4Rows(rows.data(), static_cast<uint32_t>(n), prepared[rankOf[e]], P,
                               out + (a - e * shape.hidden));
        }
    }
}

// The sum over experts: h2[d] = residual[d] + sum_k weights[k] x dots[k x hidden + d], over the
// ranks with a non-zero weight in rank order, one thread group per element. Buffers 0 dots,
// 1 weights (FP16 x 8), 2 residual, 3 h2; bytes 4 hidden.
static void moePhase2Reduce(const DispatchArgs& args, GroupRange groups) {
    const uint32_t hidden = args.bytes<uint32_t>(4);
    auto dots = args.buffer<const float>(0, 8ull * hidden);
    auto weights = args.buffer<const uint16_t>(1, 8);
    auto residual = args.buffer<const uint16_t>(2, hidden);
    auto h2 = args.buffer<uint16_t>(3, hidden);
    std::array<uint32_t, 8> active{};
    std::array<float, 8> w{};
    uint32_t activeCount = 0;
    for (uint32_t k = 0; k < 8; ++k) {
        w[k] = kmath::halfToFloat(weights[k]);
        if (w[k] != 0.0f)
            active[activeCount++] = k;
    }
    for (uint64_t d = groups.begin; d < std::min<uint64_t>(groups.end, hidden); ++d) {
        float sum = kmath::halfToFloat(residual[d]);
        for (uint32_t j = 0; j < activeCount; ++j)
            sum += w[active[j]] * dots[active[j] * uint64_t{hidden} + d];
        h2[d] = kmath::floatToHalf(sum);
    }
}

#define MORVA_MOE_ENTRY(fn)                                                                                  \
    { .scalar = fn<SimdPath::scalar>, .avx2 = fn<SimdPath::avx2>, .avx512 = fn<SimdPath::avx512> }
#define MORVA_MOE_CONSTANTS                                                                                  \
    { uintConstant(0), uintConstant(1), uintConstant(2), boolConstant(3) }

MORVA_KERNEL(moe_phase1_gate_up_act_u16load, .entry = MORVA_MOE_ENTRY(moePhase1GateUpAct),
             .bindings = {argumentBufferBinding(0, 8), bytesBinding<MoEExpertOffsets>(1), bufferBinding(2),
                          bufferBinding(3), bytesBinding<uint32_t>(4), bytesBinding<uint32_t>(5),
                          bytesBinding<uint32_t>(6)},
             .constants = MORVA_MOE_CONSTANTS);
MORVA_KERNEL(moe_phase1_gate_up_act_subset_u16load, .entry = MORVA_MOE_ENTRY(moePhase1GateUpActSubset),
             .bindings = {argumentBufferBinding(0, 8), bytesBinding<MoEExpertOffsets>(1), bufferBinding(2),
                          bufferBinding(3), bytesBinding<uint32_t>(4), bytesBinding<uint32_t>(5),
                          bytesBinding<uint32_t>(6), bufferBinding(7), bytesBinding<uint32_t>(8)},
             .constants = MORVA_MOE_CONSTANTS);
MORVA_KERNEL(moe_phase2_down_dots, .entry = MORVA_MOE_ENTRY(moePhase2DownDots),
             .bindings = {argumentBufferBinding(0, 8), bytesBinding<MoEExpertOffsets>(1), bufferBinding(2),
                          bufferBinding(3), bufferBinding(4), bytesBinding<uint32_t>(5),
                          bytesBinding<uint32_t>(6), bufferBinding(7), bytesBinding<uint32_t>(8)},
             .constants = MORVA_MOE_CONSTANTS);
MORVA_KERNEL(moe_phase2_reduce, .entry = {.scalar = moePhase2Reduce},
             .bindings = {bufferBinding(0), bufferBinding(1), bufferBinding(2), bufferBinding(3),
                          bytesBinding<uint32_t>(4)});

#undef MORVA_MOE_ENTRY
#undef MORVA_MOE_CONSTANTS

} // namespace morva::kernels
