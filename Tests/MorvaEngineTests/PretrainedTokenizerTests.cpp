/*
 * Checks PretrainedTokenizer in two ways. A real tokenizer loaded once from a shared fixture
 * folder is compared with golden encode and decode cases and fixed lookups, and those tests skip
 * when the folder is absent. A small synthetic tokenizer.json built in code is mutated per test to
 * exercise merge ranking, unknown fusing, byte fallback, normalizers, pre-tokenizers, decoders,
 * added-token options, config-supplied tokens and chat templates, and strict refusal of
 * unimplemented options. textbookBpe serves as a slow oracle that the real merge must match on
 * random inputs.
 */
#include "MorvaEngine/Tokenization/Jinja/JinjaTemplate.hpp"
#include "MorvaEngine/Tokenization/Pretrained/PretrainedTokenizer.hpp"
#include "MorvaEngine/Tokenization/Pretrained/PretrainedTokenizerError.hpp"
#include "Support/GoldenCases.hpp"
#include "Support/SharedFixtures.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>

namespace morva {
namespace {

using nlohmann::json;

std::shared_ptr<const PretrainedTokenizer> realTokenizer() {
    // The static lambda runs once per process, so every real-tokenizer test shares one load. It is
    // nullptr when the fixture folder is missing.
    static std::shared_ptr<const PretrainedTokenizer> tokenizer = [] {
        auto folder = test::sharedFixture("gemma-tokenizer");
        return folder ? PretrainedTokenizer::loadFolder(*folder) : nullptr;
    }();
    return tokenizer;
}

// GTEST_SKIP returns from the test body when the tokenizer is absent. The trailing
// static_assert(true) makes each use of the macro need a semicolon.
#define REQUIRE_REAL_TOKENIZER(name)                                                                         \
    auto name = realTokenizer();                                                                             \
    if (!name) {                                                                                             \
        GTEST_SKIP() << "shared fixture gemma-tokenizer/ is absent; skipping real-tokenizer test";           \
    }                                                                                                        \
    static_assert(true)

TEST(PretrainedTokenizerReal, EncodesAndDecodesLikeTheReferenceEncoder) {
    REQUIRE_REAL_TOKENIZER(tokenizer);
    const json encodings = test::goldenCases("tokenizer_goldens.json", "encodings");
    // Guards against a truncated or wrongly keyed golden file that would otherwise pass vacuously.
    ASSERT_GT(encodings.size(), 20u);
    for (const json& entry : encodings) {
        SCOPED_TRACE(entry["name"].get<std::string>());
        std::string text = entry["text"];
        std::vector<int32_t> expected = entry["ids"];
        std::vector<int32_t> ids = tokenizer->encode(text);
        EXPECT_EQ(ids, expected);
        // decode takes 64-bit ids while encode returns 32-bit ones, so the ids are widened.
        std::vector<int64_t> wide(ids.begin(), ids.end());
        EXPECT_EQ(tokenizer->decode(wide, false), entry["decoded"].get<std::string>());
        EXPECT_EQ(tokenizer->decode(wide, true), entry["decodedSkippingSpecial"].get<std::string>());
        // Round trip holds except where the text spells a byte piece or the metaspace itself.
        if (entry["name"] != "literal_pieces") {
            EXPECT_EQ(tokenizer->decode(wide, false), text);
        }
    }
    // The decodings section holds id lists fed straight to decode, which need not come from
    // encode.
    for (const json& entry : test::goldenCases("tokenizer_goldens.json", "decodings")) {
        SCOPED_TRACE(entry["name"].get<std::string>());
        std::vector<int64_t> ids = entry["ids"];
        EXPECT_EQ(tokenizer->decode(ids, false), entry["decoded"].get<std::string>());
        EXPECT_EQ(tokenizer->decode(ids, true), entry["decodedSkippingSpecial"].get<std::string>());
    }
}

TEST(PretrainedTokenizerReal, ReadmeReferenceIdsAndLookups) {
    REQUIRE_REAL_TOKENIZER(tokenizer);
    EXPECT_EQ(tokenizer->encode("<start_of_turn>user\nhi<end_of_turn>"),
              (std::vector<int32_t>{105, 2364, 107, 2202, 106}));
    EXPECT_EQ(tokenizer->bosTokenId(), 2);
    EXPECT_EQ(tokenizer->eosTokenId(), 106); // this config names "<end_of_turn>" as its end token
    EXPECT_EQ(tokenizer->tokenToId("<pad>"), 0);
    // Byte pieces occupy a run of ids starting at 238, which begins with <0x00>, so <0x41> is 238
    // + 65 = 303.
    EXPECT_EQ(tokenizer->tokenToId("<0x41>"), 238 + 0x41);
    EXPECT_EQ(tokenizer->tokenToId("no such piece anywhere"), std::nullopt);
    EXPECT_EQ(tokenizer->idToToken(238), "<0x00>");
    EXPECT_EQ(tokenizer->idToToken(262144), "<image_soft_token>"); // an added token past the vocabulary
    // A tokenizer that reports a chat template must also expose a non-empty source.
    EXPECT_FALSE(tokenizer->hasChatTemplate() && tokenizer->chatTemplateSource().empty());
}

TEST(PretrainedTokenizerReal, IdsWithoutPieceDecodeToNothing) {
    REQUIRE_REAL_TOKENIZER(tokenizer);
    // Negative ids, ids past the last added token, and the int64 extremes all map to no piece.
    for (int64_t id :
         {int64_t{-1}, int64_t{-262144}, int64_t{262145}, int64_t{1} << 40, INT64_MAX, INT64_MIN})
        EXPECT_EQ(tokenizer->idToToken(id), std::nullopt) << id;
    std::vector<int64_t> ids{9259, -1, 262145, 300000, INT64_MAX, 262144, INT64_MIN, 236888};
    // Ids without a piece are dropped silently. 262144 survives a plain decode but is removed when
    // special tokens are skipped, so it counts as special.
    EXPECT_EQ(tokenizer->decode(ids, false), "Hello<image_soft_token>!");
    EXPECT_EQ(tokenizer->decode(ids, true), "Hello!");
}

TEST(PretrainedTokenizerReal, InvalidByteRunsBecomeOneReplacementPerByte) {
    REQUIRE_REAL_TOKENIZER(tokenizer);
    // "<0xE2>", "<0x82>" begin a three-byte character that never ends.
    std::vector<int64_t> ids{9259, 238 + 0xE2, 238 + 0x82, 236888};
    // Each of the two stray bytes becomes its own three-byte replacement character.
    EXPECT_EQ(tokenizer->decode(ids, false), "Hello\xEF\xBF\xBD\xEF\xBF\xBD!");
}

TEST(PretrainedTokenizerReal, LongUnspacedSegmentMatchesRepeatedShortOne) {
    REQUIRE_REAL_TOKENIZER(tokenizer);
    // Merging is local, so a long run of one repeated unit encodes as repeated ids; the run is
    // long enough that a quadratic merge would take minutes.
    std::string unit = "abcdefghijklmnopqrstuvwxyz";
    std::string text;
    for (int i = 0; i < 10000; ++i)
        text += unit;
    auto ids = tokenizer->encode(text);
    std::vector<int64_t> wide(ids.begin(), ids.end());
    EXPECT_EQ(tokenizer->decode(wide, false), text);
    // Fewer than one id per three characters shows that merges produced long pieces rather than
    // single letters.
    EXPECT_LT(ids.size(), text.size() / 3);
}

// ---- A small synthetic tokenizer for the components the real one does not use ----

json tinyTokenizer() {
    // Ids follow the listed order: <unk> 0, <s> 1, a 2, b 3, c 4, ab 5, bc 6, abc 7, the
    // replacement-character piece 8, that piece plus a 9, x 10, ! 11. The tests below rely on
    // these ids.
    json vocab = json::object();
    int next = 0;
    for (std::string piece : {"<unk>", "<s>", "a", "b", "c", "ab", "bc", "abc", "\xE2\x96\x81",
                              "\xE2\x96\x81"
                              "a",
                              "x", "!"})
        vocab[piece] = next++;
    // The byte pieces take ids 12 to 267, but they only take part when a test enables
    // byte_fallback.
    for (int b = 0; b < 256; ++b) {
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", b);
        vocab[name] = next++;
    }
    // Every optional component is null, and only <s> is an added special token. Merge rank follows
    // array order: "b c" ranks 0, then "a b", "ab c" and the replacement-character merge.
    return json{
        {"version", "1.0"},
        {"truncation", nullptr},
        {"padding", nullptr},
        {"added_tokens", json::array({json{{"id", 1},
                                           {"content", "<s>"},
                                           {"single_word", false},
                                           {"lstrip", false},
                                           {"rstrip", false},
                                           {"normalized", false},
                                           {"special", true}}})},
        {"normalizer", nullptr},
        {"pre_tokenizer", nullptr},
        {"post_processor", nullptr},
        {"decoder", nullptr},
        {"model", json{{"type", "BPE"},
                       {"dropout", nullptr},
                       {"unk_token", "<unk>"},
                       {"continuing_subword_prefix", nullptr},
                       {"end_of_word_suffix", nullptr},
                       {"fuse_unk", true},
                       {"byte_fallback", false},
                       {"ignore_merges", false},
                       {"vocab", vocab},
                       {"merges", json::array({"b c", "a b", "ab c", "\xE2\x96\x81 a"})}}},
    };
}

std::shared_ptr<const PretrainedTokenizer> build(const json& tokenizerJSON, const json& config = json()) {
    // A null config is passed as an empty string, meaning no config file.
    return PretrainedTokenizer::fromJSON(tokenizerJSON.dump(), config.is_null() ? "" : config.dump(),
                                         std::nullopt);
}

std::vector<std::string> pieces(const PretrainedTokenizer& t, std::string_view text) {
    std::vector<std::string> out;
    for (int32_t id : t.encode(text))
        out.emplace_back(*t.idToToken(id));
    return out;
}

using Pieces = std::vector<std::string>;

TEST(PretrainedTokenizerSynthetic, RankedMergesBothEncodingsAndFusedUnknowns) {
    json j = tinyTokenizer();
    auto t = build(j);
    // "b c" outranks "a b": "abc" -> a + bc (no "a bc" merge), not ab + c -> abc.
    EXPECT_EQ(pieces(*t, "abc"), (Pieces{"a", "bc"}));
    // With "c" absent, "a b" is the best merge left.
    EXPECT_EQ(pieces(*t, "ab"), (Pieces{"ab"}));
    // The unknown run before "ab" and the one after it each collapse into a single <unk>.
    EXPECT_EQ(pieces(*t, "zzab\xC3\xA9q"), (Pieces{"<unk>", "ab", "<unk>"})); // runs of unknowns fuse
    j["model"]["fuse_unk"] = false;
    EXPECT_EQ(pieces(*build(j), "zzab"), (Pieces{"<unk>", "<unk>", "ab"}));
    // Merges may also be written as two-element arrays. Here "a b" ranks first, so "abc" forms
    // through "ab" and the trailing "ab" stays whole.
    j["model"]["merges"] = json::array({json::array({"a", "b"}), json::array({"ab", "c"})});
    EXPECT_EQ(pieces(*build(j), "abcab"), (Pieces{"abc", "ab"}));
    // With ignore_merges set, a word found whole in the vocab is taken directly, even with no
    // merges at all.
    j["model"]["ignore_merges"] = true;
    j["model"]["merges"] = json::array();
    EXPECT_EQ(pieces(*build(j), "abc"), (Pieces{"abc"}));
}

TEST(PretrainedTokenizerSynthetic, ByteFallbackSpellsMissingCharactersInBytes) {
    json j = tinyTokenizer();
    j["model"]["byte_fallback"] = true;
    j["decoder"] = json{{"type", "Sequence"},
                        {"decoders", json::array({json{{"type", "ByteFallback"}}, json{{"type", "Fuse"}}})}};
    auto t = build(j);
    EXPECT_EQ(pieces(*t, "a\xC3\xA9"), (Pieces{"a", "<0xC3>", "<0xA9>"}));
    auto ids = t->encode("x\xF0\x9F\xA4\x96!\xC3\xA9");
    // The four-byte character and the two-byte one round-trip through byte pieces alongside known
    // pieces.
    EXPECT_EQ(t->decode(std::vector<int64_t>(ids.begin(), ids.end()), false), "x\xF0\x9F\xA4\x96!\xC3\xA9");
    // Malformed input bytes are spelled as bytes too rather than lost.
    EXPECT_EQ(pieces(*t, "a\xFF"), (Pieces{"a", "<0xFF>"}));
}

TEST(PretrainedTokenizerSynthetic, NormalizersPreTokenizersAndDecoders) {
    json j = tinyTokenizer();
    // Prepend adds the replacement character at the start, and Replace turns each space into it.
    j["normalizer"] =
        json{{"type", "Sequence"},
             {"normalizers",
              json::array(
                  {json{{"type", "Prepend"}, {"prepend", "\xE2\x96\x81"}},
                   json{{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", "\xE2\x96\x81"}}})}};
    // MergedWithNext attaches each separator to the word after it.
    j["pre_tokenizer"] = json{{"type", "Split"},
                              {"pattern", {{"String", "\xE2\x96\x81"}}},
                              {"behavior", "MergedWithNext"},
                              {"invert", false}};
    // The decoder maps the replacement character back to a space, fuses the pieces, and strips
    // exactly one leading space (start 1, stop 0).
    j["decoder"] = json{
        {"type", "Sequence"},
        {"decoders",
         json::array({json{{"type", "Replace"}, {"pattern", {{"String", "\xE2\x96\x81"}}}, {"content", " "}},
                      json{{"type", "Fuse"}},
                      json{{"type", "Strip"}, {"content", " "}, {"start", 1}, {"stop", 0}}})}};
    auto t = build(j);
    // The second word becomes the bare separator piece plus "b", because the vocab has no merged
    // form for it.
    EXPECT_EQ(pieces(*t, "a b"), (Pieces{"\xE2\x96\x81"
                                         "a",
                                         "\xE2\x96\x81", "b"}));
    auto ids = t->encode("a ab");
    // "a ab" normalizes to a form with a leading separator. Decoding gives " a ab", and stripping
    // one space restores "a ab".
    EXPECT_EQ(t->decode(std::vector<int64_t>(ids.begin(), ids.end()), false), "a ab");

    // Metaspace replaces spaces itself and splits before each replacement character.
    j["normalizer"] = nullptr;
    j["pre_tokenizer"] = json{
        {"type", "Metaspace"}, {"replacement", "\xE2\x96\x81"}, {"prepend_scheme", "first"}, {"split", true}};
    t = build(j);
    // With "first", only the opening segment gains the prefix. The segment after the added token
    // <s> keeps a bare "a".
    EXPECT_EQ(pieces(*t, "a a<s>a"), (Pieces{"\xE2\x96\x81"
                                             "a",
                                             "\xE2\x96\x81"
                                             "a",
                                             "<s>", "a"}));
    j["pre_tokenizer"]["prepend_scheme"] = "always";
    // With "always", the segment after <s> gets the prefix too.
    EXPECT_EQ(pieces(*build(j), "a<s>a"), (Pieces{"\xE2\x96\x81"
                                                  "a",
                                                  "<s>",
                                                  "\xE2\x96\x81"
                                                  "a"}));
}

TEST(PretrainedTokenizerSynthetic, SplitBehaviors) {
    // Grouping shows through fused unknowns: one word per piece.
    struct Grouping {
        const char* behavior;
        Pieces expected;
    };
    // Removed drops the "!", leaving two words. Isolated and MergedWithPrevious both keep "!" as a
    // piece beside its own fused <unk>. Contiguous keeps "!!" as one word of two "!" pieces, since
    // no merge joins them.
    for (const Grouping& g :
         {Grouping{"Removed", {"<unk>", "<unk>"}}, Grouping{"Isolated", {"<unk>", "!", "<unk>"}},
          Grouping{"MergedWithPrevious", {"<unk>", "!", "<unk>"}},
          Grouping{"Contiguous", {"<unk>", "!", "!", "<unk>"}}}) {
        json j = tinyTokenizer();
        j["pre_tokenizer"] = json{
            {"type", "Split"}, {"pattern", {{"String", "!"}}}, {"behavior", g.behavior}, {"invert", false}};
        // Only Contiguous gets a doubled "!", so that a run of delimiters can show.
        std::string text = g.behavior == std::string("Contiguous") ? "zz!!zz" : "zz!zz";
        EXPECT_EQ(pieces(*build(j), text), g.expected) << g.behavior;
    }
}

TEST(PretrainedTokenizerSynthetic, AddedTokenOptions) {
    json j = tinyTokenizer();
    auto addToken = [&](int id, const char* content, bool singleWord, bool lstrip, bool rstrip,
                        bool normalized) {
        j["added_tokens"].push_back(json{{"id", id},
                                         {"content", content},
                                         {"single_word", singleWord},
                                         {"lstrip", lstrip},
                                         {"rstrip", rstrip},
                                         {"normalized", normalized},
                                         {"special", false}});
    };
    addToken(10, "x", true, false, false, false); // "x" only as a word of its own
    addToken(11, "!", false, true, true, false);  // "!" swallows surrounding whitespace
    addToken(5, "ab", false, false, false, true); // matched after normalization
    // The vocab gains ids 300 and 301. 301 encodes a bare space, since no pre-tokenizer splits on
    // spaces, and the later "<s><s>" added token reuses id 300.
    j["model"]["vocab"]["<sp>"] = 300;
    j["model"]["vocab"][" "] = 301;
    j["normalizer"] = json{{"type", "Replace"}, {"pattern", {{"String", "Q"}}}, {"content", "a"}};
    auto t = build(j);
    EXPECT_EQ(t->encode("x"), (std::vector<int32_t>{10}));
    // The spaces encode as the model's space piece 301, and the standalone "x" matches the added
    // token.
    EXPECT_EQ(t->encode("a x b"), (std::vector<int32_t>{2, 301, 10, 301, 3}));
    EXPECT_EQ(pieces(*t, "axb"), (Pieces{"a", "x", "b"})); // inside a word: the model's "x"
    // The lstrip and rstrip options let "!" absorb both runs of two spaces, so only a, ! and b
    // remain.
    EXPECT_EQ(t->encode("a  !  b"), (std::vector<int32_t>{2, 11, 3}));
    EXPECT_EQ(t->encode("Qb"), (std::vector<int32_t>{5})); // "Qb" normalizes to "ab"
    // Leftmost-longest: "<s>" wins over nothing; overlapping candidates resolve to the longest.
    j["added_tokens"].push_back(json{{"id", 300},
                                     {"content", "<s><s>"},
                                     {"single_word", false},
                                     {"lstrip", false},
                                     {"rstrip", false},
                                     {"normalized", false},
                                     {"special", false}});
    // The leftmost match is tried longest first, so the first two "<s>" become 300 and the third
    // stays plain <s>.
    EXPECT_EQ(build(j)->encode("<s><s><s>"), (std::vector<int32_t>{300, 1}));
}

// The queue-based merge must give what the textbook loop gives: repeatedly merge the
// lowest-ranked adjacent pair, leftmost among equals.
std::vector<std::string> textbookBpe(std::vector<std::string> symbols,
                                     const std::vector<std::pair<std::string, std::string>>& merges) {
    // Each pass scans every adjacent pair, stopping the rule search at the best rank found so far.
    // A later position therefore wins only with a strictly lower rank, which keeps the leftmost of
    // equal ranks. The loop stops when no pair has a rule.
    for (;;) {
        size_t bestRank = merges.size(), bestPos = 0;
        for (size_t i = 0; i + 1 < symbols.size(); ++i)
            for (size_t r = 0; r < bestRank; ++r)
                if (merges[r].first == symbols[i] && merges[r].second == symbols[i + 1]) {
                    bestRank = r, bestPos = i;
                    break;
                }
        if (bestRank == merges.size())
            return symbols;
        symbols[bestPos] += symbols[bestPos + 1];
        // After a merge the loop rescans from the start, so pairs created by the merge are
        // considered in the next pass.
        symbols.erase(symbols.begin() + static_cast<long>(bestPos) + 1);
    }
}

TEST(PretrainedTokenizerSynthetic, QueueMergeAgreesWithTextbookLoopOnRandomInputs) {
    // A fixed seed keeps the random merges and texts the same on every run.
    std::mt19937 rng(7);
    std::string alphabet = "abcd";
    json vocab = json::object();
    std::vector<std::pair<std::string, std::string>> merges;
    std::vector<std::string> known;
    for (char c : alphabet)
        known.emplace_back(1, c);
    // Random merges over pieces already known, so every merge result is a new piece.
    for (int i = 0; i < 60; ++i) {
        std::string a = known[rng() % known.size()], b = known[rng() % known.size()];
        // The six-character cap keeps the random pieces short.
        if (a.size() + b.size() > 6)
            continue;
        bool duplicate = false;
        for (auto& m : merges)
            duplicate = duplicate || (m.first == a && m.second == b);
        if (duplicate)
            continue;
        merges.emplace_back(a, b);
        // Two different merges can produce the same string. It is added to known only once, so
        // vocab keys stay unique.
        if (std::find(known.begin(), known.end(), a + b) == known.end())
            known.push_back(a + b);
    }
    for (size_t i = 0; i < known.size(); ++i)
        vocab[known[i]] = i;
    json j = tinyTokenizer();
    j["added_tokens"] = json::array();
    j["model"]["vocab"] = vocab;
    // Every character drawn comes from the alphabet, which is in the vocab, so no unknown token is
    // needed.
    j["model"]["unk_token"] = nullptr;
    j["model"]["merges"] = json::array();
    for (auto& [a, b] : merges)
        j["model"]["merges"].push_back(json::array({a, b}));
    auto t = build(j);
    for (int trial = 0; trial < 300; ++trial) {
        std::string text;
        size_t length = 1 + rng() % 40;
        std::vector<std::string> symbols;
        for (size_t i = 0; i < length; ++i) {
            text += alphabet[rng() % alphabet.size()];
            symbols.emplace_back(1, text.back());
        }
        // ASSERT stops at the first disagreement and prints the offending text.
        ASSERT_EQ(pieces(*t, text), textbookBpe(symbols, merges)) << text;
    }
}

TEST(PretrainedTokenizerSynthetic, StrictModeRefusesWhatItDoesNotImplement) {
    struct Case {
        std::function<void(json&)> mutate;
        std::string message;
    };
    // Each mutation must make build throw with exactly this description, naming the component and
    // option it refused.
    std::vector<Case> cases = {
        {[](json& j) {
             j["normalizer"] = json{{"type", "NFKC"}};
         },
         "unsupported tokenizer component: normalizer type NFKC"},
        {[](json& j) {
             j["normalizer"] = json{{"type", "Replace"}, {"pattern", {{"Regex", " +"}}}, {"content", "_"}};
         },
         "unsupported tokenizer component: normalizer Replace pattern Regex"},
        {[](json& j) {
             j["normalizer"] = json{{"type", "Prepend"}, {"prepend", "_"}, {"extra", 1}};
         },
         "unsupported tokenizer component: normalizer option \"extra\""},
        {[](json& j) {
             j["pre_tokenizer"] = json{{"type", "ByteLevel"}};
         },
         "unsupported tokenizer component: pre_tokenizer type ByteLevel"},
        {[](json& j) {
             j["pre_tokenizer"] = json{{"type", "Split"},
                                       {"pattern", {{"String", " "}}},
                                       {"behavior", "Removed"},
                                       {"invert", true}};
         },
         "unsupported tokenizer component: pre_tokenizer Split invert true"},
        {[](json& j) {
             j["pre_tokenizer"] = json{{"type", "Metaspace"},
                                       {"replacement", "_"},
                                       {"prepend_scheme", "always"},
                                       {"split", true},
                                       {"add_prefix_space", true}};
         },
         "unsupported tokenizer component: pre_tokenizer Metaspace option \"add_prefix_space\""},
        {[](json& j) {
             j["decoder"] = json{{"type", "ByteLevel"}};
         },
         "unsupported tokenizer component: decoder type ByteLevel"},
        {[](json& j) {
             j["post_processor"] = json{{"type", "ByteLevel"}};
         },
         "unsupported tokenizer component: post_processor type ByteLevel"},
        {[](json& j) { j["model"]["type"] = "WordPiece"; },
         "unsupported tokenizer component: model type WordPiece"},
        {[](json& j) { j["model"]["dropout"] = 0.1; },
         "unsupported tokenizer component: model BPE option \"dropout\""},
        {[](json& j) { j["model"]["continuing_subword_prefix"] = "##"; },
         "unsupported tokenizer component: model BPE option \"continuing_subword_prefix\""},
        {[](json& j) { j["model"]["vocab_size"] = 5; },
         "unsupported tokenizer component: model option \"vocab_size\""},
        {[](json& j) {
             j["truncation"] = json{{"max_length", 5}};
         },
         "unsupported tokenizer component: truncation"},
        {[](json& j) { j["added_tokens"][0]["weight"] = 1; },
         "unsupported tokenizer component: added token option \"weight\""},
        {[](json& j) { j["extra_section"] = 1; },
         "unsupported tokenizer component: tokenizer.json option \"extra_section\""},
        {[](json& j) { j["model"]["merges"].push_back("a zz"); },
         "invalid tokenizer model: merge 4 (\"a\", \"zz\") names a piece missing from vocab"},
        {[](json& j) { j["model"]["merges"].push_back("a b c"); },
         "malformed tokenizer file: merge \"a b c\" is not two pieces separated by one space"},
        {[](json& j) { j["model"]["unk_token"] = "<missing>"; },
         "invalid tokenizer model: unk_token \"<missing>\" is not in vocab"},
        {[](json& j) { j["model"]["vocab"]["dup"] = 2; },
         "invalid tokenizer model: id 2 appears twice in vocab"},
        {[](json& j) { j["added_tokens"][0]["id"] = -3; },
         "invalid tokenizer model: added token id is not an id from 0 to 2147483647"},
        {[](json& j) { j.erase("model"); }, "malformed tokenizer file: tokenizer.json has no \"model\""},
    };
    for (const Case& c : cases) {
        json j = tinyTokenizer();
        c.mutate(j);
        try {
            build(j);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const PretrainedTokenizerError& e) {
            EXPECT_EQ(e.description(), c.message);
        }
    }
    // Text that is not JSON at all is reported as a malformed file, with a message naming
    // tokenizer.json.
    try {
        PretrainedTokenizer::fromJSON("{not json", "", std::nullopt);
        ADD_FAILURE() << "accepted malformed JSON";
    } catch (const PretrainedTokenizerError& e) {
        EXPECT_EQ(e.kind(), PretrainedTokenizerError::Case::malformedFile);
        EXPECT_NE(e.description().find("tokenizer.json"), std::string::npos);
    }
}

TEST(PretrainedTokenizerSynthetic, ConfigSuppliesBeginAndEndTokensAndTemplate) {
    std::string source =
        "{{ bos_token }}{% for m in messages %}{{ m.content }}{% endfor %}{{ tools | length }}"
        "{{ 'x' if add_generation_prompt }}{{ extra }}";
    // bos_token is a plain string and eos_token an object with a content field. Both resolve
    // through the vocab, giving ids 1 and 11.
    json config{{"bos_token", "<s>"},
                {"eos_token", json{{"content", "!"}, {"lstrip", false}}},
                {"chat_template", source}};
    auto t = build(tinyTokenizer(), config);
    EXPECT_EQ(t->bosTokenId(), 1);
    EXPECT_EQ(t->eosTokenId(), 11);
    ASSERT_TRUE(t->hasChatTemplate());
    EXPECT_EQ(t->chatTemplateSource(), source);
    using jinja::Value;
    Value messages = Value::list(
        {Value::dict(std::vector<std::pair<std::string, Value>>{{"content", Value::string("ab")}})});
    Value tools = Value::list({Value::dict(), Value::dict()});
    // The render uses tools length 2, adds "x" for the generation prompt, and fills extra from the
    // extra variables: "<s>ab2xc".
    EXPECT_EQ(t->renderChatTemplate(messages, tools, true, {{"extra", Value::string("c")}}), "<s>ab2xc");
    // Extra variables override bos_token. A null tools value gives length 0, and extra is
    // undefined here and renders as empty.
    EXPECT_EQ(t->renderChatTemplate(messages, Value(), false, {{"bos_token", Value::string("B")}}), "Bab0");
    // The render "<s>ab0x" is encoded: <s> 1, ab 5, "0" with no piece becomes <unk> 0, and x 10.
    EXPECT_EQ(t->applyChatTemplate(messages, Value(), true, {}), (std::vector<int32_t>{1, 5, 0, 10}));

    auto bare = build(tinyTokenizer());
    EXPECT_EQ(bare->bosTokenId(), std::nullopt);
    EXPECT_FALSE(bare->hasChatTemplate());
    // Without a config there is no template, so rendering throws instead of returning an empty
    // string.
    EXPECT_THROW(bare->renderChatTemplate(messages, Value(), true, {}), PretrainedTokenizerError);
    try {
        // A template that does not parse is refused while the tokenizer is built, not later at
        // render time.
        build(tinyTokenizer(), json{{"chat_template", "{% if %}"}});
        ADD_FAILURE();
    } catch (const PretrainedTokenizerError& e) {
        EXPECT_EQ(e.kind(), PretrainedTokenizerError::Case::malformedFile);
        EXPECT_NE(e.description().find("chat template"), std::string::npos);
    }
}

TEST(PretrainedTokenizerSynthetic, LoadFolderReportsMissingTokenizerJson) {
    try {
        PretrainedTokenizer::loadFolder("/nonexistent-folder-for-test");
        ADD_FAILURE();
    } catch (const PretrainedTokenizerError& e) {
        // The message joins the folder path with "/tokenizer.json".
        EXPECT_EQ(e.description(),
                  "cannot read tokenizer file: /nonexistent-folder-for-test/tokenizer.json: no such file");
    }
}

} // namespace
} // namespace morva
