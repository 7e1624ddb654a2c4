#pragma once
// Test helpers for ModelError: readable gtest output and the error a call throws.

#include "MorvaEngine/Runtime/Inference/ModelError.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>

namespace morva {

inline void PrintTo(const ModelError& error, std::ostream* os) { *os << "ModelError(" << error.description() << ")"; }

namespace testing {

// The ModelError `f` throws, or nothing (with a test failure) when it returns normally.
template <class F> std::optional<ModelError> modelErrorOf(F&& f) {
    try {
        f();
    } catch (const ModelError& error) {
        return error;
    }
    ADD_FAILURE() << "expected a ModelError";
    return std::nullopt;
}

} // namespace testing
} // namespace morva
