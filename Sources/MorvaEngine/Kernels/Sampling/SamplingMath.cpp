#include "MorvaEngine/Kernels/Sampling/SamplingMath.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "MorvaEngine/Kernels/Primitives/KernelMath.hpp"

namespace morva::kmath {

std::uint32_t reduceRowSummaries(const RowSummary* summaries, std::uint32_t count) noexcept {
    Candidate best{-std::numeric_limits<float>::infinity(), kNoCandidate};
    for (std::uint32_t i = 0; i < count; ++i) {
        Candidate c{summaries[i].logit, summaries[i].row};
        if (std::isnan(c.value))
            continue;
        if (best.index == kNoCandidate || candidateBefore(c, best))
            best = c;
    }
    return best.index == kNoCandidate ? 0 : best.index;
}

namespace {
inline float capped(std::uint16_t logit, float cap) noexcept {
    return cap * std::tanh(halfToFloat(logit) / cap);
}
} // namespace

float softcapBlockMax(const std::uint16_t* logits, std::uint32_t begin, std::uint32_t end,
                      float cap) noexcept {
    float m = -std::numeric_limits<float>::infinity();
    for (std::uint32_t i = begin; i < end; ++i)
        m = std::max(m, capped(logits[i], cap));
    return m;
}

float softcapBlockSum(const std::uint16_t* logits, std::uint32_t begin, std::uint32_t end, float cap,
                      float globalMax) noexcept {
    float s = 0.0f;
    for (std::uint32_t i = begin; i < end; ++i)
        s += std::exp(capped(logits[i], cap) - globalMax);
    return s;
}

void softcapBlockWrite(const std::uint16_t* logits, std::uint16_t* probs, std::uint32_t begin,
                       std::uint32_t end, float cap, float globalMax, float inverseSum) noexcept {
    for (std::uint32_t i = begin; i < end; ++i)
        probs[i] = floatToHalf(std::exp(capped(logits[i], cap) - globalMax) * inverseSum);
}

void softcapSoftmax(const std::uint16_t* logits, std::uint16_t* probs, std::uint32_t vocab, float cap) {
    const std::uint32_t blocks = (vocab + kSoftmaxBlock - 1) / kSoftmaxBlock;
    float m = -std::numeric_limits<float>::infinity();
    for (std::uint32_t b = 0; b < blocks; ++b)
        m = std::max(
            m, softcapBlockMax(logits, b * kSoftmaxBlock, std::min(vocab, (b + 1) * kSoftmaxBlock), cap));
    float s = 0.0f;
    for (std::uint32_t b = 0; b < blocks; ++b)
        s += softcapBlockSum(logits, b * kSoftmaxBlock, std::min(vocab, (b + 1) * kSoftmaxBlock), cap, m);
    const float inv = 1.0f / s;
    for (std::uint32_t b = 0; b < blocks; ++b)
        softcapBlockWrite(logits, probs, b * kSoftmaxBlock, std::min(vocab, (b + 1) * kSoftmaxBlock), cap, m,
                          inv);
}

namespace {
template <typename Get>
void top64Impl(Get get, std::uint32_t n, float* outValues, std::uint32_t* outIndices) {
    // A sorted list of at most 64; most entries fail the test against the current 64th.
    Candidate kept[64];
    std::uint32_t count = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        Candidate c = get(i);
        if (c.index == kNoCandidate || std::isnan(c.value))
            continue;
        if (count == 64 && !candidateBefore(c, kept[63]))
            continue;
        std::uint32_t at = count < 64 ? count++ : 63;
        while (at > 0 && candidateBefore(c, kept[at - 1])) {
            kept[at] = kept[at - 1];
            --at;
        }
        kept[at] = c;
    }
    for (std::uint32_t k = 0; k < 64; ++k) {
        outValues[k] = k < count ? kept[k].value : -1.0f;
        outIndices[k] = k < count ? kept[k].index : kNoCandidate;
    }
}
} // namespace

void top64(const float* values, const std::uint32_t* indices, std::uint32_t n, float* outValues,
           std::uint32_t* outIndices) {
    top64Impl([&](std::uint32_t i) { return Candidate{values[i], indices[i]}; }, n, outValues, outIndices);
}

void top64Half(const std::uint16_t* probs, std::uint32_t firstIndex, std::uint32_t n, float* outValues,
               std::uint32_t* outIndices) {
    top64Impl(
        [&](std::uint32_t i) {
            return Candidate{halfToFloat(probs[i]), firstIndex + i};
        },
        n, outValues, outIndices);
}

float uniformFromSeed(std::uint64_t seed) noexcept {
    std::uint64_t z = seed + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<float>(z >> 40) * (1.0f / 16777216.0f);
}

std::uint32_t drawFromSorted(const std::vector<Candidate>& sorted, float temperature, float topP,
                             std::uint64_t seed) {
    if (sorted.empty())
        return 0;
    const float top = sorted.front().value;
    if (!(top > 0.0f))
        return sorted.front().index;
    const float exponent = temperature > 0.0f ? 1.0f / temperature : 1.0f;
    std::vector<float> weights(sorted.size());
    float total = 0.0f;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        weights[i] = sorted[i].value > 0.0f ? std::pow(sorted[i].value / top, exponent) : 0.0f;
        total += weights[i];
    }
    // Smallest prefix whose share of the mass reaches topP (at least one candidate).
    std::size_t kept = sorted.size();
    if (topP < 1.0f) {
        float running = 0.0f;
        for (std::size_t i = 0; i < sorted.size(); ++i) {
            running += weights[i];
            if (running >= topP * total) {
                kept = i + 1;
                break;
            }
        }
    }
    float keptMass = 0.0f;
    for (std::size_t i = 0; i < kept; ++i)
        keptMass += weights[i];
    const float target = uniformFromSeed(seed) * keptMass;
    float running = 0.0f;
    for (std::size_t i = 0; i < kept; ++i) {
        running += weights[i];
        if (target < running)
            return sorted[i].index;
    }
    // Rounding left the target at the very end: the last candidate with mass.
    for (std::size_t i = kept; i-- > 0;)
        if (weights[i] > 0.0f)
            return sorted[i].index;
    return sorted.front().index;
}

