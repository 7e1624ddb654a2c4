/*
 * Wraps its own copy of a tokenizer in a closure that test-renders one tool at a time.
 */
#include "MorvaEngineServer/Core/Session/ChatTemplateToolCheck.hpp"

#include "MorvaEngine/Tokenization/Jinja/JinjaValue.hpp"

namespace morva {

ToolDeclarationCheck chatTemplateToolCheck(GFTokenizer tokenizer) {
    return [tokenizer = std::move(tokenizer)](const GFTokenizer::FunctionDefinition& tool) {
        const std::vector<GFTokenizer::Message> conversation{
            GFTokenizer::Message(GFTokenizer::Role::user, "")};
        try {
            (void)tokenizer.renderToolChat(conversation, {tool});
            return true;
        } catch (const jinja::TemplateError&) {
            return false;
        }
    };
}

} // namespace morva
