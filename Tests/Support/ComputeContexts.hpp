#pragma once
// One compute context per thread count (0: every processor), built on first use and kept for the
// life of the program; shared by the kernel tests and the kernel benchmarks.

#include "MorvaEngine/Infrastructure/Compute/ComputeDevice.hpp"
#include "MorvaEngine/Infrastructure/Metal/MetalContext.hpp"

#include <map>
#include <memory>

namespace morva::test {

inline MetalContext& computeContext(unsigned threads = 0) {
    static std::map<unsigned, std::unique_ptr<MetalContext>> contexts;
    auto& slot = contexts[threads];
    if (!slot) {
        ComputeDevice::Options options;
        options.threads = threads;
        slot = std::make_unique<MetalContext>(ComputeDevice::create(options), ResourceBundle::module());
    }
    return *slot;
}

} // namespace morva::test
