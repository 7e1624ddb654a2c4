#pragma once
// Test helpers for ModelError: readable gtest output and the error a call throws.

#include "MorvaEngine/Infrastructure/ModelIO/ModelError.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>

namespace morva {

inline void PrintTo(const ModelError& error, std::ostream* os) {
    *os << "ModelError(" << error.description() << ")";
}

namespace testing {

// The ModelError `f` throws, or nothing when it returns normally.
template <class F> std::optional<ModelError> thrownModelError(F&& f) {
    try {
        f();
    } catch (const ModelError& error) {
        return error;
    }
    return std::nullopt;
}

// The same, for calls that must fail: returning normally is a test failure.
template <class F> std::optional<ModelError> modelErrorOf(F&& f) {
    std::optional<ModelError> error = thrownModelError(std::forward<F>(f));
    if (!error)
        ADD_FAILURE() << "expected a ModelError";
    return error;
}

} // namespace testing
} // namespace morva
