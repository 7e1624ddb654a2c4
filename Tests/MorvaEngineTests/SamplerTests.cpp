// The sampler as the generation loop uses it: one command buffer per draw over FP16 logits.

#include "KernelTestSupport.hpp"
#include "MorvaEngine/Runtime/Generation/Sampler.hpp"
#include "Support/Reference/SamplingReference.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <set>

namespace morva {
namespace {

using kerneltest::bufferOf;
using kerneltest::context;
using kerneltest::read;
using kerneltest::zeroBuffer;

// The cap passed to every Sampler built through Bench and to the reference distribution; the
// expected penalty values below are computed with 30.
constexpr float softcap = 30.0f;

// The seed defaults to 7, so draws are reproducible unless a test passes nullopt; topK and topP
// stay unset unless given.
GenerationConfig sampling(float temperature, std::optional<int64_t> topK = std::nullopt,
                          std::optional<float> topP = std::nullopt, std::optional<uint64_t> seed = 7) {
    GenerationConfig c;
    c.temperature = temperature;
    c.topK = topK;
    c.topP = topP;
    c.seed = seed;
    return c;
}

// One sampler with its buffers over fixed logits; `draw` runs one command buffer per token.
struct Bench {
    // Logits are converted to FP16 once; probs holds one 2-byte FP16 value per entry and out a
    // single uint32 token.
    Bench(MetalContext& ctx, const std::vector<float>& logitValues)
        : ctx(ctx), sampler(ctx, static_cast<int64_t>(logitValues.size()), softcap) {
        for (float v : logitValues)
            halves.push_back(floatToHalf(v));
        logits = bufferOf(halves);
        probs = zeroBuffer(2 * halves.size());
        out = zeroBuffer(4);
    }
    // Each draw commits and waits before reading the token, so its output and any in-place logit
    // changes are visible to the next call; lastPath records which route sample took.
    uint32_t draw(const GenerationConfig& config, int64_t position, std::span<const int32_t> history = {}) {
        std::shared_ptr<CommandBuffer> cb = ctx.queue()->commandBuffer();
        lastPath = sampler.sample(*cb, logits, probs, history, config, position, out);
        cb->commit();
        cb->waitUntilCompleted();
        EXPECT_FALSE(cb->error().has_value());
        return read<uint32_t>(out, 1)[0];
    }
    // Reads the logits buffer back, which the penalized path rewrites in place.
    std::vector<uint16_t> currentLogits() const { return read<uint16_t>(logits, halves.size()); }

    MetalContext& ctx;
    Sampler sampler;
    std::vector<uint16_t> halves;
    ComputeBufferRef logits, probs, out;
    SamplePath lastPath = SamplePath::greedy;
};

// Values are rounded through FP16 so the reference works on exactly what the buffer stores.
std::vector<float> randomLogits(std::size_t n, uint32_t seed, float sigma) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, sigma);
    std::vector<float> v(n);
    for (float& x : v)
        x = halfToFloat(floatToHalf(d(rng)));
    return v;
}

TEST(SamplerTest, SeedsFollowTheConfiguredSeedAndPosition) {
    constexpr uint64_t g = 0x9E3779B97F4A7C15ull;
    // The expected value for seed 0 at position 0 is three xor-shift and multiply rounds applied
    // to g.
    uint64_t z = g; // seed 0, position 0: the finalizer of G
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    EXPECT_EQ(Sampler::seedFor(sampling(1, {}, {}, 0), 0), z);
    EXPECT_EQ(Sampler::seedFor(sampling(1, {}, {}, 42), 3), Sampler::seedFor(sampling(1, {}, {}, 42), 3));
    EXPECT_NE(Sampler::seedFor(sampling(1, {}, {}, 42), 0), Sampler::seedFor(sampling(1, {}, {}, 42), 1));
    // seed + position wraps modulo 2^64; a seed one below and a position one above meet.
    EXPECT_EQ(Sampler::seedFor(sampling(1, {}, {}, UINT64_MAX), 1),
              Sampler::seedFor(sampling(1, {}, {}, 0), 0));
    // Without a configured seed the result is still nonzero.
    EXPECT_NE(Sampler::seedFor(sampling(1, {}, {}, std::nullopt), 0), 0u);
}

