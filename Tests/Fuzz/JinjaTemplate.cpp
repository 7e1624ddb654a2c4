// Feeds arbitrary bytes to the chat-template engine as a template; parsing and rendering
// either succeed or throw TemplateError, and rendering is deterministic.

#include "MorvaEngine/Tokenization/Jinja/JinjaTemplate.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morva::jinja;
    const std::string_view source(reinterpret_cast<const char*>(data), size);
    std::shared_ptr<const Template> parsed;
    try {
        parsed = Template::parse(source);
    } catch (const TemplateError&) {
        return 0;
    }
    std::vector<std::pair<std::string, Value>> variables = {
        {"messages", Value::list({Value::dict(std::vector<std::pair<std::string, Value>>{
                         {"role", Value::string("user")}, {"content", Value::string("hi")}})})},
        {"bos_token", Value::string("<bos>")},
        {"add_generation_prompt", Value::boolean(true)},
    };
    std::string first, second;
    try {
        first = parsed->render(variables);
    } catch (const TemplateError&) {
        return 0;
    }
    second = parsed->render(variables);
    if (first != second)
        std::abort();
    return 0;
}
