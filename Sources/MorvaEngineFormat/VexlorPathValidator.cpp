#include "MorvaEngineFormat/VexlorPathValidator.hpp"

#include "MorvaEngineFormat/VexlorFormatError.hpp"
#include "Platform/Unicode.hpp"

#include <vector>

namespace morva {
namespace {

[[noreturn]] void fail(std::string_view field, const char* reason) {
    throw VexlorFormatError::invalid(std::string(field), reason);
}

// Joins pieces with single separators, as a path-joining operation does with non-empty pieces.
std::string joinPath(const std::vector<std::string_view>& pieces) {
    std::string joined;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i)
            joined.push_back('/');
        joined.append(pieces[i]);
    }
    return joined;
}

} // namespace

void VexlorPathValidator::validateRelativePath(std::string_view path, std::string_view field) {
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos)
        fail(field, "unsafe relative path");

    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (true) {
        size_t slash = path.find('/', start);
        std::string_view piece =
            path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
        if (piece.empty() || piece == "." || piece == "..")
            fail(field, "non-canonical path");
        pieces.push_back(piece);
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    // Kept as its own rule so that a path is accepted only when it is exactly the joined form of
    // its pieces, whatever the rules above let through.
    if (joinPath(pieces) != path)
        fail(field, "non-normalized path");
}

void VexlorPathValidator::validateBasename(std::string_view name, std::string_view field) {
    validateRelativePath(name, field);
    if (name.find('/') != std::string_view::npos)
        fail(field, "expected basename");
}

std::string VexlorPathValidator::appleFilesystemKey(std::string_view path) {
    return unicode::lowercased(unicode::nfc(path), "en_US_POSIX");
}

} // namespace morva
