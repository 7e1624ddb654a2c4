#pragma once
// Rules for the relative paths and base names that artifacts name, and the key under which two
// paths are the same file on a case-insensitive, normalization-insensitive file system.

#include <string>
#include <string_view>

namespace morva {

struct VexlorPathValidator {
    VexlorPathValidator() = delete;

    // Throws VexlorFormatError::invalid(field, reason) with reason "unsafe relative path" (empty,
    // absolute, or holding NUL), "non-canonical path" (an empty, "." or ".." piece) or
    // "non-normalized path" (joining the pieces again does not give the input back).
    static void validateRelativePath(std::string_view path, std::string_view field);

    // A relative path of exactly one piece; adds the reason "expected basename".
    static void validateBasename(std::string_view name, std::string_view field);

    // Canonical composition, then full lower-case mapping in "en_US_POSIX". Two paths with equal
    // keys are the same file on the target file system. Never fails.
    static std::string appleFilesystemKey(std::string_view path);
};

} // namespace morva
