#pragma once
// Dot products of one affine-quantized weight row (groups of 64 columns, one BF16 scale and one
// BF16 bias per group) with a vector, the inner loop of every quantized GEMV.
//
// A row is sum over groups g of s_g * (codes_g . x_g) + b_g * sum(x_g). The vector is prepared once
// per dispatch: each group in 16-bit fixed point with its own step f_g (the group's largest
// magnitude maps to 32767) and its f32 sum S_g. A group's codes times its fixed values is an exact
// integer D_g, and the row is summed in f32 in one fixed order: group g adds into partial sum
// g mod 16 as
//     p = fma(float(D_g), s_g x f_g, p);  p = fma(b_g, S_g, p)
// (groups in increasing order), and the 16 partial sums are added pairwise, j with j + 8, then
// j + 4, j + 2 and j + 1 (hsum512's order). The prefill's matrix product (PrefillInt4Gemm.hpp)
// runs exactly these operations for each of its outputs, so a token's rows are the same to the bit
// whether decode or a prefill chunk computes them, and every SIMD path gives the scalar path's
// bits. The fixed point error (at most 1/65534 of the group's largest value per element) is far
// below FP16 output rounding.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "MorvaEngine/Infrastructure/ModelIO/Quantization.hpp"
#include "MorvaEngine/Kernels/Primitives/KernelMath.hpp"

namespace morva::kmath {

// The weight encoding's group width, in the kernels' index type.
inline constexpr std::uint32_t kQuantGroupSize = Quantization::groupSize;

struct QuantVector {
    std::uint32_t n = 0;
    // The dispatch this vector was last prepared for (0: none). A dispatch's inputs cannot change
    // while it runs, so a kernel keeps one QuantVector per worker thread and prepares it once per
    // dispatch, not once per group range: pass the dispatch's serial and the work is skipped when
    // this thread already prepared the same vector for it.
    std::uint64_t dispatch = 0;
    const void* source = nullptr;
    CacheLineVector<float> groupSums;    // per group
    CacheLineVector<std::int16_t> fixed; // per group, in the order the SIMD paths unpack codes
    CacheLineVector<float> fixedScales;  // per group: value = fixed x scale
    // 4-bit rows only, and only on processors with the AVX-512 8-bit dot-product instruction; per
    // pair of groups (the last pair padded with zeros): the fixed values split
    // into their low bytes (unsigned) and high bytes (signed), for the 8-bit dot-product path.
    // A pair is four runs of 64 bytes: low bytes of the even columns of both groups, low bytes of
    // the odd columns, then the high bytes in the same order; within a run, the first group's 32
    // columns come first.
    CacheLineVector<std::uint8_t> fixedBytePairs;

    // For 4-bit rows: each group's fixed values hold the low-nibble columns (2j) first, then the
    // high-nibble ones (2j + 1). For 8-bit rows: column order.
    // Whether this vector already holds `x` (count values) prepared for `dispatch` (never for 0).
    bool preparedFor(const void* x, std::uint32_t count, std::uint64_t forDispatch) const noexcept;

    // `dispatch` 0 always prepares.
    void prepareInt4(const std::uint16_t* x, std::uint32_t count, std::uint64_t dispatch = 0);
    void prepareInt4(const float* x, std::uint32_t count, std::uint64_t dispatch = 0);
    void prepareInt8(const std::uint16_t* x, std::uint32_t count, std::uint64_t dispatch = 0);
    void prepareInt8(const float* x, std::uint32_t count, std::uint64_t dispatch = 0);
};

// The 16-bit fixed point of QuantVector for n FP16 values (n a multiple of 64), in column order:
// `fixed` n values, `fixedScales` and `groupSums` one per group. The same rounding as the vectors'
// preparation, for products that lay their inputs out otherwise.
void quantizeFixed16(const std::uint16_t* x, std::uint32_t n, std::int16_t* fixed, float* fixedScales,
                     float* groupSums) noexcept;

// One quantized row: packed codes and its BF16 scales and biases (one per 64 columns).
struct QuantRow {
    const std::uint8_t* codes = nullptr;
    const std::uint16_t* scales = nullptr;
    const std::uint16_t* biases = nullptr;
};

// Asks for a row's codes, scales and biases ahead of use. Quantized rows are short runs from
// several arrays that the hardware prefetchers follow poorly; GEMVs call this a few rows ahead.
inline void prefetchQuantRow(const void* codes, std::size_t codeBytes, const std::uint16_t* scales,
                             const std::uint16_t* biases, std::size_t groups) noexcept {
    auto lines = [](const void* p, std::size_t bytes) {
        for (std::size_t o = 0; o < bytes; o += 64)
            prefetchLine(static_cast<const char*>(p) + o);
    };
    lines(codes, codeBytes);
    lines(scales, groups * 2);
    lines(biases, groups * 2);
}

// Rows ahead at which the GEMV loops prefetch, and at which they touch the page of the codes
// (see touchPage) so that the prefetches find its translation.
inline constexpr std::uint64_t kPrefetchRowsAhead = 4;
inline constexpr std::uint64_t kTouchRowsAhead = 2 * kPrefetchRowsAhead;

// The 16 partial sums of a row added in their fixed order, `add` adding two: j with j + 8, then
// j + 4, j + 2 and j + 1. For lanes of several rows side by side as well as for one row's floats.
template <class T, class Add> inline T addPartials(const T (&p)[16], Add add) {
    T t[8], u[4];
    for (int j = 0; j < 8; ++j)
        t[j] = add(p[j], p[j + 8]);
    for (int j = 0; j < 4; ++j)
        u[j] = add(t[j], t[j + 4]);
    return add(add(u[0], u[2]), add(u[1], u[3]));
}

// One row: `codes` points at the row's packed codes, `scales`/`biases` at its n/64 BF16 values.
float dotInt4Row(const std::uint8_t* codes, const std::uint16_t* scales, const std::uint16_t* biases,
                 const QuantVector& x, SimdPath path) noexcept;
float dotInt8Row(const std::uint8_t* codes, const std::uint16_t* scales, const std::uint16_t* biases,
                 const QuantVector& x, SimdPath path) noexcept;

// Rows [first, end) of a 4-bit matrix of `rows` rows (x.n columns; row r at w + r x n/2, its
// scales and biases at s and b + r x n/64) against x, in order: out(r, dot) for each. One row at a
// time keeps each thread's reads one sequential stream, which this machine serves fastest from
// memory (two rows per dot, though cheaper in cache, read slower); the software prefetch a few
// rows ahead covers the scales and biases and the first lines of each new page, and runs on past
// `end` into the rows the same thread usually takes next.
template <class Out>
inline void forEachInt4RowDot(const std::uint8_t* w, const std::uint16_t* s, const std::uint16_t* b,
                              const QuantVector& x, std::uint64_t rows, std::uint64_t first,
                              std::uint64_t end, SimdPath path, Out&& out) {
    const std::uint64_t rowBytes = x.n / 2, groups = x.n / kQuantGroupSize;
    for (std::uint64_t r = first; r < end; ++r) {
        if (const std::uint64_t far = r + kTouchRowsAhead; far < rows)
            touchPage(w + far * rowBytes);
        if (const std::uint64_t ahead = r + kPrefetchRowsAhead; ahead < rows)
            prefetchQuantRow(w + ahead * rowBytes, rowBytes, s + ahead * groups, b + ahead * groups, groups);
        out(r, dotInt4Row(w + r * rowBytes, s + r * groups, b + r * groups, x, path));
    }
}

} // namespace morva::kmath
