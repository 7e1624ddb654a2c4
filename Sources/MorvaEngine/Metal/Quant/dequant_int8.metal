// Kernel module "dequant_int8": affine 8-bit quantized matrix kernels.
// Kernel source for the CPU compute device, compiled as C++ (see
// Infrastructure/Compute/KernelSource.hpp for how a kernel is written and registered).
// The ten main modules form one unit in a fixed order, so this one may use what earlier ones declare.

namespace morva::kernels {

// Row `row` of an 8-bit matrix of n columns against a prepared vector.
static float int8RowDot(const uint8_t* w, const uint16_t* s, const uint16_t* b, uint64_t row,
                        const kmath::QuantVector& x, SimdPath p) {
    const uint64_t groups = x.n / kmath::kQuantGroupSize;
    return kmath::dotInt8Row(w + row * x.n, s + row * groups, b + row * groups, x, p);
}

// y = W x with 8-bit weights, 8 rows per thread group. Constants 70/71 (m, n) when 72 is set.
template <SimdPath P> static void dequantInt8Gemv(const DispatchArgs& args, GroupRange groups) {
    const bool shaped = args.constantBool(72);
    const uint32_t m = shaped ? args.constantUInt(70) : args.bytes<uint32_t>(5);
    const uint32_t n = shaped ? args.constantUInt(71) : args.bytes<uint32_t>(6);
    MORVA_CHECK_MSG(n % kmath::kQuantGroupSize == 0, "int8 GEMV columns must be a multiple of 64");
    const uint64_t gpr = n / kmath::kQuantGroupSize;
    auto w = args.buffer<const uint8_t>(0, uint64_t{m} * n);
    auto s = args.buffer<const uint16_t>(1, m * gpr);
    auto b = args.buffer<const uint16_t>(2, m * gpr);
    auto y = args.buffer<uint16_t>(4, m);
    thread_local kmath::QuantVector prepared;
    prepared.prepareInt8(args.buffer<const uint16_t>(3, n).data(), n, args.dispatchSerial);
    const uint64_t end = std::min<uint64_t>(groups.end * 8, m);
    for (uint64_t r = groups.begin * 8; r < end; ++r) {
        if (const uint64_t far = r + kmath::kTouchRowsAhead; far < end)
            kmath::touchPage(w.data() + far * n);
        if (const uint64_t ahead = r + kmath::kPrefetchRowsAhead; ahead < end)
            kmath::prefetchQuantRow(w.data() + ahead * n, n, s.data() + ahead * gpr, b.data() + ahead * gpr,
                                    gpr);
        y[r] = kmath::floatToHalf(int8RowDot(w.data(), s.data(), b.data(), r, prepared, P));
    }
}

MORVA_KERNEL(dequant_int8_gemv_simd,
             .entry = {.scalar = dequantInt8Gemv<SimdPath::scalar>,
                       .avx2 = dequantInt8Gemv<SimdPath::avx2>,
                       .avx512 = dequantInt8Gemv<SimdPath::avx512>},
             .bindings = {bufferBinding(0), bufferBinding(1), bufferBinding(2), bufferBinding(3),
                          bufferBinding(4), bytesBinding<uint32_t>(5), bytesBinding<uint32_t>(6)},
             .constants = {uintConstant(70), uintConstant(71), boolConstant(72)});

// The 8-bit shared expert's first half: act[r] = gelu_tanh(gate_r . x) x (up_r . x), 8 rows per
// thread group (constant 73, the rows per group, is 8 whenever it is set). Constants 70/71 are
// (I, d) when 72 is set.
template <SimdPath P> static void sharedInt8GateUpAct(const DispatchArgs& args, GroupRange groups) {
    const bool shaped = args.constantBool(72);
    const uint32_t rows = shaped ? args.constantUInt(70) : args.bytes<uint32_t>(8);
    const uint32_t d = shaped ? args.constantUInt(71) : args.bytes<uint32_t>(9);
    MORVA_CHECK_MSG(d % kmath::kQuantGroupSize == 0, "shared expert width must be a multiple of 64");
    const uint64_t gpr = d / kmath::kQuantGroupSize;
    auto gw = args.buffer<const uint8_t>(0, uint64_t{rows} * d);
    auto gs = args.buffer<const uint16_t>(1, rows * gpr);
    auto gb = args.buffer<const uint16_t>(2, rows * gpr);
    auto uw = args.buffer<const uint8_t>(3, uint64_t{rows} * d);
    auto us = args.buffer<const uint16_t>(4, rows * gpr);
    auto ub = args.buffer<const uint16_t>(5, rows * gpr);
    auto act = args.buffer<uint16_t>(7, rows);
    thread_local kmath::QuantVector prepared;
    prepared.prepareInt8(args.buffer<const uint16_t>(6, d).data(), d, args.dispatchSerial);
    const uint64_t end = std::min<uint64_t>(groups.end * 8, rows);
    for (uint64_t r = groups.begin * 8; r < end; ++r) {
        if (const uint64_t far = r + kmath::kTouchRowsAhead; far < end) {
            kmath::touchPage(gw.data() + far * d);
            kmath::touchPage(uw.data() + far * d);
        }
        if (const uint64_t ahead = r + 2; ahead < end) {
            kmath::prefetchQuantRow(gw.data() + ahead * d, d, gs.data() + ahead * gpr,
                                    gb.data() + ahead * gpr, gpr);
            kmath::prefetchQuantRow(uw.data() + ahead * d, d, us.data() + ahead * gpr,
                                    ub.data() + ahead * gpr, gpr);
        }
        const float g = int8RowDot(gw.data(), gs.data(), gb.data(), r, prepared, P);
        const float u = int8RowDot(uw.data(), us.data(), ub.data(), r, prepared, P);
        act[r] = kmath::floatToHalf(kmath::geluTanh(g) * u);
    }
}

MORVA_KERNEL(shared_int8_gate_up_act_simd,
             .entry = {.scalar = sharedInt8GateUpAct<SimdPath::scalar>,
                       .avx2 = sharedInt8GateUpAct<SimdPath::avx2>,
                       .avx512 = sharedInt8GateUpAct<SimdPath::avx512>},
             .bindings = {bufferBinding(0), bufferBinding(1), bufferBinding(2), bufferBinding(3),
                          bufferBinding(4), bufferBinding(5), bufferBinding(6), bufferBinding(7),
                          bytesBinding<uint32_t>(8), bytesBinding<uint32_t>(9)},
             .constants = {uintConstant(70), uintConstant(71), boolConstant(72), uintConstant(73)});

} // namespace morva::kernels
