#pragma once
// The end of a forward step: the fused greedy head (final RMSNorm, the 4-bit tied-embedding
// projection over the whole vocabulary and an argmax, without materializing the logits) and the
// sampling kernels the generation loop encodes on the logits (soft-capped softmax, the general
// sampler, and the two-stage top-64 selection for top-k 64).

#include <cstdint>
#include <exception>
#include <string>

#include "MorvaEngine/Infrastructure/Compute/CommandQueue.hpp"
#include "MorvaEngine/Infrastructure/Metal/MetalContext.hpp"
#include "MorvaEngine/Kernels/Primitives/RMSNorm.hpp"

namespace morva {

class LMHeadChainInt4 final {
  public:
    // Throws the context's errors, or MetalError::noDevice when a buffer cannot be made.
    LMHeadChainInt4(MetalContext& context, uint32_t maxD, uint32_t maxVocab);

    // outToken = argmax over rows of (W RMSNorm(hidden, normWeight)). Stops the process when d is
    // above maxD or not a multiple of 64, vocab above maxVocab, the weight offset odd or the hidden
    // offset negative.
    void encodeGreedyDecode(CommandBuffer& commandBuffer, const ComputeBufferRef& hidden,
                            int64_t hiddenOffset, const ComputeBufferRef& normWeight, int64_t normOffset,
                            const ComputeBufferRef& weights, int64_t weightsOffset,
                            const ComputeBufferRef& scales, int64_t scalesOffset,
                            const ComputeBufferRef& biases, int64_t biasesOffset,
                            const ComputeBufferRef& outToken, uint32_t d, uint32_t vocab, float rmsEps) const;

    RMSNorm rms;
    ComputePipelineRef rowGreedy, rowGreedySpecialized, rowReducer;
    ComputeBufferRef xNormedBuffer, rowSummariesBuffer;
    uint32_t maxD, maxVocab;
};

class LogitSoftcapSoftmax final {
  public:
    explicit LogitSoftcapSoftmax(MetalContext& context);
    void encode(CommandBuffer& commandBuffer, const ComputeBufferRef& logits, const ComputeBufferRef& probs,
                uint32_t vocab, float softcap) const;
    ComputePipelineRef pso;
};

class Sample final {
  public:
    explicit Sample(MetalContext& context);
    // temperature 0 selects the most probable token; topK 0 means none; topP 1.0 means none.
    void encode(CommandBuffer& commandBuffer, const ComputeBufferRef& probs, const ComputeBufferRef& outToken,
                uint32_t vocab, float temperature, uint32_t topK, float topP, uint64_t seed,
                uint32_t position) const;
    ComputePipelineRef pso;
};

class SampleTopK64Error : public std::exception {
  public:
    enum class Case { unsupportedVocabulary, scratchAllocationFailed };
    static SampleTopK64Error unsupportedVocabulary(int64_t vocab) {
        return {Case::unsupportedVocabulary, vocab};
    }
    static SampleTopK64Error scratchAllocationFailed() { return {Case::scratchAllocationFailed, 0}; }
    Case kind() const noexcept { return case_; }
    int64_t vocabulary() const noexcept { return vocab_; }
    // The case name and its payload.
    std::string description() const;
    const char* what() const noexcept override;
    friend bool operator==(const SampleTopK64Error& a, const SampleTopK64Error& b) {
        return a.case_ == b.case_ && a.vocab_ == b.vocab_;
    }

  private:
    SampleTopK64Error(Case c, int64_t vocab);
    Case case_;
    int64_t vocab_;
    std::string message_;
};

class SampleTopK64 final {
  public:
    // vocab must be in 1 ... 262144 (unsupportedVocabulary otherwise).
    SampleTopK64(MetalContext& context, int64_t vocab);

    // Stage 1, reduce and final on `probs`; writes the drawn vocabulary index at outToken.
    void encode(CommandBuffer& commandBuffer, const ComputeBufferRef& probs, const ComputeBufferRef& outToken,
                float temperature, float topP, uint64_t seed) const;

    ComputePipelineRef stage1PSO, reducePSO, finalPSO;
    uint32_t stage1Groups, stage2Groups, stage1Count, stage2Count;
    ComputeBufferRef stage1Values, stage1Indices, stage2Values, stage2Indices;
    uint32_t vocab;
    uint64_t scratchBytes;
};

} // namespace morva
