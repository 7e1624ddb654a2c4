#pragma once
// The error of a generation run: a prompt that does not fit the producer's context, a sampling
// configuration or a continuation request that cannot be served, or an empty prompt.

#include <cstdint>
#include <exception>
#include <string>

namespace morva {

class GeneratorError : public std::exception {
  public:
    enum class Case { contextOverflow, invalidGenerationConfig, invalidContinuation, emptyPrompt };

    static GeneratorError contextOverflow(int64_t prompt, int64_t maxNew, int64_t maxContext);
    static GeneratorError invalidGenerationConfig(std::string message);
    static GeneratorError invalidContinuation(std::string message);
    static GeneratorError emptyPrompt();

    Case kind() const noexcept { return kind_; }
    // The message of `invalidGenerationConfig` and `invalidContinuation`; empty otherwise.
    const std::string& text() const noexcept { return text_; }
    int64_t prompt() const noexcept { return prompt_; }
    int64_t maxNew() const noexcept { return maxNew_; }
    int64_t maxContext() const noexcept { return maxContext_; }

    const std::string& description() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

    // Same case and equal payloads; texts compare under canonical equivalence.
    bool operator==(const GeneratorError& other) const;

  private:
    GeneratorError(Case kind, std::string text, int64_t prompt, int64_t maxNew, int64_t maxContext);

    Case kind_;
    std::string text_;
    int64_t prompt_ = 0;
    int64_t maxNew_ = 0;
    int64_t maxContext_ = 0;
    std::string message_;
};

} // namespace morva
