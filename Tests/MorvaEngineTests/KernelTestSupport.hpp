#pragma once
// Shared pieces of the decode-kernel tests: a context per thread count, buffers from vectors,
// random quantized matrices from the reference, and the comparison rule (2 FP16 ulp
// of the expected value plus 1e-3 of the output's scale).

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "MorvaEngine/Infrastructure/Compute/CommandQueue.hpp"
#include "MorvaEngine/Infrastructure/Compute/ComputeDevice.hpp"
#include "MorvaEngine/Infrastructure/Compute/CpuIsa.hpp"
#include "MorvaEngine/Infrastructure/Compute/Float16.hpp"
#include "MorvaEngine/Infrastructure/Metal/MetalContext.hpp"
#include "Support/ComputeContexts.hpp"
#include "Support/Reference/ReferenceMath.hpp"

namespace morva::kerneltest {

// One context per thread count (0: every processor), built on first use and kept.
inline MetalContext& context(unsigned threads = 0) {
    return test::computeContext(threads);
}

// A context whose device denies the tensor-operation family: the fallback paths production does
// not take. Built on first use and kept.
inline MetalContext& deniedTensorOpsContext() {
    static MetalContext* ctx = [] {
        std::shared_ptr<ComputeDevice> device = ComputeDevice::create({});
        device->claimTensorOpFamilyForTesting(false);
        return new MetalContext(device, ResourceBundle::module());
    }();
    return *ctx;
}

// Runs `encode` on a fresh command buffer of `ctx`, commits and waits; fails the test on an error.
template <class Encode> void run(MetalContext& ctx, Encode&& encode) {
    std::shared_ptr<CommandBuffer> cb = ctx.queue()->commandBuffer();
    ASSERT_TRUE(cb);
    encode(*cb);
    cb->commit();
    cb->waitUntilCompleted();
    ASSERT_FALSE(cb->error().has_value()) << cb->error()->what();
}

// Forces kernels down to `isa` for the life of the guard.
struct IsaGuard {
    explicit IsaGuard(CpuIsa isa) { forceCpuIsaForTesting(isa); }
    ~IsaGuard() { forceCpuIsaForTesting(std::nullopt); }
};

template <class T> ComputeBufferRef bufferOf(const std::vector<T>& values, uint64_t extraBytes = 0) {
    ComputeBufferRef b = context().device()->newBuffer(values.size() * sizeof(T) + extraBytes + 1);
    std::memcpy(b->contents(), values.data(), values.size() * sizeof(T));
    return b;
}
inline ComputeBufferRef zeroBuffer(uint64_t bytes) {
    return context().device()->newBuffer(bytes + 1);
}

template <class T>
std::vector<T> read(const ComputeBufferRef& buffer, uint64_t count, uint64_t byteOffset = 0) {
    std::vector<T> out(count);
    std::memcpy(out.data(), static_cast<const std::byte*>(buffer->contents()) + byteOffset,
                count * sizeof(T));
    return out;
}

inline std::vector<float> halvesToFloats(const std::vector<uint16_t>& h) {
    std::vector<float> f(h.size());
    for (size_t i = 0; i < h.size(); ++i)
        f[i] = halfToFloat(h[i]);
    return f;
}

inline std::vector<uint16_t> randomHalves(size_t n, std::mt19937& rng, float sigma = 1.0f) {
    std::normal_distribution<float> d(0.0f, sigma);
    std::vector<uint16_t> v(n);
    for (auto& x : v)
        x = floatToHalf(d(rng));
    return v;
}

inline std::vector<uint16_t> randomBF16(size_t n, std::mt19937& rng, float mean, float sigma) {
    std::normal_distribution<float> d(mean, sigma);
    std::vector<uint16_t> v(n);
    for (auto& x : v)
        x = floatToBfloat16(d(rng));
    return v;
}

using reference::QuantMatrix;
using reference::randomQuantMatrix;

// Distance between FP16 neighbours at `value`.
inline double halfUlp(double value) {
    double a = std::fabs(value);
    if (a < 6.103515625e-05)
        return 5.960464477539063e-08; // subnormal spacing
    return std::ldexp(1.0, std::ilogb(a) - 10);
}

// Whether two FP16 vectors agree as one result rounded after f32 sums taken in different orders:
// each element on the same or a neighbouring FP16 value, or apart by at most 1e-5 of the largest
// magnitude (the f32 rounding of the sums' large terms, which decides near zero).
inline ::testing::AssertionResult halvesAgree(const std::vector<uint16_t>& got,
                                              const std::vector<uint16_t>& want) {
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << "size " << got.size() << " vs " << want.size();
    float largest = 0.0f;
    for (uint16_t h : want)
        largest = std::max(largest, std::fabs(halfToFloat(h)));
    // FP16 bit patterns in value order: negatives below zero, both zeros at 0.
    auto ordinal = [](uint16_t h) { return h & 0x8000 ? -int(h & 0x7FFF) : int(h); };
    for (size_t i = 0; i < got.size(); ++i)
        if (std::abs(ordinal(got[i]) - ordinal(want[i])) > 1 &&
            !(std::fabs(halfToFloat(got[i]) - halfToFloat(want[i])) <= 1e-5f * largest))
            return ::testing::AssertionFailure() << "element " << i << ": " << halfToFloat(got[i]) << " vs "
                                                 << halfToFloat(want[i]) << " (largest " << largest << ")";
    return ::testing::AssertionSuccess();
}

inline double scaleOf(const std::vector<double>& v) {
    double s = 0.0;
    for (double x : v)
        s = std::max(s, std::fabs(x));
    return s;
}

// Every output within 2 FP16 ulp of the expected value plus 1e-3 of the output's scale.
inline ::testing::AssertionResult nearAll(const std::vector<float>& got, const std::vector<double>& want,
                                          double extraRelative = 0.0) {
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << "size " << got.size() << " vs " << want.size();
    const double scale = scaleOf(want);
    for (size_t i = 0; i < got.size(); ++i) {
        const double tol = 2.0 * halfUlp(want[i]) + 1e-3 * scale + extraRelative * scale;
        if (!(std::fabs(got[i] - want[i]) <= tol))
            return ::testing::AssertionFailure()
                   << "element " << i << ": got " << got[i] << ", want " << want[i] << " (tolerance " << tol
                   << ", scale " << scale << ")";
    }
    return ::testing::AssertionSuccess();
}

inline std::vector<double> toDouble(const std::vector<float>& v) {
    return {v.begin(), v.end()};
}

} // namespace morva::kerneltest
