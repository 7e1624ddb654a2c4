#pragma once
// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction,
// and the count of this process's open descriptors for leak checks.

#include <string>

namespace morva::testing {

class TempDirectory {
  public:
    TempDirectory();
    ~TempDirectory();
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

    // Creates parent directories as needed.
    void writeFile(const std::string& relative, const std::string& content) const;

  private:
    std::string path_;
};

// Entries of /proc/self/fd, not counting the descriptor used to list them.
int openDescriptorCount();

} // namespace morva::testing
