#pragma once
// The math of split-KV decode attention: a partial pass scores chunks of the cached positions for
// the query heads that share one key/value head, and a combine pass merges the chunks of a head.
//
// Partial results of (query head h, chunk c) live at entry h * chunks + c: one running maximum,
// one denominator and one head-dimension vector of unnormalized output. An empty chunk leaves
// maximum -inf and denominator 0, which the combine skips.
//
// Prefill attention computes every query row with these same functions, split the same way, so a
// row of a prefill chunk is to the bit what a decode step at its position computes.

#include <atomic>
#include <cstdint>

#include "MorvaEngine/Kernels/Primitives/KernelMath.hpp"

namespace morva::kmath {

struct DecodeAttentionShape {
    std::uint32_t headDim = 0;
    std::uint32_t numQHeads = 0;
    std::uint32_t numKVHeads = 0;
    std::uint32_t length = 0;      // L: positions written so far, the current one included
    std::uint32_t windowStart = 0; // first attended position
    std::uint32_t tokensPerChunk = 0;
    std::uint32_t chunks = 0;
    std::uint32_t ringCapacity = 0; // 0: position p lives in slot p; else in slot p % ringCapacity
    float scale = 1.0f;
    // Whether the partial pass asks for rows ahead of its reads (decode's rows come from memory;
    // prefill's, read again for every query row, often from the processor's caches, where asking
    // costs more than it brings). Leaves every sum as it is.
    bool readAhead = true;
};

// How the attention of the token at position length - 1 is split: positions [windowStart, length)
// in `chunks` runs of tokensPerChunk (the last ones shorter or empty). Full attention: up to 16
// chunks of every position. Sliding: the last `window` positions, in up to 16 chunks when 3 or
// more query heads share a key/value head, else in up to 8 x the query group (each key/value head's
// chunks then feed fewer heads). A function of the shape and the length, never of the thread count.
// Stops the process on a shape the kernels cannot take.
struct AttentionSplit {
    std::uint32_t windowStart = 0;
    std::uint32_t chunks = 0;
    std::uint32_t tokensPerChunk = 0;
};
AttentionSplit attentionSplit(bool fullAttention, std::uint32_t window, std::uint32_t length,
                              std::uint32_t numQHeads, std::uint32_t numKVHeads, std::uint32_t headDim);

// A chunk of more than kAttentionPieceRows positions is scored in pieces of that many (the last one
// shorter), and the pieces, not the chunks, are the items of the partial pass: a layer has at most
// 16 chunks, which leave threads idle wherever the thread count does not divide them, and the pass
// is bound by its arithmetic, so a thread on a slower processor held up the whole pass. At
// L = 16,384 this measured 10-25 % faster on 6 and 7 threads and 2-25 % on 8 (most when the
// processors' speeds differ most), and within noise on one. The split depends only on the shape.
constexpr std::uint32_t kAttentionPieceRows = 512;

// Pieces per chunk (1: the chunks are scored whole).
std::uint32_t attentionPieces(const DecodeAttentionShape& shape);

struct AttentionPartials {
    float* maxima;
    float* denominators;
    float* outputs;
};

// Where a partial pass keeps the pieces of its chunks while chunks have more than one: slot
// (chunk x pieces + piece) of attentionPieceSlotFloats floats each (the piece's maxima, denominators,
// then outputs, for every query head), and per chunk the pieces done, zero before the pass.
struct AttentionPieceScratch {
    float* slots = nullptr;
    std::atomic<std::uint32_t>* piecesDone = nullptr;
};
std::uint64_t attentionPieceSlotFloats(const DecodeAttentionShape& shape);

// The query as the partial pass reads it: the FP16 query heads `q` (query-head-major) in f32, head h
// at h x attentionQueryStride(headDim) floats of `query`, which is 64-byte aligned and holds
// numQHeads x that stride. Converted once per token for all of its items.
std::uint32_t attentionQueryStride(std::uint32_t headDim);
void prepareAttentionQuery(const std::uint16_t* q, const DecodeAttentionShape& shape, float* query);

// Item `item` of the partial pass, one of chunks x attentionPieces(shape), taken by any thread in
// any order: scores piece item % pieces of chunk item / pieces for every key/value head, each for
// the numQHeads / numKVHeads query heads that read it. `query` is the prepared query,
// `kCache`/`vCache` the layer's rows of `rowStride` bytes (key/value-head-major FP16 within a row),
// read whole and in address order. A whole chunk goes to its entries
// in `out`; a piece goes to its slot, and whichever item finishes a chunk's last piece merges the
// chunk's pieces, in order, into the entries.
void attentionPartialItem(const float* query, const std::uint8_t* kCache, const std::uint8_t* vCache,
                          std::uint64_t rowStride, const DecodeAttentionShape& shape, std::uint64_t item,
                          const AttentionPartials& out, const AttentionPieceScratch& pieces, SimdPath path);

// Merges the `chunks` partial results of `head` and writes its FP16 output (headDim values).
void attentionCombineHead(const float* maxima, const float* denominators, const float* outputs,
                          std::uint32_t headDim, std::uint32_t chunks, std::uint32_t head, std::uint16_t* out,
                          SimdPath path);

} // namespace morva::kmath
