// GCC 12 warns inside its own AVX-512 headers (their "undefined" register idiom, GCC bug 105593).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include "MorvaEngine/Kernels/Prefill/PrefillInt4Gemm.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <immintrin.h>

#include "MorvaEngine/Infrastructure/Compute/ComputePool.hpp"
#include "MorvaEngine/Infrastructure/Compute/KernelAbi.hpp"
#include "MorvaEngine/Kernels/Quant/QuantizedDot.hpp"
#include "Platform/Check.hpp"

#define MORVA_AVX512_VNNI __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512vnni")))

namespace morva::kmath {
namespace {

constexpr std::uint32_t kGroup = 64;          // columns per quantization group
constexpr std::uint32_t kPairs = 32;          // column pairs per group
constexpr std::uint32_t kLanes = 16;          // input rows per AVX-512 register
constexpr std::uint32_t kWidest = 2 * kLanes; // input rows of the widest tile

const bool kHasVnni = __builtin_cpu_supports("avx512vnni");

// Weight rows per unpacked block: four rows by two registers of inputs keep every integer and
// float accumulator in registers.
constexpr std::uint32_t kRows = 4;

// A block of weight rows unpacked: word [r][g x 32 + k] holds the codes of columns 2k and 2k + 1 of
// group g as two 16-bit values (low half first), and the scales and biases in f32 ([r][g]). Rows
// past the weight are zeros.
struct UnpackedRows {
    CacheLineVector<std::int32_t> words;
    CacheLineVector<float> scales, biases;
};

void unpackRows(const AffineMatrix& w, std::uint32_t first, std::uint32_t count, UnpackedRows& u) {
    const std::uint32_t groups = w.columns / kGroup;
    const std::size_t perRow = std::size_t{groups} * kPairs;
    u.words.resize(kRows * perRow);
    u.scales.assign(std::size_t{kRows} * groups, 0.0f);
    u.biases.assign(std::size_t{kRows} * groups, 0.0f);
    const __m256i nibble = _mm256_set1_epi32(15);
    for (std::uint32_t r = 0; r < kRows; ++r) {
        std::int32_t* dst = u.words.data() + r * perRow;
        if (r >= count) {
            std::memset(dst, 0, perRow * sizeof(std::int32_t));
            continue;
        }
        const std::size_t row = std::size_t{first} + r;
        const std::uint8_t* src = w.codes + row * w.columns * w.bits / 8;
        if (w.bits == 8) {
            // Byte c holds column c: each 16-bit zero extension is one column, two to a word.
            for (std::size_t i = 0; i < perRow; i += 8)
                _mm256_storeu_si256(
                    reinterpret_cast<__m256i*>(dst + i),
                    _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i))));
        } else {
            // Byte k holds column 2k in its low nibble and 2k + 1 in its high one.
            for (std::size_t i = 0; i < perRow; i += 8) {
                const __m256i c =
                    _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + i)));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i),
                                    _mm256_or_si256(_mm256_and_si256(c, nibble),
                                                    _mm256_slli_epi32(_mm256_srli_epi32(c, 4), 16)));
            }
        }
        for (std::uint32_t g = 0; g < groups; ++g) {
            u.scales[std::size_t{r} * groups + g] = bf16ToFloat(w.scales[row * groups + g]);
            u.biases[std::size_t{r} * groups + g] = bf16ToFloat(w.biases[row * groups + g]);
        }
    }
}

// A tile's results: v[r][l] for row r of the block and input l of the tile.
template <int Lanes> struct TileOut { alignas(64) float v[kRows][Lanes]; };

// ---- scalar ----

template <int Lanes>
void tileScalar(const UnpackedRows& u, std::uint32_t groups, const AffineProductInputs& x,
                std::uint32_t first, TileOut<Lanes>& out) {
    float acc[kRows][Lanes] = {};
    for (std::uint32_t g = 0; g < groups; ++g) {
        std::int32_t dots[kRows][Lanes] = {};
        for (std::uint32_t k = 0; k < kPairs; ++k) {
            const std::int32_t* a = x.pairs.data() + (std::size_t{g} * kPairs + k) * x.stride + first;
            for (std::uint32_t r = 0; r < kRows; ++r) {
                const std::int32_t w = u.words[(std::size_t{r} * groups + g) * kPairs + k];
                for (int l = 0; l < Lanes; ++l)
                    dots[r][l] +=
                        (w & 0xFFFF) * static_cast<std::int16_t>(a[l] & 0xFFFF) +
                        (w >> 16) * static_cast<std::int16_t>(static_cast<std::uint32_t>(a[l]) >> 16);
            }
        }
        const float* steps = x.steps.data() + std::size_t{g} * x.stride + first;
        const float* sums = x.sums.data() + std::size_t{g} * x.stride + first;
        for (std::uint32_t r = 0; r < kRows; ++r) {
            const float s = u.scales[std::size_t{r} * groups + g], b = u.biases[std::size_t{r} * groups + g];
            for (int l = 0; l < Lanes; ++l) {
                acc[r][l] = std::fma(static_cast<float>(dots[r][l]), s * steps[l], acc[r][l]);
                acc[r][l] = std::fma(b, sums[l], acc[r][l]);
            }
        }
    }
    std::memcpy(out.v, acc, sizeof acc);
}

