#include "MorvaEngine/Kernels/Attention/PrefillAttentionMath.hpp"

#include <atomic>
#include <memory>

#include "MorvaEngine/Infrastructure/Compute/ComputePool.hpp"
#include "MorvaEngine/Kernels/Attention/DecodeAttentionMath.hpp"

namespace morva::kmath {
namespace {

// Keys and values of one row's attended positions up to which the partial pass reads them without
// asking for rows ahead: every query row reads them again, and this much stays in the processor's
// caches, where asking costs more than it brings (128 rows of a sliding layer, whose window holds
// 8 MB: 20-30 % faster without). Past it the rows come from memory, and asking for them makes the
// pass 1.4-2 times faster (full layers at L = 4,096 to 16,384: 16-64 MB).
constexpr std::uint64_t kCachedKeyValueBytes = 8ull << 20;

// The decode attention's view of query row i: the token at position startPosition + i.
//
// The shape does not say which kind of layer this is: a full layer passes its whole length as the
// window, so every row attends from position 0, and split as a sliding layer's its rows take the
// very chunks decode gives a full layer whenever three or more query heads share a key/value head
// (the model's full layers: eight). With fewer, a full layer's rows would be split otherwise than
// decode's: the same attention, summed in another order.
DecodeAttentionShape rowShape(const PrefillAttentionShape& s, std::uint32_t i) {
    const std::uint32_t length = s.startPosition + i + 1;
    const AttentionSplit split =
        attentionSplit(false, s.window, length, s.numQHeads, s.numKVHeads, s.headDim);
    DecodeAttentionShape shape{s.headDim,    s.numQHeads,       s.numKVHeads,
                               length,       split.windowStart, split.tokensPerChunk,
                               split.chunks, s.ringCapacity,    s.scale};
    const std::uint64_t attendedBytes =
        std::uint64_t{length - split.windowStart} * s.numKVHeads * s.headDim * 4;
    shape.readAhead = attendedBytes > kCachedKeyValueBytes;
    return shape;
}

} // namespace

void prefillCausalAttention(const std::uint16_t* q, const std::uint16_t* k, const std::uint16_t* v,
                            std::uint16_t* out, const PrefillAttentionShape& s, SimdPath path,
                            ComputePool* pool) {
    const auto* keys = reinterpret_cast<const std::uint8_t*>(k);
    const auto* values = reinterpret_cast<const std::uint8_t*>(v);
    const std::uint64_t rowStride = std::uint64_t{s.kvStride} * 2;
    auto rows = [&](std::uint64_t begin, std::uint64_t end) {
        // One row's query as the partial pass reads it, and its partial results: maxima,
        // denominators and outputs of every (head, chunk), then the slots of its pieces.
        thread_local CacheLineVector<float> query, scratch;
        for (std::uint64_t i = begin; i < end; ++i) {
            const DecodeAttentionShape shape = rowShape(s, static_cast<std::uint32_t>(i));
            query.resize(std::uint64_t{shape.numQHeads} * attentionQueryStride(shape.headDim));
            prepareAttentionQuery(q + i * s.qStride, shape, query.data());
            const std::uint32_t pieces = attentionPieces(shape);
            const std::uint64_t entries = std::uint64_t{shape.numQHeads} * shape.chunks;
            const std::uint64_t slots = pieces > 1 ? std::uint64_t{shape.chunks} * pieces : 0;
            scratch.resize(entries * (shape.headDim + 2) + slots * attentionPieceSlotFloats(shape));
            const AttentionPartials partials{scratch.data(), scratch.data() + entries,
                                             scratch.data() + 2 * entries};
            const auto piecesDone =
                pieces > 1 ? std::make_unique<std::atomic<std::uint32_t>[]>(shape.chunks) : nullptr;
            const AttentionPieceScratch pieceScratch{partials.outputs + entries * shape.headDim,
                                                     piecesDone.get()};
            for (std::uint64_t item = 0; item < std::uint64_t{shape.chunks} * pieces; ++item)
                attentionPartialItem(query.data(), keys, values, rowStride, shape, item, partials,
                                     pieceScratch, path);
            for (std::uint32_t head = 0; head < s.numQHeads; ++head)
                attentionCombineHead(partials.maxima, partials.denominators, partials.outputs, s.headDim,
                                     shape.chunks, head, out + i * s.outStride, path);
        }
    };
    if (pool)
        pool->parallelFor(s.queryCount, 1, rows);
    else
        rows(0, s.queryCount);
}

} // namespace morva::kmath
