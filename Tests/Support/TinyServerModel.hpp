#pragma once
// The tiny model as a server model directory: the tiny architecture's weights plus a tokenizer
// folder whose ids all fall inside the tiny vocabulary (the Gemma test tokenizer) and a chat
// template. The template is the project's own small one unless a test passes another (the real
// Gemma 4 template from the shared fixtures, for example).

#include "Support/VexlorFixture.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morva::test {

// A chat template with the Gemma 4 tool markup, small enough to read at a glance: a system turn
// with the tool declarations (by name), turns of "<|turn>role\n" ... "<turn|>\n", an assistant's
// tool calls as "<|tool_call>call:NAME{key:<|"|>value<|"|>,...}<tool_call|>" (string arguments
// only) left open for the results, each tool result as "<|tool_response>response:NAME{value:
// <|"|>CONTENT<|"|>}<tool_response|>" inside the same model turn, and the generation prompt with
// an empty thought channel. Unlike the Gemma 4 template it renders tool messages as results, so a
// tool-result follow-up continues the cached turn.
std::string tinyServerChatTemplate();

// " w279" ... " w1023": the words of the ids past the test tokenizer's own, so that everything
// the tiny model says decodes to text.
std::vector<std::string> tinyServerWordPieces();

// The spec of the tiny server model; `chatTemplate` absent: tinyServerChatTemplate().
testing::VexlorFixtureSpec tinyServerModelSpec(std::optional<std::string> chatTemplate = std::nullopt);

// A tiny server model in a temporary folder, removed with the fixture.
std::unique_ptr<testing::VexlorFixture>
writeTinyServerModel(std::optional<std::string> chatTemplate = std::nullopt);

} // namespace morva::test
