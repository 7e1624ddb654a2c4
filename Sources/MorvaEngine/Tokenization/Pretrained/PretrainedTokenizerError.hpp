#pragma once
// The one error of the tokenizer library: why a tokenizer folder could not be loaded or used.

#include <exception>
#include <string>

namespace morva {

class PretrainedTokenizerError : public std::exception {
  public:
    enum class Case {
        unreadableFile,       // detail: the path and the system's reason
        malformedFile,        // detail: which file and what is wrong with it
        unsupportedComponent, // detail: the component type or option this library does not implement
        invalidModel,         // detail: an inconsistency inside tokenizer.json (ids, merges)
        noChatTemplate,       // no detail
        notAvailable,         // detail: the operation that cannot be served here
    };

    PretrainedTokenizerError(Case kind, std::string detail = {});

    Case kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }
    std::string description() const;
    const char* what() const noexcept override { return message_.c_str(); }

    bool operator==(const PretrainedTokenizerError& other) const noexcept {
        return kind_ == other.kind_ && detail_ == other.detail_;
    }

  private:
    Case kind_;
    std::string detail_;
    std::string message_;
};

} // namespace morva
