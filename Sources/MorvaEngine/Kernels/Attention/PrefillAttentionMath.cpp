#include "MorvaEngine/Kernels/Attention/PrefillAttentionMath.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "MorvaEngine/Infrastructure/Compute/ComputePool.hpp"
#include "MorvaEngine/Kernels/Attention/DecodeAttentionMath.hpp"

namespace morva::kmath {
namespace {

// Partial-pass items a batch of rows aims at: enough that the pool's threads stay busy through
// items of uneven length, few enough that the batch's partial results stay small (8 rows of 16
// chunks: about 4 MB on the model's full layers, 2 MB on its sliding ones).
constexpr std::uint64_t kBatchItems = 128;

// One query row as the decode attention sees the token at its position, and where its partial
// results live in the batch's scratch.
struct Row {
    DecodeAttentionShape shape;
    std::uint32_t pieces = 1;
    std::uint64_t scratch = 0;  // first float: maxima, denominators, outputs, then piece slots
    std::uint64_t counters = 0; // first of its chunks' piece counters
};

Row rowOf(const PrefillAttentionShape& s, std::uint32_t i) {
    const std::uint32_t length = s.startPosition + i + 1;
    const AttentionSplit split =
        attentionSplit(s.fullAttention, s.window, length, s.numQHeads, s.numKVHeads, s.headDim);
    Row row;
    row.shape = {s.headDim,    s.numQHeads,    s.numKVHeads, length, split.windowStart, split.tokensPerChunk,
                 split.chunks, s.ringCapacity, s.scale};
    row.pieces = attentionPieces(row.shape);
    return row;
}

std::uint64_t entriesOf(const Row& row) {
    return std::uint64_t{row.shape.numQHeads} * row.shape.chunks;
}

std::uint64_t scratchFloats(const Row& row) {
    const std::uint64_t slots = row.pieces > 1 ? std::uint64_t{row.shape.chunks} * row.pieces : 0;
    return entriesOf(row) * (row.shape.headDim + 2) + slots * attentionPieceSlotFloats(row.shape);
}

} // namespace

void prefillCausalAttention(const std::uint16_t* q, const std::uint16_t* k, const std::uint16_t* v,
                            std::uint16_t* out, const PrefillAttentionShape& s, SimdPath path,
                            ComputePool* pool) {
    const auto* keys = reinterpret_cast<const std::uint8_t*>(k);
    const auto* values = reinterpret_cast<const std::uint8_t*>(v);
    const std::uint64_t rowStride = std::uint64_t{s.kvStride} * 2;
    auto parallelFor = [pool](std::uint64_t count, auto&& body) {
        if (pool)
            pool->parallelFor(count, 1, body);
        else
            body(0, count);
    };
    // The calling thread's scratch, handed to the pool's threads by pointer (a thread_local named
    // inside the loop bodies would be each thread's own).
    thread_local std::vector<Row> rows;
    thread_local CacheLineVector<float> scratch;
    // Rows per batch: the last row has the most chunks and pieces.
    const Row last = rowOf(s, s.queryCount - 1);
    const std::uint64_t lastItems = std::uint64_t{last.shape.chunks} * last.pieces;
    const std::uint32_t batch =
        static_cast<std::uint32_t>(std::clamp<std::uint64_t>(kBatchItems / lastItems, 1, s.queryCount));
    for (std::uint32_t first = 0; first < s.queryCount; first += batch) {
        const std::uint32_t count = std::min(batch, s.queryCount - first);
        rows.resize(count);
        std::uint64_t floats = 0, counters = 0;
        std::uint32_t chunks = 0, pieces = 0;
        for (std::uint32_t r = 0; r < count; ++r) {
            Row& row = rows[r];
            row = rowOf(s, first + r);
            row.scratch = floats;
            row.counters = counters;
            floats += scratchFloats(row);
            counters += row.pieces > 1 ? row.shape.chunks : 0;
            chunks = std::max(chunks, row.shape.chunks);
            pieces = std::max(pieces, row.pieces);
        }
        scratch.resize(floats);
        const Row* const batchRows = rows.data();
        float* const base = scratch.data();
        const auto piecesDone = std::make_unique<std::atomic<std::uint32_t>[]>(counters);
        auto partials = [&](const Row& row) {
            float* at = base + row.scratch;
            const std::uint64_t entries = entriesOf(row);
            return AttentionPartials{at, at + entries, at + 2 * entries};
        };
        // Item (chunk, piece, row), chunk-major; rows with fewer chunks or pieces skip the rest.
        parallelFor(std::uint64_t{chunks} * pieces * count, [&](std::uint64_t begin, std::uint64_t end) {
            for (std::uint64_t item = begin; item < end; ++item) {
                const auto r = static_cast<std::uint32_t>(item % count);
                const std::uint64_t rest = item / count;
                const auto piece = static_cast<std::uint32_t>(rest % pieces),
                           chunk = static_cast<std::uint32_t>(rest / pieces);
                const Row& row = batchRows[r];
                if (chunk >= row.shape.chunks || piece >= row.pieces)
                    continue;
                const AttentionPartials entries = partials(row);
                const AttentionPieceScratch slots{entries.outputs + entriesOf(row) * row.shape.headDim,
                                                  piecesDone.get() + row.counters};
                attentionPartialItem(q + std::uint64_t{first + r} * s.qStride, keys, values, rowStride,
                                     row.shape, std::uint64_t{chunk} * row.pieces + piece, entries, slots,
                                     path);
            }
        });
        parallelFor(std::uint64_t{count} * s.numQHeads, [&](std::uint64_t begin, std::uint64_t end) {
            for (std::uint64_t item = begin; item < end; ++item) {
                const auto r = static_cast<std::uint32_t>(item / s.numQHeads),
                           head = static_cast<std::uint32_t>(item % s.numQHeads);
                const Row& row = batchRows[r];
                const AttentionPartials entries = partials(row);
                attentionCombineHead(entries.maxima, entries.denominators, entries.outputs, s.headDim,
                                     row.shape.chunks, head, out + std::uint64_t{first + r} * s.outStride,
                                     path);
            }
        });
    }
}

} // namespace morva::kmath
