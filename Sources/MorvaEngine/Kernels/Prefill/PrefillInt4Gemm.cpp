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
#include "MorvaEngine/Kernels/Primitives/Avx512Math.hpp"
#include "Platform/Check.hpp"

#define MORVA_AVX512_VNNI __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512vnni")))

namespace morva::kmath {
namespace {

constexpr std::uint32_t kGroup = 64;     // columns per quantization group
constexpr std::uint32_t kSteps = 16;     // four-column steps per group
constexpr std::uint32_t kBlockRows = 16; // input rows per vector (one per 32-bit lane)

const bool kHasVnni = __builtin_cpu_supports("avx512vnni");

// The input rows quantized to 8 bits. Input rows go in blocks of 16, one per 32-bit lane; the
// bytes of step k (columns 4k .. 4k + 3) of group g of block b are the 64 bytes at
// ((g x 16 + k) x blocks + b) x 64, lane l holding its row's four columns. Steps and sums are per
// (group, block, lane). Rows past `count` in the last block are zeros.
struct QuantizedRows {
    std::uint32_t blocks = 0;
    CacheLineVector<std::int8_t> codes;
    CacheLineVector<float> steps; // dx: a code times its step is the input value
    CacheLineVector<float> sums;  // sum of each group's 64 codes times its step

    std::size_t codeIndex(std::uint32_t g, std::uint32_t k, std::uint32_t block) const noexcept {
        return ((std::size_t{g} * kSteps + k) * blocks + block) * 64;
    }
    std::size_t laneIndex(std::uint32_t g, std::uint32_t block) const noexcept {
        return (std::size_t{g} * blocks + block) * kBlockRows;
    }
};

inline float hmax8(__m256 v) noexcept {
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_movehdup_ps(m));
    return _mm_cvtss_f32(m);
}

// Quantizes input row t into `q`. AVX2 is the build's baseline, so every path shares this one
// preparation and its exact results.
void quantizeRow(const std::uint16_t* x, std::uint32_t t, std::uint32_t groups, QuantizedRows& q) {
    const std::uint32_t block = t / kBlockRows, lane = t % kBlockRows;
    const __m256 signBit = _mm256_set1_ps(-0.0f);
    for (std::uint32_t g = 0; g < groups; ++g) {
        __m256 v[8], top = _mm256_setzero_ps();
        for (int i = 0; i < 8; ++i) {
            v[i] = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + g * kGroup + 8 * i)));
            top = _mm256_max_ps(top, _mm256_andnot_ps(signBit, v[i]));
        }
        const float largest = hmax8(top);
        const __m256 inverse = _mm256_set1_ps(largest > 0.0f ? 127.0f / largest : 0.0f);
        alignas(32) std::int32_t codes[kGroup];
        for (int i = 0; i < 8; ++i)
            _mm256_store_si256(reinterpret_cast<__m256i*>(codes + 8 * i),
                               _mm256_cvtps_epi32(_mm256_mul_ps(v[i], inverse))); // nearest even
        std::int32_t codeSum = 0;
        for (std::uint32_t k = 0; k < kSteps; ++k) {
            std::int8_t* dst = q.codes.data() + q.codeIndex(g, k, block) + lane * 4;
            for (std::uint32_t j = 0; j < 4; ++j) {
                dst[j] = static_cast<std::int8_t>(std::clamp(codes[4 * k + j], -127, 127));
                codeSum += dst[j];
            }
        }
        const float step = largest / 127.0f;
        q.steps[q.laneIndex(g, block) + lane] = step;
        q.sums[q.laneIndex(g, block) + lane] = step * static_cast<float>(codeSum);
    }
}

// One block of weight rows unpacked for the tiles: codes one byte per column, row-major, and the
// scales and biases in f32 ([row][group]). Rows past the matrix are zeros.
struct UnpackedRows {
    CacheLineVector<std::uint8_t> codes;
    CacheLineVector<float> scales, biases;
};

