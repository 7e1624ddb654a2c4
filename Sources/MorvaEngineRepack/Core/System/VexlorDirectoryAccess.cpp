/*
 * Gives the installer descriptor-relative access to one model directory. The constructor opens the
 * root once, and every open, read, size, hash, listing and replacement starts from that
 * descriptor. The overloads that take a descriptor let a caller open a file once and then size,
 * read and hash that same open file. Path strings built by fullPath only fill error details.
 */
#include "MorvaEngineRepack/Core/System/VexlorDirectoryAccess.hpp"

#include "MorvaEngineFormat/VexlorDirectoryWalk.hpp"
#include "MorvaEngineFormat/VexlorFormatError.hpp"
#include "MorvaEngineFormat/VexlorPathValidator.hpp"
#include "MorvaEngineRepack/Core/System/Posix.hpp"
#include "MorvaEngineRepack/Core/System/RandomUUID.hpp"
#include "MorvaEngineRepack/Core/Verification/Sha256Stream.hpp"
#include "MorvaEngineRepack/Core/Workflow/RepackError.hpp"
#include "Platform/StandardizedPath.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace morva {
namespace {

using E = RepackError;

} // namespace

// rootPath_ is declared before rootFD_, so it is initialized first and the open uses the
// standardized path.
VexlorDirectoryAccess::VexlorDirectoryAccess(const std::string& rootPath)
    : rootPath_(standardizedPath(rootPath)), rootFD_(openVexlorDirectory(rootPath_)) {
    if (!rootFD_)
        throw RepackError(E::FileOpenFailed{rootPath_, errno});
}

std::string VexlorDirectoryAccess::fullPath(const std::string& relativePath) const {
    return rootPath_ + "/" + relativePath;
}

// Maps each failure kind of the descriptor-relative open to an error. An unsafe path is a
// configuration error carrying the reason. A root failure is reported against the root, and a
// missing or non-regular target is a stat failure. Everything else falls through to an open
// failure on the full path.
UniqueFd VexlorDirectoryAccess::openFile(const std::string& relativePath) const {
    using Failure = VexlorFileOpening::Failure;
    VexlorFileOpening opened = openVexlorFile(rootFD_.get(), relativePath);
    switch (opened.failure) {
    case Failure::none:
        return std::move(opened.file);
    case Failure::unsafePath:
        throw RepackError(E::ConfigurationInvalid{"unsafe path " + relativePath + ": " + opened.reason});
    case Failure::rootDuplicate:
        throw RepackError(E::FileOpenFailed{rootPath_, opened.errorNumber});
    case Failure::missing:
    case Failure::notRegular:
        throw RepackError(E::FileStatFailed{fullPath(relativePath), opened.errorNumber});
    case Failure::openFailed:
        break;
    }
    throw RepackError(E::FileOpenFailed{fullPath(relativePath), opened.errorNumber});
}

uint64_t VexlorDirectoryAccess::fileSize(int fileDescriptor, const std::string& relativePath) const {
    struct stat st {};
    if (::fstat(fileDescriptor, &st) != 0)
        throw RepackError(E::FileStatFailed{fullPath(relativePath), errno});
    // st_size is a signed off_t, and this check keeps a negative size from becoming a huge
    // unsigned value.
    if (st.st_size < 0)
        throw RepackError(E::ConfigurationInvalid{relativePath + " has negative file size"});
    return static_cast<uint64_t>(st.st_size);
}

uint64_t VexlorDirectoryAccess::fileSize(const std::string& relativePath) const {
    UniqueFd fd = openFile(relativePath);
    return fileSize(fd.get(), relativePath);
}

std::vector<uint8_t> VexlorDirectoryAccess::readMetadata(int fileDescriptor, const std::string& relativePath,
                                                         uint64_t maxBytes) const {
    // The cap is checked before the buffer is allocated, so an oversized file costs no memory; a
    // size of exactly maxBytes passes.
    const uint64_t size = fileSize(fileDescriptor, relativePath);
    if (size > maxBytes)
        throw RepackError(E::ConfigurationInvalid{relativePath + " size " + std::to_string(size) +
                                                  " exceeds metadata cap " + std::to_string(maxBytes)});
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    Posix::preadAll(fileDescriptor, fullPath(relativePath), bytes.data(), static_cast<int64_t>(size), 0);
    return bytes;
}

std::vector<uint8_t> VexlorDirectoryAccess::readMetadata(const std::string& relativePath,
                                                         uint64_t maxBytes) const {
    UniqueFd fd = openFile(relativePath);
    return readMetadata(fd.get(), relativePath, maxBytes);
}

std::string VexlorDirectoryAccess::hash(int fileDescriptor, const std::string& relativePath,
                                        bool noCache) const {
    return sha256HexOfFile(fileDescriptor, fullPath(relativePath), noCache);
}

