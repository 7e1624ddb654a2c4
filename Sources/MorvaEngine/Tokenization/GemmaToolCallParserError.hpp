#pragma once
// Why a tool-call text, or a value headed for the model's tool-call notation or the chat
// template, was refused. It carries no message: the server reports it as a structured-output
// failure of its own.

#include <exception>
#include <string>

namespace morva {

class GemmaToolCallParserError : public std::exception {
  public:
    enum class Case { unknownTool, malformed, oversized };

    static GemmaToolCallParserError unknownTool(std::string name) {
        return {Case::unknownTool, std::move(name)};
    }
    static GemmaToolCallParserError malformed() { return {Case::malformed, {}}; }
    static GemmaToolCallParserError oversized() { return {Case::oversized, {}}; }

    Case kind() const { return kind_; }
    // The tool name as read, for `unknownTool`; empty otherwise.
    const std::string& toolName() const { return toolName_; }

    // The case's name, for logs and test output.
    const char* what() const noexcept override;

    // Same case and, for `unknownTool`, canonically equal names.
    bool operator==(const GemmaToolCallParserError& other) const;

  private:
    GemmaToolCallParserError(Case kind, std::string name) : kind_(kind), toolName_(std::move(name)) {}

    Case kind_;
    std::string toolName_;
};

} // namespace morva
