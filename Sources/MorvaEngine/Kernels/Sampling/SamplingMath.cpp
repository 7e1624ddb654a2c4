#include "MorvaEngine/Kernels/Sampling/SamplingMath.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <immintrin.h>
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

// exp(x) for the softmax: Cody-Waite reduction and a degree-6 polynomial (Cephes' expf), a few ulp
// from the true value, far below what the FP16 probabilities keep. The vector form runs the same
// float operations in the same order, so both give identical bits.
constexpr float kExpHigh = 88.3762626647949f, kExpLow = -87.3365447504019f;
constexpr float kLog2e = 1.44269504088896341f, kLn2Hi = 0.693359375f, kLn2Lo = -2.12194440e-4f;
constexpr float kP0 = 1.9875691500e-4f, kP1 = 1.3981999507e-3f, kP2 = 8.3334519073e-3f,
                kP3 = 4.1665795894e-2f, kP4 = 1.6666665459e-1f, kP5 = 5.0000001201e-1f;
// tanh(y) is 1 in float past this, so the exp below never overflows.
constexpr float kTanhLimit = 9.0f;

inline float expScalar(float x) noexcept {
    x = std::min(std::max(x, kExpLow), kExpHigh);
    const float n = std::nearbyint(x * kLog2e);
    x = std::fma(n, -kLn2Hi, x);
    x = std::fma(n, -kLn2Lo, x);
    float y = std::fma(kP0, x, kP1);
    y = std::fma(y, x, kP2);
    y = std::fma(y, x, kP3);
    y = std::fma(y, x, kP4);
    y = std::fma(y, x, kP5);
    y = std::fma(y, x * x, x) + 1.0f;
    const std::uint32_t bits = static_cast<std::uint32_t>(static_cast<std::int32_t>(n) + 127) << 23;
    float scale;
    std::memcpy(&scale, &bits, 4);
    return y * scale;
}

inline __m256 expVector(__m256 x) noexcept {
    x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(kExpLow)), _mm256_set1_ps(kExpHigh));
    const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(kLog2e)),
                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    x = _mm256_fmadd_ps(n, _mm256_set1_ps(-kLn2Hi), x);
    x = _mm256_fmadd_ps(n, _mm256_set1_ps(-kLn2Lo), x);
    __m256 y = _mm256_fmadd_ps(_mm256_set1_ps(kP0), x, _mm256_set1_ps(kP1));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(kP2));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(kP3));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(kP4));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(kP5));
    y = _mm256_add_ps(_mm256_fmadd_ps(y, _mm256_mul_ps(x, x), x), _mm256_set1_ps(1.0f));
    const __m256i bits =
        _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(y, _mm256_castsi256_ps(bits));
}

// cap * tanh(x / cap) = cap * (e - 1) / (e + 1) with e = exp(2 x / cap).
inline float softcapScalar(float x, float cap) noexcept {
    if (!(cap > 0.0f))
        return x;
    const float y = std::min(std::max(x / cap, -kTanhLimit), kTanhLimit);
    const float e = expScalar(y + y);
    return cap * ((e - 1.0f) / (e + 1.0f));
}

inline __m256 softcapVector(__m256 x, float cap) noexcept {
    if (!(cap > 0.0f))
        return x;
    const __m256 limit = _mm256_set1_ps(kTanhLimit);
    const __m256 y = _mm256_min_ps(
        _mm256_max_ps(_mm256_div_ps(x, _mm256_set1_ps(cap)), _mm256_sub_ps(_mm256_setzero_ps(), limit)),
        limit);
    const __m256 e = expVector(_mm256_add_ps(y, y));
    const __m256 one = _mm256_set1_ps(1.0f);
    return _mm256_mul_ps(_mm256_set1_ps(cap), _mm256_div_ps(_mm256_sub_ps(e, one), _mm256_add_ps(e, one)));
}

inline __m256 loadHalves(const std::uint16_t* p) noexcept {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

} // namespace

float softcapped(float x, float cap) noexcept {
    return softcapScalar(x, cap);
}

float halfBlockMax(const std::uint16_t* logits, std::uint32_t begin, std::uint32_t end) noexcept {
    // max_ps returns its second operand when either is NaN: NaN logits never win.
    __m256 best = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
    std::uint32_t i = begin;
    for (; i + 8 <= end; i += 8)
        best = _mm256_max_ps(loadHalves(logits + i), best);
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, best);
    float m = lanes[0];
    for (int lane = 1; lane < 8; ++lane)
        m = lanes[lane] > m ? lanes[lane] : m;
    for (; i < end; ++i) {
        const float v = halfToFloat(logits[i]);
        m = v > m ? v : m;
    }
    return m;
}

