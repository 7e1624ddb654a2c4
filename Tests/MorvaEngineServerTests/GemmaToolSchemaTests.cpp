/*
 * Checks GemmaToolSchema::adapted, which rewrites a tool's parameters JSON Schema into the form
 * the Gemma template can show, or refuses it with a ServerRequestError. One table pairs input
 * schemas with the rewritten schema expected, compared as parsed JSONValue values. The other pairs
 * inputs with the exact refusal message, whose prefix names the tool and the path down to the
 * keyword that failed. Most cases wrap a single property "a" in an object schema, so each one
 * varies only that property.
 */
#include "MorvaEngineServer/Core/Requests/GemmaToolSchema.hpp"
#include "MorvaEngineServer/Core/Requests/ServerRequestError.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morva {
namespace {

// The tool name passed here is why every refusal message starts with "tool get_weather schema at
// parameters". Text that is not JSON would throw from JSONValue::parse, not from the adapter.
JSONValue adapted(const std::string& schema) {
    return GemmaToolSchema::adapted(JSONValue::parse(schema), "get_weather");
}

// The message of the refusal, or a note that there was none.
std::string refusal(const std::string& schema) {
    // Every refusal must also carry kind invalid, param "tools" and code "invalid_tool_schema".
    // These are non-fatal expectations, so the message is still returned and compared by the
    // caller. An accepted schema returns "(accepted)", which matches no expected message, so that
    // case fails with its schema printed.
    try {
        (void)adapted(schema);
        return "(accepted)";
    } catch (const ServerRequestError& error) {
        EXPECT_EQ(error.kind(), ServerRequestError::Case::invalid);
        EXPECT_EQ(error.param(), "tools");
        EXPECT_EQ(error.code(), "invalid_tool_schema");
        return error.message();
    }
}

// The property text is spliced in raw, so it must itself be JSON: object(R"({"type":"string"})")
// gives {"type":"object","properties":{"a":{"type":"string"}}}, and object("true") gives a boolean
// schema for a.
std::string object(const std::string& property) {
    return R"({"type":"object","properties":{"a":)" + property + "}}";
}

// The cases cover each rewrite. A type array holding null becomes one type plus "nullable":true,
// however often null repeats. An anyOf of string constants becomes one enum without repeats and
// keeps sibling annotations. A two-branch union with a plain {"type":"null"} branch becomes the
// other branch plus "nullable":true, with the outer description winning. Rewriting reaches nested
// properties and items, also inside a union's branch.
TEST(GemmaToolSchema, RewritesIntoTheTemplatesForm) {
    struct Case {
        const char* what;
        std::string schema;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"nullable type array", object(R"({"type":["string","null"]})"),
         object(R"({"type":"string","nullable":true})")},
        {"repeated null in a type array", object(R"({"type":["null","string","null"]})"),
         object(R"({"type":"string","nullable":true})")},
        {"anyOf string constants keep an annotation",
         object(
             R"({"description":"d","anyOf":[{"type":"string","const":"x"},{"const":"y","type":"string"}]})"),
         object(R"({"description":"d","type":"string","enum":["x","y"]})")},
        {"anyOf drops a repeated constant",
         object(R"({"anyOf":[{"type":"string","const":"x"},{"type":"string","const":"x"}]})"),
         object(R"({"type":"string","enum":["x"]})")},
        {"nullable union beside its own type",
         object(R"({"type":"integer","anyOf":[{"type":"integer","minimum":0},{"type":"null"}]})"),
         object(R"({"type":"integer","minimum":0,"nullable":true})")},
        {"outer annotation wins over the branch's",
         object(
             R"({"description":"outer","oneOf":[{"type":"null"},{"type":"string","description":"inner"}]})"),
         object(R"({"description":"outer","type":"string","nullable":true})")},
        {"nested properties and items are adapted",
         object(
             R"({"type":"array","items":{"type":"object","properties":{"b":{"type":["number","null"]}}}})"),
         object(
             R"({"type":"array","items":{"type":"object","properties":{"b":{"type":"number","nullable":true}}}})")},
        {"a union's branch keeps its adapted properties",
         object(
             R"({"anyOf":[{"type":"object","properties":{"b":{"type":["string","null"]}}},{"type":"null"}]})"),
         object(R"({"type":"object","properties":{"b":{"type":"string","nullable":true}},"nullable":true})")},
        {"other keywords pass unchanged",
         R"({"type":"object","required":["a"],"additionalProperties":false})",
         R"({"type":"object","required":["a"],"additionalProperties":false})"},
        {"top-level nullable false", R"({"type":"object","nullable":false})",
         R"({"type":"object","nullable":false})"},
    };
    // Each case is checked on its own, and the what text names the one that failed.
    for (const Case& c : cases)
        EXPECT_EQ(adapted(c.schema), JSONValue::parse(c.expected)) << c.what;
}

