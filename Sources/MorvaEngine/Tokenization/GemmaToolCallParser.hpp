#pragma once
// Reads one tool call in the model's own syntax:
//
//     call:get_weather{city:<|"|>Paris<|"|>,days:3,units:"metric"}
//
// the word "call:", the tool name, and the arguments as an object with bare keys, values that
// are JSON or quote-token strings (<|"|>...<|"|>). The text must be exactly one call of an
// offered tool. Characters are extended grapheme clusters and compare by canonical equivalence.

#include "MorvaEngine/Tokenization/GemmaToolCallParserError.hpp"
#include "MorvaEngine/Tokenization/ParsedToolCall.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace morva {

class GemmaToolCallParser {
  public:
    // The longest accepted text in UTF-8 bytes; it bounds the time, memory and nesting of a parse.
    static constexpr std::size_t maximumBytes = 262144;

    // Throws GemmaToolCallParserError: `oversized` past `maximumBytes`, `unknownTool` for a name
    // outside `allowedTools` (checked before the arguments are read), `malformed` for anything
    // else that breaks the syntax, including text that is not valid UTF-8 and nesting deeper
    // than JSONValue::maximumDepth.
    ParsedToolCall parse(std::string_view text, std::span<const std::string> allowedTools,
                         std::string id) const;

    // True when `key` is non-empty and every character is a letter, a number or one of "_-.$":
    // the keys the model can write bare.
    static bool isRepresentableObjectKey(std::string_view key);
};

} // namespace morva
