#pragma once
// A safe view of an installed model directory: every file is reached from one descriptor of
// the root, one component at a time, never through a symbolic link, so a link planted inside
// the directory cannot make the installer read or replace anything outside it.

#include "Platform/UniqueFd.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace morva {

class VexlorDirectoryAccess {
  public:
    explicit VexlorDirectoryAccess(const std::string& rootPath);

    const std::string& rootPath() const noexcept { return rootPath_; }
    int directoryFileDescriptor() const noexcept { return rootFD_.get(); }

    // A regular file below the root, opened read-only without following any link.
    UniqueFd openFile(const std::string& relativePath) const;

    std::vector<uint8_t> readMetadata(const std::string& relativePath, uint64_t maxBytes) const;
    std::vector<uint8_t> readMetadata(int fileDescriptor, const std::string& relativePath,
                                      uint64_t maxBytes) const;
    uint64_t fileSize(const std::string& relativePath) const;
    uint64_t fileSize(int fileDescriptor, const std::string& relativePath) const;
    // SHA-256 of the whole file as it is read, in 64 KiB pieces.
    std::string hash(const std::string& relativePath, bool noCache) const;
    std::string hash(int fileDescriptor, const std::string& relativePath, bool noCache) const;

    // Every entry below the root (files and directories), sorted, not descending into the
    // top-level "tokenizer" directory.
    std::vector<std::string> relativeEntries(int64_t maxDepth, int64_t maxEntries) const;

    // Replaces one top-level file durably.
    void atomicWrite(const std::string& bytes, const std::string& name) const;

  private:
    std::string fullPath(const std::string& relativePath) const;
    void collect(int directory, const std::string& prefix, int64_t depth, int64_t maxDepth,
                 int64_t maxEntries, std::vector<std::string>& out) const;

    std::string rootPath_;
    UniqueFd rootFD_;
};

} // namespace morva