std::uint32_t sampleProbabilities(const std::uint16_t* probs, std::uint32_t vocab, float temperature,
                                  std::uint32_t topK, float topP, std::uint64_t seed) {
    if (vocab == 0)
        return 0;
    if (!(temperature > 0.0f)) {
        Candidate best{halfToFloat(probs[0]), 0};
        for (std::uint32_t i = 1; i < vocab; ++i) {
            Candidate c{halfToFloat(probs[i]), i};
            if (candidateBefore(c, best) || std::isnan(best.value))
                best = c;
        }
        return best.index;
    }
    if (topK >= 1 && topK <= 64) {
        // The first 64 in candidate order, found block by block (most entries fail one comparison
        // against the current 64th), then merged; their first topK with positive mass are drawn from.
        std::vector<float> blockValues;
        std::vector<std::uint32_t> blockIndices;
        for (std::uint32_t begin = 0; begin < vocab; begin += 16384) {
            const std::uint32_t count = std::min<std::uint32_t>(16384, vocab - begin);
            blockValues.resize(blockValues.size() + 64);
            blockIndices.resize(blockIndices.size() + 64);
            top64Half(probs + begin, begin, count, blockValues.data() + blockValues.size() - 64,
                      blockIndices.data() + blockIndices.size() - 64);
        }
        float values[64];
        std::uint32_t indices[64];
        top64(blockValues.data(), blockIndices.data(), static_cast<std::uint32_t>(blockValues.size()), values,
              indices);
        std::vector<Candidate> sorted;
        for (std::uint32_t k = 0; k < topK; ++k)
            if (indices[k] != kNoCandidate && values[k] > 0.0f)
                sorted.push_back({values[k], indices[k]});
        if (sorted.empty())
            return 0;
        return drawFromSorted(sorted, temperature, topP, seed);
    }
    std::vector<Candidate> candidates;
    candidates.reserve(4096);
    for (std::uint32_t i = 0; i < vocab; ++i) {
        float p = halfToFloat(probs[i]);
        if (p > 0.0f)
            candidates.push_back({p, i});
    }
    if (candidates.empty())
        return 0;
    if (topK != 0 && topK < candidates.size()) {
        std::nth_element(candidates.begin(), candidates.begin() + topK, candidates.end(), candidateBefore);
        candidates.resize(topK);
    }
    return drawNucleus(candidates, temperature, topP, seed);
}

std::uint32_t drawNucleus(std::vector<Candidate>& candidates, float temperature, float topP,
                          std::uint64_t seed) {
    if (candidates.empty())
        return 0;
    const Candidate first = *std::min_element(candidates.begin(), candidates.end(), candidateBefore);
    const float exponent = temperature > 0.0f ? 1.0f / temperature : 1.0f;
    auto weight = [&](const Candidate& c) {
        return exponent == 1.0f ? c.value / first.value : std::pow(c.value / first.value, exponent);
    };
    if (topP >= 1.0f) {
        // No nucleus: the draw may walk the candidates in any fixed order; index order needs no sort.
        std::sort(candidates.begin(), candidates.end(),
                  [](const Candidate& a, const Candidate& b) { return a.index < b.index; });
        float total = 0.0f;
        for (const Candidate& c : candidates)
            total += weight(c);
        const float target = uniformFromSeed(seed) * total;
        float running = 0.0f;
        for (const Candidate& c : candidates) {
            running += weight(c);
            if (target < running)
                return c.index;
        }
        return first.index;
    }
    // The nucleus is usually a small head of the distribution: sort a growing prefix until its
    // mass reaches topP of the whole. Each round moves the next-best candidates to the front with
    // a linear selection over the rest and sorts only them, so even a flat distribution (whose
    // nucleus is most of the vocabulary) costs one sort of the nucleus plus a few linear passes.
    float total = 0.0f;
    for (const Candidate& c : candidates)
        total += weight(c);
    const auto at = [&](std::size_t i) { return candidates.begin() + static_cast<std::ptrdiff_t>(i); };
    float running = 0.0f;
    std::size_t sorted = 0, prefix = std::min<std::size_t>(256, candidates.size());
    for (;;) {
        if (prefix < candidates.size())
            std::nth_element(at(sorted), at(prefix), candidates.end(), candidateBefore);
        std::sort(at(sorted), at(prefix), candidateBefore);
        for (std::size_t i = sorted; i < prefix; ++i) {
            running += weight(candidates[i]);
            if (running >= topP * total) {
                std::vector<Candidate> kept(candidates.begin(), at(i + 1));
                return drawFromSorted(kept, temperature, 1.0f, seed);
            }
        }
        if (prefix == candidates.size())
            break;
        sorted = prefix;
        prefix = std::min(candidates.size(), prefix * 8);
    }
    return drawFromSorted(candidates, temperature, 1.0f, seed);
}

} // namespace morva::kmath
