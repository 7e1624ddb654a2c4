/*
 * Measures free space for an install through statfs and compares it with the bytes needed plus a
 * reserve. Path helpers first pick the directory to probe: a last component with an extension
 * stands for an output directory and is probed through its parent. requireAvailable creates that
 * directory and throws when space falls short, assess climbs to the nearest existing directory
 * without creating anything, and measure uses the path as given. All three share one computation
 * that takes an injectable statfs.
 */
#include "MorvaEngineRepack/Core/System/DiskSpaceChecker.hpp"

#include "MorvaEngineRepack/Core/System/Posix.hpp"
#include "MorvaEngineRepack/Core/Workflow/RepackError.hpp"
#include "Platform/StandardizedPath.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace morva {
namespace {

using E = RepackError;

// Repeated slashes collapsed and a trailing slash dropped ("/" stays "/").
std::string fixSlashes(const std::string& path) {
    // Example: "a//b/" becomes "a/b", and "//" becomes "/".
    std::string out;
    for (char c : path) {
        if (c == '/' && !out.empty() && out.back() == '/')
            continue;
        out.push_back(c);
    }
    if (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

// The text after the last "." of the last component, unless that dot starts the component
// (".hidden" has no extension); empty when there is none.
std::string pathExtension(const std::string& path) {
    std::string fixed = fixSlashes(path);
    if (fixed.size() <= 1)
        return {};
    size_t start = fixed.rfind('/');
    start = start == std::string::npos ? 0 : start + 1;
    std::string component = fixed.substr(start);
    if (component == "." || component == "..")
        return {};
    // Example: "/x/model.vexlor" gives "vexlor"; "/x/.cache" gives empty because its only dot
    // starts the name; "a." gives empty text too.
    size_t dot = component.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return {};
    return component.substr(dot + 1);
}

std::string deletingLastPathComponent(const std::string& path) {
    std::string fixed = fixSlashes(path);
    size_t slash = fixed.rfind('/');
    if (slash == std::string::npos)
        return {};
    if (slash == 0)
        return "/";
    return fixed.substr(0, slash);
}

std::string directoryForProbe(const std::string& path) {
    if (pathExtension(path).empty())
        return path;
    std::string parent = deletingLastPathComponent(path);
    // The parent of a bare relative name is the working directory.
    return parent.empty() ? std::string(".") : parent;
}

std::string nearestExistingDirectory(const std::string& path) {
    std::string current = standardizedPath(path);
    // Climbs one component at a time and stops at the first path stat accepts. At the root ("/" is
    // its own parent) or at a first component with no slash, that path is returned even though it
    // does not exist.
    for (;;) {
        struct stat st {};
        if (::stat(current.c_str(), &st) == 0)
            return current;
        std::string parent = deletingLastPathComponent(current);
        if (parent == current || parent.empty())
            return current;
        current = parent;
    }
}

DiskSpaceRequirement requirement(const std::string& path, uint64_t bytes, uint64_t reserveBytes,
                                 const DiskSpaceChecker::StatfsFunction& statfsCall) {
    struct statfs stats {};
    if (statfsCall(path.c_str(), &stats) != 0)
        throw RepackError(E::FileStatFailed{path, errno});
    // Linux counts blocks in units of the fragment size; older kernels leave it 0.
    uint64_t blockSize =
        stats.f_frsize != 0 ? static_cast<uint64_t>(stats.f_frsize) : static_cast<uint64_t>(stats.f_bsize);
    uint64_t available = 0;
    // Both computations are checked, so a huge block count or request raises a configuration error
    // instead of wrapping to a small value that would pass the comparison.
    if (__builtin_mul_overflow(static_cast<uint64_t>(stats.f_bavail), blockSize, &available))
        throw RepackError(E::ConfigurationInvalid{"disk-space availability overflows UInt64"});
    uint64_t required = 0;
    if (__builtin_add_overflow(bytes, reserveBytes, &required))
        throw RepackError(E::ConfigurationInvalid{"disk-space requirement overflows UInt64"});
    return DiskSpaceRequirement{path, required, available};
}

int systemStatfs(const char* path, struct statfs* result) {
    return ::statfs(path, result);
}

} // namespace

DiskSpaceRequirement DiskSpaceChecker::requireAvailable(const std::string& path, uint64_t bytes,
                                                        uint64_t reserveBytes) {
    return requireAvailable(path, bytes, reserveBytes, systemStatfs);
}

DiskSpaceRequirement DiskSpaceChecker::requireAvailable(const std::string& path, uint64_t bytes,
                                                        uint64_t reserveBytes,
                                                        const StatfsFunction& statfsCall) {
    // statfs needs an existing path; creating the probe first also makes it measure the file
    // system the output will land on.
    std::string probe = directoryForProbe(path);
    Posix::mkdirP(probe);
    DiskSpaceRequirement r = requirement(probe, bytes, reserveBytes, statfsCall);
    if (!r.canInstall())
        throw RepackError(E::DiskSpaceInsufficient{probe, r.requiredBytes, r.availableBytes});
    return r;
}

DiskSpaceRequirement DiskSpaceChecker::measure(const std::string& path, uint64_t bytes,
                                               uint64_t reserveBytes) {
    return requirement(path, bytes, reserveBytes, systemStatfs);
}

DiskSpaceRequirement DiskSpaceChecker::assess(const std::string& path, uint64_t bytes,
                                              uint64_t reserveBytes) {
    return assess(path, bytes, reserveBytes, systemStatfs);
}

DiskSpaceRequirement DiskSpaceChecker::assess(const std::string& path, uint64_t bytes, uint64_t reserveBytes,
                                              const StatfsFunction& statfsCall) {
    // Unlike requireAvailable, a missing output path is measured through its closest existing
    // ancestor, so the figure reflects the file system where the directory would be created.
    return requirement(nearestExistingDirectory(directoryForProbe(path)), bytes, reserveBytes, statfsCall);
}

} // namespace morva
