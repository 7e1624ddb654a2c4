#pragma once
// Libraries of kernels, functions specialized by constant values, pipelines and argument encoders.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaEngine/Infrastructure/Compute/ComputeBuffer.hpp"
#include "MorvaEngine/Infrastructure/Compute/KernelAbi.hpp"

namespace morva {

struct CompileOptions {
    uint32_t languageVersion = 0x40000;
};

// Constant values for making a function (Metal's MTLFunctionConstantValues); a later value at the
// same index replaces the earlier one.
class FunctionConstantValues {
  public:
    void setConstantValue(const void* value, FunctionConstantType type, uint32_t index);
    void setBool(uint32_t index, bool value);
    void setUInt(uint32_t index, uint32_t value);
    void setFloat(uint32_t index, float value);
    const std::vector<FunctionConstantValue>& values() const noexcept { return values_; }

  private:
    std::vector<FunctionConstantValue> values_;
};

class ArgumentEncoder;

class ComputeFunction {
  public:
    ComputeFunction(std::shared_ptr<const KernelDescriptor> descriptor, FunctionConstants constants,
                    KernelEntryPoints entry)
        : descriptor_(std::move(descriptor)), constants_(std::move(constants)), entry_(entry) {}

    const std::string& name() const noexcept { return descriptor_->name; }
    const KernelDescriptor& descriptor() const noexcept { return *descriptor_; }
    const FunctionConstants& constants() const noexcept { return constants_; }
    const KernelEntryPoints& entryPoints() const noexcept { return entry_; }

    // The encoder of the argument buffer the function declares at `bufferIndex` (the process stops
    // when that binding is not an argument buffer).
    std::shared_ptr<ArgumentEncoder> newArgumentEncoder(uint32_t bufferIndex) const;

  private:
    std::shared_ptr<const KernelDescriptor> descriptor_;
    FunctionConstants constants_;
    KernelEntryPoints entry_;
};
using ComputeFunctionRef = std::shared_ptr<const ComputeFunction>;

class ComputeLibrary {
  public:
    // A library of the given kernels (the device's compile step, and tests). Names must be unique.
    static std::shared_ptr<const ComputeLibrary> fromKernels(std::vector<KernelDescriptor> kernels);

    std::vector<std::string> functionNames() const;
    // The function with every constant at its default; null when the library has no such name.
    ComputeFunctionRef newFunction(std::string_view name) const;
    // The function specialized by `values`. Throws ComputeError when the name is missing or a value
    // has another type than the kernel declares; values at indices the kernel does not declare are
    // ignored.
    ComputeFunctionRef newFunction(std::string_view name, const FunctionConstantValues& values) const;

  private:
    std::vector<std::shared_ptr<const KernelDescriptor>> kernels_;
    const std::shared_ptr<const KernelDescriptor>* find(std::string_view name) const;
};
using ComputeLibraryRef = std::shared_ptr<const ComputeLibrary>;

class ComputePipelineState {
  public:
    ComputePipelineState(ComputeFunctionRef function, uint32_t maxThreads)
        : function_(std::move(function)), maxThreads_(maxThreads) {}
    const ComputeFunctionRef& function() const noexcept { return function_; }
    uint32_t maxTotalThreadsPerThreadgroup() const noexcept { return maxThreads_; }
    uint32_t threadExecutionWidth() const noexcept { return function_->descriptor().threadExecutionWidth; }

  private:
    ComputeFunctionRef function_;
    uint32_t maxThreads_;
};
using ComputePipelineRef = std::shared_ptr<const ComputePipelineState>;

// Writes {pointer, length} entries into an argument buffer. Not thread-safe: one user at a time.
class ArgumentEncoder {
  public:
    explicit ArgumentEncoder(uint32_t entries) : entries_(entries) {}
    uint64_t encodedLength() const noexcept { return uint64_t{entries_} * sizeof(ArgumentEntry); }
    void setArgumentBuffer(ComputeBufferRef buffer, uint64_t offset);
    // Entry `index` points at `buffer` from `offset` on (a null buffer clears the entry).
    void setBuffer(const ComputeBufferRef& buffer, uint64_t offset, uint32_t index);

  private:
    uint32_t entries_;
    ComputeBufferRef target_;
    uint64_t offset_ = 0;
};

} // namespace morva
