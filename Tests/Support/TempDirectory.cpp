/*
 * Gives each test a fresh directory of its own, removed with its contents when the TempDirectory
 * goes away, and counts this process's open descriptors so that tests can compare the count before
 * and after to find leaks.
 */
#include "Support/TempDirectory.hpp"

#include <dirent.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace morva::testing {

TempDirectory::TempDirectory() {
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp; mkdtemp replaces the six X's in place, so the
    // pattern becomes the created path.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/morva-test-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = pattern;
}

TempDirectory::~TempDirectory() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

void TempDirectory::writeFile(const std::string& relative, const std::string& content) const {
    const std::filesystem::path file = std::filesystem::path(path_) / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
}

int openDescriptorCount() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    ::closedir(dir);
    // opendir's own descriptor appears in the listing, so one is subtracted; "." and ".." are
    // skipped by the first-character test.
    return count - 1;
}

} // namespace morva::testing
