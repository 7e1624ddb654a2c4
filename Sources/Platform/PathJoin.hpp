#pragma once
// Joining a directory and a name below it with exactly one separator.

#include <string>
#include <string_view>

namespace morva {

// `name` alone when `directory` is empty; no second "/" when `directory` already ends in one.
inline std::string joinPath(std::string_view directory, std::string_view name) {
    std::string joined(directory);
    if (!joined.empty() && joined.back() != '/')
        joined.push_back('/');
    joined.append(name);
    return joined;
}

} // namespace morva