TEST(SamplerTest, SeededDrawsRepeatAcrossRunsAndThreadCounts) {
    // 262144 entries from a fixed seed, so every run gets the same logits.
    const auto logits = randomLogits(262144, 11, 3.0f);
    const GenerationConfig settings[] = {sampling(0.8f, 64, 0.95f), sampling(0.8f, 256, 0.95f),
                                         sampling(1.0f), sampling(0.0f, 64)};
    std::vector<std::vector<uint32_t>> runs;
    // Each run builds a fresh Bench on a context with the given thread count (0 appears twice) and
    // collects 4 settings × 6 positions = 24 tokens; every run must match the first token for
    // token.
    for (unsigned threads : {1u, 3u, 0u, 0u}) {
        Bench bench(context(threads), logits);
        std::vector<uint32_t> tokens;
        for (const GenerationConfig& config : settings)
            for (int64_t position = 0; position < 6; ++position)
                tokens.push_back(bench.draw(config, position));
        runs.push_back(tokens);
    }
    for (std::size_t r = 1; r < runs.size(); ++r)
        EXPECT_EQ(runs[r], runs[0]) << "run " << r;
    // More than 4 distinct tokens among the 24 guards against a draw that ignores the seed and the
    // position.
    EXPECT_GT(std::set<uint32_t>(runs[0].begin(), runs[0].end()).size(), 4u) << "draws ignore the seed";
}

TEST(SamplerTest, RepetitionPenalty) {
    MetalContext& ctx = context();
    // A vocabulary of 8 with a near-cap positive logit at 1, a negative one at 2 and a moderate
    // positive one at 3.
    std::vector<float> values(8, 0.0f);
    values[1] = 29.98f;
    values[2] = -3.0f;
    values[3] = 2.0f;
    Bench bench(ctx, values);
    GenerationConfig raise = sampling(0.0f);
    raise.repetitionPenalty = 0.5f;
    // 29.98 is 22.84 capped, 45.68 after the penalty, clamped to 29.997 and stored as 148.5.
    const std::vector<int32_t> history = {1, 1, -1, 3, 8, 1, 99, 2, 3};
    // The history mixes repeats of 1 and 3 with -1, 8 and 99, which fall outside a vocabulary of
    // 8; the checks below expect only ids 1, 2 and 3 to change.
    bench.draw(raise, 0, history);
    EXPECT_EQ(bench.lastPath, SamplePath::penalized);
    // Reading the buffer back shows that the penalty is written into the logits themselves, not
    // applied only for this draw.
    std::vector<uint16_t> after = bench.currentLogits();
    EXPECT_EQ(after[1], floatToHalf(148.5f));
    // Each id once: 2.0 becomes 30 atanh(tanh(2/30) / 0.5); a negative logit is multiplied.
    EXPECT_EQ(after[3], floatToHalf(30.0f * std::atanh(std::tanh(2.0f / 30.0f) / 0.5f)));
    EXPECT_EQ(after[2], floatToHalf(30.0f * std::atanh(std::tanh(-3.0f / 30.0f) * 0.5f)));
    for (int id : {0, 4, 5, 6, 7})
        EXPECT_EQ(after[id], bench.halves[id]) << id;
    // The rewrite persists, so a later greedy draw with no penalty picks id 1.
    EXPECT_EQ(bench.draw(sampling(0.0f), 1), 1u);

    // A penalty of 1.0, or an empty history, leaves the logits alone.
    Bench untouched(ctx, values);
    // The default config with a non-empty history applies no penalty, so the path is plain
    // sampled.
    untouched.draw(sampling(0.7f), 0, history);
    EXPECT_EQ(untouched.lastPath, SamplePath::sampled);
    GenerationConfig lower = sampling(0.0f);
    lower.repetitionPenalty = 1.3f;
    untouched.draw(lower, 0, {});
    EXPECT_EQ(untouched.lastPath, SamplePath::greedy);
    EXPECT_EQ(untouched.currentLogits(), untouched.halves);

    // A penalty above 1 discourages: the repeated best token loses to the runner-up.
    std::vector<float> close = {5.0f, 4.9f, 0.0f};
    Bench discourage(ctx, close);
    const std::vector<int32_t> repeated = {0};
    // With penalty 1.3, 5.0 becomes 30 atanh(tanh(5/30) / 1.3), about 3.83, which is below 4.9, so
    // greedy picks id 1.
    EXPECT_EQ(discourage.draw(lower, 0, repeated), 1u);
}