// ---- AVX2: eight input rows per register ----

void tileAvx2(const UnpackedRows& u, std::uint32_t groups, const AffineProductInputs& x, std::uint32_t first,
              TileOut<8>& out) {
    __m256 acc[kRows];
    for (std::uint32_t r = 0; r < kRows; ++r)
        acc[r] = _mm256_setzero_ps();
    for (std::uint32_t g = 0; g < groups; ++g) {
        __m256i dots[kRows];
        for (std::uint32_t r = 0; r < kRows; ++r)
            dots[r] = _mm256_setzero_si256();
        const std::int32_t* a0 = x.pairs.data() + std::size_t{g} * kPairs * x.stride + first;
#pragma GCC unroll 8
        for (std::uint32_t k = 0; k < kPairs; ++k) {
            const __m256i a =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a0 + std::size_t{k} * x.stride));
#pragma GCC unroll 4
            for (std::uint32_t r = 0; r < kRows; ++r) {
                const __m256i w = _mm256_set1_epi32(u.words[(std::size_t{r} * groups + g) * kPairs + k]);
                dots[r] = _mm256_add_epi32(dots[r], _mm256_madd_epi16(w, a));
            }
        }
        const std::size_t lanes = std::size_t{g} * x.stride + first;
        const __m256 steps = _mm256_loadu_ps(x.steps.data() + lanes),
                     sums = _mm256_loadu_ps(x.sums.data() + lanes);
        for (std::uint32_t r = 0; r < kRows; ++r) {
            const __m256 s = _mm256_set1_ps(u.scales[std::size_t{r} * groups + g]);
            const __m256 b = _mm256_set1_ps(u.biases[std::size_t{r} * groups + g]);
            acc[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(dots[r]), _mm256_mul_ps(s, steps), acc[r]);
            acc[r] = _mm256_fmadd_ps(b, sums, acc[r]);
        }
    }
    for (std::uint32_t r = 0; r < kRows; ++r)
        _mm256_store_ps(out.v[r], acc[r]);
}

// ---- AVX-512: sixteen input rows per register, B registers per tile ----

template <bool kVnni> MORVA_AVX512_VNNI inline __m512i dotStep(__m512i sum, __m512i w, __m512i a) noexcept {
    if constexpr (kVnni)
        return _mm512_dpwssd_epi32(sum, w, a);
    else
        return _mm512_add_epi32(sum, _mm512_madd_epi16(w, a));
}

