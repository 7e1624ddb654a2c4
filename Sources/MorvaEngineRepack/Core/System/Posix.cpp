/*
 * Thin wrappers over POSIX file calls that turn each failure into a RepackError carrying the path
 * and errno. Offsets and counts are checked against the range of off_t before any positioned read
 * or write, and a transfer that ends short throws with the count it reached. On top sit helpers
 * for entry kinds and identity, a capped whole-file read, an atomic replace through a temporary
 * file, and a read-only memory mapping with page-aligned release advice.
 */
#include "MorvaEngineRepack/Core/System/Posix.hpp"

#include "Platform/Check.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <memory>

namespace morva {
namespace {

using E = RepackError;
// Largest position a file offset can take; ranges ending beyond it are refused.
constexpr uint64_t maxFileOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
static_assert(sizeof(off_t) == 8, "large-file offsets are required");

UniqueFd openOrThrow(const std::string& path, int flags, mode_t mode = 0) {
    // O_CLOEXEC is added to every open made through this helper, so these descriptors do not pass
    // into executed child programs.
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0)
        throw RepackError(E::FileOpenFailed{path, errno});
    return UniqueFd(fd);
}

} // namespace

int64_t Posix::pageSize() {
    static const int64_t size = ::getpagesize();
    return size;
}

UniqueFd Posix::openRead(const std::string& path) {
    return openOrThrow(path, O_RDONLY);
}
UniqueFd Posix::openReadNoFollow(const std::string& path) {
    return openOrThrow(path, O_RDONLY | O_NOFOLLOW);
}
UniqueFd Posix::openExistingRW(const std::string& path) {
    return openOrThrow(path, O_RDWR | O_NOFOLLOW);
}
UniqueFd Posix::openDirectory(const std::string& path) {
    return openOrThrow(path, O_RDONLY | O_NOFOLLOW | O_DIRECTORY);
}
// Truncates an existing file; the model-file mode applies only when the file is created.
UniqueFd Posix::openCreateRW(const std::string& path) {
    return openOrThrow(path, O_RDWR | O_CREAT | O_TRUNC, modelFileMode);
}
UniqueFd Posix::openLock(const std::string& path) {
    // Unlike openCreateRW it never truncates, so opening the lock file of a running install leaves
    // it unchanged, and it refuses a symlink at the path.
    return openOrThrow(path, O_RDWR | O_CREAT | O_NOFOLLOW, privateFileMode);
}

off_t Posix::checkedRangeOffset(uint64_t offset, int64_t count, const std::string& path,
                                const char* operation) {
    // Example: offset 2^63 - 10 with count 20 ends past the largest off_t and throws, although the
    // start alone fits; a zero count at offset 5 passes.
    if (count < 0) {
        throw RepackError(E::ConfigurationInvalid{std::string(operation) + " count " + std::to_string(count) +
                                                  " is invalid for " + path});
    }
    uint64_t end = 0;
    if (__builtin_add_overflow(offset, static_cast<uint64_t>(count), &end) || end > maxFileOffset) {
        throw RepackError(E::ConfigurationInvalid{std::string(operation) + " range " +
                                                  std::to_string(offset) + "+" + std::to_string(count) +
                                                  " is not representable for " + path});
    }
    return static_cast<off_t>(offset);
}

off_t Posix::checkedValueOffset(uint64_t value, const std::string& path, const char* operation) {
    if (value > maxFileOffset) {
        throw RepackError(E::ConfigurationInvalid{std::string(operation) + " value " + std::to_string(value) +
                                                  " is not representable for " + path});
    }
    return static_cast<off_t>(value);
}

namespace posix_detail {

void pwriteAllWith(PwriteCall call, int fd, const std::string& path, const void* buf, int64_t count,
                   uint64_t offset) {
    // The range check comes first, so a negative count or an end past the largest offset throws
    // before any byte is written.
    off_t start = Posix::checkedRangeOffset(offset, count, path, "pwrite");
    const TransferResult r = transferAll(call, fd, static_cast<const uint8_t*>(buf),
                                         static_cast<uint64_t>(count), static_cast<uint64_t>(start));
    // A short result reports the requested count, the transferred count and the error number the
    // transfer recorded.
    if (!r.complete())
        throw RepackError(E::PwriteShort{path, count, static_cast<int64_t>(r.transferred), r.errorNumber});
}

void preadAllWith(PreadCall call, int fd, const std::string& path, void* buf, int64_t count,
                  uint64_t offset) {
    off_t start = Posix::checkedRangeOffset(offset, count, path, "pread");
    const TransferResult r = transferAll(call, fd, static_cast<uint8_t*>(buf), static_cast<uint64_t>(count),
                                         static_cast<uint64_t>(start));
    if (!r.complete())
        throw RepackError(E::PreadShort{path, count, static_cast<int64_t>(r.transferred), r.errorNumber});
}

} // namespace posix_detail