void unpackRows(const Int4GemmProblem& p, std::uint32_t first, std::uint32_t count, std::uint32_t blockRows,
                UnpackedRows& u) {
    const std::uint32_t groups = p.columns / kGroup;
    u.codes.resize(std::size_t{blockRows} * p.columns);
    u.scales.assign(std::size_t{blockRows} * groups, 0.0f);
    u.biases.assign(std::size_t{blockRows} * groups, 0.0f);
    const __m256i nibble = _mm256_set1_epi8(15);
    for (std::uint32_t r = 0; r < blockRows; ++r) {
        std::uint8_t* dst = u.codes.data() + static_cast<std::size_t>(r) * p.columns;
        if (r >= count) {
            std::memset(dst, 0, p.columns);
            continue;
        }
        const std::size_t row = std::size_t{first} + r;
        const std::uint8_t* src = p.weights + row * (p.columns / 2);
        for (std::uint32_t g = 0; g < groups; ++g) {
            // Byte m holds column 2m in its low nibble and 2m + 1 in its high one.
            const __m256i packed = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + g * 32));
            const __m256i lo = _mm256_and_si256(packed, nibble);
            const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(packed, 4), nibble);
            const __m256i a = _mm256_unpacklo_epi8(lo, hi), b = _mm256_unpackhi_epi8(lo, hi);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + g * kGroup),
                                _mm256_permute2x128_si256(a, b, 0x20));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + g * kGroup + 32),
                                _mm256_permute2x128_si256(a, b, 0x31));
            u.scales[static_cast<std::size_t>(r) * groups + g] = bf16ToFloat(p.scales[row * groups + g]);
            u.biases[static_cast<std::size_t>(r) * groups + g] = bf16ToFloat(p.biases[row * groups + g]);
        }
    }
}

inline std::int32_t loadDword(const std::uint8_t* p) noexcept {
    std::int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// A tile's results: out[r][l] for row r of the weight block and input row l of the tile's blocks.
template <int R, int Lanes> struct TileOut { alignas(64) float v[R][Lanes]; };

// ---- scalar ----

template <int R>
void tileScalar(const UnpackedRows& u, std::uint32_t columns, const QuantizedRows& q, std::uint32_t block,
                TileOut<R, kBlockRows>& out) {
    const std::uint32_t groups = columns / kGroup;
    float acc[R][kBlockRows] = {};
    for (std::uint32_t g = 0; g < groups; ++g) {
        std::int32_t dots[R][kBlockRows] = {};
        for (std::uint32_t k = 0; k < kSteps; ++k) {
            const std::int8_t* a = q.codes.data() + q.codeIndex(g, k, block);
            for (int r = 0; r < R; ++r) {
                const std::uint8_t* w =
                    u.codes.data() + static_cast<std::size_t>(r) * columns + g * kGroup + 4 * k;
                for (std::uint32_t l = 0; l < kBlockRows; ++l)
                    for (std::uint32_t j = 0; j < 4; ++j)
                        dots[r][l] += std::int32_t{w[j]} * std::int32_t{a[4 * l + j]};
            }
        }
        const float* dx = q.steps.data() + q.laneIndex(g, block);
        const float* sx = q.sums.data() + q.laneIndex(g, block);
        for (int r = 0; r < R; ++r) {
            const float s = u.scales[static_cast<std::size_t>(r) * groups + g],
                        b = u.biases[static_cast<std::size_t>(r) * groups + g];
            for (std::uint32_t l = 0; l < kBlockRows; ++l) {
                acc[r][l] = std::fma(static_cast<float>(dots[r][l]), s * dx[l], acc[r][l]);
                acc[r][l] = std::fma(b, sx[l], acc[r][l]);
            }
        }
    }
    std::memcpy(out.v, acc, sizeof acc);
}

// ---- AVX2: eight input rows per vector (half a block) ----

template <int R>
void tileAvx2(const UnpackedRows& u, std::uint32_t columns, const QuantizedRows& q, std::uint32_t block,
              std::uint32_t half, TileOut<R, 8>& out) {
    const std::uint32_t groups = columns / kGroup;
    const __m256i ones = _mm256_set1_epi16(1);
    __m256 acc[R];
    for (int r = 0; r < R; ++r)
        acc[r] = _mm256_setzero_ps();
    for (std::uint32_t g = 0; g < groups; ++g) {
        __m256i dots[R];
        for (int r = 0; r < R; ++r)
            dots[r] = _mm256_setzero_si256();
        const std::uint8_t* w = u.codes.data() + g * kGroup;
#pragma GCC unroll 16
        for (std::uint32_t k = 0; k < kSteps; ++k) {
            const __m256i a = _mm256_load_si256(
                reinterpret_cast<const __m256i*>(q.codes.data() + q.codeIndex(g, k, block) + half * 32));
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r) {
                // u8 x s8 pairs summed into 16 bits (at most 2 x 15 x 127, no saturation), then pairs.
                const __m256i wb =
                    _mm256_set1_epi32(loadDword(w + static_cast<std::size_t>(r) * columns + 4 * k));
                dots[r] = _mm256_add_epi32(dots[r], _mm256_madd_epi16(_mm256_maddubs_epi16(wb, a), ones));
            }
        }
        const std::size_t lanes = q.laneIndex(g, block) + half * 8;
        const __m256 dx = _mm256_load_ps(q.steps.data() + lanes), sx = _mm256_load_ps(q.sums.data() + lanes);
        for (int r = 0; r < R; ++r) {
            const __m256 s = _mm256_set1_ps(u.scales[static_cast<std::size_t>(r) * groups + g]);
            const __m256 b = _mm256_set1_ps(u.biases[static_cast<std::size_t>(r) * groups + g]);
            acc[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(dots[r]), _mm256_mul_ps(s, dx), acc[r]);
            acc[r] = _mm256_fmadd_ps(b, sx, acc[r]);
        }
    }
    for (int r = 0; r < R; ++r)
        _mm256_store_ps(out.v[r], acc[r]);
}