template <int B, bool kVnni>
MORVA_AVX512_VNNI void tileAvx512(const UnpackedRows& u, std::uint32_t groups, const AffineProductInputs& x,
                                  std::uint32_t first, TileOut<B * kLanes>& out) {
    __m512 acc[kRows][B];
#pragma GCC unroll 4
    for (std::uint32_t r = 0; r < kRows; ++r)
#pragma GCC unroll 2
        for (int b = 0; b < B; ++b)
            acc[r][b] = _mm512_setzero_ps();
    const std::size_t stride = x.stride;
    for (std::uint32_t g = 0; g < groups; ++g) {
        __m512i dots[kRows][B];
#pragma GCC unroll 4
        for (std::uint32_t r = 0; r < kRows; ++r)
#pragma GCC unroll 2
            for (int b = 0; b < B; ++b)
                dots[r][b] = _mm512_setzero_si512();
        const std::int32_t* a0 = x.pairs.data() + std::size_t{g} * kPairs * stride + first;
        const std::int32_t* w0 = u.words.data() + std::size_t{g} * kPairs;
        const std::size_t rowWords = std::size_t{groups} * kPairs;
#pragma GCC unroll 8
        for (std::uint32_t k = 0; k < kPairs; ++k) {
            __m512i a[B];
#pragma GCC unroll 2
            for (int b = 0; b < B; ++b)
                a[b] = _mm512_loadu_si512(a0 + k * stride + b * kLanes);
#pragma GCC unroll 4
            for (std::uint32_t r = 0; r < kRows; ++r) {
                const __m512i w = _mm512_set1_epi32(w0[r * rowWords + k]);
#pragma GCC unroll 2
                for (int b = 0; b < B; ++b)
                    dots[r][b] = dotStep<kVnni>(dots[r][b], w, a[b]);
            }
        }
        const std::size_t lanes = std::size_t{g} * stride + first;
#pragma GCC unroll 4
        for (std::uint32_t r = 0; r < kRows; ++r) {
            const __m512 s = _mm512_set1_ps(u.scales[std::size_t{r} * groups + g]);
            const __m512 bias = _mm512_set1_ps(u.biases[std::size_t{r} * groups + g]);
#pragma GCC unroll 2
            for (int b = 0; b < B; ++b) {
                const __m512 steps = _mm512_loadu_ps(x.steps.data() + lanes + b * kLanes);
                const __m512 sums = _mm512_loadu_ps(x.sums.data() + lanes + b * kLanes);
                acc[r][b] =
                    _mm512_fmadd_ps(_mm512_cvtepi32_ps(dots[r][b]), _mm512_mul_ps(s, steps), acc[r][b]);
                acc[r][b] = _mm512_fmadd_ps(bias, sums, acc[r][b]);
            }
        }
    }
#pragma GCC unroll 4
    for (std::uint32_t r = 0; r < kRows; ++r)
#pragma GCC unroll 2
        for (int b = 0; b < B; ++b)
            _mm512_store_ps(out.v[r] + b * kLanes, acc[r][b]);
}

// Writes tile results for the rows and inputs that exist.
template <int Lanes>
void storeTile(const TileOut<Lanes>& t, std::uint32_t rows, std::uint32_t inputs, float* out,
               std::size_t outStride) {
    for (std::uint32_t l = 0; l < inputs; ++l)
        for (std::uint32_t r = 0; r < rows; ++r)
            out[l * outStride + r] = t.v[r][l];
}

// One unpacked block of rows against inputs [first, first + count).
void blockProduct(const UnpackedRows& u, std::uint32_t rows, std::uint32_t groups,
                  const AffineProductInputs& x, std::uint32_t first, std::uint32_t count, SimdPath path,
                  float* out, std::size_t outStride) {
    std::uint32_t done = 0;
    switch (path) {
    case SimdPath::avx512:
        while (done < count) {
            const std::uint32_t left = count - done;
            if (left > kLanes) {
                TileOut<2 * kLanes> t;
                kHasVnni ? tileAvx512<2, true>(u, groups, x, first + done, t)
                         : tileAvx512<2, false>(u, groups, x, first + done, t);
                storeTile(t, rows, std::min(left, 2 * kLanes), out + done * outStride, outStride);
                done += 2 * kLanes;
            } else {
                TileOut<kLanes> t;
                kHasVnni ? tileAvx512<1, true>(u, groups, x, first + done, t)
                         : tileAvx512<1, false>(u, groups, x, first + done, t);
                storeTile(t, rows, left, out + done * outStride, outStride);
                done += kLanes;
            }
        }
        return;
    case SimdPath::avx2:
        for (; done < count; done += 8) {
            TileOut<8> t;
            tileAvx2(u, groups, x, first + done, t);
            storeTile(t, rows, std::min(count - done, 8u), out + done * outStride, outStride);
        }
        return;
    case SimdPath::scalar:
        break;
    }
    for (; done < count; done += 8) {
        TileOut<8> t;
        tileScalar(u, groups, x, first + done, t);
        storeTile(t, rows, std::min(count - done, 8u), out + done * outStride, outStride);
    }
}

} // namespace

void AffineProductInputs::reset(std::uint32_t rowCount, std::uint32_t columnCount) {
    MORVA_CHECK_MSG(columnCount % kGroup == 0, "quantized product columns must be a multiple of 64");
    count = rowCount;
    columns = columnCount;
    stride = (rowCount + kLanes - 1) / kLanes * kLanes + kWidest;
    const std::size_t groups = columnCount / kGroup;
    pairs.assign(groups * kPairs * stride, 0);
    steps.assign(groups * stride, 0.0f);
    sums.assign(groups * stride, 0.0f);
}

