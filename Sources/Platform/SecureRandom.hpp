#pragma once
// Bytes from the kernel's cryptographically secure source, for identifiers clients see.

#include <span>

namespace morva {

// Fills all of `bytes`; throws std::system_error when the source fails (not when a call is
// interrupted or returns fewer bytes, which are retried).
void fillSecureRandom(std::span<unsigned char> bytes);

} // namespace morva
