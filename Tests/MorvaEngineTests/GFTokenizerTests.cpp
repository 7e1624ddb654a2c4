/*
 * Tests GFTokenizer, which wraps a PretrainedTokenizer with Gemma special tokens, and its load
 * coordinator. A small fixture vocabulary, optionally with tokens left out, checks special-token
 * resolution, load errors, encoding and decoding of markup, roles and message equality.
 * tokenizerFolder is driven through a fake file system and environment. The coordinator tests
 * check that concurrent loads of one source share a single job, that failures are not kept, and
 * that spellings of one folder path reuse one library. A last test adds the Gemma 4 markers to a
 * copy of the shared real tokenizer.
 */
#include "MorvaEngine/Tokenization/GFTokenizer.hpp"
#include "MorvaEngine/Tokenization/Pretrained/PretrainedTokenizerError.hpp"
#include "Platform/StandardizedPath.hpp"
#include "Support/GemmaTestTokenizer.hpp"
#include "Support/SharedFixtures.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace morva {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

json gemmaLikeTokenizer(const std::vector<std::string>& leaveOut = {}) {
    return test::gemmaTestTokenizerJSON(leaveOut);
}

json gemmaConfig() {
    return test::gemmaTestConfigJSON();
}

std::shared_ptr<const PretrainedTokenizer> library(const json& tokenizer, const json& config) {
    return test::gemmaTestLibrary(tokenizer, config);
}

