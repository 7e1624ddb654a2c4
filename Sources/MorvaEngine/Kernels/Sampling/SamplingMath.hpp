#pragma once
// The math of the logit head's argmax and the sampling kernels.
//
// Candidates are ordered by value, larger first, equal values by lower index; top-k selection,
// the greedy argmax and the final draw all use this one order, so the two-stage top-64 path and
// the general sampler with top-k 64 choose the same token for the same seed.

#include <cstdint>
#include <vector>

namespace morva::kmath {

struct Candidate {
    float value;
    std::uint32_t index;
};

// True when a comes before b in candidate order.
inline bool candidateBefore(const Candidate& a, const Candidate& b) noexcept {
    return a.value > b.value || (a.value == b.value && a.index < b.index);
}

// Index marking an unused candidate slot (a group with fewer than 64 entries).
inline constexpr std::uint32_t kNoCandidate = 0xFFFFFFFFu;

// The greedy head's 8-byte row summary: the best logit of a group of rows and its row.
struct RowSummary {
    float logit;
    std::uint32_t row;
};
static_assert(sizeof(RowSummary) == 8);

// The best of `count` summaries (largest logit, ties to the lower row; NaN never wins).
std::uint32_t reduceRowSummaries(const RowSummary* summaries, std::uint32_t count) noexcept;

// Soft-capped softmax: probs[i] = softmax(cap * tanh(logits[i] / cap)), FP16 in and out (a cap of 0
// or less leaves the logits uncapped). tanh is increasing, so the largest capped logit is the cap
// of the largest logit; each element then costs one tanh and one exp, both evaluated with the same
// fixed sequence of float operations in the vector and the scalar code. The vocabulary is cut into
// fixed blocks whose maxima and sums combine in block order, so the result does not depend on how
// the blocks are spread over threads.
inline constexpr std::uint32_t kSoftmaxBlock = 8192;
// The largest logit of [begin, end) (NaN ignored; -infinity for none).
float halfBlockMax(const std::uint16_t* logits, std::uint32_t begin, std::uint32_t end) noexcept;
// cap * tanh(x / cap), as the blocks compute it.
float softcapped(float x, float cap) noexcept;
// exps[i] = exp(softcapped(logits[i]) - cappedMax) for i in [begin, end); returns their sum.
float softcapBlockExp(const std::uint16_t* logits, float* exps, std::uint32_t begin, std::uint32_t end,
                      float cap, float cappedMax) noexcept;
// probs[i] = FP16(exps[i] * inverseSum).
void scaleToHalf(const float* exps, std::uint16_t* probs, std::uint32_t begin, std::uint32_t end,
                 float inverseSum) noexcept;
void softcapSoftmax(const std::uint16_t* logits, std::uint16_t* probs, std::uint32_t vocab, float cap);

// Keeps the 64 first candidates (in candidate order) of `values[i], indices[i]` for i in [0, n),
// skipping kNoCandidate entries; writes exactly 64 slots, padding with value -1 and kNoCandidate.
void top64(const float* values, const std::uint32_t* indices, std::uint32_t n, float* outValues,
           std::uint32_t* outIndices);
// The same over FP16 probabilities whose index is their position plus `firstIndex`; entries without
// positive probability never count (their slots are padded as unused).
void top64Half(const std::uint16_t* probs, std::uint32_t firstIndex, std::uint32_t n, float* outValues,
               std::uint32_t* outIndices);

// A uniform draw in [0, 1) from a 64-bit seed (splitmix64 finalizer, 24 random bits).
float uniformFromSeed(std::uint64_t seed) noexcept;

// Draws from candidates already in candidate order (probabilities, not logits): temperature as
// p^(1/T) relative to the first, then the smallest prefix whose mass reaches topP, then a seeded
// draw. Returns the chosen index (the first candidate when nothing has positive mass).
std::uint32_t drawFromSorted(const std::vector<Candidate>& sorted, float temperature, float topP,
                             std::uint64_t seed);

// Draws from unordered candidates with positive mass: temperature, then the smallest set of the
// most probable candidates whose mass reaches topP of the whole (all of them when topP >= 1), then
// a seeded draw. Reorders `candidates`.
std::uint32_t drawNucleus(std::vector<Candidate>& candidates, float temperature, float topP,
                          std::uint64_t seed);

// The general sampler over FP16 probabilities: temperature 0 gives the most probable entry;
// otherwise the top-k entries with positive probability, selected exactly in candidate order,
// go to `drawFromSorted`. With no top-k and no nucleus, the draw
// walks the whole vocabulary with weights computed once per distinct probability value.
std::uint32_t sampleProbabilities(const std::uint16_t* probs, std::uint32_t vocab, float temperature,
                                  std::uint32_t topK, float topP, std::uint64_t seed);

} // namespace morva::kmath
