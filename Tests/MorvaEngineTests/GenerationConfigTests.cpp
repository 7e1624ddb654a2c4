/*
 * Pins GenerationConfig::validate and isPureGreedy, along with the GeneratorError and
 * RawCompletionStart value types. The validation table builds each config with the helper with and
 * runs validate. For refused configs it requires a GeneratorError of kind invalidGenerationConfig
 * whose description and what() both equal the exact expected message. Rows carrying two bad fields
 * fix which field is reported first.
 */
#include "MorvaEngine/Runtime/Generation/GenerationConfig.hpp"
#include "MorvaEngine/Runtime/Generation/GeneratorError.hpp"
#include "MorvaEngine/Runtime/Generation/RawDecodeResult.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace morva {
namespace {

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

struct ValidationCase {
    const char* name;
    GenerationConfig config;
    std::optional<std::string> error; // nothing: accepted
};

// Starts from the defaults and sets only these five fields. topK and topP default to unset, and
// the penalty defaults to 1, the value isPureGreedy needs.
GenerationConfig with(int64_t maxNew, float temperature, std::optional<int64_t> topK = std::nullopt,
                      std::optional<float> topP = std::nullopt, float penalty = 1.0f) {
    GenerationConfig c;
    c.maxNewTokens = maxNew;
    c.temperature = temperature;
    c.topK = topK;
    c.topP = topP;
    c.repetitionPenalty = penalty;
    return c;
}

// maxNewTokens must be above zero with no upper limit. Temperature must be finite and at least
// zero, so -0 and subnormals pass, and no upper bound is checked here. topK must lie in 1 to 256
// and topP in (0, 1]. topP below one without topK is refused only when the temperature is above
// zero. The repetition penalty is not checked at all. maxNewTokens is reported before temperature,
// and topK before topP.
TEST(GenerationConfigTest, ValidationTableWithExactMessages) {
    const std::string maxNew = "maxNewTokens must be greater than zero";
    const std::string temperature = "temperature must be finite and nonnegative";
    const std::string topK = "topK must be between 1 and 256";
    const std::string topP = "topP must be greater than zero and at most one";
    const std::string nucleus =
        "topP below one requires topK; full-vocabulary nucleus sampling is not implemented";
    const ValidationCase cases[] = {
        {"defaults", GenerationConfig{}, std::nullopt},
        {"maxNew 0", with(0, 1), maxNew},
        {"maxNew negative", with(-5, 1), maxNew},
        {"maxNew huge", with(std::numeric_limits<int64_t>::max(), 1), std::nullopt},
        {"maxNew wins over temperature", with(0, -1), maxNew},
        {"temperature 0", with(1, 0.0f), std::nullopt},
        {"temperature -0", with(1, -0.0f), std::nullopt},
        {"temperature subnormal", with(1, std::numeric_limits<float>::denorm_min()), std::nullopt},
        {"temperature 2", with(1, 2.0f), std::nullopt},
        {"temperature above 2 is the validator's business", with(1, 7.0f), std::nullopt},
        {"temperature negative", with(1, -0.1f), temperature},
        {"temperature inf", with(1, inf), temperature},
        {"temperature nan", with(1, nan), temperature},
        {"topK 0", with(1, 1, 0), topK},
        {"topK 1", with(1, 1, 1), std::nullopt},
        {"topK 256", with(1, 1, 256), std::nullopt},
        {"topK 257", with(1, 1, 257), topK},
        {"topK wins over topP", with(1, 1, 0, 0.0f), topK},
        {"topP 1 without topK", with(1, 0.7f, std::nullopt, 1.0f), std::nullopt},
        {"topP 0", with(1, 1, 64, 0.0f), topP},
        {"topP negative", with(1, 1, 64, -0.5f), topP},
        {"topP above 1", with(1, 1, 64, 1.0001f), topP},
        {"topP inf", with(1, 1, 64, inf), topP},
        {"topP nan", with(1, 1, 64, nan), topP},
        {"topP 0.9 without topK sampled", with(1, 0.7f, std::nullopt, 0.9f), nucleus},
        {"topP 0.9 without topK greedy", with(1, 0.0f, std::nullopt, 0.9f), std::nullopt},
        {"topP 0.9 with topK", with(1, 0.7f, 40, 0.9f), std::nullopt},
        {"penalty 0 is not checked", with(1, 1, std::nullopt, std::nullopt, 0.0f), std::nullopt},
        {"penalty negative is not checked", with(1, 1, std::nullopt, std::nullopt, -2.0f), std::nullopt},
    };
    for (const ValidationCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.error) {
            EXPECT_NO_THROW(c.config.validate());
            continue;
        }
        try {
            c.config.validate();
            ADD_FAILURE() << "accepted";
        } catch (const GeneratorError& e) {
            EXPECT_EQ(e.kind(), GeneratorError::Case::invalidGenerationConfig);
            EXPECT_EQ(e.description(), *c.error);
            // what() must give the same text as description(), so callers may use either one.
            EXPECT_EQ(std::string(e.what()), *c.error);
        }
    }
}

