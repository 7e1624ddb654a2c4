#pragma once
// How a compute kernel looks to the device.
//
// A kernel is a plain function `void(const DispatchArgs&, GroupRange)`. The device splits a
// dispatch's thread groups into ranges and runs the ranges in parallel on its compute pool; the
// kernel computes every thread of every group in its range (an edge group of `dispatchThreads`
// sees its real, smaller extent). Results must not depend on how groups are spread over threads:
// each output is produced inside one group. Kernels read their bindings and function constants
// through the typed views of DispatchArgs, which check kind, length and alignment.
//
// A kernel's descriptor declares its bindings (so every dispatch can be checked), its function
// constants with their types and defaults, its thread-group limit and execution width, and up to
// three entry points (scalar, AVX2, AVX-512), of which the device runs the best one the active
// instruction set allows. `specialize` may pick other entry points (for example a template
// instantiation for the model's exact shapes) from the constant values a pipeline was built with;
// specialized and generic entry points must give identical results.

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "MorvaEngine/Infrastructure/Compute/CpuIsa.hpp"
#include "Platform/Check.hpp"

namespace morva {

class ComputePool;

// Thread counts of a grid or a thread group (Metal's MTLSize).
struct GridSize {
    uint64_t width = 1;
    uint64_t height = 1;
    uint64_t depth = 1;
    friend bool operator==(const GridSize&, const GridSize&) = default;
};

// Thread groups [begin, end) in linear order (x fastest, then y, then z).
struct GroupRange {
    uint64_t begin = 0;
    uint64_t end = 0;
};

inline constexpr uint32_t maxBindings = 31;

enum class BindingKind : uint8_t { none, buffer, bytes };

enum class FunctionConstantType : uint8_t { boolean, uint32, float32 };

// One entry of an argument buffer: where a buffer's bytes start and how many there are.
struct ArgumentEntry {
    void* pointer;
    uint64_t length;
};
static_assert(sizeof(ArgumentEntry) == 16);

// A function-constant value as a pipeline holds it (the payload's bit pattern).
struct FunctionConstantValue {
    uint32_t index = 0;
    FunctionConstantType type = FunctionConstantType::uint32;
    uint32_t bits = 0;
};

// The constant values of one function: every declared constant, given or defaulted.
class FunctionConstants {
  public:
    FunctionConstants() = default;
    explicit FunctionConstants(std::vector<FunctionConstantValue> values) : values_(std::move(values)) {}
    bool boolean(uint32_t index) const { return find(index, FunctionConstantType::boolean).bits != 0; }
    uint32_t uint32(uint32_t index) const { return find(index, FunctionConstantType::uint32).bits; }
    float float32(uint32_t index) const {
        uint32_t bits = find(index, FunctionConstantType::float32).bits;
        float value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    const std::vector<FunctionConstantValue>& values() const noexcept { return values_; }

  private:
    const FunctionConstantValue& find(uint32_t index, FunctionConstantType type) const {
        for (const auto& v : values_)
            if (v.index == index) {
                MORVA_CHECK_MSG(v.type == type, "function constant read with another type than declared");
                return v;
            }
        MORVA_CHECK_MSG(false, "function constant not declared by the kernel");
        __builtin_unreachable();
    }
    std::vector<FunctionConstantValue> values_;
};

// A binding as the kernel sees it when it runs.
struct BoundResource {
    BindingKind kind = BindingKind::none;
    std::byte* data = nullptr;
    uint64_t length = 0;
};

struct DispatchArgs {
    GridSize threadsPerGrid;        // the real grid (for dispatchThreadgroups: groups x group size)
    GridSize threadsPerThreadgroup; // the group size
    GridSize threadgroupsPerGrid;
    const FunctionConstants* constants = nullptr;
    std::array<BoundResource, maxBindings> bindings{};
    // The device's pool, for a kernel whose one thread group covers a long vector and splits that
    // work itself (with a fixed split, see ComputePool).
    ComputePool* pool = nullptr;
    // Unique in the process for each dispatch the device runs (0 outside the device). A kernel may
    // key per-thread preparations of its inputs on it: inputs cannot change while a dispatch runs.
    uint64_t dispatchSerial = 0;

    uint64_t threadgroupCount() const noexcept {
        return threadgroupsPerGrid.width * threadgroupsPerGrid.height * threadgroupsPerGrid.depth;
    }
    // Position (x, y, z) of a thread group from its linear index.
    GridSize groupPosition(uint64_t linear) const noexcept {
        uint64_t x = linear % threadgroupsPerGrid.width;
        uint64_t rest = linear / threadgroupsPerGrid.width;
        return {x, rest % threadgroupsPerGrid.height, rest / threadgroupsPerGrid.height};
    }
    // First thread (x, y, z) of a group.
    GridSize groupOrigin(const GridSize& group) const noexcept {
        return {group.width * threadsPerThreadgroup.width, group.height * threadsPerThreadgroup.height,
                group.depth * threadsPerThreadgroup.depth};
    }
    // Threads the group really has: smaller than the group size at the grid's far edges.
    GridSize groupExtent(const GridSize& group) const noexcept {
        GridSize o = groupOrigin(group);
        auto clip = [](uint64_t origin, uint64_t size, uint64_t total) {
            return origin >= total ? 0 : (total - origin < size ? total - origin : size);
        };
        return {clip(o.width, threadsPerThreadgroup.width, threadsPerGrid.width),
                clip(o.height, threadsPerThreadgroup.height, threadsPerGrid.height),
                clip(o.depth, threadsPerThreadgroup.depth, threadsPerGrid.depth)};
    }

