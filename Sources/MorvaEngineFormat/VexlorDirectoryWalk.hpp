#pragma once
// The one walk by which both programs open a file of a model directory: the relative path must
// pass the format's path rules, every component is opened relative to a duplicate of the root's
// descriptor, one at a time, never through a symbolic link, and only a regular file is handed
// back. Each caller renders a failure in its own error type.

#include "Platform/UniqueFd.hpp"

#include <string>
#include <string_view>

namespace morva {

struct VexlorFileOpening {
    enum class Failure {
        none,
        unsafePath,    // refused by the path rules before any call; `reason` is their message
        rootDuplicate, // the root descriptor could not be duplicated
        missing,       // a component does not exist
        openFailed,    // any other open failure (a link, or a file where a directory is expected)
        notRegular,    // the leaf is no regular file, or could not be examined
    };

    UniqueFd file; // open read-only when there is no failure
    Failure failure = Failure::none;
    int errorNumber = 0; // errno of the failing call (for notRegular: as fstat left it)
    std::string reason;
};

// The directory at `path`, opened read-only; a link at the path itself is followed. An invalid
// descriptor with errno set when it cannot be opened.
UniqueFd openVexlorDirectory(const std::string& path);

// The regular file `relativePath` below the directory `rootFD`. Descriptors of the walk are
// closed on every way out; the root descriptor is never moved.
VexlorFileOpening openVexlorFile(int rootFD, std::string_view relativePath);

} // namespace morva