void Posix::pwriteAll(int fd, const std::string& path, const void* buf, int64_t count, uint64_t offset) {
    posix_detail::pwriteAllWith(::pwrite, fd, path, buf, count, offset);
}

void Posix::preadAll(int fd, const std::string& path, void* buf, int64_t count, uint64_t offset) {
    posix_detail::preadAllWith(::pread, fd, path, buf, count, offset);
}

void Posix::fsync(int fd, const std::string& path) {
    if (::fsync(fd) != 0)
        throw RepackError(E::FsyncFailed{path, errno});
}

void Posix::ftruncate(int fd, const std::string& path, uint64_t size) {
    off_t length = checkedValueOffset(size, path, "ftruncate");
    if (::ftruncate(fd, length) != 0)
        throw RepackError(E::FtruncateFailed{path, errno});
}

uint64_t Posix::fileSize(int fd, const std::string& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw RepackError(E::FileStatFailed{path, errno});
    if (st.st_size < 0)
        throw RepackError(E::FileStatFailed{path, EINVAL});
    return static_cast<uint64_t>(st.st_size);
}

// Compares the open descriptor with what the name now points to. lstat keeps a symlink at the name
// from matching, and S_ISREG refuses anything but a regular file.
bool Posix::descriptorMatchesPath(int fd, const std::string& path) {
    struct stat open {};
    struct stat named {};
    if (::fstat(fd, &open) != 0)
        throw RepackError(E::FileStatFailed{path, errno});
    if (::lstat(path.c_str(), &named) != 0)
        throw RepackError(E::FileStatFailed{path, errno});
    return open.st_dev == named.st_dev && open.st_ino == named.st_ino && S_ISREG(named.st_mode);
}

Posix::EntryKind Posix::entryKind(const std::string& path) {
    struct stat st {};
    // Only ENOENT counts as absent; any other lstat error, such as a permission failure, is
    // thrown.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return EntryKind::absent;
        throw RepackError(E::FileStatFailed{path, errno});
    }
    if (S_ISREG(st.st_mode))
        return EntryKind::regular;
    if (S_ISDIR(st.st_mode))
        return EntryKind::directory;
    if (S_ISLNK(st.st_mode))
        return EntryKind::symlink;
    return EntryKind::other;
}