class TemporaryFolder {
  public:
    // mkdtemp replaces the six X's with a unique suffix in pattern's own buffer and creates the
    // folder.
    TemporaryFolder() {
        std::string pattern = (fs::temp_directory_path() / "gftokenizer-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    // Removes the whole tree; the error_code overload keeps a failed removal from throwing out of
    // a destructor.
    ~TemporaryFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    // Creates parent folders first, so nested relative paths such as "tokenizer/tokenizer.json"
    // work.
    void write(const std::string& relative, const std::string& contents) const {
        fs::create_directories((fs::path(path_) / relative).parent_path());
        std::ofstream(fs::path(path_) / relative, std::ios::binary) << contents;
    }

  private:
    std::string path_;
};

TEST(GFTokenizer, ResolvesTheSpecialTokensOnce) {
    GFTokenizer t(library(gemmaLikeTokenizer(), gemmaConfig()));
    // These ids are positions in the fixture vocabulary.
    EXPECT_EQ(t.padID(), 0);
    EXPECT_EQ(t.eosID(), 1);
    EXPECT_EQ(t.bosID(), 2);
    EXPECT_EQ(t.endOfTurnID(), 4);
    EXPECT_EQ(t.toolCallStartID(), 5);
    EXPECT_EQ(t.toolCallEndID(), 6);
    EXPECT_EQ(t.toolResponseID(), 7);
    EXPECT_EQ(t.toolResponseEndID(), 8);
    EXPECT_EQ(t.channelStartID(), 9);
    EXPECT_EQ(t.channelEndID(), 10);
    // The stop set is eos (1), end of turn (4) and tool response (7).
    EXPECT_EQ(t.stopTokenIDs(), (std::set<int32_t>{1, 4, 7}));
    EXPECT_EQ(t.vocabSize(), 262144); // fixed, whatever the library's vocabulary holds
    // A copy shares the loaded library instead of holding another.
    GFTokenizer copy = t;
    EXPECT_EQ(copy.tokenizer().get(), t.tokenizer().get());
}

TEST(GFTokenizer, AMissingSpecialTokenFailsTheLoadNamingIt) {
    struct Case {
        std::vector<std::string> leaveOut;
        json config;
        std::string payload;
    };
    // bos and eos come from the config, so they are removed there; the other markers are removed
    // from the vocabulary.
    json noBos = gemmaConfig(), noEos = gemmaConfig();
    noBos.erase("bos_token");
    noEos.erase("eos_token");
    std::vector<Case> cases = {
        {{}, noBos, "<bos>"},
        {{}, noEos, "<eos>"},
        {{"<pad>"}, gemmaConfig(), "<pad>"},
        {{"<turn|>"}, gemmaConfig(), "<turn|>"},
        {{"<|tool_response>"}, gemmaConfig(), "<|tool_response>"},
    };
    // Each of these five is reported under one group name rather than its own.
    for (const char* marker :
         {"<|tool_call>", "<tool_call|>", "<tool_response|>", "<|channel>", "<channel|>"})
        cases.push_back({{marker}, gemmaConfig(), "Gemma tool/channel markers"});
    for (const Case& c : cases) {
        try {
            GFTokenizer t(library(gemmaLikeTokenizer(c.leaveOut), c.config));
            ADD_FAILURE() << "accepted without " << c.payload;
        } catch (const GFTokenizerError& e) {
            EXPECT_EQ(e, GFTokenizerError::missingSpecialToken(c.payload));
            EXPECT_EQ(e.description(), "tokenizer missing required special token: " + c.payload);
        }
    }
}

TEST(GFTokenizer, ErrorDescriptions) {
    EXPECT_EQ(GFTokenizerError::missingSpecialToken("<eos>").description(),
              "tokenizer missing required special token: <eos>");
    EXPECT_EQ(GFTokenizerError::invalidChatTemplate("no messages").description(),
              "invalid chat messages: no messages");
    EXPECT_EQ(GFTokenizerError::missingToolTemplate().description(),
              "installed tokenizer is missing chat_template.jinja; reinstall the model");
}

TEST(GFTokenizer, EncodesMarkupAsSingleIdsAndNeverAddsAnEndToken) {
    GFTokenizer t(library(gemmaLikeTokenizer(), gemmaConfig()));
    // With true only the bos id, 2, is added, and never an end token.
    EXPECT_EQ(t.encode("", true), (std::vector<int32_t>{2}));
    EXPECT_EQ(t.encode("", false), (std::vector<int32_t>{}));
    // Markup in the text becomes single ids even with false, so the literal "<bos>" still gives id
    // 2 first and "<channel|>" gives 10 last.
    auto ids = t.encode("<bos><|turn>user\nhi<turn|><|channel><channel|>", false);
    EXPECT_EQ(ids.front(), 2);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 3), 1);
    EXPECT_EQ(ids.back(), 10);
    EXPECT_EQ(t.decode(ids, false), "<bos><|turn>user\nhi<turn|><|channel><channel|>");
    // Skipping special tokens strips every marker and keeps only the plain text.
    EXPECT_EQ(t.decode(ids, true), "user\nhi");
    auto withBos = t.encode("hi", true);
    EXPECT_EQ(withBos, (std::vector<int32_t>{2, *t.tokenizer()->tokenToId("hi")}));
    // Ids outside the vocabulary decode to nothing.
    EXPECT_EQ(t.decode(std::vector<int32_t>{-5, *t.tokenizer()->tokenToId("hi"), 262144, INT32_MAX}, false),
              "hi");
}

