#pragma once
// The one lexical path standardization both programs use: the installer writes the result
// into verified-install.json and the server compares its own result with it byte for byte.
//
// The path is made absolute against the working directory, empty and "." components are
// dropped, ".." removes the component before it (and stays at the root), and the result has
// no trailing slash ("/" for the root). Symbolic links are never resolved, so a directory
// reached through a link standardizes to a different text than its physical path.

#include <string>
#include <string_view>

namespace morva {

// Against the process's current working directory when `path` is relative; throws
// std::system_error when the working directory cannot be read.
std::string standardizedPath(std::string_view path);

// Against the given absolute directory when `path` is relative.
std::string standardizedPath(std::string_view path, std::string_view workingDirectory);

} // namespace morva
