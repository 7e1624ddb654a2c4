/*
 * Gives each refusal case a fixed name for logs and test output, and compares refusals by case
 * alone, except that unknownTool also compares tool names by canonical equivalence.
 */
#include "MorvaEngine/Tokenization/GemmaToolCallParserError.hpp"

#include "Platform/Unicode.hpp"

namespace morva {

const char* GemmaToolCallParserError::what() const noexcept {
    switch (kind_) {
    case Case::unknownTool:
        return "unknownTool";
    case Case::malformed:
        return "malformed";
    case Case::oversized:
        return "oversized";
    }
    // Reached only for a Case value outside the three enumerators, such as one cast from an
    // integer.
    return "malformed";
}

bool GemmaToolCallParserError::operator==(const GemmaToolCallParserError& other) const {
    if (kind_ != other.kind_)
        return false;
    return kind_ != Case::unknownTool || unicode::canonicallyEqual(toolName_, other.toolName_);
}

} // namespace morva
