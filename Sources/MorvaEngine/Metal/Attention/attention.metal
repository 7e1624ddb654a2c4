// Kernel module "attention": decode and prefill attention kernels.
// Kernel source for the CPU compute device, compiled as C++ (see
// Infrastructure/Compute/KernelSource.hpp for how a kernel is written and registered).
// The ten main modules form one unit in a fixed order, so this one may use what earlier ones declare.

#include "MorvaEngine/Kernels/Attention/DecodeAttentionMath.hpp"

namespace morva::kernels {

// Shape of a decode attention dispatch. Constants 60/61/62 (head dimension, query heads, key/value
// heads) are in force when 63 is set; 65 fixes the chunk count and 69 the ring capacity of a
// wrapped sliding-window layer (0: position p is in slot p).
static kmath::DecodeAttentionShape decodeAttentionShape(const DispatchArgs& args) {
    kmath::DecodeAttentionShape s;
    const bool shaped = args.constantBool(63);
    s.headDim = shaped ? args.constantUInt(60) : args.bytes<uint32_t>(6);
    s.numQHeads = shaped ? args.constantUInt(61) : args.bytes<uint32_t>(7);
    s.numKVHeads = shaped ? args.constantUInt(62) : args.bytes<uint32_t>(8);
    s.length = args.bytes<uint32_t>(9);
    s.windowStart = args.bytes<uint32_t>(10);
    s.tokensPerChunk = args.bytes<uint32_t>(11);
    s.chunks = args.constantUInt(65) ? args.constantUInt(65) : args.bytes<uint32_t>(12);
    s.ringCapacity = args.constantUInt(69);
    s.scale = args.bytes<float>(13);
    MORVA_CHECK(s.headDim >= 1 && s.headDim <= 512 && s.numKVHeads >= 1 && s.numQHeads % s.numKVHeads == 0);
    MORVA_CHECK(uint64_t{s.numQHeads} * s.chunks <= 1024);
    return s;
}

// The partial pass splits a chunk of more than kPieceRows rows into pieces of that many (the last
// one shorter) and hands the pieces, not the chunks, to the pool. A layer has at most 16 chunks,
// which leave threads idle wherever the thread count does not divide them, and the pass is bound
// by its arithmetic, so a thread on a slower processor held up the whole pass. At L = 16,384 this
// measured 10-25 % faster on 6 and 7 threads and 2-25 % on 8 (most when the processors' speeds
// differ most), and within noise on one. The split depends only on the shape, so the result does
// not depend on the thread count.
constexpr uint32_t kPieceRows = 512;

// The partial results of one piece for every query head: maxima, denominators, then the outputs.
struct PieceSlot {
    static uint64_t floats(const kmath::DecodeAttentionShape& s) {
        return uint64_t{s.numQHeads} * (s.headDim + 2);
    }
    static kmath::AttentionPartials view(float* slot, const kmath::DecodeAttentionShape& s) {
        return {slot, slot + s.numQHeads, slot + 2 * s.numQHeads};
    }
};

// Piece `piece` of chunk `chunk` as a one-chunk shape: its rows start past the chunk's earlier
// pieces and end with the piece or the chunk.
static kmath::DecodeAttentionShape pieceShape(const kmath::DecodeAttentionShape& s, uint32_t chunk,
                                              uint32_t piece) {
    const uint64_t chunkFirst = uint64_t{s.windowStart} + uint64_t{chunk} * s.tokensPerChunk;
    const uint64_t chunkEnd = std::min<uint64_t>(chunkFirst + s.tokensPerChunk, s.length);
    kmath::DecodeAttentionShape p = s;
    p.windowStart =
        static_cast<uint32_t>(std::min<uint64_t>(chunkFirst + uint64_t{piece} * kPieceRows, chunkEnd));
    p.length = static_cast<uint32_t>(chunkEnd);
    p.tokensPerChunk = kPieceRows;
    p.chunks = 1;
    return p;
}

// The partial pass for every key/value head, each with its query heads, over every chunk: the
// entry point of both partial kernels, whose grids differ (attention_decode_partial: one thread
// group per (query head, chunk); attention_decode_gqa_swa_partial: per (key/value head, chunk),
// both chunk-major) but which do the same work, spread here over the pool.
template <SimdPath P> static void decodeAttentionPartialPass(const DispatchArgs& args, GroupRange) {
    const kmath::DecodeAttentionShape s = decodeAttentionShape(args);
    const uint64_t rowStride = uint64_t{s.numKVHeads} * s.headDim * 2;
    // Rows the pass may touch: every slot of a ring, else positions up to L.
    const uint64_t rows = s.ringCapacity ? std::min<uint64_t>(s.ringCapacity, s.length) : s.length;
    const uint8_t* k = args.buffer<const uint8_t>(1, rows * rowStride).data();
    const uint8_t* v = args.buffer<const uint8_t>(2, rows * rowStride).data();
    const uint64_t entries = uint64_t{s.numQHeads} * s.chunks;
    const kmath::AttentionPartials out{args.buffer<float>(3, entries).data(),
                                       args.buffer<float>(4, entries).data(),
                                       args.buffer<float>(5, entries * s.headDim).data()};
    const uint16_t* q = args.buffer<const uint16_t>(0, uint64_t{s.numQHeads} * s.headDim).data();
    const uint32_t pieces = std::max<uint32_t>(1, (s.tokensPerChunk + kPieceRows - 1) / kPieceRows);
    if (pieces == 1) {
        spreadOverPool(args, s.chunks, [&](uint64_t begin, uint64_t end) {
            for (uint64_t c = begin; c < end; ++c)
                kmath::attentionPartialChunk(q, k, v, rowStride, s, static_cast<uint32_t>(c), out, P);
        });
        return;
    }
    // Each piece's partials go to a slot of this thread's scratch; whichever thread finishes a
    // chunk's last piece merges the chunk's pieces, in order, into its entries.
    const uint64_t slotFloats = PieceSlot::floats(s);
    thread_local kmath::CacheLineVector<float> scratch;
    scratch.resize(uint64_t{s.chunks} * pieces * slotFloats);
    float* const slots = scratch.data(); // thread_local: the pool's threads would see their own
    std::vector<std::atomic<uint32_t>> piecesDone(s.chunks);
    spreadOverPool(args, uint64_t{s.chunks} * pieces, [&](uint64_t begin, uint64_t end) {
        for (uint64_t item = begin; item < end; ++item) {
            const auto chunk = static_cast<uint32_t>(item / pieces),
                       piece = static_cast<uint32_t>(item % pieces);
            kmath::attentionPartialChunk(q, k, v, rowStride, pieceShape(s, chunk, piece), 0,
                                         PieceSlot::view(slots + item * slotFloats, s), P);
            if (piecesDone[chunk].fetch_add(1, std::memory_order_acq_rel) + 1 != pieces)
                continue;
            const float* first = slots + uint64_t{chunk} * pieces * slotFloats;
            for (uint32_t h = 0; h < s.numQHeads; ++h) {
                const uint64_t e = uint64_t{h} * s.chunks + chunk;
                kmath::mergeAttentionPartials(first + h, first + s.numQHeads + h, slotFloats,
                                              first + 2 * s.numQHeads + uint64_t{h} * s.headDim, slotFloats,
                                              pieces, s.headDim, out.maxima[e], out.denominators[e],
                                              out.outputs + e * s.headDim, P);
            }
        }
    });
}

// One thread group per query head: merges the head's chunks into its FP16 output.
// Buffers 0 maxima, 1 denominators, 2 outputs, 3 attnOut; bytes 4 head dimension, 5 chunks.
template <SimdPath P> static void attentionDecodeCombine(const DispatchArgs& args, GroupRange groups) {
    const bool shaped = args.constantBool(63);
    const uint32_t headDim = shaped ? args.constantUInt(60) : args.bytes<uint32_t>(4);
    const uint32_t chunks = args.constantUInt(65) ? args.constantUInt(65) : args.bytes<uint32_t>(5);
    const uint64_t heads = args.threadgroupCount();
    auto m = args.buffer<const float>(0, heads * chunks);
    auto d = args.buffer<const float>(1, heads * chunks);
    auto o = args.buffer<const float>(2, heads * chunks * headDim);
    auto out = args.buffer<uint16_t>(3, heads * headDim);
    for (uint64_t h = groups.begin; h < groups.end; ++h)
        kmath::attentionCombineHead(m.data(), d.data(), o.data(), headDim, chunks, static_cast<uint32_t>(h),
                                    out.data(), P);
}

#define MORVA_ATTENTION_ENTRY(fn)                                                                            \
    { .scalar = fn<SimdPath::scalar>, .avx2 = fn<SimdPath::avx2>, .avx512 = fn<SimdPath::avx512> }
#define MORVA_ATTENTION_CONSTANTS                                                                            \
    {                                                                                                        \
        uintConstant(60), uintConstant(61), uintConstant(62), boolConstant(63), uintConstant(65),            \
            uintConstant(69)                                                                                 \
    }
#define MORVA_ATTENTION_PARTIAL_BINDINGS                                                                     \
    {                                                                                                        \
        bufferBinding(0), bufferBinding(1), bufferBinding(2), bufferBinding(3), bufferBinding(4),            \
            bufferBinding(5), bytesBinding<uint32_t>(6), bytesBinding<uint32_t>(7),                          \
            bytesBinding<uint32_t>(8), bytesBinding<uint32_t>(9), bytesBinding<uint32_t>(10),                \
            bytesBinding<uint32_t>(11), bytesBinding<uint32_t>(12), bytesBinding<float>(13)                  \
    }

MORVA_KERNEL(attention_decode_partial, .entry = MORVA_ATTENTION_ENTRY(decodeAttentionPartialPass),
             .bindings = MORVA_ATTENTION_PARTIAL_BINDINGS, .constants = MORVA_ATTENTION_CONSTANTS,
             .splitsGrid = true);
MORVA_KERNEL(attention_decode_gqa_swa_partial, .entry = MORVA_ATTENTION_ENTRY(decodeAttentionPartialPass),
             .bindings = MORVA_ATTENTION_PARTIAL_BINDINGS, .constants = MORVA_ATTENTION_CONSTANTS,
             .splitsGrid = true);
MORVA_KERNEL(attention_decode_combine, .entry = MORVA_ATTENTION_ENTRY(attentionDecodeCombine),
             .bindings = {bufferBinding(0), bufferBinding(1), bufferBinding(2), bufferBinding(3),
                          bytesBinding<uint32_t>(4), bytesBinding<uint32_t>(5)},
             .constants = MORVA_ATTENTION_CONSTANTS);

#undef MORVA_ATTENTION_ENTRY
#undef MORVA_ATTENTION_CONSTANTS
#undef MORVA_ATTENTION_PARTIAL_BINDINGS

} // namespace morva::kernels
