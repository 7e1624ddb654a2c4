/*
 * Drives StructuredAssistantDecoder token by token and checks what each consume call returns. The
 * decoder gets a test tokenizer with extra ordinary pieces, the names of the tools it may call,
 * and an id generator. Visible text comes back as text events, and text inside a channel stays
 * hidden unless a final or answer label opens it. The pieces between call markers are parsed as a
 * tool call when the end marker arrives. Parser errors are final, so later consume calls and
 * finish throw malformed; further tests pin how often the id generator runs and the block size
 * limit.
 */
#include "MorvaEngine/Runtime/Generation/StructuredAssistantDecoder.hpp"
#include "Support/GemmaTestTokenizer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace morva {
namespace {

using Event = StructuredAssistantEvent;
using ErrorCase = GemmaToolCallParserError::Case;

// Ordinary pieces a tool-call block is decoded from.
const std::vector<std::string> pieces = {
    "call:get_weather{city:", "<|\"|>", "Paris", "}", "call:nope{}", "a", "call:f{a:", "word"};
// Maps a piece's text to its token id: the extra pieces are numbered from gemmaTestExtraBase in
// list order, so "Paris" gets base + 2.
int32_t piece(const std::string& text) {
    auto at = std::find(pieces.begin(), pieces.end(), text);
    return test::gemmaTestExtraBase + static_cast<int32_t>(at - pieces.begin());
}

const GFTokenizer& tokenizer() {
    // As a function-local static, the tokenizer is built once and shared by every test.
    static const GFTokenizer t = test::gemmaTestTokenizer(std::nullopt, pieces);
    return t;
}

// These are the control-token ids the scenarios feed instead of ordinary pieces.
constexpr int32_t channelStart = 9, channelEnd = 10, callStart = 5, callEnd = 6, response = 7,
                  responseEnd = 8;

// Builds the expected call event by parsing the same call text directly, with the id the decoder's
// generator should produce.
ParsedToolCall weatherCall(std::string id) {
    return GemmaToolCallParser().parse("call:get_weather{city:<|\"|>Paris<|\"|>}",
                                       std::vector<std::string>{"get_weather"}, std::move(id));
}

struct Step {
    int32_t id;
    std::string delta;
    // A step with no event expects consume to return nothing.
    std::optional<Event> event = std::nullopt;
};

struct Scenario {
    const char* name;
    std::vector<Step> steps;
    std::optional<ErrorCase> errorAtLast = std::nullopt; // the last step throws this
    bool finishFails = false;
    bool hasToolCalls = false;
};

// A complete call block: the call event appears only on the end marker, and every other step
// returns nothing.
std::vector<Step> weatherBlock(std::string id) {
    return {{callStart, ""},
            {piece("call:get_weather{city:"), "call:get_weather{city:"},
            {piece("<|\"|>"), "<|\"|>"},
            {piece("Paris"), "Paris"},
            {piece("<|\"|>"), "<|\"|>"},
            {piece("}"), "}"},
            {callEnd, "", Event::call(weatherCall(std::move(id)))}};
}

std::vector<Step> concat(std::vector<std::vector<Step>> parts) {
    std::vector<Step> out;
    for (auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

const int32_t word = piece("word");

TEST(StructuredAssistantDecoderTest, Scenarios) {
    const Scenario scenarios[] = {
        {"plain tokens are visible",
         {{word, "Hel", Event::text("Hel")}, {word, ""}, {word, "lo", Event::text("lo")}}},
        {"reasoning stays hidden",
         {{channelStart, ""},
          {word, "thought\n"},
          {word, "private reasoning"},
          {channelEnd, ""},
          {word, "Hi", Event::text("Hi")}}},
        {"final label and answer in one delta",
         {{channelStart, ""}, {word, " Final \nYes", Event::text("Yes")}, {word, "!", Event::text("!")}}},
        {"answer label",
         {{channelStart, ""}, {word, "answer"}, {word, "\n"}, {word, "Ok", Event::text("Ok")}}},
        {"unicode spaces around the label",
         {{channelStart, ""},
          {word, "\xC2\xA0"
                 "FINAL\xE2\x80\xA8\n"},
          {word, "x", Event::text("x")}}},
        {"other labels hide up to the channel end",
         {{channelStart, ""},
          {word, "analysis\nsecret"},
          {word, " more"},
          {channelEnd, ""},
          {word, "shown", Event::text("shown")}}},
        {"carriage return and line feed do not end the label",
         {{channelStart, ""}, {word, "final\r\n"}, {word, "still label"}, {word, "\n"}, {word, "hidden"}}},
        {"the rest of a hidden label line is dropped",
         {{channelStart, ""}, {word, "thought\nabc"}, {word, "def"}}},
        {"tool call", weatherBlock("call_1"), std::nullopt, false, true},
        {"tool call inside reasoning is still returned",
         concat({{{channelStart, ""}, {word, "thought\n"}}, weatherBlock("call_1"), {{word, "hidden"}}}),
         std::nullopt, false, true},
        {"channel markers inside a block switch the channel and stay out of it",
         {{callStart, ""},
          {piece("call:get_weather{city:"), ""},
          {channelStart, ""},
          {piece("<|\"|>"), ""},
          {piece("Paris"), ""},
          {channelEnd, ""},
          {piece("<|\"|>"), ""},
          {piece("}"), ""},
          {callEnd, "", Event::call(weatherCall("call_1"))},
          {word, "after", Event::text("after")}},
         std::nullopt,
         false,
         true},
        {"tool response after a call", concat({weatherBlock("call_1"), {{response, ""}, {responseEnd, ""}}}),
         std::nullopt, false, true},
        {"two calls get two ids",
         concat({weatherBlock("call_1"), {{word, " and ", Event::text(" and ")}}, weatherBlock("call_2")}),
         std::nullopt, false, true},
        {"unknown tool",
         {{callStart, ""}, {piece("call:nope{}"), ""}, {callEnd, ""}},
         ErrorCase::unknownTool,
         true},
        {"malformed call text",
         {{callStart, ""}, {piece("Paris"), ""}, {callEnd, ""}},
         ErrorCase::malformed,
         true},
        {"empty block", {{callStart, ""}, {callEnd, ""}}, ErrorCase::malformed, true},
        {"end marker without a block",
         {{word, "a", Event::text("a")}, {callEnd, ""}},
         ErrorCase::malformed,
         true},
        {"two start markers", {{callStart, ""}, {callStart, ""}}, ErrorCase::malformed, true},
        {"tool response before any call", {{response, ""}}, ErrorCase::malformed, true},
        {"tool response end before any call", {{responseEnd, ""}}, ErrorCase::malformed, true},
        {"tool response inside a block after a call",
         concat({weatherBlock("call_1"), {{callStart, ""}, {response, ""}}}), ErrorCase::malformed, true,
         true},
        {"block left open", {{callStart, ""}, {word, ""}}, std::nullopt, true},
    };
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.name);
        int ids = 0;
        // The generator counts up from call_1 for each decoder, so the second call in a scenario
        // gets call_2.
        StructuredAssistantDecoder decoder(tokenizer(), {"get_weather", "f"},
                                           [&] { return "call_" + std::to_string(++ids); });
        for (std::size_t i = 0; i < s.steps.size(); ++i) {
            const Step& step = s.steps[i];
            const bool last = i + 1 == s.steps.size();
            // When a scenario expects an error, only its last step is checked for it, and the loop
            // ends there.
            if (last && s.errorAtLast) {
                try {
                    decoder.consume(step.id, step.delta);
                    ADD_FAILURE() << "accepted the last step";
                } catch (const GemmaToolCallParserError& e) {
                    EXPECT_EQ(e.kind(), *s.errorAtLast);
                    // An unknown-tool error also carries the tool's name.
                    if (*s.errorAtLast == ErrorCase::unknownTool) {
                        EXPECT_EQ(e.toolName(), "nope");
                    }
                }
                // The failure is final.
                EXPECT_THROW(
                    try { decoder.consume(word, "x"); } catch (const GemmaToolCallParserError& e) {
                        EXPECT_EQ(e.kind(), ErrorCase::malformed);
                        throw;
                    },
                    GemmaToolCallParserError);
                // The remaining checks run on the failed decoder.
                break;
            }
            // Compares the returned optional event, so a step that expects nothing fails if any
            // event is returned.
            EXPECT_EQ(decoder.consume(step.id, step.delta), step.event) << "step " << i;
        }
        // Finish fails after a parser error and when a block is still open.
        if (s.finishFails) {
            try {
                decoder.finish();
                ADD_FAILURE() << "finish accepted";
            } catch (const GemmaToolCallParserError& e) {
                EXPECT_EQ(e.kind(), ErrorCase::malformed);
            }
        } else {
            EXPECT_NO_THROW(decoder.finish());
        }
        // hasToolCalls stays true after a later failure if a call was already returned, as the
        // "tool response inside a block" row shows.
        EXPECT_EQ(decoder.hasToolCalls(), s.hasToolCalls);
    }
}

// An id is drawn for each closed block even when its parse then fails; the second end marker
// throws without drawing another.
TEST(StructuredAssistantDecoderTest, IdGeneratorRunsOncePerClosedBlockEvenWhenTheParseFails) {
    int calls = 0;
    StructuredAssistantDecoder decoder(tokenizer(), {"get_weather"},
                                       [&] { return "id" + std::to_string(++calls); });
    decoder.consume(callStart, "");
    decoder.consume(piece("call:nope{}"), "");
    EXPECT_THROW(decoder.consume(callEnd, ""), GemmaToolCallParserError);
    EXPECT_EQ(calls, 1);
    EXPECT_THROW(decoder.consume(callEnd, ""), GemmaToolCallParserError);
    EXPECT_EQ(calls, 1); // after a failure nothing more runs
}

// The start marker is not counted toward the limit: 1 + 1 + (limit − 4) + 1 + 1 = limit ids follow
// it.
TEST(StructuredAssistantDecoderTest, BlockHoldsAtMost65536Tokens) {
    const std::size_t limit = StructuredAssistantDecoder::maximumBlockTokens;
    auto fill = [&](StructuredAssistantDecoder& decoder) {
        decoder.consume(callStart, "");
        decoder.consume(piece("call:f{a:"), "");
        decoder.consume(piece("<|\"|>"), "");
        for (std::size_t i = 0; i < limit - 4; ++i)
            decoder.consume(piece("a"), "");
        decoder.consume(piece("<|\"|>"), "");
        decoder.consume(piece("}"), ""); // the 65536th id
    };
    StructuredAssistantDecoder exact(tokenizer(), {"f"}, [] { return std::string("c"); });
    fill(exact);
    // At exactly the limit the block still parses, and the argument is the limit − 4 "a" pieces
    // joined.
    auto event = exact.consume(callEnd, "");
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->toolCall.name, "f");
    EXPECT_EQ(event->toolCall.arguments.asObject().at("a").asString(), std::string(limit - 4, 'a'));

    StructuredAssistantDecoder over(tokenizer(), {"f"}, [] { return std::string("c"); });
    fill(over);
    try {
        // One id past the limit is rejected at once as oversized, before any end marker arrives.
        over.consume(piece("a"), "");
        ADD_FAILURE() << "the 65537th id was accepted";
    } catch (const GemmaToolCallParserError& e) {
        EXPECT_EQ(e.kind(), ErrorCase::oversized);
    }
    // After the oversized error, finish throws as well.
    EXPECT_THROW(over.finish(), GemmaToolCallParserError);
}

} // namespace
} // namespace morva
