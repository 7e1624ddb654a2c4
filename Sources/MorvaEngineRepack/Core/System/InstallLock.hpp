#pragma once
// The paths an install writes beside its output directory, derived once from the output path,
// and the exclusive lock that lets one installer process at a time work on them.

#include "Platform/UniqueFd.hpp"

#include <string>

namespace morva {

struct RemoteInstallPaths {
    std::string parentDirectory;    // real path of the directory holding the output
    std::string finalDirectory;     // parentDirectory + "/" + the output's base name
    std::string partialDirectory;   // finalDirectory + ".partial"
    std::string lockFile;           // finalDirectory + ".install.lock"
    std::string checkpointFile;     // finalDirectory + ".resume.json"
    std::string rangeTemporaryFile; // partialDirectory + "/.range.tmp"
    std::string metadataDirectory;  // partialDirectory + "/.remote-metadata"

    // Creates the parent directory when it is missing. The base name is kept byte for byte:
    // file names are bytes here, and the directory must be the one the caller named.
    explicit RemoteInstallPaths(const std::string& outputDirectory);

    // Refuses side entries of unexpected kinds (a symbolic link where the output should be...).
    void validateEntryTypes() const;

    bool operator==(const RemoteInstallPaths&) const = default;
};

class InstallLock {
  public:
    // Takes the lock without waiting; installBusy when another process holds it.
    static InstallLock acquire(const std::string& outputDirectory);

    InstallLock(InstallLock&&) noexcept = default;
    InstallLock& operator=(InstallLock&&) = delete;
    InstallLock(const InstallLock&) = delete;
    ~InstallLock();

    const RemoteInstallPaths& paths() const noexcept { return paths_; }

  private:
    InstallLock(RemoteInstallPaths paths, UniqueFd descriptor);

    RemoteInstallPaths paths_;
    UniqueFd descriptor_;
};

} // namespace morva