// Messages are exact: `at` is the prefix for a refusal at the top-level schema, and `atA` for one
// at property a. The path grows by ".properties.<name>" and ".items" as the adapter descends, so a
// refusal two levels deep reads "...properties.a.items.items: type is required".
TEST(GemmaToolSchema, RefusesWhatTheTemplateCannotShow) {
    const std::string at = "tool get_weather schema at parameters";
    const std::string atA = at + ".properties.a: ";
    // Refused: unknown type names; overlapping oneOf constants or overlap on null; a union beside
    // a sibling keyword it conflicts with; unions of three branches, or split across anyOf and
    // oneOf; unions lacking exactly one bare null branch; a nullable keyword other than true
    // beside a nullable union; allOf; properties or items on the wrong type; tuple items; and a
    // top level that is not a non-null object. The last two cases pin down which refusal is
    // reported when several apply.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {object(R"({"type":"str"})"), atA + "unknown JSON Schema type str"},
        {object(R"({"oneOf":[{"type":"string","const":"x"},{"type":"string","const":"x"}]})"),
         atA + "oneOf constant branches overlap"},
        {object(R"({"format":"date","anyOf":[{"type":"string","format":"uri"},{"type":"null"}]})"),
         atA + "union branch conflicts with sibling keyword format"},
        {object(R"({"anyOf":[{"type":"string"},{"type":"integer"},{"type":"null"}]})"),
         atA + "only a two-branch nullable union is representable"},
        {object(R"({"anyOf":[{"type":"string"}],"oneOf":[{"type":"null"}]})"),
         atA + "only a two-branch nullable union is representable"},
        {object(R"({"anyOf":[{"type":"integer"},{"type":"string"}]})"),
         atA + "union must contain one exact null branch"},
        {object(
             R"({"anyOf":[{"type":"string","const":"x","description":"d"},{"type":"string","const":"y"}]})"),
         atA + "union must contain one exact null branch"},
        {object(R"({"anyOf":[{"type":"null"},{"type":"null"}]})"),
         atA + "union must contain one exact null branch"},
        {object(R"({"anyOf":[{"type":"null","description":"none"},{"type":"string"}]})"),
         atA + "union must contain one exact null branch"},
        {object(R"({"anyOf":[{"type":"null"},true]})"),
         atA + "non-null union branch must be an object schema"},
        {object(R"({"anyOf":[{"type":"null"},{"type":["null","null"]}]})"),
         atA + "only one concrete type plus null is representable"},
        {object(R"({"anyOf":[{"type":"null"},{"type":"null","title":"t"}]})"),
         atA + "union requires one non-null typed branch"},
        {object(R"({"oneOf":[{"type":"null"},{"type":["string","null"]}]})"),
         atA + "oneOf branches overlap on null"},
        {object(R"({"nullable":false,"anyOf":[{"type":"null"},{"type":"string"}]})"),
         atA + "nullable union conflicts with nullable keyword"},
        {object(R"({"nullable":"yes","type":["string","null"]})"),
         atA + "nullable union conflicts with nullable keyword"},
        {object(R"({"type":"string","anyOf":[{"type":"string","const":"x"},{"type":"string","const":"y"}]})"),
         atA + "constant union conflicts with sibling schema keywords"},
        {object("true"), atA + "schema must be an object"},
        {object("{}"), atA + "type is required"},
        {object(R"({"type":5})"), atA + "type must be a string or a nullable type array"},
        {object(R"({"type":["string",1]})"), atA + "type array must contain only strings"},
        {object(R"({"type":["strin","null"]})"), atA + "unknown JSON Schema type strin"},
        {object(R"({"type":["string","integer"]})"),
         atA + "only one concrete type plus null is representable"},
        {object(R"({"type":["string"]})"), atA + "only one concrete type plus null is representable"},
        {object(R"({"allOf":[{"type":"string"}]})"),
         atA + "allOf is not representable by the Gemma template"},
        {object(R"({"type":"string","properties":{}})"),
         atA + "properties requires an object type and object value"},
        {object(R"({"type":"object","properties":[]})"),
         atA + "properties requires an object type and object value"},
        {object(R"({"type":"string","items":{"type":"string"}})"), atA + "items requires an array type"},
        {object(R"({"type":"array","items":[{"type":"string"}]})"),
         at + ".properties.a.items: tuple and boolean item schemas are unsupported"},
        {object(R"({"type":"array","items":{"type":"array","items":{}}})"),
         at + ".properties.a.items.items: type is required"},
        {R"({"type":["object","null"]})", at + ": top-level type must be a non-null object"},
        {R"({"type":"string"})", at + ": top-level type must be a non-null object"},
        {R"({"type":"object","nullable":true})", at + ": top-level type must be a non-null object"},
        {R"({})", at + ": type is required"},
        {R"([])", at + ": schema must be an object"},
        // Properties are visited in name order; the first refusal in that order is reported.
        {R"({"type":"object","properties":{"b":{"type":"x"},"a":{"type":"y"}}})",
         atA + "unknown JSON Schema type y"},
        // Errors inside the schema come before the top-level check.
        {R"({"type":"string","properties":{"a":{}}})",
         at + ": properties requires an object type and object value"},
    };
    // The schema text is printed beside a failing case, since messages alone repeat across cases.
    for (const auto& [schema, message] : cases)
        EXPECT_EQ(refusal(schema), message) << schema;
}

} // namespace
} // namespace morva
