/*
 * Builds the message text once, at construction, from the case and payload, so `what()` can return
 * a pointer into `message_` that stays valid for as long as the error lives.
 */
#include "MorvaEngine/Tokenization/GFTokenizerError.hpp"

namespace morva {

GFTokenizerError::GFTokenizerError(Case kind, std::string payload)
    : kind_(kind), payload_(std::move(payload)) {
    // `description()` reads `kind_` and `payload_`, so it must run after both are set in the
    // initializer list.
    message_ = description();
}

std::string GFTokenizerError::description() const {
    switch (kind_) {
    case Case::missingSpecialToken:
        return "tokenizer missing required special token: " + payload_;
    case Case::invalidChatTemplate:
        return "invalid chat messages: " + payload_;
    case Case::missingToolTemplate:
        return "installed tokenizer is missing chat_template.jinja; reinstall the model";
    }
    // Reached only when `kind_` holds a value outside the three named cases, which an enum class
    // can carry after a cast.
    return "tokenizer error";
}

} // namespace morva
