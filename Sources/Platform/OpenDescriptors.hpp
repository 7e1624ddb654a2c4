#pragma once
// How many descriptors a process has open, read from /proc: what a server weighs against its
// descriptor limit, and what its tests compare before and after a load.

#include <cstddef>
#include <sys/types.h>

namespace morva {

// The descriptors open in process `pid` (this process when 0) now; 0 when they cannot be read.
std::size_t openDescriptorCount(pid_t pid = 0);

} // namespace morva