TEST(SamplerTest, PenaltyWithoutSoftcapScalesTheRawLogit) {
    MetalContext& ctx = context();
    // A softcap of 0 disables capping, so a penalty of 2 acts on raw values: 3.0 / 2 = 1.5 and
    // -3.0 × 2 = -6.0.
    Sampler sampler(ctx, 4, 0.0f);
    ComputeBufferRef logits = bufferOf(std::vector<uint16_t>{floatToHalf(3.0f), floatToHalf(-3.0f), 0, 0});
    ComputeBufferRef probs = zeroBuffer(8), out = zeroBuffer(4);
    GenerationConfig config = sampling(0.0f);
    config.repetitionPenalty = 2.0f;
    std::shared_ptr<CommandBuffer> cb = ctx.queue()->commandBuffer();
    const std::vector<int32_t> history = {0, 1};
    EXPECT_EQ(sampler.sample(*cb, logits, probs, history, config, 0, out), SamplePath::penalized);
    cb->commit();
    cb->waitUntilCompleted();
    EXPECT_EQ(read<uint16_t>(logits, 2), (std::vector<uint16_t>{floatToHalf(1.5f), floatToHalf(-6.0f)}));
}

TEST(SamplerTest, TinyTemperaturesGiveTheArgmax) {
    auto logits = randomLogits(262144, 5, 2.0f);
    logits[123457] = 14.0f; // a clear best, far from any tie once stored as FP16 probabilities
    logits[99] = 13.0f;
    Bench bench(context(), logits);
    // Temperatures from the smallest denormal up to 1e-3 must all reduce to the argmax; top-p 0.9
    // is added only together with a top-k, and the seed changes with the position.
    for (float temperature : {std::numeric_limits<float>::denorm_min(), 1e-38f, 1e-30f, 1e-8f, 1e-3f}) {
        for (auto topK : {std::optional<int64_t>{}, std::optional<int64_t>{64}, std::optional<int64_t>{2},
                          std::optional<int64_t>{256}}) {
            for (int64_t position = 0; position < 4; ++position) {
                GenerationConfig config =
                    sampling(temperature, topK, topK ? std::optional<float>(0.9f) : std::nullopt,
                             static_cast<uint64_t>(position * 31));
                // validate must accept each of these tiny temperatures, so the draw itself is what
                // is under test.
                ASSERT_NO_THROW(config.validate());
                EXPECT_EQ(bench.draw(config, position), 123457u)
                    << "T " << temperature << " k " << topK.value_or(0) << " position " << position;
            }
        }
    }
    // Temperature 0, negative zero included, is the plain argmax whatever top-k and top-p say.
    EXPECT_EQ(bench.draw(sampling(-0.0f, 64, 0.1f), 0), 123457u);
    EXPECT_EQ(bench.lastPath, SamplePath::greedy);
}

