#pragma once
// Zero-filled anonymous memory straight from the kernel, for the large buffers kernels stream
// through (weights, expert slots, key-value rows).
//
// A mapping that can hold a transparent huge page starts on a huge-page boundary and asks to be
// backed by huge pages: a decode step reads hundreds of MiB, and with 4 KiB pages every 4 KiB of a
// stream costs a page walk (a nested one in a virtual machine), which measured 10-25 % slower on
// the mid-sized decode kernels here. Where the system has no huge pages, or keeps them for
// nobody, the memory is plain pages.

#include <cstdint>

namespace morva {

// `length` bytes (rounded up to whole pages), page-aligned and zero-filled; nullptr when the
// system refuses or length is 0.
void* mapZeroedPages(uint64_t length) noexcept;

// Returns memory from mapZeroedPages(length) to the system.
void unmapZeroedPages(void* pointer, uint64_t length) noexcept;

// Asks for huge pages on [pointer, pointer + length), both multiples of the page size; a refusal
// only costs speed.
void adviseHugePages(void* pointer, uint64_t length) noexcept;

// The transparent huge page size, or 0 when the system has none.
uint64_t hugePageSize() noexcept;

} // namespace morva
