/*
 * Finds the resource bundle directory once per process, first beside the executable through
 * /proc/self/exe, then at the build's fallback directory, and resolves resource files under it.
 * When neither candidate is a directory, locate prints both paths to stderr and aborts. module()
 * therefore returns only a bundle whose root was a directory when it was located.
 */
#include "MorvaEngine/Infrastructure/Metal/ResourceBundle.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#ifndef MORVA_BUNDLE_FALLBACK_DIR
#error "the build defines MORVA_BUNDLE_FALLBACK_DIR (cmake/Extensions.cmake)"
#endif

namespace morva {

namespace fs = std::filesystem;

std::optional<fs::path> ResourceBundle::url(std::string_view name, std::string_view extension,
                                            std::string_view subdirectory) const {
    // Only regular files count. A directory, a missing file or a stat error (held in ec, not
    // thrown) yields nullopt.
    fs::path path = root_ / fs::path(subdirectory) / (std::string(name) + "." + std::string(extension));
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        return std::nullopt;
    return path;
}

fs::path ResourceBundle::besideExecutable() {
    std::error_code ec;
    fs::path executable = fs::read_symlink("/proc/self/exe", ec);
    return executable.parent_path() / bundleName;
}

fs::path ResourceBundle::buildFallback() {
    return fs::path(MORVA_BUNDLE_FALLBACK_DIR);
}

ResourceBundle ResourceBundle::locate(const fs::path& first, const fs::path& second) {
    std::error_code ec;
    if (fs::is_directory(first, ec))
        return ResourceBundle(first);
    if (fs::is_directory(second, ec))
        return ResourceBundle(second);
    std::string message =
        "could not load resource bundle: from " + first.string() + " or " + second.string() + "\n";
    std::fputs(message.c_str(), stderr);
    std::fflush(stderr);
    std::abort();
}

const ResourceBundle& ResourceBundle::module() {
    // Function-local static: it is located on the first call with thread-safe initialization, and
    // the process aborts there if no bundle exists.
    static const ResourceBundle bundle = locate(besideExecutable(), buildFallback());
    return bundle;
}

} // namespace morva
