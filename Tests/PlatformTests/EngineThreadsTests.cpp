#include <gtest/gtest.h>

#include "Platform/EngineThreads.hpp"
#include "Platform/IoPool.hpp"

namespace morva {
namespace {

TEST(EngineThreadsTests, ProcessPlanSizesTheSharedIoPool) {
    EXPECT_EQ(EngineThreads::forProcess(3), (EngineThreads{3, 3}));
    EXPECT_EQ(EngineThreads::forProcess(8), (EngineThreads{8, 8}));
    EXPECT_EQ(EngineThreads::forProcess().compute, availableProcessors());
    EXPECT_EQ(availableProcessors(), allowedProcessors().size());
    // Unconfigured, the process takes every processor; the shared I/O pool is sized by the plan.
    EXPECT_EQ(IoPool::shared().threadCount(), EngineThreads::process().io);
    EXPECT_DEATH(EngineThreads::configure({2, 2}), "configured once");
}

} // namespace
} // namespace morva
