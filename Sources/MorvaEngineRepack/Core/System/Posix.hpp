#pragma once
// The installer's thin layer over the file calls: every failure becomes a RepackError that
// names the call, the path and errno. It also fixes the shared rules for positioned I/O
// (whole transfers, EINTR retried, offsets checked before use), for reading a small file
// whole under a size cap, and for replacing a file durably.

#include "MorvaEngineRepack/Core/Workflow/RepackError.hpp"
#include "Platform/PositionedIO.hpp"
#include "Platform/UniqueFd.hpp"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace morva {

class Posix {
  public:
    Posix() = delete;

    // What a path names without following a final symbolic link.
    enum class EntryKind { absent, regular, directory, symlink, other };

    // Which entry a path names (without following a final symbolic link): it stays the same
    // across renames, and no two entries that exist at the same time share it.
    struct EntryIdentity {
        uint64_t device = 0;
        uint64_t inode = 0;

        bool operator==(const EntryIdentity&) const = default;
    };

    // The mode every file of an installed model is created with (the umask applies), so that
    // all of them, weights, metadata and tokenizer alike, end up readable by the same users.
    static constexpr mode_t modelFileMode = 0644;
    // The mode of the installer's own side files (checkpoint, lock).
    static constexpr mode_t privateFileMode = 0600;

    // The system page size, computed once.
    static int64_t pageSize();

    // Opening. Every descriptor is close-on-exec; a failure throws fileOpenFailed.
    static UniqueFd openRead(const std::string& path);         // O_RDONLY
    static UniqueFd openReadNoFollow(const std::string& path); // O_RDONLY | O_NOFOLLOW
    static UniqueFd openExistingRW(const std::string& path);   // O_RDWR | O_NOFOLLOW
    static UniqueFd openDirectory(const std::string& path);    // O_RDONLY | O_NOFOLLOW | O_DIRECTORY
    static UniqueFd openCreateRW(const std::string& path);     // O_RDWR | O_CREAT | O_TRUNC, model mode
    static UniqueFd openLock(const std::string& path);         // O_RDWR | O_CREAT | O_NOFOLLOW, private

    // Checked offsets. `operation` names the call in the detail ("pwrite", "pread", "ftruncate").
    // A transfer range must have a non-negative count and end at or below 2^63 - 1.
    static off_t checkedRangeOffset(uint64_t offset, int64_t count, const std::string& path,
                                    const char* operation);
    // A single offset or size must be at most 2^63 - 1.
    static off_t checkedValueOffset(uint64_t value, const std::string& path, const char* operation);

    // Whole positioned transfers; EINTR is retried, a zero result or any other error throws
    // pwriteShort / preadShort with the bytes moved before the failing call.
    static void pwriteAll(int fd, const std::string& path, const void* buf, int64_t count, uint64_t offset);
    static void preadAll(int fd, const std::string& path, void* buf, int64_t count, uint64_t offset);

    static void fsync(int fd, const std::string& path);
    static void ftruncate(int fd, const std::string& path, uint64_t size);
    static uint64_t fileSize(int fd, const std::string& path);
    // True when the descriptor and the path's own entry are the same regular file.
    static bool descriptorMatchesPath(int fd, const std::string& path);
    static EntryKind entryKind(const std::string& path);
    // Throws fileStatFailed, also for an absent path.
    static EntryIdentity entryIdentity(const std::string& path);
    static std::string physicalPath(const std::string& path);
    // Creates the directory and its missing parents; an existing directory is success.
    // Failures are thrown as std::filesystem::filesystem_error.
    static void mkdirP(const std::string& path);
    static void fsyncDirectory(const std::string& path);
    static void rename(const std::string& from, const std::string& to);
    // Exchanges two entries atomically (renameat2 with RENAME_EXCHANGE); a failure, including
    // a file system without atomic exchange, throws promotionUnsupported with `a`.
    static void renameSwap(const std::string& a, const std::string& b);

    // Reads a regular file whole when it is at most `maximumBytes` long. A final symbolic
    // link fails the open unless `followCallerSymlink`; a pipe never blocks the open.
    static std::vector<uint8_t> readBoundedData(const std::string& path, uint64_t maximumBytes,
                                                bool followCallerSymlink = false);

    // Durable replacement: write `destination`.tmp (created with `mode`), fsync it, rename it
    // over the destination, run `afterRename` (if any), then fsync `directory`. On failure the
    // temporary is removed and the destination is either the old file or the complete new one.
    static void atomicWrite(std::span<const uint8_t> data, const std::string& destination,
                            const std::string& directory, const std::function<void()>& afterRename = {},
                            mode_t mode = privateFileMode);
    // The temporary an interrupted atomicWrite to `destination` can leave behind.
    static std::string atomicWriteTemporary(const std::string& destination) { return destination + ".tmp"; }
    // Removes that temporary when it is a regular file; anything else there is left alone.
    static void removeAtomicWriteTemporary(const std::string& destination);

    // Accepts a descriptor range and does nothing: the install reads through the page cache.
    static void adviseDontNeed(int fd, uint64_t offset, int64_t length);
};

// A read-only private mapping of a whole file, owning its descriptor and the mapping.
class MmapHandle {
  public:
    explicit MmapHandle(const std::string& path);
    MmapHandle(const MmapHandle&) = delete;
    MmapHandle& operator=(const MmapHandle&) = delete;
    ~MmapHandle();

    const std::string& path() const noexcept { return path_; }
    int fd() const noexcept { return fd_.get(); }
    const uint8_t* base() const noexcept { return base_; }
    int64_t length() const noexcept { return length_; }

    // The caller keeps offset + count within length().
    std::span<const uint8_t> slice(uint64_t offset, uint64_t count) const;
    // Lets the kernel drop the pages covering [offset, offset + count).
    void adviseDontNeed(uint64_t offset, uint64_t count) const;

  private:
    std::string path_;
    UniqueFd fd_;
    uint8_t* base_ = nullptr;
    int64_t length_ = 0;
};

namespace posix_detail {

// The whole transfers with the system call as a parameter, so tests can script interruptions
// and short counts. `call(fd, buffer, count, offset)` behaves as pread/pwrite.
using PreadCall = ssize_t (*)(int, void*, size_t, off_t);
using PwriteCall = ssize_t (*)(int, const void*, size_t, off_t);

void pwriteAllWith(PwriteCall call, int fd, const std::string& path, const void* buf, int64_t count,
                   uint64_t offset);
void preadAllWith(PreadCall call, int fd, const std::string& path, void* buf, int64_t count, uint64_t offset);

} // namespace posix_detail

} // namespace morva
