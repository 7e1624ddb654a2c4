/*
 * Builds the process's GPU context: the device, then the command queue, then a shader library
 * compiled from the bundle's main modules joined in a fixed order. It also serves compute
 * pipelines from a mutex-guarded cache. Module names map to bundle subdirectories through one
 * static table, and a module file must be a regular file holding valid UTF-8. pipeline() sorts its
 * constants, looks the key up under the lock, builds a missing pipeline outside the lock and then
 * stores it. Device and compile errors surface as MetalError, while read and encoding errors
 * surface as filesystem_error.
 */
#include "MorvaEngine/Infrastructure/Metal/MetalContext.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include "MorvaEngine/Infrastructure/Compute/ComputeError.hpp"
#include "Platform/Check.hpp"
#include "Platform/Unicode.hpp"
#include "Platform/WholeFile.hpp"

namespace morva {

namespace fs = std::filesystem;

namespace {

// Passed as the language version in the compile options of every library built here.
constexpr uint32_t metalLanguageVersion4 = 0x40000;

[[noreturn]] void throwReadError(const fs::path& path, int error) {
    throw fs::filesystem_error("cannot read kernel source", path,
                               std::error_code(error, std::system_category()));
}

// The whole file as UTF-8 text.
std::string readText(const fs::path& path) {
    std::string text;
    // readWholeFile reports failure through an optional; its error number becomes a
    // system-category error code.
    if (const std::optional<WholeFileFailure> failure = readWholeFile(path, text))
        throwReadError(path, failure->errorNumber);
    if (!unicode::isValidUtf8(text))
        throw fs::filesystem_error("kernel source is not UTF-8 text", path,
                                   std::make_error_code(std::errc::illegal_byte_sequence));
    return text;
}

std::optional<fs::path> shaderURL(std::string_view module, const ResourceBundle& bundle) {
    // Linear search of the table. A name the table lacks, like a file the bundle lacks, yields
    // nullopt and so missingShaderResource in readModule.
    for (const auto& [name, subdirectory] : MetalContext::shaderSubdirectories())
        if (name == module)
            return bundle.url(module, "metal", subdirectory);
    return std::nullopt;
}

std::string readModule(std::string_view module, const ResourceBundle& bundle) {
    std::optional<fs::path> url = shaderURL(module, bundle);
    if (!url)
        throw MetalError::missingShaderResource(std::string(module));
    return readText(*url);
}

} // namespace

const std::vector<std::pair<std::string_view, std::string_view>>& MetalContext::shaderSubdirectories() {
    // tensorops is listed here so moduleLibrary can find it, though mainLibraryModules leaves it
    // out.
    static const std::vector<std::pair<std::string_view, std::string_view>> table{
        {"attention", "Metal/Attention"},  {"dequant_int4", "Metal/Quant"}, {"dequant_int8", "Metal/Quant"},
        {"fused", "Metal/Fusions"},        {"logit", "Metal/Sampling"},     {"moe", "Metal/MoE"},
        {"prefill", "Metal/Prefill"},      {"rmsnorm", "Metal/Primitives"}, {"rope", "Metal/Primitives"},
        {"tensorops", "Metal/TensorCore"}, {"utility", "Metal/Primitives"},
    };
    return table;
}

const std::vector<std::string_view>& MetalContext::mainLibraryModules() {
    static const std::vector<std::string_view> order{"dequant_int4", "dequant_int8", "rmsnorm", "rope",
                                                     "attention",    "moe",          "logit",   "utility",
                                                     "fused",        "prefill"};
    return order;
}

// ResourceBundle::module() aborts the process when no bundle directory is found, so this
// constructor never sees a missing bundle.
MetalContext::MetalContext() : bundle_(ResourceBundle::module()) {
    device_ = ComputeDevice::systemDefault();
    if (!device_)
        throw MetalError::noDevice();
    queue_ = device_->newCommandQueue();
    if (!queue_)
        throw MetalError::noQueue();
    library_ = compileShaderLibrary(*device_, bundle_);
}

MetalContext::MetalContext(std::shared_ptr<ComputeDevice> device, const ResourceBundle& bundle)
    : bundle_(bundle), device_(std::move(device)) {
    if (!device_)
        throw MetalError::noDevice();
    queue_ = device_->newCommandQueue();
    if (!queue_)
        throw MetalError::noQueue();
    library_ = compileShaderLibrary(*device_, bundle);
}

std::string MetalContext::joinedMainSource(const ResourceBundle& bundle) {
    std::string source;
    for (std::string_view module : mainLibraryModules()) {
        std::string text = readModule(module, bundle);
        // The banner, the order and the trailing newline are all part of the text. Changing any of
        // them changes the joined source and so its SHA-256, and the device's compile step accepts
        // only texts whose digests were recorded.
        source.append("\n// ==== ").append(module).append(".metal ====\n");
        source.append(text).append("\n");
    }
    return source;
}

ComputeLibraryRef MetalContext::compile(ComputeDevice& device, const std::string& source) {
    try {
        return device.newLibrary(source, CompileOptions{metalLanguageVersion4});
    } catch (const ComputeError& error) {
        throw MetalError::libraryCompileFailed(error.what());
    }
}

ComputeLibraryRef MetalContext::compileShaderLibrary(ComputeDevice& device, const ResourceBundle& bundle) {
    return compile(device, joinedMainSource(bundle));
}

ComputeLibraryRef MetalContext::moduleLibrary(ComputeDevice& device, std::string_view module) {
    // Uses the bundle found beside the executable or at the build fallback, not the bundle of any
    // context.
    return moduleLibrary(device, module, ResourceBundle::module());
}

ComputeLibraryRef MetalContext::moduleLibrary(ComputeDevice& device, std::string_view module,
                                              const ResourceBundle& bundle) {
    return compile(device, readModule(module, bundle));
}

size_t MetalContext::PipelineCacheKeyHash::operator()(const PipelineCacheKey& key) const noexcept {
    size_t h = std::hash<std::string>{}(key.name);
    // Folds each value into h. The result depends on mixing order, which is why pipeline() sorts
    // constants before building a key.
    auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    for (const auto& c : key.constants) {
        mix(std::hash<int64_t>{}(c.index));
        mix(c.value.hash());
    }
    // An absent limit still mixes a fixed value, so keys that differ only in having a limit tend
    // to hash apart.
    mix(key.maxTotalThreadsPerThreadgroup ? std::hash<int64_t>{}(*key.maxTotalThreadsPerThreadgroup)
                                          : 0x5bd1e995);
    return h;
}

ComputePipelineRef MetalContext::pipeline(std::string_view name) {
    return pipeline(name, {}, std::nullopt);
}

ComputePipelineRef MetalContext::pipeline(std::string_view name,
                                          std::vector<MetalFunctionConstant> constants) {
    return pipeline(name, std::move(constants), std::nullopt);
}

ComputePipelineRef MetalContext::pipeline(std::string_view name, std::vector<MetalFunctionConstant> constants,
                                          std::optional<int64_t> maxTotalThreadsPerThreadgroup) {
    if (maxTotalThreadsPerThreadgroup)
        MORVA_CHECK_MSG(*maxTotalThreadsPerThreadgroup >= 1, "a pipeline thread limit must be at least 1");
    // Sorting by index, then by sort key, makes keys equal whatever order callers pass constants
    // in; stable_sort keeps exact duplicates in their given order.
    std::stable_sort(constants.begin(), constants.end(), [](const auto& a, const auto& b) {
        if (a.index != b.index)
            return a.index < b.index;
        return constantSortKey(a.value) < constantSortKey(b.value);
    });
    PipelineCacheKey key{std::string(name), std::move(constants), maxTotalThreadsPerThreadgroup};
    {
        std::lock_guard lock(pipelineCacheLock_);
        auto it = pipelineCache_.find(key);
        if (it != pipelineCache_.end())
            return it->second;
    }

    // Checked before newFunction, so an unknown name throws missingFunction.
    std::vector<std::string> names = library_->functionNames();
    if (std::find(names.begin(), names.end(), key.name) == names.end())
        throw MetalError::missingFunction(key.name);
    FunctionConstantValues values;
    for (const auto& c : key.constants) {
        // Indices must fit uint32, the type the value setters take; a negative index stops the
        // process.
        MORVA_CHECK_MSG(c.index >= 0 && c.index <= std::numeric_limits<uint32_t>::max(),
                        "function constant index out of range");
        auto index = static_cast<uint32_t>(c.index);
        switch (c.value.kind()) {
        case MetalFunctionConstant::Value::Kind::boolean:
            values.setBool(index, c.value.boolValue());
            break;
        case MetalFunctionConstant::Value::Kind::uint32:
            values.setUInt(index, c.value.uintValue());
            break;
        case MetalFunctionConstant::Value::Kind::float32:
            values.setFloat(index, c.value.floatValue());
            break;
        }
    }
    ComputeFunctionRef function = library_->newFunction(key.name, values);
    std::optional<uint32_t> limit;
    // The limit is clamped to the uint32 maximum; e.g. 5000000000 becomes 4294967295.
    if (maxTotalThreadsPerThreadgroup)
        limit = static_cast<uint32_t>(
            std::min<int64_t>(*maxTotalThreadsPerThreadgroup, std::numeric_limits<uint32_t>::max()));
    ComputePipelineRef pipeline = device_->newComputePipelineState(function, limit);

    // Reached only when every step succeeded, so a failure is never cached.
    std::lock_guard lock(pipelineCacheLock_);
    pipelineCache_[std::move(key)] = pipeline;
    return pipeline;
}

size_t MetalContext::pipelineCacheCount() const {
    std::lock_guard lock(pipelineCacheLock_);
    return pipelineCache_.size();
}

} // namespace morva