// Greedy needs a temperature equal to zero, so -0 counts and the smallest subnormal does not. It
// also needs a penalty of exactly 1: even the next float above 1 breaks it. topK and topP play no
// part, and the default config is not greedy.
TEST(GenerationConfigTest, PureGreedyIsTemperatureZeroWithoutPenalty) {
    EXPECT_TRUE(with(1, 0.0f).isPureGreedy());
    EXPECT_TRUE(with(1, -0.0f).isPureGreedy());
    EXPECT_TRUE(with(1, 0.0f, 64, 0.5f).isPureGreedy());
    EXPECT_FALSE(with(1, std::numeric_limits<float>::denorm_min()).isPureGreedy());
    EXPECT_FALSE(with(1, 0.0f, std::nullopt, std::nullopt, 1.1f).isPureGreedy());
    EXPECT_FALSE(with(1, 0.0f, std::nullopt, std::nullopt, std::nextafter(1.0f, 2.0f)).isPureGreedy());
    EXPECT_FALSE(GenerationConfig{}.isPureGreedy());
}

// contextOverflow prints its three numbers exactly as given, even a negative prompt. Equality
// compares both the kind and the payload, and treats canonically equivalent texts as equal.
TEST(GeneratorErrorTest, DescriptionsAndEquality) {
    EXPECT_EQ(GeneratorError::contextOverflow(16380, 8, 16384).description(),
              "context overflow: prompt 16380 + maxNew 8 exceeds maxContext 16384");
    EXPECT_EQ(GeneratorError::contextOverflow(-1, std::numeric_limits<int64_t>::max(), 0).description(),
              "context overflow: prompt -1 + maxNew 9223372036854775807 exceeds maxContext 0");
    EXPECT_EQ(GeneratorError::emptyPrompt().description(), "empty prompt");
    EXPECT_EQ(GeneratorError::invalidGenerationConfig("x y").description(), "x y");
    EXPECT_EQ(GeneratorError::invalidContinuation("cont").description(), "cont");

    EXPECT_EQ(GeneratorError::invalidContinuation("a"), GeneratorError::invalidContinuation("a"));
    EXPECT_FALSE(GeneratorError::invalidContinuation("a") == GeneratorError::invalidContinuation("b"));
    EXPECT_FALSE(GeneratorError::invalidContinuation("a") == GeneratorError::invalidGenerationConfig("a"));
    // Canonically equivalent texts: "é" precomposed and decomposed.
    EXPECT_EQ(GeneratorError::invalidGenerationConfig("\xC3\xA9"),
              GeneratorError::invalidGenerationConfig("e\xCC\x81"));
    EXPECT_FALSE(GeneratorError::contextOverflow(1, 2, 3) == GeneratorError::contextOverflow(1, 2, 4));

    // RawCompletionStart values are equal only when they share a case and, for resume, the same
    // position.
    EXPECT_EQ(RawCompletionStart::resume(5), RawCompletionStart::resume(5));
    EXPECT_FALSE(RawCompletionStart::resume(5) == RawCompletionStart::resume(6));
    EXPECT_FALSE(RawCompletionStart::resume(5) == RawCompletionStart::reset());
}

} // namespace
} // namespace morva
