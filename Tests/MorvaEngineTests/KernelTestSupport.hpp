#pragma once
// Shared pieces of the decode-kernel tests: a context per thread count, buffers from vectors,
// random quantized matrices made with the reference quantizer, and the comparison rule (2 FP16 ulp
// of the expected value plus 1e-3 of the output's scale).

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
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
#include "MorvaEngine/Infrastructure/ModelIO/Quantization.hpp"

namespace morva::kerneltest {

// One context per thread count (0: every processor), built on first use and kept.
inline MetalContext& context(unsigned threads = 0) {
    static std::map<unsigned, std::unique_ptr<MetalContext>> contexts;
    auto& slot = contexts[threads];
    if (!slot) {
        ComputeDevice::Options options;
        options.threads = threads;
        slot = std::make_unique<MetalContext>(ComputeDevice::create(options), ResourceBundle::module());
    }
    return *slot;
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

// A row-major quantized matrix in the model's format, with its dequantized values.
struct QuantMatrix {
    unsigned bits = 4;
    uint32_t rows = 0, cols = 0;
    std::vector<uint8_t> codes;
    std::vector<uint16_t> scales, biases;
    std::vector<float> dense; // dequantized with the reference quantizer

    // Packed as one blob: codes, then scales, then biases (each 2-byte aligned).
    std::vector<uint8_t> blob() const {
        std::vector<uint8_t> b(codes);
        auto append = [&](const std::vector<uint16_t>& v) {
            const size_t at = b.size();
            b.resize(at + v.size() * 2);
            std::memcpy(b.data() + at, v.data(), v.size() * 2);
        };
        append(scales);
        append(biases);
        return b;
    }
    uint64_t scalesOffset() const { return codes.size(); }
    uint64_t biasesOffset() const { return codes.size() + scales.size() * 2; }
};

// Random weights of about `sigma`, quantized row by row with the reference quantizer.
inline QuantMatrix randomQuantMatrix(unsigned bits, uint32_t rows, uint32_t cols, std::mt19937& rng,
                                     float sigma = 0.05f) {
    QuantMatrix m;
    m.bits = bits;
    m.rows = rows;
    m.cols = cols;
    std::normal_distribution<float> d(0.0f, sigma);
    std::vector<float> row(cols);
    for (uint32_t r = 0; r < rows; ++r) {
        for (auto& v : row)
            v = d(rng);
        if (bits == 4) {
            auto q = Quantization::quantizeInt4Affine(row);
            m.codes.insert(m.codes.end(), q.packed.begin(), q.packed.end());
            m.scales.insert(m.scales.end(), q.scales.begin(), q.scales.end());
            m.biases.insert(m.biases.end(), q.biases.begin(), q.biases.end());
            auto back = Quantization::dequantizeInt4Affine(q, cols);
            m.dense.insert(m.dense.end(), back.begin(), back.end());
        } else {
            auto q = Quantization::quantizeInt8Affine(row);
            m.codes.insert(m.codes.end(), q.packed.begin(), q.packed.end());
            m.scales.insert(m.scales.end(), q.scales.begin(), q.scales.end());
            m.biases.insert(m.biases.end(), q.biases.begin(), q.biases.end());
            auto back = Quantization::dequantizeInt8Affine(q, cols);
            m.dense.insert(m.dense.end(), back.begin(), back.end());
        }
    }
    return m;
}

// y = W x in double from the dequantized values.
inline std::vector<double> referenceGemv(const QuantMatrix& w, const std::vector<float>& x) {
    std::vector<double> y(w.rows, 0.0);
    for (uint32_t r = 0; r < w.rows; ++r) {
        double s = 0.0;
        for (uint32_t c = 0; c < w.cols; ++c)
            s += static_cast<double>(w.dense[size_t{r} * w.cols + c]) * x[c];
        y[r] = s;
    }
    return y;
}

// Distance between FP16 neighbours at `value`.
inline double halfUlp(double value) {
    double a = std::fabs(value);
    if (a < 6.103515625e-05)
        return 5.960464477539063e-08; // subnormal spacing
    return std::ldexp(1.0, std::ilogb(a) - 10);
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
