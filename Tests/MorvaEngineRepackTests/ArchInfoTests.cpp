/*
 * Tests that ArchInfo::parse turns the "text_config" object of a config JSON into ArchInfo fields,
 * and that ArchInfo::load reads a file for it. fullText supplies every required key and no
 * optional one, parseText wraps it in a "text_config" object, and failure captures the RepackError
 * a parse throws. The tests cover the exact field values, which shapes count as having no
 * text_config, the key order used in error messages, how loosely numbers are taken, and the
 * defaults and override rules for optional values.
 */
#include "MorvaEngineRepack/Core/Format/ArchInfo.hpp"
#include "MorvaEngineRepack/Core/Workflow/RepackError.hpp"
#include "Support/SyntheticCheckpoint.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <unistd.h>

using morva::ArchInfo;
using morva::RepackError;
using nlohmann::json;
using E = RepackError;

namespace {

// Every required key, with the values the synthetic config uses except num_hidden_layers (3 here,
// 30 there); no optional key is set, so the parse shows each default.
json fullText() {
    return json::parse(R"({
      "hidden_size": 2816, "intermediate_size": 2112, "moe_intermediate_size": 704,
      "num_attention_heads": 16, "num_key_value_heads": 8, "num_global_key_value_heads": 2,
      "head_dim": 256, "global_head_dim": 512, "vocab_size": 262144, "sliding_window": 1024,
      "final_logit_softcapping": 30.0, "num_hidden_layers": 3, "num_experts": 128, "top_k_experts": 8
    })");
}

ArchInfo parseText(const json& text) {
    const std::string bytes = json{{"text_config", text}}.dump();
    return ArchInfo::parse("/c/config.json", std::vector<char>(bytes.begin(), bytes.end()));
}

// Only RepackError is caught, so any other exception leaves this helper; the json::parse_error
// check below relies on that.
std::optional<RepackError> failure(const std::string& bytes) {
    try {
        ArchInfo::parse("/c/config.json", std::vector<char>(bytes.begin(), bytes.end()));
    } catch (const RepackError& e) {
        return e;
    }
    return std::nullopt;
}

} // namespace

TEST(ArchInfo, ReadsEveryFieldOfTheSyntheticConfig) {
    const morva::test::SyntheticCheckpoint checkpoint(morva::test::SyntheticCheckpointSpec::gemma4_26B_A4B());
    const std::string bytes = checkpoint.configJson();
    const ArchInfo arch = ArchInfo::parse("config.json", std::vector<char>(bytes.begin(), bytes.end()));
    ArchInfo expected;
    expected.hiddenSize = 2816;
    expected.intermediateSize = 2112;
    expected.moeIntermediateSize = 704;
    expected.numHeads = 16;
    expected.numKVHeads = 8;
    expected.numFullKVHeads = 2;
    expected.headDim = 256;
    expected.fullHeadDim = 512;
    expected.vocabSize = 262144;
    expected.slidingWindow = 1024;
    expected.finalLogitSoftcap = 30.0;
    expected.ropeTheta = 10000.0;
    expected.fullRopeTheta = 1000000.0;
    expected.partialRotaryFactor = 0.25;
    expected.numLayers = 30;
    expected.numExperts = 128;
    expected.topKExperts = 8;
    expected.tieWordEmbeddings = true;
    expected.attentionKEqV = true;
    // One entry per layer, 1 for a full-attention layer: here every sixth layer, starting at index
    // 5.
    expected.fullAttentionLayerMask.assign(30, 0);
    for (int layer : {5, 11, 17, 23, 29})
        expected.fullAttentionLayerMask[layer] = 1;
    expected.hiddenActivation = "gelu_pytorch_tanh";
    EXPECT_EQ(arch, expected);
}

TEST(ArchInfo, MissingTextConfig) {
    const RepackError noText = E::ConfigJsonInvalid{"/c/config.json", "no text_config"};
    // A top-level array, an object without text_config, a text_config that is a string, and
    // required keys at the top level instead of inside text_config all give the same error.
    for (const char* bytes : {"[1]", "{}", R"({"text_config":"x"})", R"({"hidden_size":1})"})
        EXPECT_EQ(failure(bytes), noText) << bytes;
    // Malformed JSON is not wrapped in a RepackError; the parser's own exception passes through.
    EXPECT_THROW(failure("{oops"), json::parse_error);
}