std::string VexlorDirectoryAccess::hash(const std::string& relativePath, bool noCache) const {
    UniqueFd fd = openFile(relativePath);
    return hash(fd.get(), relativePath, noCache);
}

// Lists one directory level into out and recurses into its subdirectories. The level is reopened
// as "." relative to `directory`, so the stream owns its own descriptor and the caller keeps the
// one it passed. Names are recorded before they are examined, so files, links and the top-level
// tokenizer directory are listed but not descended.
void VexlorDirectoryAccess::collect(int directory, const std::string& prefix, int64_t depth, int64_t maxDepth,
                                    int64_t maxEntries, std::vector<std::string>& out) const {
    const std::string here = prefix.empty() ? rootPath_ : fullPath(prefix);
    UniqueFd fd(::openat(directory, ".", O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        throw RepackError(E::FileOpenFailed{here, errno});
    DIR* stream = ::fdopendir(fd.get());
    if (stream == nullptr)
        throw RepackError(E::FileOpenFailed{here, errno});
    fd.release(); // the stream owns it now
    std::unique_ptr<DIR, int (*)(DIR*)> owner(stream, &::closedir);
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(stream);
        if (entry == nullptr) {
            if (errno != 0)
                throw RepackError(E::FileOpenFailed{here, errno});
            return;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string relative = prefix.empty() ? name : prefix + "/" + name;
        out.push_back(relative);
        // The cap counts entries across the whole walk. With maxEntries 3, the third entry is kept
        // and the fourth throws before it is statted.
        if (static_cast<int64_t>(out.size()) > maxEntries)
            throw RepackError(E::ConfigurationInvalid{"artifact directory has too many entries"});
        struct stat st {};
        // Not following links means a symbolic link to a directory is listed but never entered.
        if (::fstatat(::dirfd(stream), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            throw RepackError(E::FileStatFailed{fullPath(relative), errno});
        if (!S_ISDIR(st.st_mode) || (prefix.empty() && name == "tokenizer"))
            continue;
        // Depth is 0 at the root. maxDepth 0 rejects any top-level subdirectory except tokenizer.
        // maxDepth 1 enters the root's subdirectories but throws on a directory inside them.
        if (depth >= maxDepth)
            throw RepackError(
                E::ConfigurationInvalid{"artifact directory nesting exceeds " + std::to_string(maxDepth)});
        int child = ::openat(::dirfd(stream), name.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
        if (child < 0)
            throw RepackError(E::FileOpenFailed{fullPath(relative), errno});
        UniqueFd childFD(child);
        collect(child, relative, depth + 1, maxDepth, maxEntries, out);
    }
}

// Bounds are rejected up front, and sorting makes the result independent of readdir order.
std::vector<std::string> VexlorDirectoryAccess::relativeEntries(int64_t maxDepth, int64_t maxEntries) const {
    if (maxDepth < 0 || maxEntries < 1)
        throw RepackError(E::ConfigurationInvalid{"invalid directory scan bounds"});
    std::vector<std::string> out;
    collect(rootFD_.get(), "", 0, maxDepth, maxEntries, out);
    std::sort(out.begin(), out.end());
    return out;
}

void VexlorDirectoryAccess::atomicWrite(const std::string& bytes, const std::string& name) const {
    try {
        VexlorPathValidator::validateBasename(name, "output." + name);
    } catch (const VexlorFormatError& e) {
        throw RepackError(E::ConfigurationInvalid{"unsafe output path " + name + ": " + e.description()});
    }
    // A random name created with O_EXCL never reuses an existing entry; on a clash the creation
    // fails instead.
    const std::string temporary = ".vexlor-" + randomUUIDString() + ".tmp";
    int raw = ::openat(rootFD_.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       Posix::modelFileMode);
    if (raw < 0)
        throw RepackError(E::FileOpenFailed{fullPath(temporary), errno});
    UniqueFd fd(raw);
    try {
        Posix::pwriteAll(fd.get(), fullPath(temporary), bytes.data(), static_cast<int64_t>(bytes.size()), 0);
        Posix::fsync(fd.get(), fullPath(temporary));
        // The descriptor is closed after its data is fsynced and before the rename, and the root
        // is fsynced afterwards so the rename itself is durable.
        fd.reset();
        if (::renameat(rootFD_.get(), temporary.c_str(), rootFD_.get(), name.c_str()) != 0)
            throw RepackError(E::RenameFailed{fullPath(temporary), fullPath(name), errno});
        Posix::fsync(rootFD_.get(), rootPath_);
    } catch (...) {
        fd.reset();
        ::unlinkat(rootFD_.get(), temporary.c_str(), 0);
        throw;
    }
}

} // namespace morva
