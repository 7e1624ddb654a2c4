#pragma once
// Small helpers the kernel wrappers share for building pipelines and encoding dispatches.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "MorvaEngine/Infrastructure/Compute/CommandQueue.hpp"
#include "MorvaEngine/Infrastructure/Metal/MetalContext.hpp"
#include "MorvaEngine/Infrastructure/Metal/MetalFunctionConstant.hpp"

namespace morva::encoding {

inline MetalFunctionConstant uintValue(int64_t index, uint32_t value) {
    return {index, MetalFunctionConstant::Value::uint32(value)};
}
inline MetalFunctionConstant boolValue(int64_t index, bool value) {
    return {index, MetalFunctionConstant::Value::boolean(value)};
}

template <class T> void setValue(ComputeCommandEncoder& encoder, const T& value, uint32_t index) {
    encoder.setBytes(&value, sizeof value, index);
}

// Threads of a dispatch that runs as one thread group covering a whole vector.
inline uint64_t singleGroupWidth(const ComputePipelineRef& pipeline) {
    return std::min<uint64_t>(pipeline->maxTotalThreadsPerThreadgroup(), 256);
}

// One thread group of min(limit, 256) threads, as `dispatchThreads`.
inline void dispatchSingleGroup(ComputeCommandEncoder& encoder, const ComputePipelineRef& pipeline) {
    const uint64_t t = singleGroupWidth(pipeline);
    encoder.dispatchThreads({t, 1, 1}, {t, 1, 1});
}

inline uint64_t ceilDiv(uint64_t a, uint64_t b) {
    return (a + b - 1) / b;
}

// A pipeline that may fail to build: empty instead of an error.
inline ComputePipelineRef optionalPipeline(MetalContext& context, std::string_view name,
                                           std::vector<MetalFunctionConstant> constants) {
    try {
        return context.pipeline(name, std::move(constants));
    } catch (...) {
        return nullptr;
    }
}

} // namespace morva::encoding
