#pragma once
// The affine-quantized matrix product of prefill: many input rows against one weight in the
// model's format (4-bit or 8-bit codes, one BF16 scale s and bias b per group of 64 columns of a
// row). The projections of a chunk, the shared expert and the routed-expert tiles all run it.
//
// Each output element is what the decode dot (QuantizedDot.hpp) computes for that row and input,
// bit for bit: the input is rounded to the same 16-bit fixed point per group of 64
// (quantizeFixed16: the group's largest magnitude maps to 32767, one f32 step f per group), every
// group's integer dot of 64 codes by 64 fixed values is exact, and the f32 sum runs the decode
// dot's operations in its order: group g adds s f (codes . fixed) and then b sum(x) into partial
// sum g mod 16 with one fused multiply-add each, and the 16 partial sums are added pairwise at the
// end (addPartials). Every path (AVX-512 with the 16-bit dot-product instruction, AVX2, scalar)
// does the same, so all paths, every thread count and a token computed by decode give the same
// bits.
//
// How it is computed: the input rows are prepared once per product, transposed so that sixteen
// rows sit side by side, one pair of columns per 32-bit lane. Weight rows are taken a few at a
// time and their codes unpacked once to one pair of 16-bit codes per 32-bit word; each word is
// broadcast against sixteen input rows in one multiply-add of 16-bit pairs into 32-bit sums. With
// AVX-512, the last eight or fewer inputs (a routed expert's usual run) go against two weight rows
// per register instead, so that a short run still fills every lane.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "MorvaEngine/Infrastructure/Compute/ComputePool.hpp"
#include "MorvaEngine/Kernels/Primitives/KernelMath.hpp"

namespace morva {
struct DispatchArgs;
} // namespace morva

namespace morva::kmath {

// body(begin, end) over [0, count) in chunks of one item on `pool`, or at once on this thread when
// it is null: how the products spread their work items.
template <class Body> void spreadItems(ComputePool* pool, std::uint64_t count, Body&& body) {
    if (pool)
        pool->parallelFor(count, 1, body);
    else
        body(0, count);
}

// Input rows prepared for int4Product: `count` rows of `columns` values (a multiple of 64).
struct AffineProductInputs {
    std::uint32_t count = 0, columns = 0;
    // Words between one column pair and the next: the row count rounded up to 16, plus room for a
    // whole tile past the last row (zeros), so that a tile may start at any row.
    std::uint32_t stride = 0;
    // Word (g x 32 + k) x stride + t: two columns of group g of row t, as two 16-bit fixed values
    // (low half first); which two is the order the weight codes unpack in most cheaply.
    CacheLineVector<std::int32_t> pairs;
    CacheLineVector<float> steps; // (g x stride + t): one fixed step of group g of row t
    CacheLineVector<float> sums;  // (g x stride + t): the f32 sum of group g of row t

    // Sizes for `rowCount` rows of `columnCount` values, to be prepared.
    void reset(std::uint32_t rowCount, std::uint32_t columnCount);

    // Rounds every row into place, rowOf(t) giving row t (`columns` FP16 values), on `pool` (null:
    // on this thread). The work items are blocks of 16 rows by a few groups: each writes whole
    // cache lines, so no two workers ever write the same line.
    template <class RowOf> void prepare(ComputePool* pool, RowOf&& rowOf) {
        const std::uint32_t blocks = (count + kPrepareRows - 1) / kPrepareRows, groups = columns / 64;
        const std::uint32_t perItem = kPrepareGroups, spans = (groups + perItem - 1) / perItem;
        spreadItems(pool, std::uint64_t{blocks} * spans, [&](std::uint64_t begin, std::uint64_t end) {
            for (std::uint64_t item = begin; item < end; ++item) {
                const auto first = static_cast<std::uint32_t>(item / spans * kPrepareRows);
                const auto firstGroup = static_cast<std::uint32_t>(item % spans * perItem);
                const std::uint32_t n = std::min(kPrepareRows, count - first);
                const std::uint16_t* rows[kPrepareRows];
                for (std::uint32_t i = 0; i < n; ++i)
                    rows[i] = rowOf(first + i);
                prepareItem(first, n, rows, firstGroup, std::min(perItem, groups - firstGroup));
            }
        });
    }

  private:
    static constexpr std::uint32_t kPrepareRows = 16, kPrepareGroups = 4;
    // Rows [first, first + n) (first a multiple of 16, n at most 16), groups [firstGroup,
    // firstGroup + groupCount).
    void prepareItem(std::uint32_t first, std::uint32_t n, const std::uint16_t* const* rows,
                     std::uint32_t firstGroup, std::uint32_t groupCount);
};

// A quantized weight: row r's codes at codes + r x columns x bits / 8 (4-bit: column 2k in the
// low nibble of byte k, 2k + 1 in the high one), its scales and biases at scales and
// biases + r x columns / 64.
struct AffineMatrix {
    const std::uint8_t* codes = nullptr;
    const std::uint16_t* scales = nullptr;
    const std::uint16_t* biases = nullptr;
    std::uint32_t columns = 0;
    std::uint32_t bits = 4; // 4 or 8
};

// out[v x outStride + r] = weight row (firstRow + r) . input row (firstInput + v), for r <
// rowCount and v < inputCount, on this thread.
void affineProduct(const AffineMatrix& weight, std::uint32_t firstRow, std::uint32_t rowCount,
                   const AffineProductInputs& inputs, std::uint32_t firstInput, std::uint32_t inputCount,
                   SimdPath path, float* out, std::size_t outStride);

struct Int4GemmProblem {
    const std::uint8_t* weights = nullptr; // rows x columns / 2 bytes
    const std::uint16_t* scales = nullptr; // rows x columns / 64 BF16
    const std::uint16_t* biases = nullptr; // rows x columns / 64 BF16
    const std::uint16_t* x = nullptr;      // count x columns FP16
    std::uint16_t* y = nullptr;            // count x rows FP16
    std::uint32_t count = 0;
    std::uint32_t rows = 0;
    std::uint32_t columns = 0; // a multiple of 64
};

// y[t][r] = W[r] . x[t], rounded to FP16, on `pool` (null: on this thread). Results do not depend
// on the pool's size.
void prefillInt4Gemm(const Int4GemmProblem& problem, SimdPath path, ComputePool* pool);

// The product as a kernel runs it on the device's pool: buffers 0-2 the weight's codes, scales
// and biases, 3 x, 4 y; bytes 5 count, 6 rows, 7 columns. Shared by the block and the
// tensor-operation kernels, which differ only in their grids.
void prefillInt4GemmKernel(const DispatchArgs& args, SimdPath path);

} // namespace morva::kmath
