/*
 * Prints the failed condition, the message when one is given, and the file and line to stderr,
 * flushes it, then aborts.
 */
#include "Platform/Check.hpp"

#include <cstdio>
#include <cstdlib>

namespace morva {
void checkFailed(const char* condition, const char* message, const char* file, int line) noexcept {
    std::fprintf(stderr, "fatal: check failed: %s%s%s (%s:%d)\n", condition, message ? ": " : "",
                 message ? message : "", file, line);
    std::fflush(stderr);
    std::abort();
}
} // namespace morva
