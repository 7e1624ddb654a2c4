// The generation loop driving the real forward pass of the tiny model, with the real tokenizer:
// what the run streams is exactly the tokenizer's decoding of the greedy ids it chose.

#include "MorvaEngine/Infrastructure/Compute/ComputeDevice.hpp"
#include "MorvaEngine/Infrastructure/Compute/Float16.hpp"
#include "MorvaEngine/Runtime/Generation/RawCompletion.hpp"
#include "MorvaEngine/Runtime/Inference/RealForwardRunner.hpp"
#include "Support/SharedFixtures.hpp"
#include "Support/VexlorFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>

namespace morva {
namespace {

using testing::tinyArchConfig;

MetalContext& context() {
    static MetalContext* ctx = new MetalContext(ComputeDevice::create({}), ResourceBundle::module());
    return *ctx;
}

// The real Gemma tokenizer has the older turn markup; the Gemma 4 markers are added to a copy as
// special tokens past its vocabulary, where the tiny model never reaches.
std::optional<GFTokenizer> realTokenizerWithGemma4Markers() {
    auto folder = test::sharedFixture("gemma-tokenizer");
    if (!folder)
        return std::nullopt;
    std::string tokenizerJSON = test::readTextFile(*folder + "/tokenizer.json");
    const std::string anchor = "\"added_tokens\": [";
    const std::size_t at = tokenizerJSON.find(anchor);
    if (at == std::string::npos)
        return std::nullopt;
    std::string added;
    int id = 262200;
    for (const char* marker : {"<|turn>", "<turn|>", "<|tool_call>", "<tool_call|>", "<|tool_response>",
                               "<tool_response|>", "<|channel>", "<channel|>"})
        added += "{\"id\": " + std::to_string(id++) + ", \"content\": \"" + marker +
                 "\", \"single_word\": false, \"lstrip\": false, \"rstrip\": false, \"normalized\": false, "
                 "\"special\": true},";
    tokenizerJSON.insert(at + anchor.size(), added);
    return GFTokenizer(PretrainedTokenizer::fromJSON(
        tokenizerJSON, test::readTextFile(*folder + "/tokenizer_config.json"), std::nullopt));
}

TEST(GenerationEndToEnd, GreedyTextIsTheDecodingOfTheGreedyIds) {
    std::optional<GFTokenizer> tokenizer = realTokenizerWithGemma4Markers();
    if (!tokenizer)
        GTEST_SKIP() << "shared fixture gemma-tokenizer/ is absent; skipping";
    const ArchConfig arch = tinyArchConfig();
    testing::VexlorFixtureSpec spec(arch);
    testing::VexlorFixture fixture(spec);
    const RuntimeConfiguration runtime(16, RuntimeExpertCachePolicy::lfu, RDAdvicePolicyMode::off, true, 32,
                                       RuntimePrefillAttentionPath::fullTensorOps2DPreferred, true);
    Model model = Model::load(fixture.path(), context().device(), arch, ExpertStreamingMode::pread(16),
                              runtime.modelExpertCachePolicy());
    RealForwardRunner runner(model, context(), 256, runtime);
    RawCompletionScratch scratch(context(), arch.vocabSize);

    // Ids the tiny vocabulary holds, bytes among them ("<0xNN>" is 238 + NN).
    const std::vector<int32_t> prompt = {2, 105, 236, 107, 669, 238 + 0xC3, 238 + 0xA9, 818, 900, 1000};
    GenerationConfig config;
    config.temperature = 0.0f;
    config.maxNewTokens = 40;
    std::vector<int32_t> ids;
    std::string streamed;
    const RawDecodeResult result = runRawCompletion(
        runner, *tokenizer, prompt, config, context(), scratch, runtime.prefillConfig(),
        RawCompletionStart::reset(), [] { return false; },
        [&](const RawDecodeProgress& event) {
            if (event.kind == RawDecodeProgress::Kind::token)
                ids.push_back(event.id);
            if (event.kind != RawDecodeProgress::Kind::prefill)
                streamed += event.text;
        });
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(streamed, tokenizer->decode(ids, true));
    EXPECT_EQ(result.kvPosition, runner.continuationPosition());
    EXPECT_EQ(static_cast<int64_t>(result.kvBackedTokenIDs.size()), result.kvPosition);

    // Each chosen id is the most probable one of the logits the runner gives for the rows before it
    // (replayed one step at a time): its stored probability is the largest.
    runner.reset();
    std::vector<int32_t> rows = prompt;
    rows.insert(rows.end(), ids.begin(), ids.end());
    ComputeBufferRef logits = context().device()->newBuffer(2 * static_cast<uint64_t>(arch.vocabSize));
    for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
        runner.produce(rows[i], static_cast<int64_t>(i), logits);
        if (i + 1 < prompt.size())
            continue;
        const auto* halves = static_cast<const uint16_t*>(logits->contents());
        auto capped = [&](int32_t id) { return 30.0f * std::tanh(halfToFloat(halves[id]) / 30.0f); };
        float best = capped(0);
        for (int32_t id = 1; id < arch.vocabSize; ++id)
            best = std::max(best, capped(id));
        const int32_t chosen = rows[i + 1];
        EXPECT_GE(capped(chosen), best - 1e-3f) << "step " << i + 1 - prompt.size();
    }
}

} // namespace
} // namespace morva
