/*
 * Checks the Jinja template engine against recorded golden outputs. JSON cases from
 * template_goldens.json are turned into engine Values by fromJson and variablesOf, then parsed,
 * rendered and compared with either the expected text or an expected TemplateError. Further tests
 * pin down the messages for refused constructs and the limits on recursion, nesting, string size
 * and self-containing lists. They also cover list aliasing, dict order and how values from the
 * JSONValue layer print. The Gemma 4 chat-template test skips itself when its shared fixture file
 * is absent.
 */
#include "MorvaEngine/Tokenization/JSONValue.hpp"
#include "MorvaEngine/Tokenization/Jinja/JinjaTemplate.hpp"
#include "Support/GoldenCases.hpp"
#include "Support/SharedFixtures.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace morva::jinja {
namespace {

using nlohmann::ordered_json;

// JSON as Python's json.loads reads it: objects keep their order, integers stay integers.
Value fromJson(const ordered_json& j) {
    // Both JSON integer kinds become Value::integer, so 2 stays an integer and renders as 2, not
    // 2.0; only number_float becomes a floating Value.
    switch (j.type()) {
    case ordered_json::value_t::null:
        return Value::none();
    case ordered_json::value_t::boolean:
        return Value::boolean(j.get<bool>());
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned:
        return Value::integer(j.get<int64_t>());
    case ordered_json::value_t::number_float:
        return Value::floating(j.get<double>());
    case ordered_json::value_t::string:
        return Value::string(j.get<std::string>());
    case ordered_json::value_t::array: {
        List items;
        for (const auto& item : j)
            items.push_back(fromJson(item));
        return Value::list(std::move(items));
    }
    // Entries are copied in the order ordered_json keeps them, so {"z": 1, "a": 2} reaches the
    // template as z, then a.
    case ordered_json::value_t::object: {
        std::vector<std::pair<std::string, Value>> entries;
        for (const auto& [k, v] : j.items())
            entries.emplace_back(k, fromJson(v));
        return Value::dict(std::move(entries));
    }
    // Any other kind (binary or discarded) yields a default-constructed Value.
    default:
        return Value();
    }
}

// Turns each top-level key of a JSON object into a named render variable, in file order,
// converting its value with fromJson.
std::vector<std::pair<std::string, Value>> variablesOf(const ordered_json& j) {
    std::vector<std::pair<std::string, Value>> out;
    for (const auto& [k, v] : j.items())
        out.emplace_back(k, fromJson(v));
    return out;
}

TEST(JinjaTemplate, FeatureSnippetsRenderLikeJinja2) {
    const auto snippets = test::goldenCases<ordered_json>("template_goldens.json", "snippets");
    // Requiring more than 50 snippets makes a missing or truncated golden section fail rather than
    // pass with an empty loop.
    ASSERT_GT(snippets.size(), 50u);
    for (const auto& entry : snippets) {
        std::string name = entry["name"];
        SCOPED_TRACE(name);
        std::string source = entry["template"];
        auto variables = variablesOf(entry["variables"]);
        // A case with "output" must render exactly that text; a case without it must throw, and
        // its "error" text only labels the failure message.
        if (entry.contains("output")) {
            try {
                EXPECT_EQ(Template::parse(source)->render(variables), entry["output"].get<std::string>());
            } catch (const TemplateError& e) {
                // Catching here keeps one refused snippet from stopping the loop; the refusal is
                // reported and the remaining cases still run.
                ADD_FAILURE() << "refused: " << e.what();
            }
        } else {
            EXPECT_THROW(Template::parse(source)->render(variables), TemplateError)
                << entry["error"].get<std::string>();
        }
    }
}

TEST(JinjaTemplate, Gemma4ChatTemplateRendersLikeJinja2) {
    auto path = test::sharedFixture("gemma4/chat_template.jinja");
    if (!path)
        GTEST_SKIP() << "shared fixture gemma4/chat_template.jinja is absent; skipping";
    // The template is parsed once and rendered for every conversation, so a render must leave
    // nothing behind that changes the next one.
    auto chatTemplate = Template::parse(test::readTextFile(*path));
    const auto conversations = test::goldenCases<ordered_json>("template_goldens.json", "gemma4");
    ASSERT_GT(conversations.size(), 5u);
    for (const auto& entry : conversations) {
        SCOPED_TRACE(entry["name"].get<std::string>());
        EXPECT_EQ(chatTemplate->render(variablesOf(entry["variables"])), entry["output"].get<std::string>());
    }
}

TEST(JinjaTemplate, RaiseExceptionCarriesTheTemplatesMessage) {
    try {
        Template::parse("{{ raise_exception('Conversation roles must alternate') }}")->render({});
        // Reached only when the render did not throw.
        ADD_FAILURE();
    } catch (const TemplateError& e) {
        // The message given to raise_exception must be the whole of what(), with nothing added
        // around it.
        EXPECT_STREQ(e.what(), "Conversation roles must alternate");
    }
}

TEST(JinjaTemplate, RefusalsNameWhatTheyRefuse) {
    struct Case {
        const char* source;
        const char* message;
    };
    // Every case must be refused by parse alone, before any render. The expected text only has to
    // appear somewhere in what(), so surrounding context is allowed.
    for (const Case& c : {Case{"{{ x | nosuchfilter }}", "no filter named 'nosuchfilter'"},
                          Case{"{{ x is nosuchtest }}", "no test named 'nosuchtest'"},
                          Case{"{% include 'other.jinja' %}", "encountered unknown tag 'include'"},
                          Case{"{% for x in y recursive %}{% endfor %}", "recursive loops are not supported"},
                          Case{"{% if x %}", "unexpected end of template, expected 'elif'"}}) {
        try {
            Template::parse(c.source);
            ADD_FAILURE() << c.source;
        } catch (const TemplateError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(JinjaTemplate, RunawayRecursionAndDeepNestingFailCleanly) {
    // A macro that calls itself with no base case must end in a TemplateError rather than
    // exhausting the stack.
    EXPECT_THROW(Template::parse("{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}{{ f(0) }}")->render({}),
                 TemplateError);
    // 5000 nested parentheses are rejected while parsing, not while rendering.
    EXPECT_THROW(Template::parse("{{ " + std::string(5000, '(') + "1" + std::string(5000, ')') + " }}"),
                 TemplateError);
    // A repetition to a billion characters is refused during render.
    EXPECT_THROW(Template::parse("{{ 'x' * 1000000000 }}")->render({}), TemplateError);
    // A list that contains itself cannot be printed or compared to the end.
    auto selfContaining = Template::parse("{% set l = [] %}{% set _ = l.append(l) %}{{ l }}");
    EXPECT_THROW(selfContaining->render({}), TemplateError);
    EXPECT_EQ(Template::parse("{{ [[1]] }}")->render({}), "[[1]]"); // and the guard resets afterwards
}

TEST(JinjaTemplate, ValuesFromTheJsonLayerKeepTheirOrderAndKinds) {
    // Lists are shared by reference, so an append through one name shows through another.
    auto t = Template::parse("{% set a = xs %}{% set _ = a.append(3) %}{{ xs }} {{ d }}");
    Value d = Value::dict(
        std::vector<std::pair<std::string, Value>>{{"z", Value::integer(1)}, {"a", Value::floating(2.0)}});
    // xs prints [1, 3] because a names the same list that was passed in. d keeps z before a, and
    // 2.0 stays a float, so it prints as 2.0.
    EXPECT_EQ(t->render({{"xs", Value::list({Value::integer(1)})}, {"d", d}}), "[1, 3] {'z': 1, 'a': 2.0}");
}

TEST(JinjaTemplate, SendableValuesFromJsonValuesRenderAsPythonValues) {
    JSONValue schema = JSONValue::parse(R"({"b": [1, 2.5, true, null, "s"], "a": {"x": -3}})");
    Value v = Value::fromSendable(schema.jinjaSendableValue());
    // Keys come out as a, then b, although the source text lists b first. The plain print uses
    // Python spellings (True, None, quoted 's'), while tojson gives JSON spellings.
    EXPECT_EQ(Template::parse("{{ v }} {{ v.a.x }} {{ v | tojson }}")->render({{"v", v}}),
              "{'a': {'x': -3}, 'b': [1, 2.5, True, None, 's']} -3 {\"a\": {\"x\": -3}, \"b\": [1, 2.5, "
              "true, null, \"s\"]}");
}

} // namespace
} // namespace morva::jinja
