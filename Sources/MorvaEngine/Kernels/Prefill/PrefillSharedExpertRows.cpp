/*
 * Computes the shared expert for every row of a chunk on the CPU, in two stages. The first stage
 * prepares the input rows once, splits the intermediate dimension into 32-row items, and for each
 * item runs the gate and up projections over all rows and writes the gelu product into a dense
 * FP16 activation buffer. The second stage prepares those activations as inputs, splits the hidden
 * dimension into 16-row items, runs the down projection and writes FP16 output rows. The kernel
 * form unpacks dispatch arguments, checks them, and builds the three matrices from buffer triples.
 * Scratch space is thread_local and reused across calls.
 */
#include "MorvaEngine/Kernels/Prefill/PrefillSharedExpertRows.hpp"

#include <algorithm>

#include "MorvaEngine/Infrastructure/Compute/ComputePool.hpp"
#include "MorvaEngine/Infrastructure/Compute/KernelAbi.hpp"
#include "MorvaEngine/Kernels/MoE/RoutedExpertMath.hpp"
#include "Platform/Check.hpp"

namespace morva::kmath {
namespace {

// Output rows per work item: a gate-and-up item reads 2 x 32 weight rows against every input row,
// a down item 16.
constexpr std::uint32_t kGateUpRows = 32;
constexpr std::uint32_t kDownRows = 16;

// Prepares `count` rows (row t at rows + t x stride) into `inputs`, spread over the pool.
void prepareRows(AffineProductInputs& inputs, const std::uint16_t* rows, std::uint64_t stride,
                 std::uint32_t count, std::uint32_t columns, ComputePool* pool) {
    // Sizes the inputs for `count` rows of `columns` values before `prepare` fills them row by
    // row.
    inputs.reset(count, columns);
    // The stride is in 16-bit elements: with a stride of 3072, row 2 starts at rows + 6144.
    inputs.prepare(pool, [&](std::uint32_t t) { return rows + t * stride; });
}

} // namespace

void prefillSharedExpertRows(const SharedExpertRows& p, SimdPath path, ComputePool* pool) {
    // An empty chunk leaves y untouched and never resizes the scratch.
    if (p.count == 0)
        return;
    // Kept on the dispatching thread and reached by the workers through these references.
    thread_local AffineProductInputs ownInputs, ownActInputs;
    thread_local CacheLineVector<std::uint16_t> ownActivations;
    AffineProductInputs &inputs = ownInputs, &actInputs = ownActInputs;
    CacheLineVector<std::uint16_t>& act = ownActivations;
    // Dense activations, row t at t x intermediate: the first stage writes each item's column
    // slice here and the second stage reads it back.
    act.resize(std::size_t{p.count} * p.intermediate);
    prepareRows(inputs, p.x, p.xStride, p.count, p.hidden, pool);
    // There are ceil(intermediate / 32) items, e.g. 88 for an intermediate of 2816. Each item
    // writes its own columns of every activation row, so no two items write the same element.
    spreadItems(pool, (p.intermediate + kGateUpRows - 1) / kGateUpRows,
                [&](std::uint64_t begin, std::uint64_t end) {
                    // Per-worker scratch laid out n values per row, so row t starts at t x n,
                    // matching the offsets below.
                    thread_local CacheLineVector<float> gate, up;
                    gate.resize(std::size_t{p.count} * kGateUpRows);
                    up.resize(std::size_t{p.count} * kGateUpRows);
                    for (std::uint64_t i = begin; i < end; ++i) {
                        const auto first = static_cast<std::uint32_t>(i * kGateUpRows);
                        // When intermediate is not a multiple of 32, the last item is short: an
                        // intermediate of 100 gives items at 0, 32, 64 and 96, and the last has n
                        // = 4. The kernel form's multiple-of-64 check keeps n at 32.
                        const std::uint32_t n = std::min(kGateUpRows, p.intermediate - first);
                        affineProduct(p.gate, first, n, inputs, 0, p.count, path, gate.data(), n);
                        affineProduct(p.up, first, n, inputs, 0, p.count, path, up.data(), n);
                        // Only 4-bit weights round gate and up through FP16. Each value becomes
                        // the nearest FP16 value, as float, before the gelu.
                        if (p.gate.bits == 4) // the decode expert's 4-bit projections write FP16 rows
                            for (std::size_t j = 0; j < std::size_t{p.count} * n; ++j) {
                                gate[j] = halfToFloat(floatToHalf(gate[j]));
                                up[j] = halfToFloat(floatToHalf(up[j]));
                            }
                        // The decode expert's activation is the scalar gelu on every processor.
                        for (std::uint32_t t = 0; t < p.count; ++t)
                            geluTanhProducts(gate.data() + std::size_t{t} * n, up.data() + std::size_t{t} * n,
                                             act.data() + std::size_t{t} * p.intermediate + first, n,
                                             SimdPath::scalar);
                    }
                });
    // Reads act as filled by the stage above, with a row stride and width both equal to
    // intermediate.
    prepareRows(actInputs, act.data(), p.intermediate, p.count, p.intermediate, pool);
    // There are ceil(hidden / 16) items. Each writes columns first..first+n of every y row, so
    // items never write the same output element.
    spreadItems(pool, (p.hidden + kDownRows - 1) / kDownRows, [&](std::uint64_t begin, std::uint64_t end) {
        thread_local CacheLineVector<float> out;
        out.resize(std::size_t{p.count} * kDownRows);
        for (std::uint64_t i = begin; i < end; ++i) {
            const auto first = static_cast<std::uint32_t>(i * kDownRows);
            const std::uint32_t n = std::min(kDownRows, p.hidden - first);
            affineProduct(p.down, first, n, actInputs, 0, p.count, path, out.data(), n);
            // Each output row is rounded to FP16 into y at t x yStride + first, which leaves any
            // elements between hidden and yStride untouched.
            for (std::uint32_t t = 0; t < p.count; ++t)
                floatToHalf(out.data() + std::size_t{t} * n, p.y + t * p.yStride + first, n);
        }
    });
}

void prefillSharedExpertKernel(const DispatchArgs& args, SimdPath path) {
    SharedExpertRows p;
    p.count = args.bytes<std::uint32_t>(11);
    p.hidden = args.bytes<std::uint32_t>(12);
    p.intermediate = args.bytes<std::uint32_t>(13);
    const std::uint32_t bits = args.bytes<std::uint32_t>(14);
    p.xStride = args.bytes<std::uint32_t>(15);
    p.yStride = args.bytes<std::uint32_t>(16);
    // Any width other than 4 or 8 stops the process before any buffer is read.
    MORVA_CHECK_MSG(bits == 4 || bits == 8, "shared expert codes must be 4 or 8 bits");
    MORVA_CHECK_MSG(p.hidden % kQuantGroupSize == 0 && p.intermediate % kQuantGroupSize == 0,
                    "shared expert sizes must be multiples of 64");
    // A nonzero count keeps (count - 1) below from wrapping, and strides of at least hidden keep
    // consecutive rows from overlapping.
    MORVA_CHECK_MSG(p.count != 0 && p.xStride >= p.hidden && p.yStride >= p.hidden,
                    "shared expert rows overlap");
    // Widened to 64 bits so that rows x columns cannot overflow 32-bit arithmetic inside `matrix`.
    const std::uint64_t inter = p.intermediate, hidden = p.hidden;
    // Buffers first, first+1 and first+2 hold the codes, scales and biases, with one scale and one
    // bias per group. For example, 2816 x 1024 at 4 bits needs 1,441,792 code bytes and 45,056
    // groups.
    auto matrix = [&](std::uint32_t first, std::uint64_t rows, std::uint64_t columns) {
        const std::uint64_t groups = rows * columns / kQuantGroupSize;
        return AffineMatrix{args.buffer<const std::uint8_t>(first, rows * columns * bits / 8).data(),
                            args.buffer<const std::uint16_t>(first + 1, groups).data(),
                            args.buffer<const std::uint16_t>(first + 2, groups).data(),
                            static_cast<std::uint32_t>(columns), bits};
    };
    p.gate = matrix(0, inter, hidden);
    p.up = matrix(3, inter, hidden);
    p.down = matrix(6, hidden, inter);
    // The last row starts at (count - 1) x stride and needs hidden values: a count of 4, a stride
    // of 1100 and a hidden size of 1024 need 4324 elements.
    p.x = args.buffer<const std::uint16_t>(9, (p.count - 1) * p.xStride + hidden).data();
    p.y = args.buffer<std::uint16_t>(10, (p.count - 1) * p.yStride + hidden).data();
    prefillSharedExpertRows(p, path, args.pool);
}

} // namespace morva::kmath
