/*
 * Opens a file of a model directory without following links, by walking its path one component at
 * a time with openat. The relative path is first checked against the format's path rules. The walk
 * then starts from a duplicate of the root descriptor and opens the leaf without blocking. Every
 * failure is returned in the result's fields instead of being thrown.
 */
#include "MorvaEngineFormat/VexlorDirectoryWalk.hpp"

#include "MorvaEngineFormat/VexlorFormatError.hpp"
#include "MorvaEngineFormat/VexlorPathValidator.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace morva {

UniqueFd openVexlorDirectory(const std::string& path) {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

VexlorFileOpening openVexlorFile(int rootFD, std::string_view relativePath) {
    using Failure = VexlorFileOpening::Failure;
    VexlorFileOpening out;
    // Moving `out` lets the `reason` set before a failure travel back with it.
    auto failed = [&out](Failure failure, int error) -> VexlorFileOpening {
        out.failure = failure;
        out.errorNumber = error;
        return std::move(out);
    };
    const std::string path(relativePath);
    try {
        // A path that breaks the rules never reaches a system call, so errorNumber stays 0 and the
        // validator's message becomes `reason`.
        VexlorPathValidator::validateRelativePath(path, "path." + path);
    } catch (const VexlorFormatError& error) {
        out.reason = error.description();
        return failed(Failure::unsafePath, 0);
    }

    // The walk resets `current` at each step, so it needs a descriptor of its own; with that,
    // rootFD is never closed.
    UniqueFd current(::fcntl(rootFD, F_DUPFD_CLOEXEC, 0));
    if (!current)
        return failed(Failure::rootDuplicate, errno);
    auto openFailed = [&](int error) {
        return failed(error == ENOENT ? Failure::missing : Failure::openFailed, error);
    };
    // The validator leaves no empty, "." or ".." component.
    size_t start = 0;
    // For "a/b/c.bin", "a" and "b" are opened as directories and "c.bin" is the leaf; a path with
    // no slash skips the loop.
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', start)) {
        const std::string component = path.substr(start, slash - start);
        const int next =
            ::openat(current.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // errno is read before the previous descriptor is released, so the failing openat's value
        // is the one reported.
        const int error = errno;
        current.reset(next);
        if (!current)
            return openFailed(error);
        start = slash + 1;
    }
    // O_NONBLOCK keeps a named pipe from blocking the open before the type check refuses it.
    const std::string leafName = path.substr(start);
    UniqueFd leaf(::openat(current.get(), leafName.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    const int error = errno;
    // Once the leaf is open its parent directory is no longer needed and is closed here.
    current.reset();
    if (!leaf)
        return openFailed(error);
    struct stat st {};
    // Directories, pipes, devices and sockets are all refused here, after the open has succeeded.
    if (::fstat(leaf.get(), &st) != 0 || (st.st_mode & S_IFMT) != S_IFREG)
        return failed(Failure::notRegular, errno);
    out.file = std::move(leaf);
    return out;
}

} // namespace morva
