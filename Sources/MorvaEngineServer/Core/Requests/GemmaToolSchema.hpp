#pragma once
// Brings a tool's JSON Schema into the one form the model's tool template can show: one concrete
// type per schema, nullability as "nullable": true, a choice of string constants as "enum", and
// nested "properties" and "items" in the same form. What it cannot bring into that form it
// refuses with a message naming the tool and the place ("parameters.properties.unit.items").

#include "MorvaEngine/Tokenization/JSONValue.hpp"

#include <string>
#include <string_view>

namespace morva {

class GemmaToolSchema {
  public:
    GemmaToolSchema() = delete;

    // The adapted schema, always an object of type "object" that is not nullable. Throws
    // ServerRequestError (param "tools", code "invalid_tool_schema") at the first refusal.
    static JSONValue adapted(const JSONValue& schema, std::string_view toolName);
};

} // namespace morva
