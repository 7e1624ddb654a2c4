/*
 * Builds the message once, at construction, from the case and payload. noDevice and noQueue use
 * fixed text and ignore the payload.
 */
#include "MorvaEngine/Infrastructure/Metal/MetalError.hpp"

namespace morva {

MetalError::MetalError(Case c, std::string payload) : case_(c), payload_(std::move(payload)) {
    // Every enumerator has a branch, so each case gets its message here.
    switch (case_) {
    case Case::missingShaderResource:
        message_ = "Shader resource missing: " + payload_;
        break;
    case Case::missingFunction:
        message_ = "Metal function missing in library: " + payload_;
        break;
    case Case::libraryCompileFailed:
        message_ = "Metal library compile failed: " + payload_;
        break;
    case Case::noDevice:
        message_ = "No Metal device";
        break;
    case Case::noQueue:
        message_ = "Failed to create Metal command queue";
        break;
    }
}

} // namespace morva
