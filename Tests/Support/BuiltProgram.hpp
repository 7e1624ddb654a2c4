#pragma once
// The programs the tests start (the installer, the servers, the install child) are built beside
// the test programs. A test that cannot find one fails naming it, rather than with the exit status
// of a child that never ran. Inline so that each test program's MORVA_BINARY_DIR applies.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace morva::test {

inline std::string builtProgram(const std::string& name) {
    const std::string path = std::string(MORVA_BINARY_DIR) + "/" + name;
    if (::access(path.c_str(), X_OK) != 0)
        ADD_FAILURE() << "cannot start " << path << " (" << std::strerror(errno) << "): the target " << name
                      << " must be built before this test runs";
    return path;
}

} // namespace morva::test
