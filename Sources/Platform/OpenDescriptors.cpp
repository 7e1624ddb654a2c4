#include "Platform/OpenDescriptors.hpp"

#include <dirent.h>

#include <string>

namespace morva {

std::size_t openDescriptorCount(pid_t pid) {
    const std::string path = pid == 0 ? "/proc/self/fd" : "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(path.c_str());
    if (!dir)
        return 0;
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(dir))
        count += entry->d_name[0] != '.';
    ::closedir(dir);
    // The directory's own descriptor, while it was read, is not one the process holds.
    return pid == 0 && count > 0 ? count - 1 : count;
}

} // namespace morva
