#include "Platform/PageMemory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace morva {
namespace {

uint64_t pageSize() noexcept {
    return static_cast<uint64_t>(getpagesize());
}

// length rounded up to whole pages, or 0 when that overflows.
uint64_t wholePages(uint64_t length) noexcept {
    const uint64_t page = pageSize();
    return length > UINT64_MAX - (page - 1) ? 0 : (length + page - 1) / page * page;
}

void* mapAnonymous(uint64_t length) noexcept {
    void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

} // namespace

uint64_t hugePageSize() noexcept {
    static const uint64_t size = [] {
        unsigned long long bytes = 0;
        if (FILE* f = std::fopen("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size", "r")) {
            if (std::fscanf(f, "%llu", &bytes) != 1)
                bytes = 0;
            std::fclose(f);
        }
        // Only a power of two above the page size can be aligned to.
        const bool usable = bytes > pageSize() && (bytes & (bytes - 1)) == 0;
        return usable ? static_cast<uint64_t>(bytes) : uint64_t{0};
    }();
    return size;
}

void adviseHugePages(void* pointer, uint64_t length) noexcept {
    if (hugePageSize() != 0 && length >= hugePageSize())
        (void)madvise(pointer, length, MADV_HUGEPAGE);
}

void* mapZeroedPages(uint64_t length) noexcept {
    const uint64_t mapped = wholePages(length);
    const uint64_t huge = hugePageSize();
    if (mapped == 0)
        return nullptr;
    if (huge == 0 || mapped < huge || mapped > UINT64_MAX - huge)
        return mapAnonymous(mapped);
    // Map a huge page less one page more than needed and keep the part that starts on a huge-page
    // boundary (the kernel aligns only mappings whose size is a multiple of a huge page).
    const uint64_t span = mapped + huge - pageSize();
    auto* raw = static_cast<std::byte*>(mapAnonymous(span));
    if (!raw)
        return nullptr;
    const uint64_t address = reinterpret_cast<uintptr_t>(raw);
    const uint64_t head = (huge - address % huge) % huge;
    std::byte* start = raw + head;
    if (head != 0)
        (void)munmap(raw, head);
    if (span - head > mapped)
        (void)munmap(start + mapped, span - head - mapped);
    adviseHugePages(start, mapped);
    return start;
}

void unmapZeroedPages(void* pointer, uint64_t length) noexcept {
    if (pointer)
        (void)munmap(pointer, wholePages(length));
}

} // namespace morva