    // The buffer bound at `index` from its offset on, as elements of T; at least `count` of them.
    template <class T> std::span<T> buffer(uint32_t index, uint64_t count) const {
        const BoundResource& r = binding(index, BindingKind::buffer);
        MORVA_CHECK_MSG(reinterpret_cast<uintptr_t>(r.data) % alignof(T) == 0, "misaligned buffer binding");
        MORVA_CHECK_MSG(r.length / sizeof(T) >= count, "buffer binding shorter than the kernel reads");
        return {reinterpret_cast<T*>(r.data), static_cast<size_t>(r.length / sizeof(T))};
    }
    template <class T> std::span<T> buffer(uint32_t index) const { return buffer<T>(index, 0); }
    // A value set with setBytes; its size must be exactly sizeof(T).
    template <class T> T bytes(uint32_t index) const {
        const BoundResource& r = binding(index, BindingKind::bytes);
        MORVA_CHECK_MSG(r.length == sizeof(T), "bytes binding of another size than the kernel reads");
        T value;
        std::memcpy(&value, r.data, sizeof value);
        return value;
    }
    // The first `count` entries of the argument buffer bound at `index`.
    std::span<const ArgumentEntry> arguments(uint32_t index, uint32_t count) const {
        return buffer<const ArgumentEntry>(index, count).first(count);
    }
    bool constantBool(uint32_t index) const { return constants->boolean(index); }
    uint32_t constantUInt(uint32_t index) const { return constants->uint32(index); }
    float constantFloat(uint32_t index) const { return constants->float32(index); }

  private:
    const BoundResource& binding(uint32_t index, BindingKind kind) const {
        MORVA_CHECK(index < maxBindings);
        const BoundResource& r = bindings[index];
        MORVA_CHECK_MSG(r.kind == kind, "binding of another kind than the kernel reads");
        return r;
    }
};

using KernelFunction = void (*)(const DispatchArgs& args, GroupRange groups);

struct KernelEntryPoints {
    KernelFunction scalar = nullptr;
    KernelFunction avx2 = nullptr;
    KernelFunction avx512 = nullptr;

    // The best entry point allowed at `isa`.
    KernelFunction select(CpuIsa isa) const noexcept {
        if (isa >= CpuIsa::avx512 && avx512)
            return avx512;
        if (isa >= CpuIsa::avx2 && avx2)
            return avx2;
        return scalar ? scalar : (avx2 ? avx2 : avx512);
    }
};

// A declared binding. Buffers need at least `byteLength` bytes past their offset; bytes exactly
// `byteLength`; an argument buffer `argumentEntries` entries.
struct BindingDecl {
    uint32_t index = 0;
    BindingKind kind = BindingKind::buffer;
    uint64_t byteLength = 0;
    uint32_t argumentEntries = 0;
};
constexpr BindingDecl bufferBinding(uint32_t index, uint64_t minimumBytes = 1) {
    return {index, BindingKind::buffer, minimumBytes, 0};
}
template <class T> constexpr BindingDecl bytesBinding(uint32_t index) {
    return {index, BindingKind::bytes, sizeof(T), 0};
}
constexpr BindingDecl argumentBufferBinding(uint32_t index, uint32_t entries) {
    return {index, BindingKind::buffer, uint64_t{entries} * sizeof(ArgumentEntry), entries};
}

struct ConstantDecl {
    uint32_t index = 0;
    FunctionConstantType type = FunctionConstantType::uint32;
    uint32_t defaultBits = 0;
};
constexpr ConstantDecl boolConstant(uint32_t index, bool fallback = false) {
    return {index, FunctionConstantType::boolean, fallback ? 1u : 0u};
}
constexpr ConstantDecl uintConstant(uint32_t index, uint32_t fallback = 0) {
    return {index, FunctionConstantType::uint32, fallback};
}
inline ConstantDecl floatConstant(uint32_t index, float fallback = 0.0f) {
    uint32_t bits;
    std::memcpy(&bits, &fallback, sizeof bits);
    return {index, FunctionConstantType::float32, bits};
}

struct KernelDescriptor {
    std::string name{};
    KernelEntryPoints entry{};
    std::vector<BindingDecl> bindings{};
    std::vector<ConstantDecl> constants{};
    uint32_t maxTotalThreadsPerThreadgroup = 1024;
    uint32_t threadExecutionWidth = 32;
    KernelEntryPoints (*specialize)(const FunctionConstants& constants) = nullptr;
    // The entry point is called once with the whole grid, on the dispatching thread, and spreads
    // its work over DispatchArgs::pool itself (for work that does not divide along thread groups).
    bool splitsGrid = false;
};

} // namespace morva
