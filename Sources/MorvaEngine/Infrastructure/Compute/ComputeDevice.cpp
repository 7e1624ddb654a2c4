/*
 * Implements the test fault switches and the device's factories. DeviceFaults keeps pending faults
 * under one mutex and mirrors in an atomic flag whether any remain, so the take methods can return
 * early without locking. ComputeDevice owns the pool and fault set, allocates zero-filled buffers,
 * and makes a library from kernel source by matching its SHA-256 digest against the kernel units
 * built into the program.
 */
#include "MorvaEngine/Infrastructure/Compute/ComputeDevice.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "MorvaEngine/Infrastructure/Compute/CommandQueue.hpp"
#include "MorvaEngine/Infrastructure/Compute/ComputeError.hpp"
#include "MorvaEngine/Infrastructure/Compute/CpuIsa.hpp"
#include "MorvaEngine/Infrastructure/Compute/KernelUnits.hpp"
#include "Platform/EngineThreads.hpp"
#include "Platform/PageMemory.hpp"

namespace morva {

// ---- DeviceFaults -------------------------------------------------------------------------------

void DeviceFaults::rearm() {
    // Called with the mutex held after every change, so armed_ is true exactly while a fault is
    // pending; the stall is not part of it.
    armed_.store(!commandBufferFaults_.empty() || !encoderLabels_.empty() || !encoderNumbers_.empty() ||
                     bufferAllocationFaults_ > 0 || commandBufferCreationFaults_ > 0,
                 std::memory_order_release);
}

void DeviceFaults::failCommandBuffer(std::string label, uint32_t afterCommands) {
    std::lock_guard lock(mutex_);
    commandBufferFaults_.push_back({std::move(label), 0, afterCommands});
    rearm();
}

void DeviceFaults::failCommitNumber(uint64_t n, uint32_t afterCommands) {
    MORVA_CHECK(n >= 1);
    std::lock_guard lock(mutex_);
    // Stored as an absolute commit number: with 5 commits seen, n = 1 targets commit 6.
    commandBufferFaults_.push_back({std::nullopt, commitsSeen_ + n, afterCommands});
    rearm();
}

void DeviceFaults::failEncoders(std::string label) {
    std::lock_guard lock(mutex_);
    encoderLabels_.push_back(std::move(label));
    rearm();
}

void DeviceFaults::failEncoderNumber(uint64_t n) {
    MORVA_CHECK(n >= 1);
    std::lock_guard lock(mutex_);
    // The same conversion for encoders: with 3 encoders seen, n = 2 targets encoder 5.
    encoderNumbers_.push_back(encodersSeen_ + n);
    rearm();
}

void DeviceFaults::failNextBufferAllocations(uint64_t count) {
    std::lock_guard lock(mutex_);
    bufferAllocationFaults_ += count;
    rearm();
}

void DeviceFaults::failNextCommandBuffers(uint64_t count) {
    std::lock_guard lock(mutex_);
    commandBufferCreationFaults_ += count;
    rearm();
}

void DeviceFaults::stallExecutors(bool stalled) {
    executorsStalled_.store(stalled, std::memory_order_release);
}

void DeviceFaults::reset() {
    executorsStalled_.store(false, std::memory_order_release);
    std::lock_guard lock(mutex_);
    commandBufferFaults_.clear();
    encoderLabels_.clear();
    encoderNumbers_.clear();
    bufferAllocationFaults_ = 0;
    commandBufferCreationFaults_ = 0;
    rearm();
}

bool DeviceFaults::takeBufferAllocationFault() {
    if (!armed_.load(std::memory_order_acquire))
        return false;
    std::lock_guard lock(mutex_);
    if (bufferAllocationFaults_ == 0)
        return false;
    --bufferAllocationFaults_;
    rearm();
    return true;
}

bool DeviceFaults::takeCommandBufferFault() {
    if (!armed_.load(std::memory_order_acquire))
        return false;
    std::lock_guard lock(mutex_);
    if (commandBufferCreationFaults_ == 0)
        return false;
    --commandBufferCreationFaults_;
    rearm();
    return true;
}

bool DeviceFaults::takeEncoderFault(const std::string& commandBufferLabel) {
    std::lock_guard lock(mutex_);
    // Every request is counted, armed or not, so numbers set by failEncoderNumber stay in step
    // with the real sequence; commits are counted the same way.
    uint64_t number = ++encodersSeen_;
    if (!armed_.load(std::memory_order_relaxed))
        return false;
    // Label faults are not used up: every encoder of that command buffer is refused until reset().
    if (std::find(encoderLabels_.begin(), encoderLabels_.end(), commandBufferLabel) != encoderLabels_.end())
        return true;
    auto it = std::find(encoderNumbers_.begin(), encoderNumbers_.end(), number);
    if (it == encoderNumbers_.end())
        return false;
    encoderNumbers_.erase(it);
    rearm();
    return true;
}

std::optional<uint32_t> DeviceFaults::takeCommitFault(const std::string& label) {
    std::lock_guard lock(mutex_);
    uint64_t number = ++commitsSeen_;
    if (!armed_.load(std::memory_order_relaxed))
        return std::nullopt;
    for (auto it = commandBufferFaults_.begin(); it != commandBufferFaults_.end(); ++it) {
        // A labelled fault matches by label and an unlabelled one by commit number. Only the first
        // match fires and is removed, and its afterCommands value is returned.
        if ((it->label && *it->label == label) || (!it->label && it->commitNumber == number)) {
            uint32_t after = it->afterCommands;
            commandBufferFaults_.erase(it);
            rearm();
            return after;
        }
    }
    return std::nullopt;
}

// ---- ComputeDevice ------------------------------------------------------------------------------

namespace {

// Large buffers come straight from the kernel (zeroed lazily, page-aligned, on huge pages where
// they can be); small ones from the heap.
constexpr uint64_t mmapThreshold = uint64_t{1} << 20;
constexpr size_t smallAlignment = 64;

std::byte* allocateZeroed(uint64_t length, ComputeBuffer::Deallocator& deallocator) {
    // At 1 MiB (1 << 20 bytes) and above, the memory comes from mapZeroedPages and goes back
    // through unmapZeroedPages.
    if (length >= mmapThreshold) {
        void* p = mapZeroedPages(length);
        if (!p)
            return nullptr;
        deallocator = [](void* pointer, uint64_t size) { unmapZeroedPages(pointer, size); };
        return static_cast<std::byte*>(p);
    }
    // aligned_alloc needs a size that is a multiple of the alignment: 100 bytes rounds up to 128,
    // and 64 stays 64.
    uint64_t rounded = (length + smallAlignment - 1) / smallAlignment * smallAlignment;
    void* p = std::aligned_alloc(smallAlignment, rounded);
    if (!p)
        return nullptr;
    // aligned_alloc does not zero memory, so the whole rounded block is cleared.
    std::memset(p, 0, rounded);
    deallocator = [](void* pointer, uint64_t) { std::free(pointer); };
    return static_cast<std::byte*>(p);
}

} // namespace

ComputeDevice::ComputeDevice(const Options& options)
    : pool_(options.threads, options.spin), claimTensorOps_(detectedCpuIsa() >= CpuIsa::avx2) {}

ComputeDevice::~ComputeDevice() = default;

std::shared_ptr<ComputeDevice> ComputeDevice::systemDefault() {
    // Never destroyed: queues and buffers may outlive static destruction order.
    static auto* device = new std::shared_ptr<ComputeDevice>(
        new ComputeDevice(Options{.threads = EngineThreads::process().compute}));
    // Each call returns a copy of the same pointer, so all callers share one device.
    return *device;
}

std::shared_ptr<ComputeDevice> ComputeDevice::create(Options options) {
    return std::shared_ptr<ComputeDevice>(new ComputeDevice(options));
}

std::string ComputeDevice::name() const {
    return "Morva CPU compute device (" + std::to_string(pool_.threadCount()) + " threads, " +
           std::string(cpuIsaName(activeCpuIsa())) + ")";
}

ComputeBufferRef ComputeDevice::newBuffer(uint64_t length, StorageMode mode) {
    // A zero length returns null before a fault is taken, so it does not use up an armed
    // allocation fault.
    if (length == 0 || faults_.takeBufferAllocationFault())
        return nullptr;
    ComputeBuffer::Deallocator deallocator;
    std::byte* data = allocateZeroed(length, deallocator);
    if (!data)
        return nullptr;
    return std::make_shared<ComputeBuffer>(ComputeBuffer::Token{}, data, length, mode,
                                           std::move(deallocator));
}

ComputeBufferRef ComputeDevice::newBuffer(const void* bytes, uint64_t length, StorageMode mode) {
    // The copy goes through storage(), so private buffers get the bytes too. bytes must hold
    // length readable bytes, and nothing is copied when allocation fails.
    ComputeBufferRef buffer = newBuffer(length, mode);
    if (buffer)
        std::memcpy(buffer->storage(), bytes, length);
    return buffer;
}

ComputeBufferRef ComputeDevice::newBufferNoCopy(void* pointer, uint64_t length,
                                                ComputeBuffer::Deallocator deallocator) {
    // On each null return the deallocator is dropped without being called, so the caller still
    // owns the memory.
    if (!pointer || length == 0 || faults_.takeBufferAllocationFault())
        return nullptr;
    return std::make_shared<ComputeBuffer>(ComputeBuffer::Token{}, static_cast<std::byte*>(pointer), length,
                                           StorageMode::shared, std::move(deallocator));
}

std::shared_ptr<CommandQueue> ComputeDevice::newCommandQueue() {
    // shared_from_this needs the device to be owned by a shared_ptr, which both factories ensure
    // because the constructor is private.
    return std::shared_ptr<CommandQueue>(new CommandQueue(shared_from_this()));
}

ComputeLibraryRef ComputeDevice::newLibrary(std::string_view source, const CompileOptions& options) {
    (void)options;
    // The options are not used. The source is identified only by its SHA-256 hex digest, and the
    // first built kernel unit with that digest supplies the kernels.
    std::string digest = sha256Hex(source);
    for (const KernelUnit& unit : builtKernelUnits())
        if (unit.sourceDigest == digest)
            return ComputeLibrary::fromKernels(unit.kernels);
    throw ComputeError(
        ComputeError::Code::compileFailed,
        "program_source: the kernel source (SHA-256 " + digest +
            ") is not the source this program was built from; rebuild to compile changed kernels");
}

ComputePipelineRef
ComputeDevice::newComputePipelineState(const ComputeFunctionRef& function,
                                       std::optional<uint32_t> maxTotalThreadsPerThreadgroup) {
    MORVA_CHECK(function != nullptr);
    // The limit is the smaller of the kernel's and the caller's: a kernel limit of 1024 with a
    // request of 256 gives 256, and a request of 2048 still gives 1024.
    uint32_t limit = function->descriptor().maxTotalThreadsPerThreadgroup;
    if (maxTotalThreadsPerThreadgroup) {
        MORVA_CHECK_MSG(*maxTotalThreadsPerThreadgroup >= 1, "a thread-group limit must be at least 1");
        limit = std::min(limit, *maxTotalThreadsPerThreadgroup);
    }
    return std::make_shared<const ComputePipelineState>(function, limit);
}

bool ComputeDevice::supportsFamily(GpuFamily family) const noexcept {
    return supportsFamily(static_cast<uint32_t>(family));
}

bool ComputeDevice::supportsFamily(uint32_t rawFamily) const noexcept {
    // The one family a CPU device claims: the tensor-op one, whose kernels run here at full speed.
    return rawFamily == static_cast<uint32_t>(GpuFamily::apple10) && claimTensorOps_.load();
}

} // namespace morva
