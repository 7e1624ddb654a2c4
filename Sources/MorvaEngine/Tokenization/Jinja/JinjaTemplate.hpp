#pragma once
// A chat-template engine that renders like Python Jinja2 in a sandboxed environment with
// trim_blocks and lstrip_blocks on (and the loop-controls extension): the statements,
// expressions, filters and tests that chat templates use. What it does not implement is a
// parse error naming it, never output that differs silently.

#include "MorvaEngine/Tokenization/Jinja/JinjaValue.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morva::jinja {

struct Node;

class Template {
  public:
    // Parses a template; throws TemplateError naming the line and what is wrong.
    static std::shared_ptr<const Template> parse(std::string_view source);

    // Renders with the given top-level variables (beside the globals range, namespace, dict
    // and raise_exception). Throws TemplateError.
    std::string render(const std::vector<std::pair<std::string, Value>>& variables) const;

    ~Template();

  private:
    Template();
    std::vector<std::unique_ptr<Node>> body_;
};

} // namespace morva::jinja
