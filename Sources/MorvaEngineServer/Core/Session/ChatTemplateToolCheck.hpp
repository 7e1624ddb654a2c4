#pragma once
// The tool-declaration check of a loaded tokenizer: renders a one-message conversation offering
// just that tool with the tokenizer folder's chat template, as the prompt will be rendered later.
// A schema the template trips over (for example a nested object without "properties" that has
// other keys, which the Gemma 4 template walks as if they were properties) then becomes the
// client's error at validation instead of a failed generation.

#include "MorvaEngineServer/Core/Requests/OpenAIRequestValidator.hpp"

namespace morva {

ToolDeclarationCheck chatTemplateToolCheck(GFTokenizer tokenizer);

} // namespace morva