void AffineProductInputs::prepareRow(std::uint32_t t, const std::uint16_t* x) {
    MORVA_CHECK_MSG(t < count, "quantized product input row out of range");
    thread_local CacheLineVector<std::int16_t> fixed;
    thread_local CacheLineVector<float> rowSteps, rowSums;
    const std::uint32_t groups = columns / kGroup;
    fixed.resize(columns);
    rowSteps.resize(groups);
    rowSums.resize(groups);
    quantizeFixed16(x, columns, fixed.data(), rowSteps.data(), rowSums.data());
    for (std::uint32_t g = 0; g < groups; ++g) {
        for (std::uint32_t k = 0; k < kPairs; ++k) {
            std::int32_t word;
            std::memcpy(&word, fixed.data() + g * kGroup + 2 * k, sizeof word);
            pairs[(std::size_t{g} * kPairs + k) * stride + t] = word;
        }
        steps[std::size_t{g} * stride + t] = rowSteps[g];
        sums[std::size_t{g} * stride + t] = rowSums[g];
    }
}

void affineProduct(const AffineMatrix& w, std::uint32_t firstRow, std::uint32_t rowCount,
                   const AffineProductInputs& x, std::uint32_t firstInput, std::uint32_t inputCount,
                   SimdPath path, float* out, std::size_t outStride) {
    MORVA_CHECK_MSG(w.columns == x.columns, "quantized product widths differ");
    MORVA_CHECK_MSG(w.bits == 4 || w.bits == 8, "quantized product codes must be 4 or 8 bits");
    MORVA_CHECK_MSG(std::uint64_t{firstInput} + inputCount <= x.count,
                    "quantized product inputs out of range");
    if (rowCount == 0 || inputCount == 0)
        return;
    thread_local UnpackedRows u;
    const std::uint32_t groups = w.columns / kGroup;
    for (std::uint32_t r = 0; r < rowCount; r += kRows) {
        const std::uint32_t rows = std::min(kRows, rowCount - r);
        unpackRows(w, firstRow + r, rows, u);
        blockProduct(u, rows, groups, x, firstInput, inputCount, path, out + r, outStride);
    }
}

void prefillInt4Gemm(const Int4GemmProblem& p, SimdPath path, ComputePool* pool) {
    MORVA_CHECK_MSG(p.columns % kGroup == 0, "int4 matrix columns must be a multiple of 64");
    if (p.count == 0 || p.rows == 0)
        return;
    // Prepared on the dispatching thread and read by every worker while the product runs.
    thread_local AffineProductInputs inputs;
    AffineProductInputs* const x = &inputs; // thread_local: the pool's threads would see their own
    x->reset(p.count, p.columns);
    spreadItems(pool, p.count, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t t = begin; t < end; ++t)
            x->prepareRow(static_cast<std::uint32_t>(t), p.x + t * p.columns);
    });
    const AffineMatrix w{p.weights, p.scales, p.biases, p.columns, 4};
    const std::uint64_t items = (p.rows + kRows - 1) / kRows;
    spreadItems(pool, items, [&](std::uint64_t begin, std::uint64_t end) {
        thread_local CacheLineVector<float> tile;
        tile.resize(std::size_t{p.count} * kRows);
        for (std::uint64_t i = begin; i < end; ++i) {
            const auto first = static_cast<std::uint32_t>(i * kRows);
            const std::uint32_t rows = std::min(kRows, p.rows - first);
            affineProduct(w, first, rows, *x, 0, p.count, path, tile.data(), kRows);
            for (std::uint32_t t = 0; t < p.count; ++t)
                for (std::uint32_t r = 0; r < rows; ++r)
                    p.y[std::size_t{t} * p.rows + first + r] = floatToHalf(tile[std::size_t{t} * kRows + r]);
        }
    });
}

void prefillInt4GemmKernel(const DispatchArgs& args, SimdPath path) {
    Int4GemmProblem p;
    p.count = args.bytes<std::uint32_t>(5);
    p.rows = args.bytes<std::uint32_t>(6);
    p.columns = args.bytes<std::uint32_t>(7);
    MORVA_CHECK_MSG(p.columns % kGroup == 0, "int4 matrix columns must be a multiple of 64");
    const std::uint64_t rows = p.rows, groups = p.columns / kGroup;
    p.weights = args.buffer<const std::uint8_t>(0, rows * p.columns / 2).data();
    p.scales = args.buffer<const std::uint16_t>(1, rows * groups).data();
    p.biases = args.buffer<const std::uint16_t>(2, rows * groups).data();
    p.x = args.buffer<const std::uint16_t>(3, std::uint64_t{p.count} * p.columns).data();
    p.y = args.buffer<std::uint16_t>(4, std::uint64_t{p.count} * p.rows).data();
    prefillInt4Gemm(p, path, args.pool);
}

} // namespace morva::kmath
