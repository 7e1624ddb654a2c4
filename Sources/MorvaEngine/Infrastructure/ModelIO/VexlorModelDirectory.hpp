#pragma once
// The server's open handle on one Vexlor model directory. Every file of the directory is
// opened relative to one directory descriptor, after its relative path has passed the format's
// path rules, one component at a time, never following a symbolic link, and only when the
// leaf is a regular file. The instance is immutable after construction: any thread may open
// files through it at once, since each walk starts from its own duplicate of the root.

#include "Platform/UniqueFd.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morva {

class VexlorModelDirectory {
  public:
    // Standardizes the path lexically (no symbolic links resolved) and opens it as a
    // directory; a link at the root itself is followed. Throws ModelError::posixFailed
    // with "open(" + standardized path + ")".
    explicit VexlorModelDirectory(std::string_view rootPath);

    VexlorModelDirectory(const VexlorModelDirectory&) = delete;
    VexlorModelDirectory& operator=(const VexlorModelDirectory&) = delete;

    // The standardized path that was opened.
    const std::string& rootPath() const { return rootPath_; }
    int rootFD() const { return rootFD_.get(); }

    // Opens a regular file below the root; the descriptor belongs to the caller. Throws
    // ModelError: indexCorrupt("unsafe path ...") for a path the format refuses,
    // missingFile(R) when a component does not exist, posixFailed("openat(R)") for any other
    // open failure (a symbolic link anywhere in R), posixFailed("fstat(R)") when the leaf is
    // not a regular file.
    UniqueFd openFile(std::string_view relativePath) const;

    // The whole file, refused with indexCorrupt when larger than maxBytes.
    std::vector<uint8_t> readMetadata(std::string_view relativePath, uint64_t maxBytes) const;
    // The whole open file with positioned reads (the descriptor's offset is untouched); the
    // relative path only names the file in errors. A file that ends before its fstat size
    // fails with posixFailed("pread(R)", EIO).
    static std::vector<uint8_t> readMetadata(int fileDescriptor, std::string_view relativePath,
                                             uint64_t maxBytes);

    static uint64_t fileSize(int fileDescriptor, std::string_view relativePath);
    uint64_t fileSize(std::string_view relativePath) const;

  private:
    std::string rootPath_;
    UniqueFd rootFD_;
};

} // namespace morva
