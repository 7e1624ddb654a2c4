#pragma once
// The error of the engine's tokenizer view: a special token the engine relies on is missing, the
// chat messages cannot be rendered, or the tool template is not installed.

#include <exception>
#include <string>

namespace morva {

class GFTokenizerError : public std::exception {
  public:
    enum class Case { missingSpecialToken, invalidChatTemplate, missingToolTemplate };

    static GFTokenizerError missingSpecialToken(std::string token) {
        return {Case::missingSpecialToken, std::move(token)};
    }
    static GFTokenizerError invalidChatTemplate(std::string detail) {
        return {Case::invalidChatTemplate, std::move(detail)};
    }
    static GFTokenizerError missingToolTemplate() { return {Case::missingToolTemplate, {}}; }

    Case kind() const noexcept { return kind_; }
    const std::string& payload() const noexcept { return payload_; }
    std::string description() const;
    const char* what() const noexcept override { return message_.c_str(); }
    bool operator==(const GFTokenizerError& other) const noexcept {
        return kind_ == other.kind_ && payload_ == other.payload_;
    }

  private:
    GFTokenizerError(Case kind, std::string payload);
    Case kind_;
    std::string payload_;
    std::string message_;
};

} // namespace morva
