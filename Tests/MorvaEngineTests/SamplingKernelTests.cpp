/*
 * Tests the sampling kernels against CPU references. It covers the int4 LM-head chain, which
 * normalizes a hidden row, projects it and returns the argmax token, and the softcapped softmax.
 * It also covers the general Sample kernel with temperature, top-k and top-p, and the top-k-64
 * kernel, which must draw exactly what Sample draws at k = 64. The last tests check the CPU kmath
 * helpers for top-k tie cuts and the partial-sort nucleus draw. Several kernel runs are repeated
 * on contexts with other thread counts and must reproduce the same bits or tokens.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <set>

#include "KernelTestSupport.hpp"
#include "MorvaEngine/Kernels/Sampling/SamplingKernels.hpp"
#include "MorvaEngine/Kernels/Sampling/SamplingMath.hpp"

namespace morva {
namespace {

using namespace kerneltest;

TEST(LMHeadChainInt4Test, GreedyTokenIsTheArgmaxOfTheNormedProjection) {
    MetalContext& ctx = context();
    // Three vocabularies, including an odd size and one of only 9 entries.
    for (uint32_t vocab : {1000u, 1001u, 9u}) {
        const uint32_t d = 256;
        LMHeadChainInt4 head(ctx, d, 2048);
        EXPECT_EQ(head.rowSummariesBuffer->length(), 256u * 8);
        std::mt19937 rng(vocab);
        QuantMatrix w = randomQuantMatrix(4, vocab, d, rng, 0.5f);
        auto hidden = randomHalves(d + 64, rng, 3.0f);
        auto norm = randomBF16(d, rng, 1.0f, 0.2f);
        ComputeBufferRef wb = bufferOf(w.blob()), hb = bufferOf(hidden), nb = bufferOf(norm),
                         out = zeroBuffer(4);
        // 128 bytes is 64 FP16 values, which is why the reference below drops the first 64 entries
        // of hidden.
        const int64_t hiddenOffset = 128; // the prefill passes a row offset
        auto once = [&](MetalContext& on) {
            run(on, [&](CommandBuffer& cb) {
                // Weights, scales and biases come from one blob at different byte offsets, so the
                // same buffer is bound three times.
                head.encodeGreedyDecode(cb, hb, hiddenOffset, nb, 0, wb, 0, wb,
                                        static_cast<int64_t>(w.scalesOffset()), wb,
                                        static_cast<int64_t>(w.biasesOffset()), out, d, vocab, 1e-6f);
            });
            return read<uint32_t>(out, 1)[0];
        };
        const uint32_t token = once(ctx);
        std::vector<float> x = halvesToFloats(hidden);
        x.erase(x.begin(), x.begin() + 64);
        std::vector<float> nw(d);
        for (uint32_t i = 0; i < d; ++i)
            nw[i] = bfloat16ToFloat(norm[i]);
        // Reference RMS norm: mean square over d plus the kernel's epsilon 1e-6, then scaling by
        // the bf16 weights and rounding to FP16 before the projection.
        double ms = 0.0;
        for (float v : x)
            ms += double(v) * v;
        const double inv = 1.0 / std::sqrt(ms / d + 1e-6);
        std::vector<float> normed(d);
        for (uint32_t i = 0; i < d; ++i)
            normed[i] = halfToFloat(floatToHalf(float(x[i] * inv * nw[i])));
        const auto logits = reference::gemv(w, normed);
        std::vector<uint32_t> order(vocab);
        for (uint32_t i = 0; i < vocab; ++i)
            order[i] = i;
        std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return logits[a] > logits[b]; });
        // Requiring a 1e-3 gap between the two best logits keeps rounding differences from
        // changing the argmax; a vocabulary of 1 has no runner-up to compare.
        if (vocab > 1) {
            ASSERT_GT(logits[order[0]] - logits[order[1]], 1e-3) << "near tie";
        }
        EXPECT_EQ(token, order[0]) << "vocab " << vocab;
        // The same encode on a one-thread context must give the same token.
        EXPECT_EQ(once(context(1)), token);
    }
}

TEST(LMHeadChainInt4DeathTest, RefusesShapesBeyondItsBuffers) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MetalContext& ctx = context();
    // Built for width 256 and vocabulary 1000, the head must abort for widths 320 and 96, for
    // vocabulary 1001, and for a weight offset of 1 byte, each with the named message.
    LMHeadChainInt4 head(ctx, 256, 1000);
    ComputeBufferRef b = zeroBuffer(1 << 16);
    auto cb = ctx.queue()->commandBuffer();
    EXPECT_DEATH(head.encodeGreedyDecode(*cb, b, 0, b, 0, b, 0, b, 0, b, 0, b, 320, 10, 1e-6f), "width");
    EXPECT_DEATH(head.encodeGreedyDecode(*cb, b, 0, b, 0, b, 0, b, 0, b, 0, b, 96, 10, 1e-6f), "width");
    EXPECT_DEATH(head.encodeGreedyDecode(*cb, b, 0, b, 0, b, 0, b, 0, b, 0, b, 256, 1001, 1e-6f),
                 "vocabulary");
    EXPECT_DEATH(head.encodeGreedyDecode(*cb, b, 0, b, 0, b, 1, b, 0, b, 0, b, 256, 10, 1e-6f), "offsets");
}

TEST(LogitSoftcapSoftmaxTest, MatchesReferenceOverTheWholeVocabulary) {
    MetalContext& ctx = context();
    LogitSoftcapSoftmax softmax(ctx);
    // The full 262144 entries, 1000, and a single entry whose probability must come out as 1.
    for (uint32_t vocab : {262144u, 1000u, 1u}) {
        std::mt19937 rng(vocab);
        auto logits = randomHalves(vocab, rng, 8.0f);
        ComputeBufferRef lb = bufferOf(logits), pb = zeroBuffer(2ull * vocab);
        run(ctx, [&](CommandBuffer& cb) { softmax.encode(cb, lb, pb, vocab, 30.0f); });
        std::vector<double> capped(vocab), want(vocab);
        // Double-precision reference: cap each logit as 30 tanh(x / 30), subtract the maximum,
        // exponentiate and normalize; the kernel's FP16 output must be near it at every entry.
        double m = -INFINITY, z = 0.0;
        for (uint32_t i = 0; i < vocab; ++i)
            m = std::max(m, capped[i] = 30.0 * std::tanh(halfToFloat(logits[i]) / 30.0));
        for (uint32_t i = 0; i < vocab; ++i)
            z += std::exp(capped[i] - m);
        for (uint32_t i = 0; i < vocab; ++i)
            want[i] = std::exp(capped[i] - m) / z;
        const auto got = read<uint16_t>(pb, vocab);
        EXPECT_TRUE(nearAll(halvesToFloats(got), want)) << vocab;
        // Re-running on a two-thread context must reproduce the FP16 output bit for bit.
        run(context(2), [&](CommandBuffer& cb) { softmax.encode(cb, lb, pb, vocab, 30.0f); });
        EXPECT_EQ(read<uint16_t>(pb, vocab), got);
    }
}

// The position is fixed at 7, so only the seed varies between draws made through this helper.
uint32_t sampleOnce(const Sample& sample, const ComputeBufferRef& probs, uint32_t vocab, float temperature,
                    uint32_t topK, float topP, uint64_t seed) {
    ComputeBufferRef out = zeroBuffer(4);
    run(context(),
        [&](CommandBuffer& cb) { sample.encode(cb, probs, out, vocab, temperature, topK, topP, seed, 7); });
    return read<uint32_t>(out, 1)[0];
}

ComputeBufferRef probsBuffer(const std::vector<float>& p) {
    std::vector<uint16_t> h(p.size());
    for (size_t i = 0; i < p.size(); ++i)
        h[i] = floatToHalf(p[i]);
    return bufferOf(h);
}

TEST(SampleKernelTest, TemperatureZeroTopKAndTopP) {
    MetalContext& ctx = context();
    Sample sample(ctx);
    // Temperature 0: the most probable entry, the lower index on a tie.
    ComputeBufferRef tie = probsBuffer({0.1f, 0.4f, 0.1f, 0.4f});
    // Passing top-k 64 does not change the greedy result.
    EXPECT_EQ(sampleOnce(sample, tie, 4, 0.0f, 64, 1.0f, 123), 1u);

    ComputeBufferRef p = probsBuffer({0.1f, 0.6f, 0.3f, 0.0f});
    std::map<uint32_t, int> counts;
    // Top-k 0 and top-p 1.0 keep the whole distribution, so 3000 seeds should land near 0.6, 0.3
    // and 0.1 and never on the zero entry.
    for (uint64_t seed = 0; seed < 3000; ++seed)
        ++counts[sampleOnce(sample, p, 4, 1.0f, 0, 1.0f, seed)];
    EXPECT_EQ(counts.count(3), 0u) << "a zero-probability entry was drawn";
    EXPECT_NEAR(counts[1] / 3000.0, 0.6, 0.04);
    EXPECT_NEAR(counts[2] / 3000.0, 0.3, 0.04);
    EXPECT_NEAR(counts[0] / 3000.0, 0.1, 0.03);
    for (uint64_t seed = 0; seed < 200; ++seed) {
        EXPECT_EQ(sampleOnce(sample, p, 4, 1.0f, 0, 0.5f, seed), 1u); // top-p keeps the first entry only
        // Top-p 0.85 is first reached by 0.6 + 0.3 = 0.9, which keeps indices 1 and 2; top-k 2
        // keeps the same two, so index 0 never appears.
        EXPECT_NE(sampleOnce(sample, p, 4, 1.0f, 0, 0.85f, seed), 0u);
        EXPECT_NE(sampleOnce(sample, p, 4, 1.0f, 2, 1.0f, seed), 0u); // top-k 2
    }
    // A low temperature sharpens toward the most probable entry.
    int top = 0;
    // At temperature 0.1 the weights go as p^10: relative to 0.6, index 2 gets 0.5^10 ≈ 0.001 and
    // index 0 far less, so almost all 500 draws should be index 1.
    for (uint64_t seed = 0; seed < 500; ++seed)
        top += sampleOnce(sample, p, 4, 0.1f, 0, 1.0f, seed) == 1;
    EXPECT_GT(top, 490);
}

TEST(SampleTopK64Test, SizesAndVocabularyLimits) {
    MetalContext& ctx = context();
    // For 262144 entries, stage1Count is 64 × 256 and stage2Count is 64 × 16, and the expected
    // 139264 equals 8 × (16384 + 1024).
    SampleTopK64 full(ctx, 262144);
    EXPECT_EQ(full.stage1Groups, 256u);
    EXPECT_EQ(full.stage1Count, 16384u);
    EXPECT_EQ(full.stage2Groups, 16u);
    EXPECT_EQ(full.stage2Count, 1024u);
    EXPECT_EQ(full.scratchBytes, 139264u);
    SampleTopK64 one(ctx, 1);
    EXPECT_EQ(one.stage1Groups, 1u);
    EXPECT_EQ(one.stage2Groups, 1u);
    // 0, one past 262144, and -1 must all throw, and the description embeds the rejected value.
    for (int64_t vocab : {0, 262145, -1}) {
        try {
            SampleTopK64 bad(ctx, vocab);
            ADD_FAILURE() << vocab;
        } catch (const SampleTopK64Error& e) {
            EXPECT_EQ(e, SampleTopK64Error::unsupportedVocabulary(vocab));
            EXPECT_EQ(e.description(), "unsupportedVocabulary(" + std::to_string(vocab) + ")");
        }
    }
}

TEST(SampleTopK64Test, DrawsTheSameTokenAsTheGeneralSamplerWithTopK64) {
    MetalContext& ctx = context();
    Sample sample(ctx);
    LogitSoftcapSoftmax softmax(ctx);
    // At 40 and 1 entries, k = 64 keeps every entry; at 262144 and 5000 the cut itself is
    // exercised.
    for (uint32_t vocab : {262144u, 5000u, 40u, 1u}) {
        SampleTopK64 topk(ctx, vocab);
        std::mt19937 rng(vocab);
        auto logits = randomHalves(vocab, rng, 4.0f);
        ComputeBufferRef lb = bufferOf(logits), probs = zeroBuffer(2ull * vocab), out = zeroBuffer(4);
        run(ctx, [&](CommandBuffer& cb) { softmax.encode(cb, lb, probs, vocab, 30.0f); });
        std::set<uint32_t> seen;
        // 40 seeds × 2 top-p values × 2 temperatures = 160 draws per vocabulary, each compared
        // with the general kernel at k = 64 on the same probabilities and seed.
        for (uint64_t seed = 1; seed <= 40; ++seed) {
            for (float topP : {1.0f, 0.9f}) {
                for (float temperature : {1.0f, 0.7f}) {
                    run(ctx,
                        [&](CommandBuffer& cb) { topk.encode(cb, probs, out, temperature, topP, seed); });
                    const uint32_t got = read<uint32_t>(out, 1)[0];
                    ASSERT_EQ(got, sampleOnce(sample, probs, vocab, temperature, 64, topP, seed))
                        << "vocab " << vocab << " seed " << seed;
                    seen.insert(got);
                }
            }
        }
        // Small vocabularies can concentrate on few tokens, so seed dependence is checked only
        // above 100 entries.
        if (vocab > 100) {
            EXPECT_GT(seen.size(), 3u) << "the draw does not depend on the seed";
        }
    }
}

// Top-k keeps exactly the k first entries in candidate order (larger probability, then lower
// index), also when many entries tie at the cut and when zeros, negative values and NaN (which no
// softmax writes) are present.
TEST(SampleKernelTest, TopKCutsTiesByLowerIndex) {
    // (i × 7) mod 4 cycles through the four levels, so each level holds 750 entries, and the 0.004
    // level sits at every index divisible by 4; for any k up to 750 the cut falls inside one tie.
    std::vector<uint16_t> probs(3000);
    const float levels[] = {0.004f, 0.002f, 0.001f, 0.0f};
    for (size_t i = 0; i < probs.size(); ++i)
        probs[i] = floatToHalf(levels[(i * 7) % 4]);
    probs[5] = 0xFE00;             // NaN
    probs[9] = floatToHalf(-1.0f); // negative
    std::vector<size_t> order(probs.size());
    std::iota(order.begin(), order.end(), 0);
    // NaN and negative values count as 0, like the zero level, and stable_sort keeps lower indices
    // first within each tie.
    auto value = [&](size_t i) {
        const float v = halfToFloat(probs[i]);
        return std::isnan(v) || v < 0 ? 0.0f : v;
    };
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return value(a) > value(b); });
    for (uint32_t k : {1u, 5u, 64u, 100u, 256u, 800u}) {
        std::set<uint32_t> expected(order.begin(), order.begin() + k), drawn;
        // Temperature 1000 makes the weights nearly equal: 0.002 relative to 0.004 becomes
        // 0.5^(1/1000) ≈ 0.9993.
        for (uint64_t seed = 0; seed < 4000; ++seed)
            drawn.insert(kmath::sampleProbabilities(probs.data(), 3000, 1000.0f, k, 1.0f, seed));
        EXPECT_TRUE(std::includes(expected.begin(), expected.end(), drawn.begin(), drawn.end())) << k;
        // Equality is asserted only up to k = 256. With 800 kept entries and 4000 draws, each
        // entry is missed with chance about e^-5, so roughly 5 misses are expected and only
        // inclusion is checked.
        if (k <= 256) {
            EXPECT_EQ(drawn, expected) << k; // a hot draw over equal weights reaches every kept entry
        }
    }
    // The greedy draw: the first of the largest.
    EXPECT_EQ(kmath::sampleProbabilities(probs.data(), 3000, 0.0f, 0, 1.0f, 1), order[0]);
}

// The nucleus draw sorts only as much of the distribution as it needs. Reference: sort it all,
// then cut the nucleus (weights relative to the best candidate, the total summed in the given
// order) and draw from it. They must agree exactly, for a nucleus inside the first round, across
// several rounds, and nearly the whole (flat) distribution, with ties on values.
uint32_t nucleusBySortingEverything(std::vector<kmath::Candidate> candidates, float temperature, float topP,
                                    uint64_t seed) {
    // first is the best candidate under candidateBefore; weights are relative to its value, and
    // the pow is skipped at temperature 1.
    const kmath::Candidate first =
        *std::min_element(candidates.begin(), candidates.end(), kmath::candidateBefore);
    auto weight = [&](const kmath::Candidate& c) {
        return temperature == 1.0f ? c.value / first.value
                                   : std::pow(c.value / first.value, 1.0f / temperature);
    };
    // The total is summed in the shuffled input order, before sorting, because float addition
    // depends on order and the two draws must agree exactly.
    float total = 0.0f;
    for (const auto& c : candidates)
        total += weight(c);
    std::sort(candidates.begin(), candidates.end(), kmath::candidateBefore);
    float running = 0.0f;
    // The nucleus is the shortest sorted prefix whose running weight reaches topP × total.
    for (size_t i = 0; i < candidates.size(); ++i) {
        running += weight(candidates[i]);
        if (running >= topP * total) {
            candidates.resize(i + 1);
            break;
        }
    }
    // Top-p 1.0 here because the nucleus has already been cut.
    return kmath::drawFromSorted(candidates, temperature, 1.0f, seed);
}

TEST(NucleusDrawTest, EqualsTheDrawFromAFullySortedDistribution) {
    std::mt19937 rng(5);
    for (size_t count : {100u, 5000u, 40000u}) {
        for (bool flat : {false, true}) {
            std::vector<kmath::Candidate> all;
            std::exponential_distribution<float> peaked(0.02f);
            // Flat mode draws integer levels from 1 to 50, while peaked mode gives 1 plus a
            // product of two exponential samples.
            std::uniform_int_distribution<int> level(1, 50); // few distinct values: many ties
            for (uint32_t i = 0; i < count; ++i)
                all.push_back({flat ? static_cast<float>(level(rng)) : 1.0f + peaked(rng) * peaked(rng), i});
            for (float topP : {0.2f, 0.9f, 0.999f}) {
                for (float temperature : {1.0f, 0.8f}) {
                    for (uint64_t seed : {1u, 99u}) {
                        // Shuffling before every case changes the input order, and with it the
                        // summation order that both sides must share.
                        std::shuffle(all.begin(), all.end(), rng);
                        // drawNucleus gets its own copy, so whatever it does to its vector leaves
                        // all in the shuffled order for the reference.
                        std::vector<kmath::Candidate> scratch = all;
                        EXPECT_EQ(kmath::drawNucleus(scratch, temperature, topP, seed),
                                  nucleusBySortingEverything(all, temperature, topP, seed))
                            << count << (flat ? " flat" : " peaked") << " topP " << topP;
                    }
                }
            }
        }
    }
}

} // namespace
} // namespace morva
