/*
 * Tests GFDetokenizer, which turns pushed token ids into text deltas and holds byte-fallback
 * pieces until they form whole characters. Tests that need real vocabulary ids load the shared
 * Gemma tokenizer fixture once per process and skip when it is absent. commitDelta and
 * isByteFallback are checked on their own.
 */
#include "MorvaEngine/Tokenization/GFDetokenizer.hpp"
#include "Support/SharedFixtures.hpp"

#include <gtest/gtest.h>

namespace morva {
namespace {

// Ids of the real Gemma tokenizer: "<0xNN>" is 238 + NN.
constexpr int32_t byte(int value) {
    return 238 + value;
}
constexpr int32_t idI = 236777;      // "I"
constexpr int32_t idHello = 9259;    // "Hello"
constexpr int32_t idBang = 236888;   // "!"
constexpr int32_t idEndOfTurn = 106; // "<end_of_turn>", special

std::shared_ptr<const PretrainedTokenizer> realTokenizer() {
    // Static local: the folder is loaded at most once, and a missing fixture yields nullptr for
    // every later call.
    static std::shared_ptr<const PretrainedTokenizer> tokenizer = [] {
        auto folder = test::sharedFixture("gemma-tokenizer");
        return folder ? PretrainedTokenizer::loadFolder(*folder) : nullptr;
    }();
    return tokenizer;
}

std::string drain(GFDetokenizer& d) {
    return d.drain();
}

class GFDetokenizerReal : public ::testing::Test {
  protected:
    void SetUp() override {
        tokenizer = realTokenizer();
        if (!tokenizer)
            GTEST_SKIP() << "shared fixture gemma-tokenizer/ is absent; skipping";
    }
    std::shared_ptr<const PretrainedTokenizer> tokenizer;
};

TEST_F(GFDetokenizerReal, DeltasTable) {
    struct Case {
        const char* name;
        std::vector<int32_t> pushes;
        std::vector<std::string> deltas;
        std::string drained;
    };
    const std::string euro = "\xE2\x82\xAC";
    // Each case lists the ids pushed in order, the delta each push must return, and what drain
    // returns after them.
    std::vector<Case> cases = {
        {"first token returns its whole text", {idHello}, {"Hello"}, ""},
        {"ordinary tokens", {idHello, idBang, idI}, {"Hello", "!", "I"}, ""},
        {"bytes held until the next ordinary token",
         {byte(0xE2), byte(0x82), byte(0xAC), idI},
         {"", "", "", euro + "I"},
         ""},
        {"bytes split across ordinary tokens",
         {idI, byte(0xC3), byte(0xA9), idBang},
         {"I", "", "", "\xC3\xA9!"},
         ""},
        {"complete character at the end of the run",
         {idI, byte(0xE2), byte(0x82), byte(0xAC)},
         {"I", "", "", ""},
         euro},
        {"incomplete character at the end is dropped", {idI, byte(0xE2), byte(0x82)}, {"I", "", ""}, ""},
        {"special tokens add nothing", {idHello, idEndOfTurn, idBang}, {"Hello", "", "!"}, ""},
        {"an id without piece flushes held bytes",
         {byte(0xC3), byte(0xA9), 999999, -1},
         {"", "", "\xC3\xA9", ""},
         ""},
        {"invalid bytes before an ordinary token", {byte(0xE2), idI}, {"", "\xEF\xBF\xBDI"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh detokenizer per case, so held bytes never carry over between cases.
        GFDetokenizer d(tokenizer);
        std::vector<std::string> deltas;
        for (int32_t id : c.pushes)
            deltas.push_back(d.push(id));
        EXPECT_EQ(deltas, c.deltas);
        EXPECT_EQ(drain(d), c.drained);
    }
}

TEST_F(GFDetokenizerReal, AssemblesOnlyByteFallbackPieces) {
    GFDetokenizer d(tokenizer);
    // Only byte pieces are kept, in order: the ordinary id, the negative id and the unknown id are
    // skipped, so the two bytes join into one character.
    EXPECT_EQ(d.assembleByteFallback(std::vector<int64_t>{byte(0xC3), idI, -7, 999999, byte(0xA9)}),
              "\xC3\xA9");
    // A single lead byte is an incomplete character and yields nothing.
    EXPECT_EQ(d.assembleByteFallback(std::vector<int64_t>{byte(0xC3)}), "");
    EXPECT_EQ(d.assembleByteFallback(std::vector<int64_t>{}), "");
}

TEST(GFDetokenizer, CommitDeltaCutsAgainstTheLatestText) {
    // A one-token vocabulary suffices, since commitDelta works on text only.
    auto tokenizer = PretrainedTokenizer::fromJSON(
        R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": []}})", "", std::nullopt);
    GFDetokenizer d(tokenizer);
    // Each call returns the part of the new text past what was emitted; "abXd" differs inside that
    // prefix, so it returns nothing, yet it still becomes the baseline that "abXde" extends.
    EXPECT_EQ(d.commitDelta("abc"), "abc");
    EXPECT_EQ(d.commitDelta("abcd"), "d");
    EXPECT_EQ(d.commitDelta("abXd"), ""); // rewritten: what was returned stays returned
    EXPECT_EQ(d.emitted(), "abXd");
    EXPECT_EQ(d.commitDelta("abXde"), "e");
    EXPECT_EQ(d.commitDelta("abXde"), "");
}

TEST(GFDetokenizer, ByteFallbackPieces) {
    // Accepted: "<0x", exactly two hex digits of either case, then ">".
    for (const char* yes : {"<0x00>", "<0xff>", "<0xAb>", "<0x9F>"})
        EXPECT_TRUE(GFDetokenizer::isByteFallback(yes)) << yes;
    // Rejected: a non-hex digit, one or three digits, a missing bracket, a wrong prefix, the empty
    // string, a sign and an ordinary multi-byte piece.
    for (const char* no :
         {"<0xG0>", "<0x0>", "<0x000>", "<0x00", "0x00>", "<1x00>", "", "<0x+F>", "\xE2\x96\x81"})
        EXPECT_FALSE(GFDetokenizer::isByteFallback(no)) << no;
}

} // namespace
} // namespace morva
