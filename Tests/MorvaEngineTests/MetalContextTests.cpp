/*
 * Exercises MetalContext, which holds a device, a command queue and a library compiled from shader
 * modules in a resource bundle. It hands out pipelines cached by function name, constant values
 * and thread limit. Tests that change shader files work on a BundleCopy of the built bundle in a
 * temporary directory, so the bundle itself is left as built. Other tests pin the joined-source
 * layout, the order modules are read in, the error kinds and messages, and the aborts for a
 * missing bundle or a zero thread limit.
 */
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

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
    // The name joins the process id and a per-process counter so copies within a run, or in
    // concurrent test processes, get distinct directories; a leftover directory of that name is
    // removed before copying.
    BundleCopy() {
        root_ = fs::temp_directory_path() /
                ("morva-bundle-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        fs::remove_all(root_);
        fs::copy(ResourceBundle::module().root(), root_, fs::copy_options::recursive);
    }
    // Removes the copy, so every edit a test makes ends with the object.
    ~BundleCopy() { fs::remove_all(root_); }
    ResourceBundle bundle() const { return ResourceBundle(root_); }
    fs::path file(const std::string& relative) const { return root_ / relative; }

  private:
    // Shared by all instances and incremented once per construction.
    static inline int counter_ = 0;
    fs::path root_;
};

TEST(MetalContext, BuildsFromTheBundleAndCachesPipelinesByKey) {
    MetalContext context;
    ASSERT_TRUE(context.device());
    ASSERT_TRUE(context.queue());
    auto names = context.library()->functionNames();
    EXPECT_NE(std::find(names.begin(), names.end(), "utility_fill_u32"), names.end());

    // The same constants listed in another order give the same cached pipeline, so the cache key
    // does not depend on list order.
    auto a = context.pipeline("utility_fill_u32", {{1, Value::boolean(true)}, {0, Value::uint32(16)}});
    auto b = context.pipeline("utility_fill_u32", {{0, Value::uint32(16)}, {1, Value::boolean(true)}});
    EXPECT_EQ(a, b);
    EXPECT_EQ(context.pipelineCacheCount(), 1u);
    // The thread limit is part of the key: the limited pipeline is a separate cache entry and
    // reports 512 as its maximum threads per threadgroup.
    auto limited =
        context.pipeline("utility_fill_u32", {{0, Value::uint32(16)}, {1, Value::boolean(true)}}, 512);
    EXPECT_NE(limited, a);
    EXPECT_EQ(context.pipelineCacheCount(), 2u);
    EXPECT_EQ(limited->maxTotalThreadsPerThreadgroup(), 512u);
    // Omitting the constants and passing an empty list give the same key.
    EXPECT_EQ(context.pipeline("utility_fill_u32"), context.pipeline("utility_fill_u32", {}));

    // The specialized pipeline runs with its constants: 16 elements filled, bytes 2 not needed.
    auto out = context.device()->newBuffer(20 * 4);
    auto cb = context.queue()->commandBuffer();
    auto* enc = cb->computeCommandEncoder();
    enc->setComputePipelineState(a);
    enc->setBuffer(out, 0, 0);
    // Passed as bytes at index 1, beside the output buffer at index 0.
    uint32_t value = 0xABCD;
    enc->setBytes(&value, 4, 1);
    enc->dispatchThreads({16, 1, 1}, {8, 1, 1});
    enc->endEncoding();
    cb->commit();
    cb->waitUntilCompleted();
    auto* p = static_cast<const uint32_t*>(out->contents());
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(p[i], i < 16 ? 0xABCDu : 0u) << i;
}

// A failed lookup is not cached: the second call throws the same error again and the cache stays
// empty.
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

// A sort key is the kind letter, a colon and the value, with a float given by its bit pattern;
// comparing keys as strings puts bool before float before uint.
TEST(MetalContext, ConstantsSharingAnIndexSortByKindThenValue) {
    EXPECT_EQ(constantSortKey(Value::boolean(true)), "b:1");
    EXPECT_EQ(constantSortKey(Value::uint32(704)), "u:704");
    EXPECT_EQ(constantSortKey(Value::float32(1.0f)), "f:1065353216");
    EXPECT_LT(constantSortKey(Value::boolean(true)), constantSortKey(Value::float32(2.0f)));
    EXPECT_LT(constantSortKey(Value::float32(2.0f)), constantSortKey(Value::uint32(0)));
    // Equality and hash treat 0.0f and -0.0f as one value although their bits differ, and a uint32
    // 1 does not equal a boolean true.
    EXPECT_EQ(Value::float32(0.0f), Value::float32(-0.0f));
    EXPECT_EQ(Value::float32(0.0f).hash(), Value::float32(-0.0f).hash());
    EXPECT_FALSE(Value::uint32(1) == Value::boolean(true));

    // Given in either order, both sort to (bool, uint) at index 0; the later (uint) value is in force.
    MetalContext context;
    auto a = context.pipeline("utility_fill_u32", {{0, Value::uint32(3)}, {0, Value::boolean(true)}});
    auto b = context.pipeline("utility_fill_u32", {{0, Value::boolean(true)}, {0, Value::uint32(3)}});
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->function()->constants().uint32(0), 3u);
    // A value of another type than the kernel declares is the device's error, passed through.
    EXPECT_THROW(context.pipeline("utility_fill_u32", {{1, Value::float32(1.0f)}}), ComputeError);
    EXPECT_EQ(context.pipelineCacheCount(), 1u);
}

