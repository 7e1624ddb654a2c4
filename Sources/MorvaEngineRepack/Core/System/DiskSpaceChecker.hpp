#pragma once
// The free-space check before an install reserves its output files: the bytes still to be
// written plus a reserve, against the blocks the file system grants an unprivileged process.

#include <sys/statfs.h>

#include <cstdint>
#include <functional>
#include <string>

namespace morva {

struct DiskSpaceRequirement {
    std::string path;            // the directory whose file system was measured
    uint64_t requiredBytes = 0;  // the bytes asked for plus the reserve
    uint64_t availableBytes = 0; // what an unprivileged process may still allocate there

    bool canInstall() const noexcept { return availableBytes >= requiredBytes; }
    uint64_t shortfallBytes() const noexcept { return canInstall() ? 0 : requiredBytes - availableBytes; }
    bool operator==(const DiskSpaceRequirement&) const = default;
};

class DiskSpaceChecker {
  public:
    DiskSpaceChecker() = delete;

    // Stands in for statfs(2) in tests.
    using StatfsFunction = std::function<int(const char* path, struct statfs* result)>;

    // The install's check: creates the probed directory (and its parents), measures it and
    // throws diskSpaceInsufficient when the space is not there. A path whose last component
    // has an extension (an output directory such as "x.vexlor") is probed through its parent.
    static DiskSpaceRequirement requireAvailable(const std::string& path, uint64_t bytes,
                                                 uint64_t reserveBytes);
    static DiskSpaceRequirement requireAvailable(const std::string& path, uint64_t bytes,
                                                 uint64_t reserveBytes, const StatfsFunction& statfsCall);

    // Measures exactly the directory `path` (which must exist) without judging.
    static DiskSpaceRequirement measure(const std::string& path, uint64_t bytes, uint64_t reserveBytes);

    // Measures the nearest existing directory without creating anything or judging.
    static DiskSpaceRequirement assess(const std::string& path, uint64_t bytes, uint64_t reserveBytes);
    static DiskSpaceRequirement assess(const std::string& path, uint64_t bytes, uint64_t reserveBytes,
                                       const StatfsFunction& statfsCall);
};

} // namespace morva
