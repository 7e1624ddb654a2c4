// Kernel module "dequant_int4": affine 4-bit quantized matrix kernels (GEMV, embedding lookup).
// Kernel source for the CPU compute device, compiled as C++ (see
// Infrastructure/Compute/KernelSource.hpp for how a kernel is written and registered).
// The ten main modules form one unit in a fixed order, so this one may use what earlier ones declare.

#include "MorvaEngine/Kernels/Quant/QuantizedDot.hpp"

namespace morva::kernels {

using kmath::SimdPath;

// Vectors are prepared per worker thread and group range (kmath::QuantVector), so a dispatch's
// ranges never share mutable state.

// Rows [first, end) of y = W x for a 4-bit matrix of `rows` rows and x.n columns; the FP16
// results go to y[row].
template <SimdPath P>
static void int4GemvRows(const uint8_t* w, const uint16_t* s, const uint16_t* b, const kmath::QuantVector& x,
                         uint64_t rows, uint64_t first, uint64_t end, uint16_t* y) {
    kmath::forEachInt4RowDot(w, s, b, x, rows, first, end, P,
                             [&](uint64_t r, float dot) { y[r] = kmath::floatToHalf(dot); });
}

// y = W x, 8 rows per thread group. Constants 20/21 (m, n) replace bytes 5/6 when 22 is set.
template <SimdPath P> static void dequantInt4Gemv(const DispatchArgs& args, GroupRange groups) {
    const bool shaped = args.constantBool(22);
    const uint32_t m = shaped ? args.constantUInt(20) : args.bytes<uint32_t>(5);
    const uint32_t n = shaped ? args.constantUInt(21) : args.bytes<uint32_t>(6);
    MORVA_CHECK_MSG(n % kmath::kQuantGroupSize == 0, "int4 GEMV columns must be a multiple of 64");
    const uint64_t groupsPerRow = n / kmath::kQuantGroupSize;
    auto w = args.buffer<const uint8_t>(0, uint64_t{m} * n / 2);
    auto s = args.buffer<const uint16_t>(1, uint64_t{m} * groupsPerRow);
    auto b = args.buffer<const uint16_t>(2, uint64_t{m} * groupsPerRow);
    auto x = args.buffer<const uint16_t>(3, n);
    auto y = args.buffer<uint16_t>(4, m);
    thread_local kmath::QuantVector prepared;
    prepared.prepareInt4(x.data(), n, args.dispatchSerial);
    const uint64_t first = std::min<uint64_t>(groups.begin * 8, m),
                   end = std::min<uint64_t>(groups.end * 8, m);
    int4GemvRows<P>(w.data(), s.data(), b.data(), prepared, m, first, end, y.data());
}

MORVA_KERNEL(dequant_int4_gemv_simd,
             .entry = {.scalar = dequantInt4Gemv<SimdPath::scalar>,
                       .avx2 = dequantInt4Gemv<SimdPath::avx2>,
                       .avx512 = dequantInt4Gemv<SimdPath::avx512>},
             .bindings = {bufferBinding(0), bufferBinding(1), bufferBinding(2), bufferBinding(3),
                          bufferBinding(4), bytesBinding<uint32_t>(5), bytesBinding<uint32_t>(6)},
             .constants = {uintConstant(20), uintConstant(21), boolConstant(22)},
             .maxTotalThreadsPerThreadgroup = 512);

// Q, K and V projections of one hidden state in one dispatch: output rows are numbered q, then k,
// then v, 8 per thread group; q goes to buffer 10, k and v to the current cache slot (11, 12).
template <SimdPath P> static void dequantInt4QkvGemv(const DispatchArgs& args, GroupRange groups) {
    const bool shaped = args.constantBool(26);
    const uint32_t qRows = shaped ? args.constantUInt(23) : args.bytes<uint32_t>(13);
    const uint32_t kvRows = shaped ? args.constantUInt(24) : args.bytes<uint32_t>(14);
    const uint32_t n = shaped ? args.constantUInt(25) : args.bytes<uint32_t>(15);
    MORVA_CHECK_MSG(n % kmath::kQuantGroupSize == 0, "QKV GEMV columns must be a multiple of 64");
    const uint64_t gpr = n / kmath::kQuantGroupSize;
    thread_local kmath::QuantVector prepared;
    prepared.prepareInt4(args.buffer<const uint16_t>(9, n).data(), n, args.dispatchSerial);
    const uint64_t total = uint64_t{qRows} + 2ull * kvRows;
    const uint64_t first = std::min<uint64_t>(groups.begin * 8, total),
                   end = std::min<uint64_t>(groups.end * 8, total);
    // The three projections, each over its own slice of the output row numbers.
    const uint64_t starts[3] = {0, qRows, uint64_t{qRows} + kvRows};
    const uint32_t counts[3] = {qRows, kvRows, kvRows};
    for (uint32_t part = 0; part < 3; ++part) {
        uint64_t lo = std::max(first, starts[part]), hi = std::min(end, starts[part] + counts[part]);
        if (lo >= hi)
            continue;
        const uint32_t rows = counts[part];
        auto w = args.buffer<const uint8_t>(part * 3, uint64_t{rows} * n / 2);
        auto s = args.buffer<const uint16_t>(part * 3 + 1, rows * gpr);
        auto b = args.buffer<const uint16_t>(part * 3 + 2, rows * gpr);
        auto y = args.buffer<uint16_t>(10 + part, rows);
        int4GemvRows<P>(w.data(), s.data(), b.data(), prepared, rows, lo - starts[part], hi - starts[part],
                        y.data());
    }
}

MORVA_KERNEL(dequant_int4_qkv_gemv_simd,
             .entry = {.scalar = dequantInt4QkvGemv<SimdPath::scalar>,
                       .avx2 = dequantInt4QkvGemv<SimdPath::avx2>,
                       .avx512 = dequantInt4QkvGemv<SimdPath::avx512>},
             .bindings = {bufferBinding(0), bufferBinding(1), bufferBinding(2), bufferBinding(3),
                          bufferBinding(4), bufferBinding(5), bufferBinding(6), bufferBinding(7),
                          bufferBinding(8), bufferBinding(9), bufferBinding(10), bufferBinding(11),
                          bufferBinding(12), bytesBinding<uint32_t>(13), bytesBinding<uint32_t>(14),
                          bytesBinding<uint32_t>(15)},
             .constants = {uintConstant(23), uintConstant(24), uintConstant(25), boolConstant(26)},
             .maxTotalThreadsPerThreadgroup = 512);

// Element (row, i) of a 4-bit affine matrix of d columns: scale x code + bias.
static inline float int4AffineElement(const uint8_t* w, const uint16_t* s, const uint16_t* b, uint64_t row,
                                      uint64_t i, uint64_t d) {
    const uint8_t byte = w[row * d / 2 + i / 2];
    const float code = static_cast<float>((i & 1) ? byte >> 4 : byte & 15);
    const uint64_t group = row * (d / kmath::kQuantGroupSize) + i / kmath::kQuantGroupSize;
    return kmath::bf16ToFloat(s[group]) * code + kmath::bf16ToFloat(b[group]);
}

// hidden[i] = (scale x code + bias of row `token`, column i) x sqrt(d), one thread per column.
static void embedLookupInt4(const DispatchArgs& args, GroupRange groups) {
    const uint32_t token = args.bytes<uint32_t>(4);
    const uint32_t d = args.bytes<uint32_t>(5);
    const float embedScale = args.bytes<float>(6);
    MORVA_CHECK_MSG(d % kmath::kQuantGroupSize == 0, "embedding width must be a multiple of 64");
    const uint64_t gpr = d / kmath::kQuantGroupSize;
    auto w = args.buffer<const uint8_t>(0, (uint64_t{token} + 1) * d / 2);
    auto s = args.buffer<const uint16_t>(1, (uint64_t{token} + 1) * gpr);
    auto b = args.buffer<const uint16_t>(2, (uint64_t{token} + 1) * gpr);
    auto hidden = args.buffer<uint16_t>(3, d);
    const uint64_t width = args.threadsPerThreadgroup.width;
    for (uint64_t g = groups.begin; g < groups.end; ++g) {
        const uint64_t end = std::min<uint64_t>((g + 1) * width, d);
        for (uint64_t i = g * width; i < end; ++i)
            hidden[i] =
                kmath::floatToHalf(int4AffineElement(w.data(), s.data(), b.data(), token, i, d) * embedScale);
    }
}

MORVA_KERNEL(embed_lookup_int4, .entry = {.scalar = embedLookupInt4},
             .bindings = {bufferBinding(0), bufferBinding(1), bufferBinding(2), bufferBinding(3),
                          bytesBinding<uint32_t>(4), bytesBinding<uint32_t>(5), bytesBinding<float>(6)});

} // namespace morva::kernels
