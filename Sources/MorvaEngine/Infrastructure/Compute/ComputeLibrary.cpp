/*
 * Builds libraries from kernel descriptors, checking names, entry points and indices once.
 * Functions are made by resolving each declared constant to its default or a given value of the
 * same type. Argument encoders write pointer-and-length entries into a target buffer and record
 * each referenced buffer on that target.
 */
#include "MorvaEngine/Infrastructure/Compute/ComputeLibrary.hpp"

#include <cstring>
#include <set>

#include "MorvaEngine/Infrastructure/Compute/ComputeError.hpp"

namespace morva {

void FunctionConstantValues::setConstantValue(const void* value, FunctionConstantType type, uint32_t index) {
    // Every constant is stored as 32 bits: a bool becomes 0 or 1, and any other type has four
    // bytes copied, so value must point at four readable bytes.
    uint32_t bits = 0;
    if (type == FunctionConstantType::boolean)
        bits = *static_cast<const bool*>(value) ? 1 : 0;
    else
        std::memcpy(&bits, value, sizeof bits);
    // An entry already at this index is overwritten, type included, so each index appears at most
    // once.
    for (auto& v : values_)
        if (v.index == index) {
            v = {index, type, bits};
            return;
        }
    values_.push_back({index, type, bits});
}

void FunctionConstantValues::setBool(uint32_t index, bool value) {
    setConstantValue(&value, FunctionConstantType::boolean, index);
}
void FunctionConstantValues::setUInt(uint32_t index, uint32_t value) {
    setConstantValue(&value, FunctionConstantType::uint32, index);
}
void FunctionConstantValues::setFloat(uint32_t index, float value) {
    setConstantValue(&value, FunctionConstantType::float32, index);
}

std::shared_ptr<ArgumentEncoder> ComputeFunction::newArgumentEncoder(uint32_t bufferIndex) const {
    for (const auto& b : descriptor_->bindings)
        if (b.index == bufferIndex && b.argumentEntries > 0)
            return std::make_shared<ArgumentEncoder>(b.argumentEntries);
    MORVA_CHECK_MSG(false, "the function declares no argument buffer at this index");
    return nullptr;
}

std::shared_ptr<const ComputeLibrary> ComputeLibrary::fromKernels(std::vector<KernelDescriptor> kernels) {
    auto library = std::make_shared<ComputeLibrary>();
    std::set<std::string> names;
    for (auto& k : kernels) {
        MORVA_CHECK_MSG(names.insert(k.name).second, "two kernels of one library share a name");
        MORVA_CHECK_MSG(k.entry.scalar || k.entry.avx2 || k.entry.avx512, "a kernel needs an entry point");
        std::set<uint32_t> indices;
        // Binding indices must be below maxBindings and unique within the kernel; constant indices
        // need only be unique.
        for (const auto& b : k.bindings)
            MORVA_CHECK(b.index < maxBindings && indices.insert(b.index).second);
        indices.clear();
        for (const auto& c : k.constants)
            MORVA_CHECK(indices.insert(c.index).second);
        library->kernels_.push_back(std::make_shared<const KernelDescriptor>(std::move(k)));
    }
    return library;
}

std::vector<std::string> ComputeLibrary::functionNames() const {
    std::vector<std::string> names;
    names.reserve(kernels_.size());
    for (const auto& k : kernels_)
        names.push_back(k->name);
    return names;
}

const std::shared_ptr<const KernelDescriptor>* ComputeLibrary::find(std::string_view name) const {
    for (const auto& k : kernels_)
        if (k->name == name)
            return &k;
    return nullptr;
}

ComputeFunctionRef ComputeLibrary::newFunction(std::string_view name) const {
    // The name is checked first, so a missing name gives null here, whereas the two-argument form
    // throws.
    if (!find(name))
        return nullptr;
    return newFunction(name, FunctionConstantValues{});
}

ComputeFunctionRef ComputeLibrary::newFunction(std::string_view name,
                                               const FunctionConstantValues& values) const {
    const auto* descriptor = find(name);
    if (!descriptor)
        throw ComputeError(ComputeError::Code::functionFailed,
                           "function " + std::string(name) + " not found in library");
    std::vector<FunctionConstantValue> resolved;
    for (const auto& declared : (*descriptor)->constants) {
        // Each declared constant starts at its default bits and keeps them unless values holds the
        // same index; indices the kernel does not declare are never read.
        FunctionConstantValue value{declared.index, declared.type, declared.defaultBits};
        for (const auto& given : values.values()) {
            if (given.index != declared.index)
                continue;
            if (given.type != declared.type)
                throw ComputeError(ComputeError::Code::functionFailed,
                                   "function constant " + std::to_string(given.index) + " of " +
                                       std::string(name) + " given with another type than declared");
            value.bits = given.bits;
        }
        resolved.push_back(value);
    }
    FunctionConstants constants(std::move(resolved));
    // A kernel with a specialize hook gets entry points chosen from the resolved constants;
    // otherwise its fixed entry points are used.
    KernelEntryPoints entry =
        (*descriptor)->specialize ? (*descriptor)->specialize(constants) : (*descriptor)->entry;
    return std::make_shared<const ComputeFunction>(*descriptor, std::move(constants), entry);
}

void ArgumentEncoder::setArgumentBuffer(ComputeBufferRef buffer, uint64_t offset) {
    MORVA_CHECK(buffer != nullptr);
    uint64_t end = 0;
    // The sum offset + encodedLength must not wrap and must fit: 4 entries of E bytes at offset 32
    // need a buffer of at least 32 + 4E bytes.
    MORVA_CHECK_MSG(!__builtin_add_overflow(offset, encodedLength(), &end) && end <= buffer->length(),
                    "argument buffer too short for its encoder");
    target_ = std::move(buffer);
    offset_ = offset;
}

void ArgumentEncoder::setBuffer(const ComputeBufferRef& buffer, uint64_t offset, uint32_t index) {
    MORVA_CHECK_MSG(target_ != nullptr, "argument encoder used before setArgumentBuffer");
    MORVA_CHECK(index < entries_);
    ArgumentEntry entry{nullptr, 0};
    if (buffer) {
        MORVA_CHECK_MSG(offset <= buffer->length(), "argument offset past the end of its buffer");
        // The entry covers the rest of the buffer from offset: a 256-byte buffer at offset 64
        // gives a 192-byte entry, and an offset equal to the length gives an empty one.
        entry = {buffer->storage() + offset, buffer->length() - offset};
    }
    // Entries sit back to back from the encoder's offset, so entry i starts i entry sizes past
    // offset_.
    uint64_t position = offset_ + uint64_t{index} * sizeof(ArgumentEntry);
    std::memcpy(target_->storage() + position, &entry, sizeof entry);
    // The buffer is recorded at the same position, so rewriting an entry replaces the buffer kept
    // alive, and a null buffer removes it.
    target_->setArgumentTarget(position, buffer);
}

} // namespace morva
