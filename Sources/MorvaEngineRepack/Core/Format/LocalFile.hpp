#pragma once
// Reading a small local metadata file whole (the source configuration and index).

#include <string>
#include <vector>

namespace morva {

// Reads the regular file at `path` whole. Throws std::system_error (the errno of the failing
// call, with the path in its text) when it cannot be opened or read.
std::vector<char> readWholeLocalFile(const std::string& path);

} // namespace morva
