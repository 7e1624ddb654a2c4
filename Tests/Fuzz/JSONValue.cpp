// Feeds arbitrary bytes to the JSON reader; every value it accepts must write out, read back
// to the same text, equal itself, and convert or be refused without crashing.

#include "MorvaEngine/Tokenization/JSONValue.hpp"
#include "MorvaEngine/Tokenization/GemmaToolCallParserError.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    morva::JSONValue value;
    try {
        value = morva::JSONValue::parse(text);
    } catch (const morva::JSONDecodingError&) {
        return 0;
    }
    if (!(value == value))
        std::abort();
    const std::string sorted = value.encoded(true);
    const morva::JSONValue reread = morva::JSONValue::parse(sorted);
    if (reread.encoded(true) != sorted)
        std::abort();
    if (morva::JSONValue::parse(value.encoded(false)).encoded(true) != sorted)
        std::abort();
    try {
        (void)value.jinjaSendableValue();
    } catch (const morva::GemmaToolCallParserError&) {
    }
    try {
        (void)value.gemmaToolArgumentBody();
    } catch (const morva::GemmaToolCallParserError&) {
    }
    return 0;
}