Posix::EntryIdentity Posix::entryIdentity(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        throw RepackError(E::FileStatFailed{path, errno});
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

std::string Posix::physicalPath(const std::string& path) {
    // realpath allocates the result with malloc, so the unique_ptr frees it with free.
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
    if (!resolved)
        throw RepackError(E::FileStatFailed{path, errno});
    return std::string(resolved.get());
}

void Posix::mkdirP(const std::string& path) {
    // Directories that already exist are not an error; failures surface as std::filesystem
    // exceptions, not as RepackError.
    std::filesystem::create_directories(path);
}

void Posix::fsyncDirectory(const std::string& path) {
    UniqueFd fd = openOrThrow(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (::fsync(fd.get()) != 0)
        throw RepackError(E::FsyncFailed{path, errno});
}

void Posix::rename(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        throw RepackError(E::RenameFailed{from, to, errno});
}

void Posix::renameSwap(const std::string& a, const std::string& b) {
    // RENAME_EXCHANGE swaps the two names atomically and needs both to exist. Any failure,
    // including a file system without support, is reported as PromotionUnsupported.
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
        throw RepackError(E::PromotionUnsupported{a, errno});
}

std::vector<uint8_t> Posix::readBoundedData(const std::string& path, uint64_t maximumBytes,
                                            bool followCallerSymlink) {
    // O_NONBLOCK keeps the open of a named pipe from waiting for a writer.
    int flags = O_RDONLY | O_NONBLOCK | (followCallerSymlink ? 0 : O_NOFOLLOW);
    UniqueFd fd = openOrThrow(path, flags);
    struct stat st {};
    errno = 0;
    // When fstat succeeds on a non-regular file, errno stays at the 0 set above, so EINVAL is
    // reported instead.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        int error = errno;
        throw RepackError(E::FileStatFailed{path, error != 0 ? error : EINVAL});
    }
    // The size is checked against the cap before the buffer is allocated, so an oversized file is
    // refused without being read.
    uint64_t size = fileSize(fd.get(), path);
    if (size > maximumBytes) {
        throw RepackError(E::InstallStateCorrupt{path, "size " + std::to_string(size) + " exceeds " +
                                                           std::to_string(maximumBytes) + "-byte cap"});
    }
    // Bound by maximumBytes and by the file offset range (fileSize never exceeds 2^63 - 1).
    std::vector<uint8_t> data(static_cast<size_t>(size));
    preadAll(fd.get(), path, data.data(), static_cast<int64_t>(size), 0);
    return data;
}

void Posix::atomicWrite(std::span<const uint8_t> data, const std::string& destination,
                        const std::string& directory, const std::function<void()>& afterRename, mode_t mode) {
    // Order: clear a leftover temporary, create a fresh one exclusively, write and fsync it,
    // rename it over the destination, then fsync the directory so the rename itself is durable.
    const std::string temporary = atomicWriteTemporary(destination);
    switch (entryKind(temporary)) {
    case EntryKind::absent:
        break;
    case EntryKind::regular:
        // Left by an interrupted write; its removal is made durable before the new attempt.
        if (::unlink(temporary.c_str()) != 0)
            throw RepackError(E::FileOpenFailed{temporary, errno});
        fsyncDirectory(directory);
        break;
    default:
        throw RepackError(E::InstallPathUnsafe{temporary, "atomic-write temporary has the wrong type"});
    }

    // O_EXCL with O_NOFOLLOW makes the open fail if anything appeared at the temporary path after
    // it was cleared.
    UniqueFd fd = openOrThrow(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    bool renamed = false;
    try {
        if (data.size() > static_cast<size_t>(std::numeric_limits<int64_t>::max()))
            throw RepackError(E::ConfigurationInvalid{"pwrite count is invalid for " + temporary});
        pwriteAll(fd.get(), temporary, data.data(), static_cast<int64_t>(data.size()), 0);
        fsync(fd.get(), temporary);
        rename(temporary, destination);
        renamed = true;
        // afterRename runs before the directory fsync. If it throws, the destination is already
        // replaced and the temporary name no longer exists, so nothing is unlinked.
        if (afterRename)
            afterRename();
        fsyncDirectory(directory);
    } catch (...) {
        // Before the rename only the temporary holds the new bytes, so it is removed; the unlink
        // result is ignored so the original error propagates.
        if (!renamed)
            ::unlink(temporary.c_str());
        throw;
    }
}

void Posix::removeAtomicWriteTemporary(const std::string& destination) {
    const std::string temporary = atomicWriteTemporary(destination);
    // Only a regular file is removed; a file that vanished between the check and the unlink is not
    // an error, and entries of other kinds are left in place.
    if (entryKind(temporary) == EntryKind::regular && ::unlink(temporary.c_str()) != 0 && errno != ENOENT)
        throw RepackError(E::FileOpenFailed{temporary, errno});
}

void Posix::adviseDontNeed(int, uint64_t, int64_t) {}

MmapHandle::MmapHandle(const std::string& path) : path_(path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw RepackError(E::FileOpenFailed{path, errno});
    fd_.reset(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw RepackError(E::FileStatFailed{path, errno});
    // The whole file is mapped read-only from offset 0; an empty file makes mmap fail with EINVAL,
    // which surfaces as MmapFailed.
    void* base = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (base == nullptr || base == MAP_FAILED)
        throw RepackError(E::MmapFailed{path, errno});
    base_ = static_cast<uint8_t*>(base);
    length_ = st.st_size;
    ::madvise(base_, static_cast<size_t>(length_), MADV_SEQUENTIAL);
}

MmapHandle::~MmapHandle() {
    if (base_ != nullptr)
        ::munmap(base_, static_cast<size_t>(length_));
}

std::span<const uint8_t> MmapHandle::slice(uint64_t offset, uint64_t count) const {
    // Precondition: offset plus count must lie within the mapped length, since nothing here checks
    // it.
    return {base_ + offset, static_cast<size_t>(count)};
}

void MmapHandle::adviseDontNeed(uint64_t offset, uint64_t count) const {
    const uint64_t page = static_cast<uint64_t>(Posix::pageSize());
    // Example with 4096-byte pages: offset 5000 and count 100 give start 4096 and end 8192, so the
    // whole page holding those bytes is released. The advice can therefore cover bytes outside the
    // requested range.
    uint64_t start = offset / page * page;
    uint64_t end = (offset + count + page - 1) / page * page;
    // A read-only private mapping that was never written refaults from the file afterwards.
    if (end > start)
        ::madvise(base_ + start, static_cast<size_t>(end - start), MADV_DONTNEED);
}

} // namespace morva
