/*
 * Builds the error message for a tokenizer failure from its kind and detail text, once, when the
 * error is created.
 */
#include "MorvaEngine/Tokenization/Pretrained/PretrainedTokenizerError.hpp"

namespace morva {

PretrainedTokenizerError::PretrainedTokenizerError(Case kind, std::string detail)
    : kind_(kind), detail_(std::move(detail)) {
    // The message is computed once here from `kind_` and `detail_`.
    message_ = description();
}

std::string PretrainedTokenizerError::description() const {
    switch (kind_) {
    case Case::unreadableFile:
        return "cannot read tokenizer file: " + detail_;
    case Case::malformedFile:
        return "malformed tokenizer file: " + detail_;
    case Case::unsupportedComponent:
        return "unsupported tokenizer component: " + detail_;
    case Case::invalidModel:
        return "invalid tokenizer model: " + detail_;
    case Case::noChatTemplate:
        // This kind ignores `detail_`.
        return "tokenizer has no chat template";
    case Case::notAvailable:
        return "not available: " + detail_;
    }
    // This is reached only for a kind value outside the listed cases.
    return "tokenizer error";
}

} // namespace morva
