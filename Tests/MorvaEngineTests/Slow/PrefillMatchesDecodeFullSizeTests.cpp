// Chunked prefill against decode on a full-size model (real shapes, random weights, as
// write_synthetic_model writes it): the same ids prefilled in chunks of 32 and of 128, the second
// part as a continuation of the first, leave the logits and the full-attention layers' key and
// value rows that decode steps over the same ids leave, to the bit. Every stage of a chunk
// computes decode's rows to the bit, and this model shows any stage that does not: its router's
// logits spread only about 0.02, so 159 of the 1,200 choices of a 40-token run have their 8th and
// 9th expert within 1 % of that spread, and a last-bit difference anywhere flips some of them
// (one flipped row among 40 puts its layer's routed output 8e-2 apart). When the products and the
// attention still summed in other orders than decode's (1.5e-5 relative each), the logits were
// 7e-3 to 1e-2 apart (relative L2) and the rows 3e-3.
//
// The model's directory comes from MORVA_FULL_SIZE_MODEL; without it the test is skipped.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "MorvaEngine/Infrastructure/Compute/ComputeDevice.hpp"
#include "MorvaEngine/Infrastructure/Compute/Float16.hpp"
#include "MorvaEngine/Runtime/Inference/RealForwardRunner.hpp"

namespace morva {
namespace {

double relativeL2(const std::vector<float>& got, const std::vector<float>& want) {
    double diff = 0, norm = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        diff += (double(got[i]) - want[i]) * (double(got[i]) - want[i]);
        norm += double(want[i]) * want[i];
    }
    return std::sqrt(diff / std::max(norm, 1e-30));
}

std::vector<float> halves(const void* data, size_t count) {
    std::vector<float> out(count);
    const auto* h = static_cast<const uint16_t*>(data);
    for (size_t i = 0; i < count; ++i)
        out[i] = halfToFloat(h[i]);
    return out;
}

// The key and value rows of the full-attention layers for positions [0, count).
std::vector<float> fullAttentionRows(const RealForwardRunner& runner, const ArchConfig& arch, int64_t count) {
    const KVCacheManager& kv = runner.kvCache();
    std::vector<float> out;
    for (int64_t layer = 0; layer < kv.layerCount(); ++layer) {
        if (!arch.isFullAttentionLayer(layer))
            continue;
        for (int64_t p = 0; p < count; ++p)
            for (const KVRange& row : {kv.kRange(layer, p, 1), kv.vRange(layer, p, 1)}) {
                const std::vector<float> v = halves(
                    static_cast<const std::byte*>(row.buffer->contents()) + row.offset, row.stride / 2);
                out.insert(out.end(), v.begin(), v.end());
            }
    }
    return out;
}

TEST(PrefillMatchesDecodeFullSizeTest, ChunkedPrefillLogitsAndRowsAreDecodes) {
    const char* dir = std::getenv("MORVA_FULL_SIZE_MODEL");
    if (!dir)
        GTEST_SKIP() << "set MORVA_FULL_SIZE_MODEL to a full-size model directory (write_synthetic_model)";
    const ArchConfig arch = ArchConfig::gemma4_26B_A4B();
    MetalContext ctx(ComputeDevice::create({}), ResourceBundle::module());
    const Model model = Model::load(dir, ctx.device(), arch, ExpertStreamingMode::pread(16),
                                    ExpertCachePolicy::lfu, ModelIntegrityPolicy::sizeCheckTrustedReceipt);
    const RuntimeConfiguration config(16, RuntimeExpertCachePolicy::lfu, RDAdvicePolicyMode::off, true, 128,
                                      RuntimePrefillAttentionPath::fullTensorOps2DPreferred, true);
    const int64_t total = 96, first = 40, maxContext = 128;
    std::vector<int32_t> tokens(total);
    uint64_t seed = 42;
    for (int32_t& t : tokens) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        t = static_cast<int32_t>(1000 + (seed >> 33) % static_cast<uint64_t>(arch.vocabSize - 1000));
    }
    const uint64_t vocab = static_cast<uint64_t>(arch.vocabSize);

    RealForwardRunner stepped(model, ctx, maxContext, config);
    ComputeBufferRef stepLogits = ctx.device()->newBuffer(2 * vocab);
    for (int64_t i = 0; i < total; ++i)
        stepped.produce(tokens[static_cast<size_t>(i)], i, stepLogits);
    const std::vector<float> wantLogits = halves(stepLogits->contents(), vocab);
    const std::vector<float> wantRows = fullAttentionRows(stepped, arch, total);

    for (const int64_t chunk : {32, 128}) {
        RealForwardRunner prefilled(model, ctx, maxContext, config);
        ComputeBufferRef logits = ctx.device()->newBuffer(2 * vocab);
        const std::span<const int32_t> all(tokens);
        prefilled.prefillChunked(all.first(first), 0, PrefillOutputMode::logits,
                                 PrefillRuntimeConfig::production(chunk), logits, {});
        prefilled.prefillChunked(all.subspan(first), first, PrefillOutputMode::logits,
                                 PrefillRuntimeConfig::production(chunk), logits, {});
        const double logitsL2 = relativeL2(halves(logits->contents(), vocab), wantLogits);
        const double rowsL2 = relativeL2(fullAttentionRows(prefilled, arch, total), wantRows);
        std::printf("chunk %lld: logits %.2e, full-attention key/value rows %.2e (relative L2 to decode)\n",
                    static_cast<long long>(chunk), logitsL2, rowsL2);
        EXPECT_EQ(logitsL2, 0.0) << "chunk " << chunk;
        EXPECT_EQ(rowsL2, 0.0) << "chunk " << chunk;
    }
}

} // namespace
} // namespace morva
