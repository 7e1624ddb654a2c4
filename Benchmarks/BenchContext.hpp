#pragma once
// One compute context per thread count for the kernel benchmarks, built on first use and kept.

#include <map>
#include <memory>

#include "MorvaEngine/Infrastructure/Compute/ComputeDevice.hpp"
#include "MorvaEngine/Infrastructure/Metal/MetalContext.hpp"

namespace morva::bench {

inline MetalContext& context(unsigned threads) {
    static std::map<unsigned, std::unique_ptr<MetalContext>> contexts;
    auto& slot = contexts[threads];
    if (!slot) {
        ComputeDevice::Options options;
        options.threads = threads;
        slot = std::make_unique<MetalContext>(ComputeDevice::create(options), ResourceBundle::module());
    }
    return *slot;
}

} // namespace morva::bench
