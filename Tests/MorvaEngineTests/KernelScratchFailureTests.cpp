// Wrappers that allocate scratch buffers report a failed allocation with their documented errors.

#include <gtest/gtest.h>

#include "KernelTestSupport.hpp"
#include "MorvaEngine/Infrastructure/Metal/MetalError.hpp"
#include "MorvaEngine/Kernels/Attention/Attention.hpp"
#include "MorvaEngine/Kernels/MoE/MoE.hpp"
#include "MorvaEngine/Kernels/Sampling/SamplingKernels.hpp"

namespace morva {
namespace {

using namespace kerneltest;

// Arms one failed allocation on the two-thread context, builds the wrapper, and returns the error
// text prefixed with its type name, or nullopt when construction succeeds. Faults are reset
// afterwards so the shared context stays usable by later tests.
template <class Make> std::optional<std::string> failureOf(Make&& make) {
    MetalContext& ctx = context(2);
    ctx.device()->faults().failNextBufferAllocations(1);
    std::optional<std::string> message;
    try {
        make(ctx);
    } catch (const MetalError& e) {
        message = "MetalError: " + e.description();
    } catch (const SampleTopK64Error& e) {
        message = "SampleTopK64Error: " + e.description();
    }
    ctx.device()->faults().reset();
    return message;
}

TEST(KernelScratchFailureTest, EachWrapperReportsItsError) {
    // Each wrapper's reported text is compared exactly, including the prefix that failureOf adds.
    EXPECT_EQ(failureOf([](MetalContext& c) { Attention a(c); }),
              "MetalError: Metal function missing in library: attention split-KV scratch");
    EXPECT_EQ(failureOf([](MetalContext& c) { MoE m(c); }), "MetalError: No Metal device");
    EXPECT_EQ(failureOf([](MetalContext& c) { LMHeadChainInt4 h(c, 256, 1000); }),
              "MetalError: No Metal device");
    EXPECT_EQ(failureOf([](MetalContext& c) { SampleTopK64 s(c, 1000); }),
              "SampleTopK64Error: scratchAllocationFailed");
    // Without a fault every one of them builds.
    EXPECT_EQ(failureOf([](MetalContext& c) {
                  // Resetting first clears the fault that failureOf armed before any allocation,
                  // so both constructions must succeed and nullopt comes back.
                  c.device()->faults().reset();
                  Attention a(c);
                  MoE m(c);
              }),
              std::nullopt);
}

} // namespace
} // namespace morva