float softcapBlockExp(const std::uint16_t* logits, float* exps, std::uint32_t begin, std::uint32_t end,
                      float cap, float cappedMax) noexcept {
    const __m256 top = _mm256_set1_ps(cappedMax);
    __m256 sums = _mm256_setzero_ps();
    std::uint32_t i = begin;
    for (; i + 8 <= end; i += 8) {
        const __m256 e = expVector(_mm256_sub_ps(softcapVector(loadHalves(logits + i), cap), top));
        _mm256_storeu_ps(exps + i, e);
        sums = _mm256_add_ps(sums, e);
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, sums);
    float sum = 0.0f;
    for (float lane : lanes)
        sum += lane;
    for (; i < end; ++i) {
        exps[i] = expScalar(softcapScalar(halfToFloat(logits[i]), cap) - cappedMax);
        sum += exps[i];
    }
    return sum;
}

void scaleToHalf(const float* exps, std::uint16_t* probs, std::uint32_t begin, std::uint32_t end,
                 float inverseSum) noexcept {
    const __m256 scale = _mm256_set1_ps(inverseSum);
    std::uint32_t i = begin;
    for (; i + 8 <= end; i += 8)
        _mm_storeu_si128(
            reinterpret_cast<__m128i*>(probs + i),
            _mm256_cvtps_ph(_mm256_mul_ps(_mm256_loadu_ps(exps + i), scale), _MM_FROUND_TO_NEAREST_INT));
    for (; i < end; ++i)
        probs[i] = floatToHalf(exps[i] * inverseSum);
}

void softcapSoftmax(const std::uint16_t* logits, std::uint16_t* probs, std::uint32_t vocab, float cap) {
    const std::uint32_t blocks = (vocab + kSoftmaxBlock - 1) / kSoftmaxBlock;
    auto blockEnd = [&](std::uint32_t b) { return std::min(vocab, (b + 1) * kSoftmaxBlock); };
    float m = -std::numeric_limits<float>::infinity();
    for (std::uint32_t b = 0; b < blocks; ++b) {
        const float v = halfBlockMax(logits, b * kSoftmaxBlock, blockEnd(b));
        m = v > m ? v : m;
    }
    const float cappedMax = softcapped(m, cap);
    std::vector<float> exps(vocab);
    float s = 0.0f;
    for (std::uint32_t b = 0; b < blocks; ++b)
        s += softcapBlockExp(logits, exps.data(), b * kSoftmaxBlock, blockEnd(b), cap, cappedMax);
    const float inv = 1.0f / s;
    for (std::uint32_t b = 0; b < blocks; ++b)
        scaleToHalf(exps.data(), probs, b * kSoftmaxBlock, blockEnd(b), inv);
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

namespace {

// Non-negative FP16 values order as their bits do. A probability's key is its bits, with NaN and
// negative values (which no softmax writes) counted as 0; only keys above 0 are candidates.
constexpr std::uint16_t kInfinityKey = 0x7C00;
inline std::uint16_t probabilityKey(std::uint16_t bits) noexcept {
    return bits <= kInfinityKey ? bits : 0;
}

inline __m256i probabilityKeys(const std::uint16_t* p) noexcept {
    const __m256i bits = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    // As signed 16-bit values, the keys are 0 ... 0x7C00; NaN lies above, negative values below 0.
    const __m256i invalid = _mm256_or_si256(_mm256_cmpgt_epi16(bits, _mm256_set1_epi16(kInfinityKey)),
                                            _mm256_cmpgt_epi16(_mm256_setzero_si256(), bits));
    return _mm256_andnot_si256(invalid, bits);
}

// The `topK` first candidates (larger key first, then lower index), found by histograms of the
// keys' high and low bytes instead of ordering the vocabulary; returned in that order when
// `inOrder`, else in index order.
std::vector<Candidate> topCandidates(const std::uint16_t* probs, std::uint32_t vocab, std::uint32_t topK,
                                     bool inOrder = true) {
    std::uint32_t high[256] = {};
    for (std::uint32_t i = 0; i < vocab; ++i)
        ++high[probabilityKey(probs[i]) >> 8];
    std::uint32_t above = 0;
    int thresholdHigh = 0x7C;
    for (; thresholdHigh > 0 && above + high[thresholdHigh] < topK; --thresholdHigh)
        above += high[thresholdHigh];
    std::uint32_t low[256] = {};
    for (std::uint32_t i = 0; i < vocab; ++i) {
        const std::uint16_t key = probabilityKey(probs[i]);
        if (key >> 8 == thresholdHigh)
            ++low[key & 0xFF];
    }
    int thresholdLow = 0xFF;
    for (; thresholdLow > (thresholdHigh == 0 ? 1 : 0) && above + low[thresholdLow] < topK; --thresholdLow)
        above += low[thresholdLow];
    const auto threshold = static_cast<std::uint16_t>(thresholdHigh << 8 | thresholdLow);
    std::uint32_t atThreshold = topK - std::min(above, topK); // ties at the threshold, lowest index first
    std::vector<Candidate> kept;
    kept.reserve(topK);
    for (std::uint32_t i = 0; i < vocab; ++i) {
        const std::uint16_t key = probabilityKey(probs[i]);
        if (key > threshold || (key == threshold && key != 0 && atThreshold > 0 && atThreshold--))
            kept.push_back({halfToFloat(key), i});
    }
    if (inOrder)
        std::sort(kept.begin(), kept.end(),
                  [](const Candidate& a, const Candidate& b) { return candidateBefore(a, b); });
    return kept;
}

} // namespace

void top64Half(const std::uint16_t* probs, std::uint32_t firstIndex, std::uint32_t n, float* outValues,
               std::uint32_t* outIndices) {
    // The stages after this one order the candidates themselves.
    const std::vector<Candidate> best = topCandidates(probs, n, 64, false);
    for (std::uint32_t k = 0; k < 64; ++k) {
        outValues[k] = k < best.size() ? best[k].value : -1.0f;
        outIndices[k] = k < best.size() ? firstIndex + best[k].index : kNoCandidate;
    }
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

namespace {

// The first entry with the largest key.
std::uint32_t argmaxKey(const std::uint16_t* probs, std::uint32_t vocab) noexcept {
    __m256i best = _mm256_setzero_si256();
    std::uint32_t i = 0;
    for (; i + 16 <= vocab; i += 16)
        best = _mm256_max_epu16(best, probabilityKeys(probs + i));
    alignas(32) std::uint16_t lanes[16];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), best);
    std::uint16_t top = 0;
    for (std::uint16_t lane : lanes)
        top = std::max(top, lane);
    for (std::uint32_t j = i; j < vocab; ++j)
        top = std::max(top, probabilityKey(probs[j]));
    const __m256i wanted = _mm256_set1_epi16(static_cast<short>(top));
    for (i = 0; i + 16 <= vocab; i += 16) {
        const auto hits = static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi16(probabilityKeys(probs + i), wanted)));
        if (hits != 0)
            return i + static_cast<std::uint32_t>(__builtin_ctz(hits)) / 2;
    }
    for (; i < vocab; ++i)
        if (probabilityKey(probs[i]) == top)
            return i;
    return 0;
}

