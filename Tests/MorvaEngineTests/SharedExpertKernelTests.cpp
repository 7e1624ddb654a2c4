/*
 * Runs SharedExpertRuntime on the GPU for 4- and 8-bit quantized gate, up and down projections. It
 * compares the output with a CPU reference that applies a tanh GELU to gate, multiplies by up, and
 * then applies the down projection. Each Projection packs its codes, scales and biases into one
 * buffer, and view() points all three roles at that buffer with the matrix's offsets. Other tests
 * check that the int8 path's specialized fused pipeline matches its generic fallback bit for bit.
 * They also check that every shape or buffer-range error is thrown from encode before anything is
 * put into the command buffer.
 */
#include <gtest/gtest.h>

#include "KernelTestSupport.hpp"
#include "MorvaEngine/Kernels/MoE/SharedExpert.hpp"
#include "Support/Reference/ReferenceMath.hpp"

namespace morva {
namespace {

using namespace kerneltest;

struct Projection {
    QuantMatrix m;
    ComputeBufferRef buffer;
    // Codes start at offset 0; scales and biases sit at the offsets the QuantMatrix reports within
    // the same blob.
    SharedExpertProjection view() const {
        return {buffer,
                buffer,
                buffer,
                0,
                static_cast<int64_t>(m.scalesOffset()),
                static_cast<int64_t>(m.biasesOffset()),
                m.rows,
                m.cols};
    }
};

Projection projection(unsigned bits, uint32_t rows, uint32_t cols, std::mt19937& rng) {
    // The buffer is filled from the matrix's blob after construction, so the view's offsets refer
    // to that blob's layout.
    Projection p{randomQuantMatrix(bits, rows, cols, rng, 0.05f), nullptr};
    p.buffer = bufferOf(p.m.blob());
    return p;
}

std::vector<double> referenceExpert(const Projection& gate, const Projection& up, const Projection& down,
                                    const std::vector<float>& x, bool roundIntermediates) {
    const auto g = reference::gemv(gate.m, x), u = reference::gemv(up.m, x);
    std::vector<float> act(g.size());
    for (size_t i = 0; i < g.size(); ++i) {
        // The 4-bit path stores gate and up as FP16 before the activation.
        float gi = roundIntermediates ? halfToFloat(floatToHalf(float(g[i]))) : float(g[i]);
        float ui = roundIntermediates ? halfToFloat(floatToHalf(float(u[i]))) : float(u[i]);
        // The activation product is rounded to FP16 for both bit widths before the down
        // projection.
        act[i] = halfToFloat(floatToHalf(reference::geluTanh(gi) * ui));
    }
    return reference::gemv(down.m, act);
}

struct ExpertCase {
    int bits;
    uint32_t d, inter;
};

class SharedExpertTest : public ::testing::TestWithParam<ExpertCase> {};

TEST_P(SharedExpertTest, MatchesReferenceWithRowOffsets) {
    const ExpertCase c = GetParam();
    MetalContext& ctx = context();
    SharedExpertRuntime expert(ctx, c.bits);
    EXPECT_EQ(expert.weightBits(), c.bits);
    // The seed depends on the case, so each shape gets its own weights and inputs while staying
    // reproducible.
    std::mt19937 rng(c.d + c.inter + c.bits);
    Projection gate = projection(c.bits, c.inter, c.d, rng), up = projection(c.bits, c.inter, c.d, rng),
               down = projection(c.bits, c.d, c.inter, rng);
    // Two rows of input, the second one used, as the prefill's per-row use does.
    auto x = randomHalves(2ull * c.d, rng);
    // The offset is in bytes: d FP16 values take 2 × d bytes, so this skips the first input row.
    const int64_t rowOffset = 2 * int64_t{c.d};
    // The final scratch buffer is 6 bytes longer and is used at offset 6, so a nonzero scratch
    // offset is exercised.
    SharedExpertBuffers b{bufferOf(x),
                          rowOffset,
                          zeroBuffer(4ull * c.d),
                          rowOffset,
                          zeroBuffer(2ull * c.inter),
                          0,
                          zeroBuffer(2ull * c.inter),
                          0,
                          zeroBuffer(2ull * c.inter + 6),
                          6};
    run(ctx, [&](CommandBuffer& cb) { expert.encode(cb, gate.view(), up.view(), down.view(), b); });
    const auto xf = halvesToFloats(x);
    // The reference uses only elements d to 2d, the row that xOffset selects.
    const std::vector<float> row(xf.begin() + c.d, xf.end());
    const auto want = referenceExpert(gate, up, down, row, c.bits == 4);
    // Reads d FP16 outputs from y starting at rowOffset and compares them with the reference
    // within nearAll's tolerance.
    EXPECT_TRUE(nearAll(halvesToFloats(read<uint16_t>(b.y, c.d, rowOffset)), want));
}

INSTANTIATE_TEST_SUITE_P(Shapes, SharedExpertTest,
                         ::testing::Values(ExpertCase{4, 2816, 2112}, ExpertCase{8, 2816, 2112},
                                           ExpertCase{4, 256, 128}, ExpertCase{8, 256, 128},
                                           ExpertCase{8, 128, 320}));

// Runs phase 1 twice on the same inputs, first with the specialized pipeline and then with it
// cleared; the activations must match exactly.
TEST(SharedExpertTest, SpecializedFusedPipelineEqualsGeneric) {
    MetalContext& ctx = context();
    SharedExpertInt8 int8(ctx);
    ASSERT_TRUE(int8.specializedFusedGateUpActPSO);
    std::mt19937 rng(9);
    Projection gate = projection(8, 2112, 2816, rng), up = projection(8, 2112, 2816, rng);
    auto x = randomHalves(2816, rng);
    ComputeBufferRef xb = bufferOf(x), a1 = zeroBuffer(2 * 2112), a2 = zeroBuffer(2 * 2112);
    run(ctx, [&](CommandBuffer& cb) { int8.encodePhase1(cb, xb, 0, gate.view(), up.view(), a1, 0); });
    const ComputePipelineRef special = int8.specializedFusedGateUpActPSO;
    int8.specializedFusedGateUpActPSO = nullptr; // falls back to the generic pipeline
    run(ctx, [&](CommandBuffer& cb) { int8.encodePhase1(cb, xb, 0, gate.view(), up.view(), a2, 0); });
    // Restores the pipeline so the object is left as it was constructed.
    int8.specializedFusedGateUpActPSO = special;
    EXPECT_EQ(read<uint16_t>(a1, 2112), read<uint16_t>(a2, 2112));
}

TEST(SharedExpertTest, ShapeAndRangeErrorsAreThrownBeforeEncoding) {
    MetalContext& ctx = context();
    EXPECT_EQ(std::string(SharedExpertError::unsupportedWeightBits(6).what()),
              "SharedExpert unsupported weight bits: 6");
    try {
        SharedExpertRuntime(ctx, 6);
        FAIL() << "6 bits accepted";
    } catch (const SharedExpertError& e) {
        EXPECT_EQ(e, SharedExpertError::unsupportedWeightBits(6));
    }

    // One large buffer covers every range the valid arguments need, so only the deliberately short
    // or offset buffers fail.
    ComputeBufferRef big = zeroBuffer(1 << 20);
    auto proj = [&](uint32_t rows, uint32_t cols) {
        return SharedExpertProjection{big, big, big, 0, 0, 0, rows, cols};
    };
    SharedExpertBuffers ok{big, 0, big, 0, big, 0, big, 0, big, 0};
    struct Case {
        int bits;
        SharedExpertProjection gate, up, down;
        SharedExpertBuffers buffers;
        std::string message;
    };
    SharedExpertBuffers shortAct = ok;
    // 4223 bytes is one short of the 4224 = 2 × 2112 bytes that each intermediate buffer needs.
    shortAct.scratchAct = context().device()->newBuffer(4223);
    SharedExpertBuffers shortX = ok;
    // 100 bytes is far below the 5632 = 2 × 2816 bytes that one input row needs.
    shortX.x = context().device()->newBuffer(100);
    shortX.xOffset = 0;
    SharedExpertBuffers negativeY = ok;
    // A negative offset puts the output range outside the buffer.
    negativeY.yOffset = -2;
    // The 4-bit and 8-bit paths validate separately and word their messages differently, so each
    // failure is listed for both widths.
    const Case cases[] = {
        {4, proj(2112, 2816), proj(2112, 2048), proj(2816, 2112), ok,
         "SharedExpert dimension mismatch: gate=(2112,2816) up=(2112,2048) down=(2816,2112)"},
        {4, proj(2112, 2816), proj(2112, 2816), proj(2816, 2112), shortAct,
         "SharedExpert scratch too small: need 4224 bytes per intermediate buffer"},
        {4, proj(2112, 2816), proj(2112, 2816), proj(2816, 2112), shortX,
         "SharedExpert scratch too small: input range exceeds x buffer"},
        {4, proj(2112, 2816), proj(2112, 2816), proj(2816, 2112), negativeY,
         "SharedExpert scratch too small: output range exceeds y buffer"},
        {8, proj(2112, 2816), proj(2112, 2048), proj(2816, 2112), ok,
         "SharedExpertInt8 dimension mismatch: gate/up shapes differ: gate=(2112,2816) up=(2112,2048)"},
        {8, proj(2112, 2816), proj(2112, 2816), proj(2112, 2816), ok,
         "SharedExpertInt8 dimension mismatch: down expected (2816,2112), got (2112,2816)"},
        {8, proj(2112, 2816), proj(2112, 2816), proj(2816, 2112), shortAct,
         "SharedExpertInt8 scratch too small: scratchAct offset 0 + needed 4224 exceeds length 4223"},
        {8, proj(2112, 2816), proj(2112, 2816), proj(2816, 2112), shortX,
         "SharedExpertInt8 scratch too small: x offset 0 + needed 5632 exceeds length 100"},
        {8, proj(2112, 2816), proj(2112, 2816), proj(2816, 2112), negativeY,
         "SharedExpertInt8 scratch too small: y offset -2 + needed 5632 exceeds length 1048577"},
    };
    // A fresh runtime and command buffer for each case keep one case's failure from affecting the
    // next.
    for (const Case& c : cases) {
        SharedExpertRuntime expert(ctx, c.bits);
        auto cb = ctx.queue()->commandBuffer();
        try {
            expert.encode(*cb, c.gate, c.up, c.down, c.buffers);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const SharedExpertError& e) {
            EXPECT_EQ(e.description(), c.message);
        } catch (const SharedExpertInt8Error& e) {
            EXPECT_EQ(e.description(), c.message);
        }
        // Nothing was encoded: the empty command buffer completes at once.
        cb->commit();
        cb->waitUntilCompleted();
        EXPECT_FALSE(cb->error().has_value());
    }
}

} // namespace
} // namespace morva
