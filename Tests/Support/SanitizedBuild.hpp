#pragma once
// What a sanitizer changes for the tests. It checks every memory access (AddressSanitizer) or
// every access and synchronisation (ThreadSanitizer), so the build runs several times slower, and
// its runtime keeps memory and mappings of its own. A wait that covers real work (a model's
// answer, a program's start) is stretched by `slowdown`, which keeps its ratio to that work, so
// what the test checks stays the same; a measure of the process's own memory or mappings is only
// taken where no sanitizer holds memory back.

#include <chrono>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MORVA_TEST_ADDRESS_SANITIZER 1
#endif
#if __has_feature(thread_sanitizer)
#define MORVA_TEST_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define MORVA_TEST_ADDRESS_SANITIZER 1
#endif
#if defined(__SANITIZE_THREAD__)
#define MORVA_TEST_THREAD_SANITIZER 1
#endif

namespace morva::test {

#ifdef MORVA_TEST_ADDRESS_SANITIZER
inline constexpr bool addressSanitizer = true;
#else
inline constexpr bool addressSanitizer = false;
#endif
#ifdef MORVA_TEST_THREAD_SANITIZER
inline constexpr bool threadSanitizer = true;
#else
inline constexpr bool threadSanitizer = false;
#endif
inline constexpr bool sanitizedBuild = addressSanitizer || threadSanitizer;

// How many times slower than a plain build this one runs (CMakeLists.txt sets it, for the client
// test scripts too).
inline constexpr int slowdown = MORVA_TEST_SLOWDOWN;

// `wait` stretched for this build.
template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> scaledWait(std::chrono::duration<Rep, Period> wait) {
    return wait * slowdown;
}

} // namespace morva::test
