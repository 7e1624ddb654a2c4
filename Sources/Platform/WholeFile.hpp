#pragma once
// Reading a small regular file whole (metadata, tokenizer files, kernel sources): one open
// (read-only, close-on-exec), one fstat, then positioned reads of exactly the size fstat gave into
// storage the caller provides, so the contents land once in the container the caller parses.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace morva {

// Why a whole-file read failed, for the caller to render in its own error type.
struct WholeFileFailure {
    // open, status, read: that call failed. notRegular: a directory, pipe, device or socket.
    // shrank: the file ended before the size fstat gave.
    enum class Step { open, status, notRegular, read, shrank };

    Step step = Step::open;
    // The failing call's errno; EISDIR for a directory and EINVAL for any other file that is not
    // regular (what a read of them would report); EIO for a file that shrank.
    int errorNumber = 0;

    bool operator==(const WholeFileFailure&) const = default;
};

// Reads the file at `path` whole into the `size` writable bytes `storage(size)` returns (called
// once, after the type check). Bytes the file grows by while it is read are not read. Returns the
// failure, or nothing when the contents were read.
std::optional<WholeFileFailure> readWholeFile(const std::string& path,
                                              const std::function<void*(uint64_t size)>& storage);

// The same into a resizable byte container (std::string, std::vector<char>, ...), sized to the file.
template <typename Bytes>
requires requires(Bytes& bytes) {
    bytes.resize(size_t{});
    bytes.data();
}
std::optional<WholeFileFailure> readWholeFile(const std::string& path, Bytes& contents) {
    return readWholeFile(path, [&](uint64_t size) -> void* {
        contents.resize(static_cast<size_t>(size));
        return contents.data();
    });
}

} // namespace morva
