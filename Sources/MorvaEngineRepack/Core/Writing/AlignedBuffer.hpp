/*
 * Owns one heap block taken from aligned `operator new` at 16,384 bytes and zeroed when created.
 * The type is move-only, so only one object ever frees a given block. A moved-from or default
 * buffer holds null data and size 0.
 */
#pragma once
// A zero-filled heap buffer aligned to 16,384 bytes, the alignment of every copy and hash
// buffer of the installer.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <utility>

namespace morva {

class AlignedBuffer {
  public:
    static constexpr size_t alignment = 16384;

    AlignedBuffer() noexcept = default;
    // A size of 0 allocates nothing and leaves data null, so `span()` returns an empty span.
    explicit AlignedBuffer(size_t size)
        : data_(size == 0 ? nullptr
                          : static_cast<uint8_t*>(::operator new (size, std::align_val_t{alignment}))),
          size_(size) {
        if (data_ != nullptr)
            std::memset(data_, 0, size_);
    }
    AlignedBuffer(AlignedBuffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    // The self-move check stops `release()` from freeing the very block about to be taken over.
    AlignedBuffer& operator=(AlignedBuffer&& other) noexcept {
        if (this != &other) {
            release();
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    ~AlignedBuffer() { release(); }

    uint8_t* data() noexcept { return data_; }
    const uint8_t* data() const noexcept { return data_; }
    size_t size() const noexcept { return size_; }
    std::span<uint8_t> span() noexcept { return {data_, size_}; }
    std::span<const uint8_t> span() const noexcept { return {data_, size_}; }

  private:
    // Delete must receive the same alignment that new was given; a plain delete would not match
    // this allocation.
    void release() noexcept {
        if (data_ != nullptr)
            ::operator delete (data_, std::align_val_t{alignment});
        data_ = nullptr;
        size_ = 0;
    }

    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

} // namespace morva
