#pragma once
// Arithmetic of the routed-expert kernels beyond the shared quantized dots: several 4-bit rows
// against one vector (the down projection walks an expert's rows in runs), and the gated GELU
// activation over a run of rows at once (the per-row scalar tanh costs as much as a row's dot).

#include <cstddef>
#include <cstdint>

#include "MorvaEngine/Kernels/Quant/QuantizedDot.hpp"

namespace morva::kmath {

inline constexpr std::uint32_t kMaxRowsPerDot = 4;

// out[i] = rows[i] . x for i < count (1 to kMaxRowsPerDot), each row dotInt4Row's value.
void dotInt4Rows(const QuantRow* rows, std::uint32_t count, const QuantVector& x, SimdPath path,
                 float* out) noexcept;

// out[i] = FP16(gelu_tanh(gate[i]) x up[i]) for i < n. The scalar path is kmath::geluTanh per
// element; the AVX-512 path evaluates the same function as x / (1 + exp(-2 t)) (that is,
// 0.5 x (1 + tanh t)) sixteen elements at a time, within a few f32 ulp of it. Each element's
// result depends only on its own inputs, never on n or its position.
void geluTanhProducts(const float* gate, const float* up, std::uint16_t* out, std::size_t n,
                      SimdPath path) noexcept;

} // namespace morva::kmath