// ---- AVX-512: sixteen input rows per vector, B blocks per tile ----

template <bool kVnni> MORVA_AVX512_VNNI inline __m512i dotStep(__m512i sum, __m512i w, __m512i a) noexcept {
    if constexpr (kVnni)
        return _mm512_dpbusd_epi32(sum, w, a);
    else
        return _mm512_add_epi32(sum, _mm512_madd_epi16(_mm512_maddubs_epi16(w, a), _mm512_set1_epi16(1)));
}

template <int R, int B, bool kVnni>
MORVA_AVX512_VNNI void tileAvx512(const UnpackedRows& u, std::uint32_t columns, const QuantizedRows& q,
                                  std::uint32_t block, TileOut<R, B * kBlockRows>& out) {
    const std::uint32_t groups = columns / kGroup;
    __m512 acc[R][B];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int b = 0; b < B; ++b)
            acc[r][b] = _mm512_setzero_ps();
    const std::size_t stepStride = std::size_t{q.blocks} * 64;
    for (std::uint32_t g = 0; g < groups; ++g) {
        __m512i dots[R][B];
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
            for (int b = 0; b < B; ++b)
                dots[r][b] = _mm512_setzero_si512();
        const std::int8_t* a0 = q.codes.data() + q.codeIndex(g, 0, block);
        const std::uint8_t* w = u.codes.data() + g * kGroup;
#pragma GCC unroll 16
        for (std::uint32_t k = 0; k < kSteps; ++k) {
            __m512i a[B];
#pragma GCC unroll 4
            for (int b = 0; b < B; ++b)
                a[b] = _mm512_load_si512(a0 + k * stepStride + b * 64);
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r) {
                const __m512i wb =
                    _mm512_set1_epi32(loadDword(w + static_cast<std::size_t>(r) * columns + 4 * k));
#pragma GCC unroll 4
                for (int b = 0; b < B; ++b)
                    dots[r][b] = dotStep<kVnni>(dots[r][b], wb, a[b]);
            }
        }
        const std::size_t lanes = q.laneIndex(g, block);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const __m512 s = _mm512_set1_ps(u.scales[static_cast<std::size_t>(r) * groups + g]);
            const __m512 bias = _mm512_set1_ps(u.biases[static_cast<std::size_t>(r) * groups + g]);
#pragma GCC unroll 4
            for (int b = 0; b < B; ++b) {
                const __m512 dx = _mm512_load_ps(q.steps.data() + lanes + b * kBlockRows);
                const __m512 sx = _mm512_load_ps(q.sums.data() + lanes + b * kBlockRows);
                acc[r][b] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(dots[r][b]), _mm512_mul_ps(s, dx), acc[r][b]);
                acc[r][b] = _mm512_fmadd_ps(bias, sx, acc[r][b]);
            }
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int b = 0; b < B; ++b)
            _mm512_store_ps(out.v[r] + b * kBlockRows, acc[r][b]);
}

