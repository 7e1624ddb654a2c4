#pragma once
// Everything a descriptor yields until its end, for tests that collect what a pipe or a child
// process wrote once the writing end is closed.

#include <unistd.h>

#include <cstddef>
#include <string>

namespace morva::test {

inline std::string readToEnd(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

} // namespace morva::test
