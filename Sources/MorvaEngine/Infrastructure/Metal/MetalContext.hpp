#pragma once
// The one GPU context of the process: the device, its one command queue, and the shader library
// compiled at start-up from the kernel source modules of the resource bundle, with a cache of
// compute pipelines keyed by kernel name, function constants and thread limit.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "MorvaEngine/Infrastructure/Compute/CommandQueue.hpp"
#include "MorvaEngine/Infrastructure/Compute/ComputeDevice.hpp"
#include "MorvaEngine/Infrastructure/Metal/MetalError.hpp"
#include "MorvaEngine/Infrastructure/Metal/MetalFunctionConstant.hpp"
#include "MorvaEngine/Infrastructure/Metal/ResourceBundle.hpp"

namespace morva {

class MetalContext final {
  public:
    // Module name and the bundle subdirectory holding its source file.
    static const std::vector<std::pair<std::string_view, std::string_view>>& shaderSubdirectories();
    // The modules of the main library, in the order they are joined.
    static const std::vector<std::string_view>& mainLibraryModules();

    // Creates the device, the queue and the library, in that order. Throws MetalError, or the
    // filesystem error of a module file that cannot be read as UTF-8 text.
    MetalContext();
    // The same with modules taken from `bundle` and work run on `device` (tests).
    MetalContext(std::shared_ptr<ComputeDevice> device, const ResourceBundle& bundle);

    const std::shared_ptr<ComputeDevice>& device() const noexcept { return device_; }
    const std::shared_ptr<CommandQueue>& queue() const noexcept { return queue_; }
    const ComputeLibraryRef& library() const noexcept { return library_; }
    // The bundle the modules came from; modules compiled alone later come from it too.
    const ResourceBundle& bundle() const noexcept { return bundle_; }

    ComputePipelineRef pipeline(std::string_view name);
    ComputePipelineRef pipeline(std::string_view name, std::vector<MetalFunctionConstant> constants);
    // The pipeline of function `name` specialized by `constants` (any order) and, when given, limited
    // to `maxTotalThreadsPerThreadgroup` threads (at least 1, or the process stops). Built once per
    // key; throws MetalError::missingFunction or the device's error, and caches no failure.
    ComputePipelineRef pipeline(std::string_view name, std::vector<MetalFunctionConstant> constants,
                                std::optional<int64_t> maxTotalThreadsPerThreadgroup);

    // Compiles one module by itself (the "tensorops" module, which is not in the main library).
    static ComputeLibraryRef moduleLibrary(ComputeDevice& device, std::string_view module);
    static ComputeLibraryRef moduleLibrary(ComputeDevice& device, std::string_view module,
                                           const ResourceBundle& bundle);

    // The main library's source: each module's text after its banner line, in the fixed order.
    static std::string joinedMainSource(const ResourceBundle& bundle);

    size_t pipelineCacheCount() const;

  private:
    struct PipelineCacheKey {
        std::string name;
        std::vector<MetalFunctionConstant> constants;
        std::optional<int64_t> maxTotalThreadsPerThreadgroup;
        friend bool operator==(const PipelineCacheKey&, const PipelineCacheKey&) = default;
    };
    struct PipelineCacheKeyHash {
        size_t operator()(const PipelineCacheKey& key) const noexcept;
    };

    static ComputeLibraryRef compileShaderLibrary(ComputeDevice& device, const ResourceBundle& bundle);
    static ComputeLibraryRef compile(ComputeDevice& device, const std::string& source);

    ResourceBundle bundle_;
    std::shared_ptr<ComputeDevice> device_;
    std::shared_ptr<CommandQueue> queue_;
    ComputeLibraryRef library_;
    std::unordered_map<PipelineCacheKey, ComputePipelineRef, PipelineCacheKeyHash> pipelineCache_;
    mutable std::mutex pipelineCacheLock_;
};

} // namespace morva