// A draw over the whole vocabulary without a nucleus: weights (p / p_max)^(1 / temperature),
// computed in log space once per distinct probability value, summed by value, then walked in
// index order.
std::uint32_t drawWholeVocabulary(const std::uint16_t* probs, std::uint32_t vocab, float temperature,
                                  std::uint64_t seed) {
    thread_local std::vector<std::uint32_t> counts;
    thread_local std::vector<double> weights;
    counts.assign(kInfinityKey + 1, 0);
    weights.resize(kInfinityKey + 1);
    for (std::uint32_t i = 0; i < vocab; ++i)
        ++counts[probabilityKey(probs[i])];
    std::uint32_t top = kInfinityKey;
    while (top > 0 && counts[top] == 0)
        --top;
    if (top == 0)
        return 0;
    const double logTop = std::log(static_cast<double>(halfToFloat(static_cast<std::uint16_t>(top))));
    double total = 0;
    weights[0] = 0;
    for (std::uint32_t key = 1; key <= top; ++key) {
        if (counts[key] == 0)
            continue;
        const double logP = std::log(static_cast<double>(halfToFloat(static_cast<std::uint16_t>(key))));
        // Relative to the top value: a tiny temperature gives 1 for the top and 0 for the rest.
        weights[key] = key == top ? 1.0 : std::exp((logP - logTop) / static_cast<double>(temperature));
        total += weights[key] * counts[key];
    }
    const double target = static_cast<double>(uniformFromSeed(seed)) * total;
    double running = 0;
    std::uint32_t lastWithMass = 0;
    for (std::uint32_t i = 0; i < vocab; ++i) {
        const std::uint16_t key = probabilityKey(probs[i]);
        if (key == 0 || weights[key] == 0)
            continue;
        running += weights[key];
        if (target < running)
            return i;
        lastWithMass = i;
    }
    return lastWithMass; // rounding left the target at the very end
}

} // namespace

std::uint32_t sampleProbabilities(const std::uint16_t* probs, std::uint32_t vocab, float temperature,
                                  std::uint32_t topK, float topP, std::uint64_t seed) {
    if (vocab == 0)
        return 0;
    if (!(temperature > 0.0f))
        return argmaxKey(probs, vocab);
    if (topK != 0) {
        const std::vector<Candidate> sorted = topCandidates(probs, vocab, topK);
        if (sorted.empty())
            return 0;
        return drawFromSorted(sorted, temperature, topP, seed);
    }
    if (topP >= 1.0f)
        return drawWholeVocabulary(probs, vocab, temperature, seed);
    std::vector<Candidate> candidates;
    candidates.reserve(4096);
    for (std::uint32_t i = 0; i < vocab; ++i) {
        float p = halfToFloat(probs[i]);
        if (p > 0.0f)
            candidates.push_back({p, i});
    }
    if (candidates.empty())
        return 0;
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
