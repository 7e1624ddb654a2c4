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

// The partial pass for every key/value head, each with its query heads, over every chunk: the
// entry point of both partial kernels, whose grids differ (attention_decode_partial: one thread
// group per (query head, chunk); attention_decode_gqa_swa_partial: per (key/value head, chunk),
// both chunk-major) but which do the same work, spread here over the pool one piece per item (see
// kmath::kAttentionPieceRows).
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
    thread_local kmath::CacheLineVector<float> query;
    query.resize(uint64_t{s.numQHeads} * kmath::attentionQueryStride(s.headDim));
    kmath::prepareAttentionQuery(args.buffer<const uint16_t>(0, uint64_t{s.numQHeads} * s.headDim).data(), s,
                                 query.data());
    const float* q = query.data();
    const uint32_t pieces = kmath::attentionPieces(s);
    thread_local kmath::CacheLineVector<float> slots;
    slots.resize(pieces > 1 ? uint64_t{s.chunks} * pieces * kmath::attentionPieceSlotFloats(s) : 0);
    std::vector<std::atomic<uint32_t>> piecesDone(s.chunks);
    // thread_local: the pool's threads would see their own, so they are handed the pointers.
    const kmath::AttentionPieceScratch scratch{slots.data(), piecesDone.data()};
    spreadOverPool(args, uint64_t{s.chunks} * pieces, [&](uint64_t begin, uint64_t end) {
        for (uint64_t item = begin; item < end; ++item)
            kmath::attentionPartialItem(q, k, v, rowStride, s, item, out, scratch, P);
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