TEST(GFTokenizer, RolesAndMessages) {
    for (auto role : {GFTokenizer::Role::system, GFTokenizer::Role::developer, GFTokenizer::Role::user,
                      GFTokenizer::Role::assistant, GFTokenizer::Role::tool})
        EXPECT_EQ(GFTokenizer::roleFromRawValue(GFTokenizer::rawValue(role)), role);
    EXPECT_EQ(GFTokenizer::roleFromRawValue("model"), std::nullopt);
    EXPECT_EQ(GFTokenizer::roleFromRawValue("Assistant"), std::nullopt);

    GFTokenizer::Message plain(GFTokenizer::Role::user, "caf\xC3\xA9");
    EXPECT_TRUE(plain.toolCalls.empty());
    EXPECT_EQ(plain.toolCallID, std::nullopt);
    EXPECT_EQ(plain.name, std::nullopt);
    EXPECT_EQ(plain, GFTokenizer::Message(GFTokenizer::Role::user, "cafe\xCC\x81")); // canonically equivalent
    EXPECT_FALSE(plain == GFTokenizer::Message(GFTokenizer::Role::system, "caf\xC3\xA9"));
    GFTokenizer::Message none(GFTokenizer::Role::assistant, std::nullopt, {}, std::nullopt, std::nullopt);
    GFTokenizer::Message empty(GFTokenizer::Role::assistant, std::string(), {}, std::nullopt, std::nullopt);
    EXPECT_FALSE(none == empty); // an absent content equals only an absent one

    // Messages compare equal only when their tool calls match, arguments included.
    GFTokenizer::HistoricalToolCall call{"call_1", "get_weather", JSONValue::parse(R"({"city": "Paris"})")};
    GFTokenizer::Message withCall(GFTokenizer::Role::assistant, std::nullopt, {call}, std::nullopt,
                                  std::nullopt);
    GFTokenizer::HistoricalToolCall other = call;
    other.arguments = JSONValue::parse(R"({"city": "Rome"})");
    EXPECT_EQ(withCall, GFTokenizer::Message(GFTokenizer::Role::assistant, std::nullopt, {call}, std::nullopt,
                                             std::nullopt));
    EXPECT_FALSE(withCall == GFTokenizer::Message(GFTokenizer::Role::assistant, std::nullopt, {other},
                                                  std::nullopt, std::nullopt));
    GFTokenizer::FunctionDefinition f{"f", "d", JSONValue::parse(R"({"type": "object"})")};
    // JSON values compare by content, so spacing in the source text does not matter.
    EXPECT_EQ(f, (GFTokenizer::FunctionDefinition{"f", "d", JSONValue::parse(R"({ "type" : "object" })")}));
}

// Only the listed paths exist; every other path reads as absent.
struct FakeFileSystem : GFTokenizer::FileSystem {
    std::set<std::string> files;
    bool fileExists(const std::string& path) const override { return files.count(path) != 0; }
};

TEST(GFTokenizer, FindsTheTokenizerFolder) {
    std::string cwd = standardizedPath(".");
    struct Case {
        const char* name;
        std::vector<std::string> files;
        std::string modelDirectory;
        std::optional<std::string> variable; // MORVA_ENGINE_TOKENIZER_DIR
        std::optional<std::string> expected;
    };
    // The cases fix the order: the model directory's tokenizer subfolder wins when it holds
    // tokenizer.json; otherwise MORVA_ENGINE_TOKENIZER_DIR is standardized, relative paths against
    // the working directory, and used only if it holds tokenizer.json; an empty variable yields
    // nothing even though "/tokenizer.json" exists.
    std::vector<Case> cases = {
        {"bundled folder",
         {"/models/m/tokenizer/tokenizer.json"},
         "/models/m",
         std::nullopt,
         "/models/m/tokenizer"},
        {"bundled folder wins over the variable",
         {"/models/m/tokenizer/tokenizer.json", "/other/tokenizer.json"},
         "/models/m",
         "/other",
         "/models/m/tokenizer"},
        {"model directory is standardized",
         {"/models/m/tokenizer/tokenizer.json"},
         "/models/x/../m/./",
         std::nullopt,
         "/models/m/tokenizer"},
        {"variable names a folder with tokenizer.json",
         {"/other/tokenizer.json"},
         "/models/m",
         "/other/",
         "/other"},
        {"relative variable against the working directory",
         {cwd + "/tok/tokenizer.json"},
         "/models/m",
         "tok/./",
         cwd + "/tok"},
        {"empty variable", {"/tokenizer.json"}, "/models/m", "", std::nullopt},
        {"variable without tokenizer.json", {"/other/vocab.json"}, "/models/m", "/other", std::nullopt},
        {"no variable, no folder", {}, "/models/m", std::nullopt, std::nullopt},
        {"folder without tokenizer.json",
         {"/models/m/tokenizer/chat_template.jinja"},
         "/models/m",
         std::nullopt,
         std::nullopt},
    };
    for (const Case& c : cases) {
        FakeFileSystem files;
        files.files.insert(c.files.begin(), c.files.end());
        GFTokenizer::Environment environment{{"HOME", "/home/x"}};
        if (c.variable)
            environment["MORVA_ENGINE_TOKENIZER_DIR"] = *c.variable;
        EXPECT_EQ(GFTokenizer::tokenizerFolder(c.modelDirectory, environment, files), c.expected) << c.name;
    }
}

