/*
 * Scalar reference math: BF16 widening, whole-matrix affine quantization built on Quantization's
 * per-row routines, dequantization back to dense floats, double-accumulated matrix-vector
 * products, RMS norm, tanh GELU and split-half rotary embedding. quantizeMatrix quantizes row by
 * row and then dequantizes its own stored codes into `dense`, so a gemv over `dense` reflects what
 * the quantized bytes mean rather than the input values. affineGemv takes the same route:
 * dequantize first, then the dense gemv. No state is kept between calls.
 */
#include "Support/Reference/ReferenceMath.hpp"

#include <cmath>
#include <cstring>

#include "MorvaEngine/Infrastructure/ModelIO/Quantization.hpp"
#include "Platform/Check.hpp"

namespace morva::reference {

std::vector<float> bf16Floats(std::span<const uint16_t> bits) {
    std::vector<float> out(bits.size());
    for (size_t i = 0; i < bits.size(); ++i)
        out[i] = Quantization::bf16ToFloat(bits[i]);
    return out;
}

// Scales and biases are appended as raw 2-byte patterns in host byte order. For example, 4-bit
// codes for 2 rows of 64 columns take 64 bytes, with one group per row. The 4 scale bytes then
// start at 64 and the 4 bias bytes at 68, matching scalesOffset and biasesOffset.
std::vector<uint8_t> QuantMatrix::blob() const {
    std::vector<uint8_t> b(codes);
    for (const auto* v : {&scales, &biases}) {
        const size_t at = b.size();
        b.resize(at + v->size() * 2);
        std::memcpy(b.data() + at, v->data(), v->size() * 2);
    }
    return b;
}

QuantMatrix quantizeMatrix(unsigned bits, uint32_t rows, uint32_t cols, std::span<const float> values) {
    MORVA_CHECK(bits == 4 || bits == 8);
    MORVA_CHECK(values.size() == uint64_t{rows} * cols);
    QuantMatrix m;
    m.bits = bits;
    m.rows = rows;
    m.cols = cols;
    // Rows are concatenated in order, so row r's groups start at r times the groups per row in
    // scales and biases, which is the layout dequantizeAffine reads back.
    const auto append = [&](const auto& row) {
        m.codes.insert(m.codes.end(), row.packed.begin(), row.packed.end());
        m.scales.insert(m.scales.end(), row.scales.begin(), row.scales.end());
        m.biases.insert(m.biases.end(), row.biases.begin(), row.biases.end());
    };
    for (uint32_t r = 0; r < rows; ++r) {
        const auto row = values.subspan(uint64_t{r} * cols, cols);
        if (bits == 4)
            append(Quantization::quantizeInt4Affine(row));
        else
            append(Quantization::quantizeInt8Affine(row));
    }
    // `dense` holds the round-tripped values, not `values`, so a reference computed from it
    // carries the same quantization error as the engine's weights.
    m.dense = dequantizeAffine(bits, m.codes, m.scales, m.biases, rows, cols);
    return m;
}

// Values are drawn row-major from `rng`, so the same generator state, shape and sigma give the
// same matrix.
QuantMatrix randomQuantMatrix(unsigned bits, uint32_t rows, uint32_t cols, std::mt19937& rng, float sigma) {
    std::normal_distribution<float> d(0.0f, sigma);
    std::vector<float> values(uint64_t{rows} * cols);
    for (auto& v : values)
        v = d(rng);
    return quantizeMatrix(bits, rows, cols, values);
}

std::vector<float> dequantizeAffine(unsigned bits, std::span<const uint8_t> codes,
                                    std::span<const uint16_t> scales, std::span<const uint16_t> biases,
                                    uint64_t m, uint64_t n) {
    MORVA_CHECK(bits == 4 || bits == 8);
    MORVA_CHECK_MSG(n % Quantization::groupSize == 0, "affine rows hold whole groups");
    // Two 4-bit codes share a byte. With a group size of 64, n = 128 gives 64 code bytes and 2
    // groups per row at 4 bits, or 128 bytes at 8 bits.
    const uint64_t rowBytes = bits == 4 ? n / 2 : n;
    const uint64_t groups = n / Quantization::groupSize;
    // The spans may be longer than needed; only the first m rows of each are read.
    MORVA_CHECK(codes.size() >= m * rowBytes && scales.size() >= m * groups && biases.size() >= m * groups);
    std::vector<float> out;
    out.reserve(m * n);
    for (uint64_t r = 0; r < m; ++r) {
        const auto rowCodes = codes.subspan(r * rowBytes, rowBytes);
        const auto rowScales = scales.subspan(r * groups, groups);
        const auto rowBiases = biases.subspan(r * groups, groups);
        const auto count = static_cast<int64_t>(n);
        const std::vector<float> row =
            bits == 4 ? Quantization::dequantizeInt4Affine(rowCodes, rowScales, rowBiases, count)
                      : Quantization::dequantizeInt8Affine(rowCodes, rowScales, rowBiases, count);
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

// Each row is summed in column order in double with no reordering, so results do not depend on the
// machine. `x` may be longer than n; only its first n entries are used.
std::vector<double> gemv(std::span<const float> w, uint64_t m, uint64_t n, std::span<const float> x) {
    MORVA_CHECK(w.size() >= m * n && x.size() >= n);
    std::vector<double> y(m);
    for (uint64_t r = 0; r < m; ++r) {
        double sum = 0;
        for (uint64_t c = 0; c < n; ++c)
            sum += static_cast<double>(w[r * n + c]) * static_cast<double>(x[c]);
        y[r] = sum;
    }
    return y;
}

std::vector<double> affineGemv(unsigned bits, std::span<const uint8_t> codes,
                               std::span<const uint16_t> scales, std::span<const uint16_t> biases,
                               std::span<const float> x, uint64_t m, uint64_t n) {
    return gemv(dequantizeAffine(bits, codes, scales, biases, m, n), m, n, x);
}

// For example, x = {3, 4} with eps 0 has mean square 12.5, so both entries are multiplied by
// 1/sqrt(12.5), about 0.283, giving about {0.849, 1.131} before the weight.
std::vector<float> rmsNorm(std::span<const float> x, std::span<const float> weight, float eps) {
    MORVA_CHECK(!x.empty());
    MORVA_CHECK(weight.empty() || weight.size() == x.size());
    double squares = 0;
    for (float v : x)
        squares += static_cast<double>(v) * v;
    double inverse = 1.0 / std::sqrt(squares / static_cast<double>(x.size()) + static_cast<double>(eps));
    std::vector<float> y(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        // The weight is applied to the double `scaled`, and only the final product is rounded to
        // float.
        double scaled = x[i] * inverse;
        y[i] = static_cast<float>(weight.empty() ? scaled : scaled * weight[i]);
    }
    return y;
}

float geluTanh(float x) {
    const double k = std::sqrt(2.0 / 3.14159265358979323846);
    double v = x;
    return static_cast<float>(0.5 * v * (1.0 + std::tanh(k * (v + 0.044715 * v * v * v))));
}

// For example, with headDim 8, rotatedPairs 2, denominator 8 and theta 10000, pair 1 (elements 1
// and 5) turns by position times 10000^(-0.25), that is 0.1 x position, while pairs 2 and 3 stay
// as they are.
void ropeNeox(std::span<float> head, uint64_t rotatedPairs, uint64_t position, double theta,
              uint64_t denominator) {
    uint64_t half = head.size() / 2;
    MORVA_CHECK(head.size() % 2 == 0 && rotatedPairs <= half && denominator > 0);
    for (uint64_t j = 0; j < rotatedPairs; ++j) {
        double angle = static_cast<double>(position) *
                       std::pow(theta, -2.0 * static_cast<double>(j) / static_cast<double>(denominator));
        // Both elements of the pair are read before either is written, because each new value
        // needs both old ones.
        double a = head[j], b = head[j + half];
        head[j] = static_cast<float>(a * std::cos(angle) - b * std::sin(angle));
        head[j + half] = static_cast<float>(a * std::sin(angle) + b * std::cos(angle));
    }
}

} // namespace morva::reference