// Weight rows per work item and unpacked block.
constexpr int kRows = 4;

// Writes out[r][l] as y[first input row + l][first weight row + r] for the rows that exist.
template <int R, int Lanes>
void storeTile(const Int4GemmProblem& p, const TileOut<R, Lanes>& out, std::uint32_t firstRow,
               std::uint32_t firstInput) {
    const std::uint32_t rows = std::min<std::uint32_t>(R, p.rows - firstRow);
    const std::uint32_t inputs = std::min<std::uint32_t>(Lanes, p.count - std::min(p.count, firstInput));
    for (std::uint32_t l = 0; l < inputs; ++l) {
        std::uint16_t* y = p.y + std::size_t{firstInput + l} * p.rows + firstRow;
        for (std::uint32_t r = 0; r < rows; ++r)
            y[r] = floatToHalf(out.v[r][l]);
    }
}

// All input rows against weight rows [first, first + kRows).
void rowBlock(const Int4GemmProblem& p, const QuantizedRows& q, std::uint32_t first, SimdPath path) {
    thread_local UnpackedRows u;
    unpackRows(p, first, std::min<std::uint32_t>(kRows, p.rows - first), kRows, u);
    switch (path) {
    case SimdPath::avx512: {
        std::uint32_t b = 0;
        for (; b + 2 <= q.blocks; b += 2) {
            TileOut<kRows, 2 * kBlockRows> out;
            kHasVnni ? tileAvx512<kRows, 2, true>(u, p.columns, q, b, out)
                     : tileAvx512<kRows, 2, false>(u, p.columns, q, b, out);
            storeTile(p, out, first, b * kBlockRows);
        }
        if (b < q.blocks) {
            TileOut<kRows, kBlockRows> out;
            kHasVnni ? tileAvx512<kRows, 1, true>(u, p.columns, q, b, out)
                     : tileAvx512<kRows, 1, false>(u, p.columns, q, b, out);
            storeTile(p, out, first, b * kBlockRows);
        }
        return;
    }
    case SimdPath::avx2:
        for (std::uint32_t half = 0; half < 2 * q.blocks; ++half) {
            if (half * 8 >= p.count)
                break;
            TileOut<kRows, 8> out;
            tileAvx2<kRows>(u, p.columns, q, half / 2, half % 2, out);
            storeTile(p, out, first, half * 8);
        }
        return;
    case SimdPath::scalar:
        break;
    }
    for (std::uint32_t b = 0; b < q.blocks; ++b) {
        TileOut<kRows, kBlockRows> out;
        tileScalar<kRows>(u, p.columns, q, b, out);
        storeTile(p, out, first, b * kBlockRows);
    }
}

template <class Body> void spread(ComputePool* pool, std::uint64_t count, Body&& body) {
    if (pool)
        pool->parallelFor(count, 1, body);
    else
        body(0, count);
}

} // namespace

void prefillInt4Gemm(const Int4GemmProblem& p, SimdPath path, ComputePool* pool) {
    MORVA_CHECK_MSG(p.columns % kGroup == 0, "int4 matrix columns must be a multiple of 64");
    if (p.count == 0 || p.rows == 0)
        return;
    const std::uint32_t groups = p.columns / kGroup;
    // Prepared on the dispatching thread and read by every worker while the product runs.
    thread_local QuantizedRows q;
    q.blocks = (p.count + kBlockRows - 1) / kBlockRows;
    const std::size_t lanes = std::size_t{groups} * q.blocks * kBlockRows;
    q.codes.assign(lanes * kGroup, 0);
    q.steps.assign(lanes, 0.0f);
    q.sums.assign(lanes, 0.0f);
    QuantizedRows* const prepared = &q; // thread_local: the pool's threads would see their own
    spread(pool, p.count, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t t = begin; t < end; ++t)
            quantizeRow(p.x + t * p.columns, static_cast<std::uint32_t>(t), groups, *prepared);
    });
    const std::uint64_t items = (p.rows + kRows - 1) / kRows;
    spread(pool, items, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t i = begin; i < end; ++i)
            rowBlock(p, *prepared, static_cast<std::uint32_t>(i * kRows), path);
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
