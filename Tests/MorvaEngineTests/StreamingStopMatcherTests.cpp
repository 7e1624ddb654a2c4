/*
 * Checks StreamingStopMatcher, which takes text in pieces and releases only the part that cannot
 * begin any stop string. It holds back a possible stop prefix until later pieces settle it. The
 * table test feeds each row's pieces through push and compares what each call releases. It then
 * checks isStopped and that finish returns the held text once and an empty string after that.
 * Empty stop strings are dropped, matching works on whole characters rather than bytes, and the
 * split test shows the result does not depend on where the text is cut.
 */
#include "MorvaEngine/Runtime/Generation/StreamingStopMatcher.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using morva::StreamingStopMatcher;

TEST(StreamingStopMatcher, ReleasesOnlyWhatCannotBeginAStop) {
    struct Row {
        const char* name;
        std::vector<std::string> stops;
        std::vector<std::string> pieces;
        std::vector<std::string> released; // one per piece
        bool stopped;
        std::string finished;
    } rows[] = {
        {"stop split across pieces",
         {"</s>"},
         {"Hello <", "/s", "> world", "more"},
         {"Hello ", "", "", ""},
         true,
         ""},
        {"earliest start wins", {"END", "ND"}, {"xEND"}, {"x"}, true, ""},
        {"held prefix comes out at finish", {"abc"}, {"ab", "ab"}, {"", "ab"}, false, "ab"},
        {"one-character stop holds nothing", {"X"}, {"abc", "deXfg"}, {"abc", "de"}, true, ""},
        {"only the empty string: no stops", {""}, {"a", "b</s>"}, {"a", "b</s>"}, false, ""},
        {"no stops at all", {}, {"a", ""}, {"a", ""}, false, ""},
        {"stop over three pieces", {"STOP"}, {"aS", "T", "OPz"}, {"a", "", ""}, true, ""},
        {"false start is released", {"STOP"}, {"aST", "x"}, {"a", "STx"}, false, ""},
        {"overlapping prefix", {"aab"}, {"aaa", "aab!"}, {"a", "aa"}, true, ""},
        {"longest candidate over stops", {"xyz", "yq"}, {"axy"}, {"a"}, false, "xy"},
        {"held text measured in characters", {"e\xcc\x81!"}, {"cafe\xcc\x81"}, {"caf"}, false, "e\xcc\x81"},
        {"precomposed stop matches decomposed text", {"\xc3\xa9"}, {"cafe\xcc\x81!"}, {"caf"}, true, ""},
        {"decomposed stop matches precomposed text", {"e\xcc\x81"}, {"caf\xc3\xa9!"}, {"caf"}, true, ""},
        {"a stop never matches part of a character", {"e"}, {"cafe\xcc\x81"}, {"cafe\xcc\x81"}, false, ""},
        {"crlf is one character", {"\n"}, {"a\r\nb"}, {"a\r\nb"}, false, ""},
        {"crlf stop", {"\r\n"}, {"a\r\nb"}, {"a"}, true, ""},
        {"emoji sequence is one character",
         {"\xf0\x9f\x91\x8d"},
         {"ok \xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", " \xf0\x9f\x91\x8d done"},
         {"ok \xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", " "},
         true,
         ""},
        {"zwj family stop",
         {"\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9"},
         {"x\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9y"},
         {"x"},
         true,
         ""},
        {"emoji begins a held stop",
         {"\xf0\x9f\x91\x8d!"},
         {"ok \xf0\x9f\x91\x8d", "!"},
         {"ok ", ""},
         true,
         ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh matcher for each row keeps held text and the stopped state from carrying into
        // the next row.
        StreamingStopMatcher matcher(r.stops);
        std::string all;
        for (std::size_t i = 0; i < r.pieces.size(); ++i) {
            EXPECT_EQ(matcher.push(r.pieces[i]), r.released[i]) << "piece " << i;
        }
        EXPECT_EQ(matcher.isStopped(), r.stopped);
        EXPECT_EQ(matcher.finish(), r.finished);
        // A second finish returns nothing, because held text is handed out only once.
        EXPECT_EQ(matcher.finish(), "");
    }
}

TEST(StreamingStopMatcher, KeepsTheNonEmptyStopsInOrder) {
    // The empty stop is dropped, and the others keep the order they were given in.
    StreamingStopMatcher matcher({"b", "", "a"});
    EXPECT_EQ(matcher.stops(), (std::vector<std::string>{"b", "a"}));
    EXPECT_FALSE(matcher.isStopped());
}

// Whatever the split, the released text is the text before the first stop and no character
// of the stop string is ever released.
TEST(StreamingStopMatcher, EverySplitGivesTheSameResult) {
    const std::string text = "The answer is <|end|> and then more";
    // Every pair of cut points a ≤ b, including cuts that leave empty pieces, splits the text into
    // three pieces.
    for (std::size_t a = 0; a <= text.size(); ++a) {
        for (std::size_t b = a; b <= text.size(); ++b) {
            // "|>x" never matches here but begins inside "<|end|>", so a competing partial match
            // is present at several cut points.
            StreamingStopMatcher matcher({"<|end|>", "|>x"});
            std::string out = matcher.push(text.substr(0, a));
            out += matcher.push(text.substr(a, b - a));
            out += matcher.push(text.substr(b));
            out += matcher.finish();
            // Whatever the cuts, only the text before the stop comes out, including after finish.
            EXPECT_EQ(out, "The answer is ") << a << "," << b;
            EXPECT_TRUE(matcher.isStopped());
        }
    }
}
