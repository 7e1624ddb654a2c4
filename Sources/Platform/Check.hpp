#pragma once
// Broken caller contracts stop the process in every build type (unlike assert).

namespace morva {
[[noreturn]] void checkFailed(const char* condition, const char* message, const char* file,
                              int line) noexcept;
}

#define MORVA_CHECK(cond) ((cond) ? (void)0 : ::morva::checkFailed(#cond, nullptr, __FILE__, __LINE__))
#define MORVA_CHECK_MSG(cond, msg) ((cond) ? (void)0 : ::morva::checkFailed(#cond, (msg), __FILE__, __LINE__))
