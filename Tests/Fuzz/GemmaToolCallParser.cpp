// Feeds arbitrary bytes to the tool-call parser and checks what it returns: every accepted call
// must carry an object whose JSON text reads back and whose tool-call notation can be written.

#include "MorvaEngine/Tokenization/GemmaToolCallParser.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<std::string> tools = {"f", "get_weather", "caf\xc3\xa9"};
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const morva::ParsedToolCall call = morva::GemmaToolCallParser().parse(text, tools, "call_0");
        if (call.arguments.kind() != morva::JSONValue::Kind::object)
            std::abort();
        const morva::JSONValue reread = morva::JSONValue::parse(call.argumentsJSON);
        if (reread.encoded(true) != call.argumentsJSON)
            std::abort();
        (void)call.arguments.gemmaToolArgumentBody();
    } catch (const morva::GemmaToolCallParserError&) {
    }
    return 0;
}
