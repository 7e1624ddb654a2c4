#pragma once

#include "MorvaEngine/Tokenization/JSONValue.hpp"

#include <string>

namespace morva {

// One tool call read from the model's output.
struct ParsedToolCall {
    std::string id;            // the id the caller gave the parser
    std::string name;          // as the model wrote it; always one of the offered tools
    JSONValue arguments;       // always an object
    std::string argumentsJSON; // `arguments` as compact JSON with sorted keys and "/" unescaped

    friend bool operator==(const ParsedToolCall& a, const ParsedToolCall& b) {
        return a.id == b.id && a.name == b.name && a.arguments == b.arguments &&
               a.argumentsJSON == b.argumentsJSON;
    }
};

} // namespace morva
