/*
 * Builds generation errors through named factories, each filling only the payload its case uses
 * and zeroing the rest. The constructor composes the message once, so `what()` points into a
 * string that stays unchanged for the object's life.
 */
#include "MorvaEngine/Runtime/Generation/GeneratorError.hpp"

#include "Platform/Unicode.hpp"

namespace morva {

GeneratorError::GeneratorError(Case kind, std::string text, int64_t prompt, int64_t maxNew,
                               int64_t maxContext)
    : kind_(kind), text_(std::move(text)), prompt_(prompt), maxNew_(maxNew), maxContext_(maxContext) {
    switch (kind_) {
    case Case::contextOverflow:
        // For example, prompt 4000, maxNew 200 and maxContext 4096 give "context overflow: prompt
        // 4000 + maxNew 200 exceeds maxContext 4096".
        message_ = "context overflow: prompt " + std::to_string(prompt_) + " + maxNew " +
                   std::to_string(maxNew_) + " exceeds maxContext " + std::to_string(maxContext_);
        break;
    case Case::invalidGenerationConfig:
    case Case::invalidContinuation:
        // These two cases show the caller's text unchanged as the message.
        message_ = text_;
        break;
    case Case::emptyPrompt:
        message_ = "empty prompt";
        break;
    }
}

GeneratorError GeneratorError::contextOverflow(int64_t prompt, int64_t maxNew, int64_t maxContext) {
    return {Case::contextOverflow, {}, prompt, maxNew, maxContext};
}

GeneratorError GeneratorError::invalidGenerationConfig(std::string message) {
    return {Case::invalidGenerationConfig, std::move(message), 0, 0, 0};
}

GeneratorError GeneratorError::invalidContinuation(std::string message) {
    return {Case::invalidContinuation, std::move(message), 0, 0, 0};
}

GeneratorError GeneratorError::emptyPrompt() {
    return {Case::emptyPrompt, {}, 0, 0, 0};
}

bool GeneratorError::operator==(const GeneratorError& other) const {
    // The composed message is left out of the comparison because it follows from the other fields;
    // texts differing only in Unicode normalization compare equal.
    return kind_ == other.kind_ && prompt_ == other.prompt_ && maxNew_ == other.maxNew_ &&
           maxContext_ == other.maxContext_ && unicode::canonicallyEqual(text_, other.text_);
}

} // namespace morva
