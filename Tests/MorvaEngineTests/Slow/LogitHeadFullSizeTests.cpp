// The greedy logit head at the model's real shape (262,144 x 2,816): specialized and generic
// pipelines give the same row summaries bit for bit, and the token is the reference argmax.

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "MorvaEngine/Infrastructure/Compute/ComputeDevice.hpp"
#include "MorvaEngine/Infrastructure/Compute/Float16.hpp"
#include "MorvaEngine/Infrastructure/Metal/MetalContext.hpp"
#include "MorvaEngine/Kernels/Sampling/SamplingKernels.hpp"

namespace morva {
namespace {

TEST(LogitHeadFullSizeTest, SpecializedEqualsGenericAndPicksTheArgmax) {
    MetalContext ctx(ComputeDevice::create({}), ResourceBundle::module());
    // The columns are split into groups of 64: 2816 / 64 = 44 scale and bias pairs per row.
    const uint32_t d = 2816, vocab = 262144, groups = d / 64;
    // Each byte holds two 4-bit codes, so the codes take vocab × d / 2 = 369,098,752 bytes.
    const uint64_t codeBytes = uint64_t{vocab} * d / 2, groupCount = uint64_t{vocab} * groups;
    // One buffer holds the codes, then groupCount BF16 scales, then groupCount BF16 biases, which
    // is 4 bytes per group in all.
    ComputeBufferRef w = ctx.device()->newBuffer(codeBytes + groupCount * 4);
    auto* base = static_cast<uint8_t*>(w->contents());
    std::mt19937_64 rng(17);
    // Fills the codes 8 bytes at a time; codeBytes is a multiple of 8, so the last write ends
    // exactly at the scales.
    for (uint64_t i = 0; i < codeBytes; i += 8) {
        uint64_t v = rng();
        std::memcpy(base + i, &v, 8);
    }
    auto* scales = reinterpret_cast<uint16_t*>(base + codeBytes);
    std::uniform_real_distribution<float> scale(0.005f, 0.02f), bias(-0.15f, -0.05f);
    for (uint64_t g = 0; g < groupCount; ++g) {
        scales[g] = floatToBfloat16(scale(rng));
        scales[groupCount + g] = floatToBfloat16(bias(rng));
    }
    // Norm weights of 1 make the RMS norm a pure rescale, which lets the reference below leave the
    // norm out.
    std::vector<uint16_t> hidden(d), norm(d, floatToBfloat16(1.0f));
    std::normal_distribution<float> h(0.0f, 1.0f);
    for (auto& v : hidden)
        v = floatToHalf(h(rng));
    ComputeBufferRef hb = ctx.device()->newBuffer(hidden.data(), d * 2),
                     nb = ctx.device()->newBuffer(norm.data(), d * 2);
    ComputeBufferRef out = ctx.device()->newBuffer(4);

    LMHeadChainInt4 head(ctx, d, vocab);
    // Runs once with the specialized pipeline, or once with the generic rowGreedy swapped in, and
    // then restores the field.
    auto run = [&](bool specialized) {
        const ComputePipelineRef saved = head.rowGreedySpecialized;
        if (!specialized)
            head.rowGreedySpecialized = head.rowGreedy;
        auto cb = ctx.queue()->commandBuffer();
        // The three weight roles share buffer w at offsets 0, codeBytes and codeBytes + 2 ×
        // groupCount.
        head.encodeGreedyDecode(*cb, hb, 0, nb, 0, w, 0, w, static_cast<int64_t>(codeBytes), w,
                                static_cast<int64_t>(codeBytes + groupCount * 2), out, d, vocab, 1e-6f);
        cb->commit();
        cb->waitUntilCompleted();
        head.rowGreedySpecialized = saved;
        EXPECT_FALSE(cb->error().has_value());
        std::vector<uint8_t> summaries(vocab); // vocab / 8 summaries of 8 bytes
        std::memcpy(summaries.data(), head.rowSummariesBuffer->storage(), summaries.size());
        return std::make_pair(*static_cast<uint32_t*>(out->contents()), summaries);
    };
    const auto special = run(true);
    const auto generic = run(false);
    EXPECT_EQ(special.first, generic.first);
    EXPECT_EQ(special.second, generic.second);

    // Reference: the normed hidden state as the kernel stores it (FP16), logits in double.
    double ms = 0.0;
    for (uint16_t v : hidden)
        ms += double(halfToFloat(v)) * halfToFloat(v);
    // The reference RMS norm uses epsilon 1e-6, the same value passed to encodeGreedyDecode.
    const float inv = static_cast<float>(1.0 / std::sqrt(ms / d + 1e-6));
    std::vector<double> x(d);
    for (uint32_t i = 0; i < d; ++i)
        x[i] = halfToFloat(floatToHalf(halfToFloat(hidden[i]) * inv));
    // Tracks both the best and the second-best logit so the margin between them can be checked.
    double best = -1e300, second = -1e300;
    uint32_t bestRow = 0;
    for (uint32_t r = 0; r < vocab; ++r) {
        double sum = 0.0;
        const uint8_t* row = base + uint64_t{r} * d / 2;
        for (uint32_t g = 0; g < groups; ++g) {
            const double s = bfloat16ToFloat(scales[uint64_t{r} * groups + g]);
            const double b = bfloat16ToFloat(scales[groupCount + uint64_t{r} * groups + g]);
            for (uint32_t j = 0; j < 64; ++j) {
                const uint32_t c = g * 64 + j;
                // Even columns take the low nibble and odd columns the high nibble; for example,
                // column 5 is row[2] >> 4.
                const uint32_t code = (c & 1) ? row[c / 2] >> 4 : row[c / 2] & 15;
                sum += (s * code + b) * x[c];
            }
        }
        if (sum > best) {
            second = best;
            best = sum;
            bestRow = r;
        } else if (sum > second) {
            second = sum;
        }
    }
    // A margin under 1e-3 would let rounding differences change the argmax, so such data stops the
    // test instead of being compared.
    ASSERT_GT(best - second, 1e-3) << "random data gave a near tie";
    EXPECT_EQ(special.first, bestRow);
}

} // namespace
} // namespace morva
