#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "MorvaEngine/Infrastructure/Metal/MetalContext.hpp"

namespace morva {
namespace {

namespace fs = std::filesystem;

using Constant = MetalFunctionConstant;
using Value = MetalFunctionConstant::Value;

// A copy of the built bundle that a test may change.
class BundleCopy {
  public:
    BundleCopy() {
        root_ = fs::temp_directory_path() / ("morva-bundle-" + std::to_string(::getpid()) + "-" +
                                             std::to_string(counter_++));
        fs::remove_all(root_);
        fs::copy(ResourceBundle::module().root(), root_, fs::copy_options::recursive);
    }
    ~BundleCopy() { fs::remove_all(root_); }
    ResourceBundle bundle() const { return ResourceBundle(root_); }
    fs::path file(const std::string& relative) const { return root_ / relative; }

  private:
    static inline int counter_ = 0;
    fs::path root_;
};

TEST(MetalContext, BuildsFromTheBundleAndCachesPipelinesByKey) {
    MetalContext context;
    ASSERT_TRUE(context.device());
    ASSERT_TRUE(context.queue());
    auto names = context.library()->functionNames();
    EXPECT_NE(std::find(names.begin(), names.end(), "utility_fill_u32"), names.end());

    auto a = context.pipeline("utility_fill_u32", {{1, Value::boolean(true)}, {0, Value::uint32(16)}});
    auto b = context.pipeline("utility_fill_u32", {{0, Value::uint32(16)}, {1, Value::boolean(true)}});
    EXPECT_EQ(a, b);
    EXPECT_EQ(context.pipelineCacheCount(), 1u);
    auto limited = context.pipeline("utility_fill_u32", {{0, Value::uint32(16)}, {1, Value::boolean(true)}}, 512);
    EXPECT_NE(limited, a);
    EXPECT_EQ(context.pipelineCacheCount(), 2u);
    EXPECT_EQ(limited->maxTotalThreadsPerThreadgroup(), 512u);
    EXPECT_EQ(context.pipeline("utility_fill_u32"), context.pipeline("utility_fill_u32", {}));

    // The specialized pipeline runs with its constants: 16 elements filled, bytes 2 not needed.
    auto out = context.device()->newBuffer(20 * 4);
    auto cb = context.queue()->commandBuffer();
    auto* enc = cb->computeCommandEncoder();
    enc->setComputePipelineState(a);
    enc->setBuffer(out, 0, 0);
    uint32_t value = 0xABCD;
    enc->setBytes(&value, 4, 1);
    enc->dispatchThreads({16, 1, 1}, {8, 1, 1});
    enc->endEncoding();
    cb->commit();
    cb->waitUntilCompleted();
    auto* p = static_cast<const uint32_t*>(out->contents());
    for (int i = 0; i < 20; ++i) EXPECT_EQ(p[i], i < 16 ? 0xABCDu : 0u) << i;
}

TEST(MetalContext, MissingFunctionIsThrownEveryTime) {
    MetalContext context;
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            context.pipeline("no_such_kernel");
            FAIL();
        } catch (const MetalError& error) {
            EXPECT_EQ(error, MetalError::missingFunction("no_such_kernel"));
            EXPECT_EQ(error.description(), "Metal function missing in library: no_such_kernel");
        }
    }
    EXPECT_EQ(context.pipelineCacheCount(), 0u);
}

TEST(MetalContextDeathTest, ZeroThreadLimitStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MetalContext context;
    EXPECT_DEATH(context.pipeline("utility_fill_u32", {}, 0), "at least 1");
}

} // namespace
} // namespace morva
