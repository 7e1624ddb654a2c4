/*
 * Derives the side paths of an install from its output directory and guards them with a
 * non-blocking exclusive flock on the lock file. acquire builds the paths, checks each side
 * entry's kind, and opens and locks the file. It then checks the kinds again and confirms the
 * locked descriptor is still the file at the lock path, so a swap made before the lock took hold
 * is refused. The lock is released when the holder is destroyed.
 */
#include "MorvaEngineRepack/Core/System/InstallLock.hpp"

#include "MorvaEngineRepack/Core/System/Posix.hpp"
#include "MorvaEngineRepack/Core/Workflow/RepackError.hpp"
#include "Platform/StandardizedPath.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <initializer_list>

namespace morva {
namespace {

using E = RepackError;
using Kind = Posix::EntryKind;

const char* kindName(Kind kind) {
    switch (kind) {
    case Kind::absent:
        return "absent";
    case Kind::regular:
        return "regular";
    case Kind::directory:
        return "directory";
    case Kind::symlink:
        return "symlink";
    case Kind::other:
        break;
    }
    return "other";
}

void requireKind(const std::string& path, std::initializer_list<Kind> allowed) {
    Kind kind = Posix::entryKind(path);
    for (Kind k : allowed)
        if (k == kind)
            return;
    throw RepackError(E::InstallPathUnsafe{path, std::string("unexpected ") + kindName(kind) + " entry"});
}

} // namespace

RemoteInstallPaths::RemoteInstallPaths(const std::string& outputDirectory) {
    const std::string standardized = standardizedPath(outputDirectory);
    const size_t slash = standardized.rfind('/');
    // When no slash is found, rfind returns npos and npos + 1 wraps to 0, so the whole path
    // becomes the base name.
    const std::string base = standardized.substr(slash + 1);
    if (base.empty() || base == "." || base == ".." || base.find('/') != std::string::npos)
        throw RepackError(E::InstallPathUnsafe{outputDirectory, "invalid output basename"});
    const std::string parent = slash == 0 ? "/" : standardized.substr(0, slash);
    Posix::mkdirP(parent);
    // Only the parent is resolved to a real path, after it exists. The base name is appended
    // unresolved, so a link at the output name is caught by the kind checks rather than followed.
    parentDirectory = Posix::physicalPath(parent);
    // Example: parent "/" and base "m" give "/m" rather than "//m".
    finalDirectory = (parentDirectory == "/" ? "" : parentDirectory) + "/" + base;
    partialDirectory = finalDirectory + ".partial";
    lockFile = finalDirectory + ".install.lock";
    checkpointFile = finalDirectory + ".resume.json";
    rangeTemporaryFile = partialDirectory + "/.range.tmp";
    metadataDirectory = partialDirectory + "/.remote-metadata";
}

void RemoteInstallPaths::validateEntryTypes() const {
    requireKind(finalDirectory, {Kind::absent, Kind::directory});
    requireKind(partialDirectory, {Kind::absent, Kind::directory});
    requireKind(checkpointFile, {Kind::absent, Kind::regular});
    requireKind(lockFile, {Kind::absent, Kind::regular});
}

InstallLock::InstallLock(RemoteInstallPaths paths, UniqueFd descriptor)
    : paths_(std::move(paths)), descriptor_(std::move(descriptor)) {}

InstallLock::~InstallLock() {
    if (descriptor_.get() >= 0)
        ::flock(descriptor_.get(), LOCK_UN);
}

InstallLock InstallLock::acquire(const std::string& outputDirectory) {
    RemoteInstallPaths paths(outputDirectory);
    paths.validateEntryTypes();
    UniqueFd fd = Posix::openLock(paths.lockFile);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        fd.reset();
        if (error == EWOULDBLOCK)
            throw RepackError(E::InstallBusy{paths.lockFile});
        throw RepackError(E::FileOpenFailed{paths.lockFile, error});
    }
    try {
        paths.validateEntryTypes();
        if (!Posix::descriptorMatchesPath(fd.get(), paths.lockFile))
            throw RepackError(
                E::InstallPathUnsafe{paths.lockFile, "lock path was replaced during acquisition"});
    } catch (...) {
        ::flock(fd.get(), LOCK_UN);
        throw;
    }
    return InstallLock(std::move(paths), std::move(fd));
}

} // namespace morva
