#pragma once
// Turns one step's logits into one token id on the compute device: an optional repetition
// penalty applied on the CPU to the FP16 logits, then the soft-capped softmax and either the
// general sampling kernel or the two-stage top-64 selection, all encoded into the caller's
// command buffer. The sampler never commits or waits; the token is in `outToken` once the caller's
// command buffer has completed.

#include "MorvaEngine/Infrastructure/Compute/CommandQueue.hpp"
#include "MorvaEngine/Infrastructure/Metal/MetalContext.hpp"
#include "MorvaEngine/Kernels/Sampling/SamplingKernels.hpp"
#include "MorvaEngine/Runtime/Generation/GenerationConfig.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace morva {

// `penalized` whenever the penalty edited the logits, else `greedy` (temperature 0) or `sampled`.
enum class SamplePath { greedy, sampled, penalized };

class Sampler {
  public:
    // Builds the pipelines and the top-64 scratch; passes on the context's MetalError and
    // SampleTopK64Error (a vocabulary outside 1 ... 262144, scratch that cannot be made).
    Sampler(MetalContext& context, int64_t vocab, float logitSoftcap);

    // `logits` and `probs` hold `vocab` FP16 values; `logits` must be CPU-visible and no device
    // work may be writing it (the penalty edits it in place). `history` is the ids whose rows the
    // producer holds; `position` the index of this draw within the run. Throws nothing.
    SamplePath sample(CommandBuffer& commandBuffer, const ComputeBufferRef& logits,
                      const ComputeBufferRef& probs, std::span<const int32_t> history,
                      const GenerationConfig& config, int64_t position, const ComputeBufferRef& outToken);

    // The seed of one draw: with a configured seed, SplitMix64 of seed + position; without, one
    // taken from the monotonic clock. Never 0.
    static uint64_t seedFor(const GenerationConfig& config, int64_t position);

    LogitSoftcapSoftmax softcap;
    Sample sampleKernel;
    SampleTopK64 topK64Kernel;
    int64_t vocab;
    float logitSoftcap;

  private:
    // Divides (positive) or multiplies (negative) the soft-capped logit of every distinct id of
    // `history` within the vocabulary by `penalty`, keeping it inside the cap.
    void applyRepetitionPenaltyInPlace(uint16_t* logits, std::span<const int32_t> history, float penalty);

    std::vector<bool> penalized_; // all false between calls
};

} // namespace morva
