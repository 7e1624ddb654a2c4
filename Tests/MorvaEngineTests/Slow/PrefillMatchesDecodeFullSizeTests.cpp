// Chunked prefill against decode on a full-size model (real shapes, random weights, as
// write_synthetic_model writes it): the same ids prefilled in chunks of 32 and of 128, the second
// part as a continuation of the first, leave the logits and every layer's key and value rows that
// decode steps over the same ids leave, bit for bit.
//
// Equality to the bit is what this model needs: its router logits spread only about 0.02, so
// many expert choices are near ties (159 of the 1,200 of a 40-token run have their 8th and 9th
// expert within 1 % of that spread). When a chunk's products and attention summed in another
// order than decode's (1.5e-5 relative per stage), 20 of those choices flipped and the logits
// ended 7e-3 to 1e-2 apart, although every stage matched decode to rounding.
//
// The model's directory comes from MORVA_FULL_SIZE_MODEL; without it the test is skipped.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// Every layer's key and value rows for positions [0, count), as FP16 bit patterns.
std::vector<uint16_t> cachedRowBits(const RealForwardRunner& runner, int64_t count) {
    const KVCacheManager& kv = runner.kvCache();
    std::vector<uint16_t> out;
    for (int64_t layer = 0; layer < kv.layerCount(); ++layer)
        for (int64_t p = std::max<int64_t>(0, count - kv.capacity(layer)); p < count; ++p)
            for (const KVRange& row : {kv.kRange(layer, p, 1), kv.vRange(layer, p, 1)}) {
                const auto* h = reinterpret_cast<const uint16_t*>(
                    static_cast<const std::byte*>(row.buffer->contents()) + row.offset);
                out.insert(out.end(), h, h + row.stride / 2);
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
    const std::vector<uint16_t> wantRows = cachedRowBits(stepped, total);

    for (const int64_t chunk : {32, 128}) {
        RealForwardRunner prefilled(model, ctx, maxContext, config);
        ComputeBufferRef logits = ctx.device()->newBuffer(2 * vocab);
        const std::span<const int32_t> all(tokens);
        prefilled.prefillChunked(all.first(first), 0, PrefillOutputMode::logits,
                                 PrefillRuntimeConfig::production(chunk), logits, {});
        prefilled.prefillChunked(all.subspan(first), first, PrefillOutputMode::logits,
                                 PrefillRuntimeConfig::production(chunk), logits, {});
        const std::vector<uint16_t> gotRows = cachedRowBits(prefilled, total);
        std::printf(
            "chunk %lld: logits %.2e, key/value rows %.2e (relative L2 to decode); logits %s, rows %s "
            "to the bit\n",
            static_cast<long long>(chunk), relativeL2(halves(logits->contents(), vocab), wantLogits),
            relativeL2(halves(gotRows.data(), gotRows.size()), halves(wantRows.data(), wantRows.size())),
            std::memcmp(logits->contents(), stepLogits->contents(), 2 * vocab) == 0 ? "equal" : "differ",
            gotRows == wantRows ? "equal" : "differ");
        EXPECT_EQ(0, std::memcmp(logits->contents(), stepLogits->contents(), 2 * vocab)) << "chunk " << chunk;
        EXPECT_EQ(gotRows, wantRows) << "chunk " << chunk;
    }
}

} // namespace
} // namespace morva