TEST(ArchInfo, RequiredKeysAreNamedInTableOrder) {
    json text = fullText();
    // A string holding a number does not count, so the key is reported as missing.
    text["head_dim"] = "256";
    EXPECT_EQ(failure(json{{"text_config", text}}.dump()),
              RepackError(E::ConfigJsonInvalid{"/c/config.json", "missing head_dim"}));
    text = fullText();
    // With both hidden_size and vocab_size gone, the error names only hidden_size, the one that
    // comes first in the key table.
    text.erase("hidden_size");
    text.erase("vocab_size");
    EXPECT_EQ(failure(json{{"text_config", text}}.dump()),
              RepackError(E::ConfigJsonInvalid{"/c/config.json", "missing hidden_size"}));
    text = fullText();
    // A null value also counts as missing.
    text["final_logit_softcapping"] = nullptr;
    EXPECT_EQ(failure(json{{"text_config", text}}.dump()),
              RepackError(E::ConfigJsonInvalid{"/c/config.json", "missing final_logit_softcapping"}));
    text = fullText();
    // 1e300 is a JSON number but does not fit the integer field, so the error says out of range
    // rather than missing.
    text["vocab_size"] = 1e300;
    EXPECT_EQ(failure(json{{"text_config", text}}.dump()),
              RepackError(E::ConfigJsonInvalid{"/c/config.json", "vocab_size is out of range"}));
}

TEST(ArchInfo, NumbersAreTakenLoosely) {
    json text = fullText();
    // 256.9 is truncated to 256, true is read as 1, the negative count is kept as it is, and the
    // integer 30 is accepted for the double field.
    text["head_dim"] = 256.9;
    text["sliding_window"] = true;
    text["num_experts"] = -3;
    text["final_logit_softcapping"] = 30;
    const ArchInfo arch = parseText(text);
    EXPECT_EQ(arch.headDim, 256);
    EXPECT_EQ(arch.slidingWindow, 1);
    EXPECT_EQ(arch.numExperts, -3);
    EXPECT_EQ(arch.finalLogitSoftcap, 30.0);
}

TEST(ArchInfo, OptionalValuesAndTheirDefaults) {
    json text = fullText();
    ArchInfo arch = parseText(text);
    EXPECT_EQ(arch.ropeTheta, 10000.0);
    EXPECT_EQ(arch.fullRopeTheta, 1000000.0);
    EXPECT_EQ(arch.partialRotaryFactor, 0.25);
    EXPECT_FALSE(arch.tieWordEmbeddings);
    EXPECT_FALSE(arch.attentionKEqV);
    EXPECT_TRUE(arch.fullAttentionLayerMask.empty());
    EXPECT_EQ(arch.hiddenActivation, "gelu_pytorch_tanh");

    // The full-attention rope_theta overrides fullRopeTheta; a sliding_attention value that is not
    // an object leaves ropeTheta at 10000.
    text["rope_parameters"] = {{"full_attention", {{"rope_theta", 500000}}}, {"sliding_attention", "x"}};
    // "full_attention " with a trailing space does not match, so the mask is {0, 1, 0}.
    text["layer_types"] = {"sliding_attention", "full_attention", "full_attention "};
    // Booleans are strict in different ways: the string "true" leaves tieWordEmbeddings false, 1
    // sets attentionKEqV, and 2 (below) does not. A null hidden_activation keeps the default.
    text["tie_word_embeddings"] = "true";
    text["attention_k_eq_v"] = 1;
    text["hidden_activation"] = nullptr;
    arch = parseText(text);
    EXPECT_EQ(arch.fullRopeTheta, 500000.0);
    EXPECT_EQ(arch.partialRotaryFactor, 0.25);
    EXPECT_EQ(arch.ropeTheta, 10000.0);
    EXPECT_EQ(arch.fullAttentionLayerMask, (std::vector<uint8_t>{0, 1, 0}));
    EXPECT_FALSE(arch.tieWordEmbeddings);
    EXPECT_TRUE(arch.attentionKEqV);
    EXPECT_EQ(arch.hiddenActivation, "gelu_pytorch_tanh");

    // One null entry empties the whole mask, and a rope_parameters that is not an object restores
    // the full-attention default.
    text["layer_types"] = {"full_attention", nullptr};
    text["rope_parameters"] = 7;
    text["attention_k_eq_v"] = 2;
    text["hidden_activation"] = "silu";
    arch = parseText(text);
    EXPECT_TRUE(arch.fullAttentionLayerMask.empty());
    EXPECT_EQ(arch.fullRopeTheta, 1000000.0);
    EXPECT_FALSE(arch.attentionKEqV);
    EXPECT_EQ(arch.hiddenActivation, "silu");
}

TEST(ArchInfo, LoadReadsTheFileAndPassesReadErrorsOn) {
    // The process id in the directory name keeps test processes that run at the same time apart.
    const auto dir = std::filesystem::temp_directory_path() / ("archinfo-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "config.json").string();
    std::ofstream(path) << json{{"text_config", fullText()}}.dump();
    EXPECT_EQ(ArchInfo::load(path).numLayers, 3);
    // A read failure surfaces as std::system_error, not as a RepackError.
    EXPECT_THROW(ArchInfo::load((dir / "absent.json").string()), std::system_error);
    std::filesystem::remove_all(dir);
}