TEST(GFTokenizerLoadCoordinator, SharesOneJobPerSourceAndForgetsFailures) {
    std::atomic<int> loads{0};
    std::atomic<bool> failNext{false};
    // Callers that have reached the coordinator's choice, to start a load or to share one; a load
    // ends only once `expected` of them have, so every caller of a round arrives while it runs.
    std::atomic<int> arrived{0};
    int expected = 0; // set before each round's threads start
    auto arrive = [&] {
        ++arrived;
        arrived.notify_all();
    };
    auto lib = library(gemmaLikeTokenizer(), gemmaConfig());
    // The first function is the loader: it counts loads, records its arrival and blocks until all
    // callers of the round have arrived; the second records the arrival of each caller that shares
    // the running job.
    GFTokenizerLoadCoordinator coordinator(
        [&](const GFTokenizerLoadSource&) {
            ++loads;
            arrive();
            // Loops because a wait can return spuriously or on an arrival that still leaves the
            // count short.
            for (int seen = arrived.load(); seen < expected; seen = arrived.load())
                arrived.wait(seen);
            if (failNext.exchange(false))
                throw std::runtime_error("unreadable");
            return GFTokenizer(lib);
        },
        [&](const GFTokenizerLoadSource&) { arrive(); });
    GFTokenizerLoadSource a{GFTokenizerLoadSource::Kind::local, "/models/a/tokenizer"};
    GFTokenizerLoadSource b{GFTokenizerLoadSource::Kind::pretrained, "/models/a/tokenizer"};

    // Round one: six callers of source a, and the load they share throws.
    failNext = true;
    expected = 6;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] {
            try {
                coordinator.load(a);
            } catch (const std::runtime_error&) {
                ++failures;
            }
        });
    for (auto& t : threads)
        t.join();
    // One loader plus five sharers make the six arrivals; the single load ran and all six callers
    // got its exception.
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(failures, 6); // every waiter of the failed job sees its error

    threads.clear();
    // arrived is never reset, so after round one's 6 this round completes at 6 + 6 = 12.
    expected = 12;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] { coordinator.load(a); });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(loads, 2); // after the failure, a fresh load
    coordinator.load(a);
    EXPECT_EQ(loads, 2); // after a success, none
    // Same path as a but of kind pretrained; arrived already meets expected, so this load does not
    // block.
    coordinator.load(b);
    EXPECT_EQ(loads, 3); // a different kind of source is a different job
}

