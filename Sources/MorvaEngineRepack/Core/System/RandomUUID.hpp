#pragma once
// Names for temporary files that no other writer picks.

#include <string>

namespace morva {

// A random version-4 UUID in its canonical upper-case text form.
std::string randomUUIDString();

} // namespace morva