TEST(MetalContext, JoinsModulesWithBannersInTheFixedOrder) {
    fs::path root = fs::temp_directory_path() / ("morva-join-" + std::to_string(::getpid()));
    fs::remove_all(root);
    std::string expected;
    // Each main-library module gets two lines of text in the subdirectory shaderSubdirectories
    // assigns it. The expected join puts every module, in mainLibraryModules order, after a banner
    // line with its file name and before a newline.
    for (std::string_view module : MetalContext::mainLibraryModules()) {
        std::string subdirectory;
        for (const auto& [name, sub] : MetalContext::shaderSubdirectories())
            if (name == module)
                subdirectory = sub;
        fs::create_directories(root / subdirectory);
        std::string text = "text of " + std::string(module) + "\nline two";
        std::ofstream(root / subdirectory / (std::string(module) + ".metal"), std::ios::binary) << text;
        expected += "\n// ==== " + std::string(module) + ".metal ====\n" + text + "\n";
    }
    std::string joined = MetalContext::joinedMainSource(ResourceBundle(root));
    EXPECT_EQ(joined, expected);
    // Prefix check: dequant_int4 comes first and is followed directly by dequant_int8's banner.
    EXPECT_EQ(
        joined.rfind(
            "\n// ==== dequant_int4.metal ====\ntext of dequant_int4\nline two\n\n// ==== dequant_int8", 0),
        0u);
    // Not the source this program was built from: the compile fails.
    try {
        MetalContext context(ComputeDevice::create({.threads = 1}), ResourceBundle(root));
        FAIL();
    } catch (const MetalError& error) {
        EXPECT_EQ(error.kind(), MetalError::Case::libraryCompileFailed);
        EXPECT_EQ(error.description().rfind("Metal library compile failed: ", 0), 0u);
    }
    // Removed by hand, since this test builds its own directory instead of a BundleCopy.
    fs::remove_all(root);
}

TEST(MetalContext, MissingFirstModuleFailsBeforeAnyOtherIsRead) {
    BundleCopy copy;
    fs::remove(copy.file("Metal/Quant/dequant_int4.metal"));
    // Were dequant_int8 read first, its invalid text would fail with a reading error instead.
    std::ofstream(copy.file("Metal/Quant/dequant_int8.metal"), std::ios::binary) << "\xff\xfe";
    try {
        MetalContext context(ComputeDevice::create({.threads = 1}), copy.bundle());
        FAIL();
    } catch (const MetalError& error) {
        EXPECT_EQ(error, MetalError::missingShaderResource("dequant_int4"));
        EXPECT_EQ(error.description(), "Shader resource missing: dequant_int4");
    }
}

TEST(MetalContext, ModuleFileErrors) {
    BundleCopy copy;
    auto device = ComputeDevice::create({.threads = 1});
    { // An edited module no longer matches what the program was built from.
        // The edited bundle is its own copy, removed at the end of this block, so later checks use
        // the unedited copy.
        BundleCopy edited;
        std::ofstream(edited.file("Metal/Primitives/rope.metal"), std::ios::app) << " ";
        EXPECT_THROW(MetalContext(device, edited.bundle()), MetalError);
    }
    { // Text that is not UTF-8: the reading error itself.
        BundleCopy broken;
        // A reading failure surfaces as std::filesystem::filesystem_error, not as MetalError.
        std::ofstream(broken.file("Metal/MoE/moe.metal"), std::ios::binary | std::ios::app) << "\xc3";
        EXPECT_THROW(MetalContext(device, broken.bundle()), fs::filesystem_error);
    }
    // "tensorops" compiles alone; it is not part of the main library.
    auto tensorops = MetalContext::moduleLibrary(*device, "tensorops", copy.bundle());
    ASSERT_TRUE(tensorops);
    EXPECT_EQ(MetalContext::moduleLibrary(*device, "tensorops")->functionNames(), tensorops->functionNames());
    // Naming a main-library module here throws MetalError, while an unknown name is reported as a
    // missing shader resource.
    EXPECT_THROW(MetalContext::moduleLibrary(*device, "dequant_int4", copy.bundle()), MetalError);
    try {
        MetalContext::moduleLibrary(*device, "not_a_module", copy.bundle());
        FAIL();
    } catch (const MetalError& error) {
        EXPECT_EQ(error, MetalError::missingShaderResource("not_a_module"));
    }
    // Once the tensorops file is gone, the same call fails.
    fs::remove(copy.file("Metal/TensorCore/tensorops.metal"));
    EXPECT_THROW(MetalContext::moduleLibrary(*device, "tensorops", copy.bundle()), MetalError);
}

TEST(MetalContext, ErrorMessages) {
    EXPECT_EQ(MetalError::libraryCompileFailed("x").description(), "Metal library compile failed: x");
    EXPECT_EQ(MetalError::noDevice().description(), "No Metal device");
    EXPECT_EQ(MetalError::noQueue().description(), "Failed to create Metal command queue");
    EXPECT_EQ(std::string(MetalError::missingFunction("attention split-KV scratch").what()),
              "Metal function missing in library: attention split-KV scratch");
}

// locate tries both paths and aborts with a message naming each; the module bundle is the one
// beside the executable.
TEST(MetalContextDeathTest, MissingBundleStopsWithItsMessage) {
    EXPECT_DEATH(ResourceBundle::locate("/nonexistent/a.bundle", "/nonexistent/b.bundle"),
                 "could not load resource bundle: from /nonexistent/a.bundle or /nonexistent/b.bundle");
    EXPECT_EQ(ResourceBundle::module().root(), ResourceBundle::besideExecutable());
}

TEST(MetalContextDeathTest, ZeroThreadLimitStops) {
    // The threadsafe style runs the death check in a newly started process instead of forking this
    // one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MetalContext context;
    // A thread limit of 0 aborts with a message asking for at least 1 rather than throwing.
    EXPECT_DEATH(context.pipeline("utility_fill_u32", {}, 0), "at least 1");
}

} // namespace
} // namespace morva