TEST(GFTokenizerLoadCoordinator, PathSpellingsOfOneFolderShareTheirLoad) {
    TemporaryFolder folder;
    folder.write("tokenizer/tokenizer.json", gemmaLikeTokenizer().dump());
    folder.write("tokenizer/tokenizer_config.json", gemmaConfig().dump());
    // "/tokenizer" and "/./tokenizer/" must yield the same library object.
    GFTokenizer first = GFTokenizer::load(folder.path() + "/tokenizer");
    GFTokenizer second = GFTokenizer::load(folder.path() + "/./tokenizer/");
    EXPECT_EQ(first.tokenizer().get(), second.tokenizer().get());
    // Given the model directory, the bundled tokenizer subfolder is found and its already-loaded
    // library reused.
    GFTokenizer third = GFTokenizer::load(folder.path(), {});
    EXPECT_EQ(third.tokenizer().get(), first.tokenizer().get());

    TemporaryFolder broken;
    broken.write("tokenizer.json", "{");
    // "{" is truncated JSON, so the load throws.
    EXPECT_THROW(GFTokenizer::load(broken.path()), PretrainedTokenizerError);
    broken.write("tokenizer.json", gemmaLikeTokenizer().dump());
    broken.write("tokenizer_config.json", gemmaConfig().dump());
    EXPECT_NO_THROW(GFTokenizer::load(broken.path())); // the failure was not memoized

    // Without a folder the load is by model id, which needs a hub client this build lacks.
    try {
        GFTokenizer::load(folder.path() + "/nothing-here", {});
        ADD_FAILURE();
    } catch (const PretrainedTokenizerError& e) {
        EXPECT_EQ(e.kind(), PretrainedTokenizerError::Case::notAvailable);
        // The description must name modelID.
        EXPECT_NE(e.description().find(std::string(GFTokenizer::modelID)), std::string::npos);
    }
}

TEST(GFTokenizerReal, GemmaTokenizerWithTurnMarkupAdded) {
    auto source = test::sharedFixture("gemma-tokenizer");
    if (!source)
        GTEST_SKIP() << "shared fixture gemma-tokenizer/ is absent; skipping";
    // The fixture has Gemma 3's markup; a copy gets the Gemma 4 markers as special added tokens.
    std::string text = test::readTextFile(*source + "/tokenizer.json");
    // Entries are spliced right after the opening bracket, each with a trailing comma because the
    // fixture's own entries follow.
    const std::string anchor = "\"added_tokens\": [";
    size_t at = text.find(anchor);
    ASSERT_NE(at, std::string::npos);
    std::string extra;
    // Ids run 262145 to 262152 in list order, so <|turn> is 262145, <turn|> 262146,
    // <|tool_response> 262149 and <channel|> 262152.
    int id = 262145;
    for (const char* s : {"<|turn>", "<turn|>", "<|tool_call>", "<tool_call|>", "<|tool_response>",
                          "<tool_response|>", "<|channel>", "<channel|>"})
        extra += json{{"id", id++},      {"content", s},        {"single_word", false}, {"lstrip", false},
                      {"rstrip", false}, {"normalized", false}, {"special", true}}
                     .dump() +
                 ",";
    text.insert(at + anchor.size(), extra);
    TemporaryFolder folder;
    folder.write("tokenizer.json", text);
    // Only bos and eos are named in this config.
    folder.write("tokenizer_config.json", json{{"bos_token", "<bos>"}, {"eos_token", "<eos>"}}.dump());
    GFTokenizer t = GFTokenizer::load(folder.path());
    EXPECT_EQ(t.bosID(), 2);
    EXPECT_EQ(t.eosID(), 1);
    EXPECT_EQ(t.endOfTurnID(), 262146);
    // The stop set is eos, <turn|> and <|tool_response>.
    EXPECT_EQ(t.stopTokenIDs(), (std::set<int32_t>{1, 262146, 262149}));
    auto ids =
        t.encode("<|turn>user\nWeather in Paris?<turn|>\n<|turn>model\n<|channel>thought\n<channel|>", true);
    // true adds bos 2, then <|turn> becomes 262145, followed by two fixture ids for the text after
    // it.
    EXPECT_EQ(std::vector<int32_t>(ids.begin(), ids.begin() + 4),
              (std::vector<int32_t>{2, 262145, 2364, 107}));
    EXPECT_EQ(ids.back(), 262152);
    // Skipping special tokens drops bos and every marker but keeps the newlines between them.
    EXPECT_EQ(t.decode(ids, true), "user\nWeather in Paris?\nmodel\nthought\n");
}

} // namespace
} // namespace morva
