/*
 * Checks how the prefill chunk scratch layout is derived from an architecture and a runtime
 * config, and how its buffers are allocated. The layout clamps the chunk's token count and ignores
 * the mode. Each allocated buffer gets a fixed label, a byte length that follows from the layout,
 * and a storage mode. An empty architecture still yields one-element buffers. A failed allocation
 * surfaces as ModelError. All tests share one single-threaded device.
 */
#include <gtest/gtest.h>

#include <set>

#include "MorvaEngine/Infrastructure/Compute/ComputeDevice.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/ModelError.hpp"
#include "MorvaEngine/Runtime/Prefill/PrefillChunkScratch.hpp"
#include "Support/VexlorFixture.hpp"

namespace morva {
namespace {

std::shared_ptr<ComputeDevice> device() {
    // The device is created once and shared by every test, so any fault injected on it persists
    // until reset.
    static std::shared_ptr<ComputeDevice> d = ComputeDevice::create({.threads = 1});
    return d;
}

TEST(PrefillChunkScratchTests, LayoutClampsTheChunkAndIgnoresTheMode) {
    const ArchConfig& arch = ArchConfig::gemma4_26B_A4B();
    const PrefillChunkScratchLayout server(arch, PrefillRuntimeConfig::defaultChunked());
    EXPECT_EQ(server.chunkTokens, 128);
    EXPECT_EQ(server.maxQElementsPerToken, 8192);
    EXPECT_EQ(server.maxKVElementsPerToken, 2048);
    EXPECT_EQ(server.routedPairMicrobatchRows, 32);
    // With the mode off and a 128-token chunk, the layout equals the chunked default, so the mode
    // has no effect on sizes.
    EXPECT_EQ(PrefillChunkScratchLayout(arch, {PrefillRuntimeConfig::Mode::off, 128}), server);
    // Chunk tokens are clamped to the range 1 to 128: 0 and -5 become 1, and 256 becomes 128.
    EXPECT_EQ(PrefillChunkScratchLayout(arch, {PrefillRuntimeConfig::Mode::chunked, 0}).chunkTokens, 1);
    EXPECT_EQ(PrefillChunkScratchLayout(arch, {PrefillRuntimeConfig::Mode::chunked, -5}).chunkTokens, 1);
    EXPECT_EQ(PrefillChunkScratchLayout(arch, {PrefillRuntimeConfig::Mode::chunked, 256}).chunkTokens, 128);
}

TEST(PrefillChunkScratchTests, ServerSizesLabelsAndStorage) {
    const PrefillChunkScratchLayout layout(ArchConfig::gemma4_26B_A4B(),
                                           PrefillRuntimeConfig::defaultChunked());
    const PrefillChunkScratchBuffers s = PrefillChunkScratchBuffers::allocate(*device(), layout);
    struct Row {
        const ComputeBufferRef& buffer;
        const char* label;
        uint64_t bytes;
    };
    // Lengths scale with the 128-token chunk. q is 128 × 8192 elements × 2 bytes = 2097152. kStage
    // is 128 × 2048 × 2 = 524288. hidden is 128 × 5632 bytes.
    const Row rows[] = {{s.hidden, "prefill.hidden", 720896},
                        {s.normed, "prefill.normed", 720896},
                        {s.q, "prefill.q", 2097152},
                        {s.kStage, "prefill.kStage", 524288},
                        {s.vStage, "prefill.vStage", 524288},
                        {s.attentionOutput, "prefill.attnOut", 2097152},
                        {s.denseX, "prefill.denseX", 720896},
                        {s.routedX, "prefill.routedX", 720896},
                        {s.routerX, "prefill.routerX", 720896},
                        {s.h1, "prefill.h1", 720896},
                        {s.h2, "prefill.h2", 720896},
                        {s.routePartials, "prefill.routePartials", 11534336},
                        {s.routeIDs, "prefill.routeIDs", 4096},
                        {s.routeWeights, "prefill.routeWeights", 2048},
                        {s.sharedGateScratch, "prefill.sharedGateScratch", 4224},
                        {s.sharedUpScratch, "prefill.sharedUpScratch", 4224},
                        {s.sharedActScratch, "prefill.sharedActScratch", 4224},
                        {s.routedGateUpActScratch, "prefill.routedGateUpActScratch", 135168},
                        {s.routedDownScratch, "prefill.routedDownScratch", 180224}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(r.buffer->label(), r.label);
        EXPECT_EQ(r.buffer->length(), r.bytes);
        // Only routeIDs and routeWeights are expected in shared, CPU-visible storage. Every other
        // buffer is GPU-private.
        const bool cpuVisible = r.buffer == s.routeIDs || r.buffer == s.routeWeights;
        EXPECT_EQ(r.buffer->storageMode(), cpuVisible ? StorageMode::shared : StorageMode::gpuPrivate);
    }
}

TEST(PrefillChunkScratchTests, ZeroSizedFieldsStillGetOneElementAndFailuresThrow) {
    ArchConfig empty;
    const PrefillChunkScratchLayout layout(empty, PrefillRuntimeConfig::defaultChunked());
    const PrefillChunkScratchBuffers s = PrefillChunkScratchBuffers::allocate(*device(), layout);
    // With every size zero, each buffer still holds one element: 2 bytes here and 4 bytes for
    // routeIDs.
    EXPECT_EQ(s.sharedGateScratch->length(), 2u);
    EXPECT_EQ(s.routeIDs->length(), 4u);
    // The next buffer allocation is made to fail. The reset that follows keeps this fault from
    // reaching other tests on the shared device.
    device()->faults().failNextBufferAllocations(1);
    EXPECT_THROW(PrefillChunkScratchBuffers::allocate(*device(), layout), ModelError);
    device()->faults().reset();
}

} // namespace
} // namespace morva
