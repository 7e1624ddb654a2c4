/*
 * Computes the batched routed-expert projections on the host. Each entry point splits the
 * microbatch into runs of one expert and prepares every pair's input row once in shared inputs. It
 * then makes one work item per (run, block of output rows). spreadItems hands the items to the
 * pool, and each item takes its matrices from the run's blob, multiplies them against all of the
 * run's rows, and writes its columns of each pair's output row. routedDownBatch reads the
 * activation columns that routedGateUpActBatch writes.
 */
#include "MorvaEngine/Kernels/Prefill/MoE/PrefillRoutedPairMath.hpp"

#include <algorithm>
#include <vector>

#include "MorvaEngine/Kernels/MoE/RoutedExpertMath.hpp"
#include "MorvaEngine/Kernels/Prefill/PrefillInt4Gemm.hpp"
#include "MorvaEngine/Kernels/Quant/QuantizedDot.hpp"
#include "Platform/Check.hpp"

namespace morva::kmath {
namespace {

// Output rows per work item: a gate-and-up item reads 2 x 32 weight rows (about 100 KB at the
// model's width) against every row of its run; a down item 64 rows (about 24 KB).
constexpr uint32_t kGateUpRowsPerItem = 32;
constexpr uint32_t kDownRowsPerItem = 64;

// A run of consecutive pairs of one expert.
struct Run {
    uint32_t first = 0, count = 0;
    const uint8_t* blob = nullptr;
    uint64_t blobLength = 0;
};

std::vector<Run> runsOf(const RoutedPairBatch& b) {
    std::vector<Run> runs;
    for (uint32_t i = 0; i < b.count; ++i) {
        // Only adjacent pairs join a run: an expert that reappears after a different one starts a
        // new run, so sorted input gives one run per expert.
        if (!runs.empty() && b.pairs[i].expert == b.pairs[runs.back().first].expert) {
            ++runs.back().count;
            continue;
        }
        uint32_t slot = 0;
        // A linear search over at most expertCount slots maps the expert id to its local slot
        // among the tile's argument entries.
        while (slot < b.expertCount && b.expertIDs[slot] != b.pairs[i].expert)
            ++slot;
        MORVA_CHECK_MSG(slot < b.expertCount, "routed pair names an expert the tile does not bind");
        const ArgumentEntry& e = b.experts[slot];
        MORVA_CHECK_MSG(e.pointer != nullptr, "routed expert blob missing");
        runs.push_back({i, 1, static_cast<const uint8_t*>(e.pointer), e.length});
    }
    return runs;
}

// One 4-bit matrix inside an expert blob, its windows checked against the blob.
AffineMatrix blobMatrix(const Run& run, uint32_t wOff, uint32_t sOff, uint32_t bOff, uint64_t rows,
                        uint64_t cols) {
    auto at = [&](uint64_t offset, uint64_t bytes) {
        // Checks offset <= length first, then bytes <= length - offset, so the bound cannot
        // overflow the way offset + bytes could.
        MORVA_CHECK_MSG(offset <= run.blobLength && bytes <= run.blobLength - offset,
                        "expert sub-tensor outside its blob");
        return run.blob + offset;
    };
    // Weights take two 4-bit values per byte, and scales and biases take one 16-bit value per row
    // per group; 512 rows of 2048 columns in groups of 64 need 524288 weight bytes and 32768 bytes
    // each for scales and biases.
    const uint64_t groups = cols / kQuantGroupSize;
    return {at(wOff, rows * cols / 2), reinterpret_cast<const uint16_t*>(at(sOff, rows * groups * 2)),
            reinterpret_cast<const uint16_t*>(at(bOff, rows * groups * 2)), static_cast<uint32_t>(cols)};
}

// The batch's input rows, prepared in parallel: one per pair, from rowOf(i) (n FP16 values).
template <class RowOf>
const AffineProductInputs& prepareInputs(const RoutedPairBatch& b, uint32_t n, ComputePool* pool,
                                         RowOf&& rowOf) {
    // This thread's inputs, kept from one dispatch to the next; the workers reach them through
    // the reference (a thread_local named inside the loop body would be each worker's own).
    thread_local AffineProductInputs ownInputs;
    AffineProductInputs& inputs = ownInputs;
    inputs.reset(b.count, n);
    inputs.prepare(pool, rowOf);
    return inputs;
}

// Work items: (run, first output row) over blocks of `rowsPerItem` of `rows` rows.
struct Item {
    uint32_t run, firstRow;
};
std::vector<Item> itemsOf(const std::vector<Run>& runs, uint32_t rows, uint32_t rowsPerItem) {
    std::vector<Item> items;
    // Runs form the outer loop, so a run's row blocks are consecutive items; 100 rows at 32 per
    // item give blocks at 0, 32, 64 and 96, and the last block holds 4 rows.
    for (uint32_t r = 0; r < runs.size(); ++r)
        for (uint32_t row = 0; row < rows; row += rowsPerItem)
            items.push_back({r, row});
    return items;
}

} // namespace

void routedGateUpActBatch(const RoutedPairBatch& b, const uint16_t* hiddenRows, uint16_t* gateUpAct,
                          ComputePool* pool, SimdPath path) {
    // The width check comes before the empty case, so a bad width stops the process even when the
    // batch is empty.
    MORVA_CHECK_MSG(b.hidden % kQuantGroupSize == 0, "routed expert width must be a multiple of 64");
    if (b.count == 0)
        return;
    const std::vector<Run> runs = runsOf(b);
    const AffineProductInputs& xs = prepareInputs(
        b, b.hidden, pool, [&](uint32_t i) { return hiddenRows + uint64_t{b.pairs[i].token} * b.rowStride; });
    const std::vector<Item> items = itemsOf(runs, b.inter, kGateUpRowsPerItem);
    const uint64_t rowElements = 3ull * b.inter;
    spreadItems(pool, items.size(), [&](uint64_t begin, uint64_t end) {
        // Per-thread scratch, reused across items and calls, and resized to run.count x n floats
        // for each item.
        thread_local std::vector<float> gate, up;
        for (uint64_t it = begin; it < end; ++it) {
            const Run& run = runs[items[it].run];
            const uint32_t first = items[it].firstRow, n = std::min(kGateUpRowsPerItem, b.inter - first);
            const AffineMatrix gateM = blobMatrix(run, b.offsets.gateWOff, b.offsets.gateSOff,
                                                  b.offsets.gateBOff, b.inter, b.hidden);
            const AffineMatrix upM =
                blobMatrix(run, b.offsets.upWOff, b.offsets.upSOff, b.offsets.upBOff, b.inter, b.hidden);
            gate.resize(uint64_t{run.count} * n);
            up.resize(uint64_t{run.count} * n);
            affineProduct(gateM, first, n, xs, run.first, run.count, path, gate.data(), n);
            affineProduct(upM, first, n, xs, run.first, run.count, path, up.data(), n);
            for (uint32_t v = 0; v < run.count; ++v) {
                // Each pair row holds gate at [0, inter), up at [inter, 2 inter) and activation at
                // [2 inter, 3 inter); this item writes only columns first to first + n of each
                // part.
                uint16_t* row = gateUpAct + (run.first + v) * rowElements + first;
                floatToHalf(gate.data() + v * n, row, n);
                floatToHalf(up.data() + v * n, row + b.inter, n);
                // The activation comes from the f32 gate and up values, not from their FP16
                // copies.
                geluTanhProducts(gate.data() + v * n, up.data() + v * n, row + 2ull * b.inter, n, path);
            }
        }
    });
}

void routedDownBatch(const RoutedPairBatch& b, const uint16_t* gateUpAct, uint16_t* downScratch,
                     float* routePartials, ComputePool* pool, SimdPath path) {
    MORVA_CHECK_MSG(b.inter % kQuantGroupSize == 0, "routed intermediate size must be a multiple of 64");
    if (b.count == 0)
        return;
    const std::vector<Run> runs = runsOf(b);
    const uint64_t rowElements = 3ull * b.inter;
    const AffineProductInputs& xs = prepareInputs(
        b, b.inter, pool, [&](uint32_t i) { return gateUpAct + i * rowElements + 2ull * b.inter; });
    const std::vector<Item> items = itemsOf(runs, b.hidden, kDownRowsPerItem);
    spreadItems(pool, items.size(), [&](uint64_t begin, uint64_t end) {
        thread_local std::vector<float> out;
        for (uint64_t it = begin; it < end; ++it) {
            const Run& run = runs[items[it].run];
            const uint32_t first = items[it].firstRow, n = std::min(kDownRowsPerItem, b.hidden - first);
            const AffineMatrix downM = blobMatrix(run, b.offsets.downWOff, b.offsets.downSOff,
                                                  b.offsets.downBOff, b.hidden, b.inter);
            out.resize(uint64_t{run.count} * n);
            affineProduct(downM, first, n, xs, run.first, run.count, path, out.data(), n);
            for (uint32_t v = 0; v < run.count; ++v) {
                const PrefillTokenExpertPair& p = b.pairs[run.first + v];
                // downScratch gets the rounded copy and routePartials the f32 values at row token
                // x topK + rank; for example, topK 8, token 3, rank 2 writes row 26.
                floatToHalf(out.data() + v * n, downScratch + uint64_t{run.first + v} * b.hidden + first, n);
                std::copy_n(out.data() + v * n, n,
                            routePartials + (uint64_t{p.token} * b.topK + p.rank) * b.rowStride + first);
            }
        }
    });
}

} // namespace morva::kmath