// Many seeded draws against the reference distribution: nothing outside the kept candidates, and
// a chi-square test of the rest.
void expectDistribution(Bench& bench, const std::vector<float>& logits, const GenerationConfig& config,
                        int draws) {
    const auto expected =
        reference::samplingDistribution(logits, softcap, config.temperature, config.topK, config.topP);
    std::vector<int64_t> counts(logits.size(), 0);
    // Positions 0 to draws − 1 give each draw a distinct seed through seedFor while the configured
    // seed stays fixed.
    for (int i = 0; i < draws; ++i)
        ++counts[bench.draw(config, i)];
    for (std::size_t id = 0; id < logits.size(); ++id)
        if (expected[id] == 0) {
            EXPECT_EQ(counts[id], 0) << "id " << id << " lies outside top-k/top-p";
        }
    // The chi-square statistic over the counts must stay below the critical value for its degrees
    // of freedom.
    const reference::ChiSquare test = reference::chiSquare(counts, expected, draws);
    EXPECT_LT(test.statistic, test.criticalValue()) << "df " << test.degreesOfFreedom;
}

TEST(SamplerTest, DrawsFollowTheTruncatedTemperedDistribution) {
    // 300 entries, so each of the nine settings is checked with 12000 draws against the reference
    // over the whole vocabulary.
    const auto logits = randomLogits(300, 21, 2.5f);
    Bench bench(context(), logits);
    struct Setting {
        const char* name;
        GenerationConfig config;
    } settings[] = {
        {"whole vocabulary", sampling(1.0f)},
        {"whole vocabulary, hot", sampling(1.6f)},
        {"whole vocabulary, cold", sampling(0.6f)},
        {"hot", sampling(1.7f, 256, 1.0f)},
        {"top-k 40", sampling(0.7f, 40)},
        {"top-k 64 path with top-p", sampling(0.8f, 64, 0.9f)},
        {"top-k 10 top-p 0.8", sampling(1.2f, 10, 0.8f)},
        {"top-k 256 top-p 0.95", sampling(0.5f, 256, 0.95f)},
        {"top-k 1", sampling(1.0f, 1)},
    };
    // SCOPED_TRACE tags any failure inside with the setting's name.
    for (const Setting& s : settings) {
        SCOPED_TRACE(s.name);
        expectDistribution(bench, logits, s.config, 12000);
    }
}

TEST(SamplerTest, TopK64PathEqualsTheGeneralKernelAtK64) {
    // Vocabularies with one and with several first-stage groups.
    for (std::size_t vocab : {200u, 5000u}) {
        SCOPED_TRACE(vocab);
        const auto logits = randomLogits(vocab, static_cast<uint32_t>(vocab), 2.0f);
        Bench bench(context(), logits);
        // The same config serves both the statistical check and the per-position comparison below.
        const GenerationConfig config = sampling(0.9f, 64, 0.97f);
        expectDistribution(bench, logits, config, 6000);
        // The general kernel at k = 64, encoded directly, draws the same token for the same seed.
        for (int64_t position = 0; position < 200; ++position) {
            const uint32_t viaTopK64 = bench.draw(config, position);
            // The direct encode reads bench.probs as the preceding draw left it and uses the same
            // seedFor value and position, so only the kernel choice differs between the two
            // tokens.
            kerneltest::run(bench.ctx, [&](CommandBuffer& cb) {
                bench.sampler.sampleKernel.encode(cb, bench.probs, bench.out, static_cast<uint32_t>(vocab),
                                                  0.9f, 64, 0.97f, Sampler::seedFor(config, position),
                                                  static_cast<uint32_t>(position));
            });
            ASSERT_EQ(read<uint32_t>(bench.out, 1)[0], viaTopK64) << "position " << position;
        }
    }
}

TEST(SamplerTest, ConstructionErrorsPassThrough) {
    // 0 and 262145, one past 262144, must make the Sampler constructor throw the top-k-64 kernel's
    // error unchanged.
    for (int64_t vocab : {0, 262145}) {
        try {
            Sampler sampler(context(), vocab, softcap);
            ADD_FAILURE() << vocab;
        } catch (const SampleTopK64Error& e) {
            EXPECT_EQ(e, SampleTopK64Error::unsupportedVocabulary(vocab));
        }
    }
}

} // namespace
} // namespace morva
