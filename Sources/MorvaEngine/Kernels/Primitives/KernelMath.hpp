#pragma once
// Numeric building blocks shared by the decode kernels: FP16/BF16 storage conversions, the
// tanh-approximated GELU, and the SIMD path a kernel body runs on. Every kernel accumulates in
// f32 and keeps each output element inside one worker with a fixed order, so its results do not
// depend on how many threads run it.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <immintrin.h>
#include <new>
#include <vector>

#include "MorvaEngine/Infrastructure/Compute/CpuIsa.hpp"
#include "MorvaEngine/Infrastructure/Compute/Float16.hpp"

namespace morva::kmath {

// Which instruction set a kernel body uses: the device's own choice (scalar is the plain reference
// the SIMD paths are tested against; AVX2 is the build baseline; AVX-512 is chosen at run time, the
// device picks a kernel's entry point by the active level and each entry point passes its path).
using SimdPath = ::morva::CpuIsa;

// Whether this processor runs the AVX-512 paths (F, BW, DQ, VL).
inline bool cpuHasAvx512() noexcept {
    return detectedCpuIsa() == CpuIsa::avx512;
}

using ::morva::floatToHalf;
using ::morva::halfToFloat;
inline float bf16ToFloat(std::uint16_t b) noexcept {
    return bfloat16ToFloat(b);
}
inline std::uint16_t floatToBF16(float f) noexcept {
    return floatToBfloat16(f);
}

// Allocates on cache-line boundaries, for vectors the SIMD paths read in 64-byte loads at multiples
// of 64 bytes from their start: from the heap's 16-byte alignment most of those loads would
// straddle two lines (a prepared quantized vector made the 4-bit dot about a fifth slower in cache).
template <class T> struct CacheLineAllocator {
    using value_type = T;
    static constexpr std::align_val_t alignment{64};
    CacheLineAllocator() = default;
    template <class U> CacheLineAllocator(const CacheLineAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), alignment)); }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, alignment); }
    template <class U> bool operator==(const CacheLineAllocator<U>&) const noexcept { return true; }
};
template <class T> using CacheLineVector = std::vector<T, CacheLineAllocator<T>>;

// A load whose value is unused. A software prefetch that misses the translation cache is dropped,
// and with 4 KiB pages a new page starts every row or few rows of a weight matrix or a cache:
// loading a byte somewhat further ahead than the prefetches brings the page's translation in
// first, so the prefetches that follow are served.
inline void touchPage(const void* p) noexcept {
    std::uint32_t sink;
    asm volatile("movzbl %1, %0" : "=r"(sink) : "m"(*static_cast<const std::uint8_t*>(p)));
}

// Asks for the cache line holding p. An asm statement: GCC drops some __builtin_prefetch calls
// inlined into target("avx512f") code.
inline void prefetchLine(const void* p) noexcept {
    asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
}

// gelu_pytorch_tanh: 0.5 x (1 + tanh(sqrt(2/pi) (x + 0.044715 x^3))).
inline float geluTanh(float x) noexcept {
    constexpr float kSqrt2OverPi = 0.7978845608028654f;
    float inner = kSqrt2OverPi * (x + 0.044715f * x * x * x);
    return 0.5f * x * (1.0f + std::tanh(inner));
}

// Converts n FP16 values to f32 (n any size).
void halfToFloatN(const std::uint16_t* src, float* dst, std::size_t n) noexcept;
// Sum of squares of n FP16 values in a fixed order (f32).
float sumSquaresHalf(const std::uint16_t* x, std::size_t n, SimdPath path) noexcept;
float sumSquares(const float* x, std::size_t n, SimdPath path) noexcept;
// Dot product of two f32 vectors in a fixed order.
float dotF32(const float* a, const float* b, std::size_t n, SimdPath path) noexcept;
// y += a * x.
void axpyF32(float a, const float* x, float* y, std::size_t n, SimdPath path) noexcept;

} // namespace morva::kmath
