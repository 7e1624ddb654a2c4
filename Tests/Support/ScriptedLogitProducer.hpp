#pragma once
// A logit producer for tests of the generation loop: it keeps the ids of its key-value rows,
// enforces the cursor rules of the forward-pass runner, and after each step writes logits whose
// only large entry is the id its script chooses (or, with a fused greedy head, leaves that id as
// its greedy token). Faults can be armed at any step, and every call is logged.

#include "MorvaEngine/Runtime/Generation/LogitProducer.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace morva::test {

// What an armed fault throws.
struct ProducerFault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class ScriptedLogitProducer final : public ContinuableLogitProducer,
                                    public ChunkedPrefillRunner,
                                    public ContextWindowReporting,
                                    public FusedGreedyHeadReporting {
  public:
    // `next(rows)` is the token to favour once `rows` (every id run so far, in position order) are held.
    using Script = std::function<int32_t(std::span<const int32_t> rows)>;

    ScriptedLogitProducer(int64_t vocab, int64_t maxContext, Script next);

    void reset() override;
    void produce(int32_t token, int64_t position, const std::shared_ptr<ComputeBuffer>& into) override;
    int64_t continuationPosition() const override { return static_cast<int64_t>(rows.size()); }
    void prepareForContinuation(int64_t expectedPosition) override;
    PrefillResult prefillChunked(std::span<const int32_t> tokens, int64_t startPosition,
                                 PrefillOutputMode outputMode, const PrefillRuntimeConfig& config,
                                 const std::shared_ptr<ComputeBuffer>& into,
                                 const std::function<void(int64_t)>& onProgress) override;
    int64_t maxContext() const override { return maxContext_; }
    bool usesFusedGreedyHead() const override { return fusedHead; }
    uint32_t lastGreedyToken() const override { return lastGreedy_; }

    // Settings a test may change.
    bool fusedHead = false;
    bool greedySeedRegardless = false;      // a broken producer: greedy seeds without a fused head
    std::optional<int> failAtProduceCall;   // the n-th produce call (0-based) throws ProducerFault
    bool failPrefill = false;               // prefillChunked throws after its first chunk
    std::function<void()> afterEachProduce; // runs after every successful produce

    // What happened.
    std::vector<int32_t> rows;
    std::vector<std::string> calls; // "reset", "prepare 5", "produce 7@3", "prefill 300@0 logits"
    int produceCalls = 0;

  private:
    void writeHead(const std::shared_ptr<ComputeBuffer>& into);

    int64_t vocab_;
    int64_t maxContext_;
    Script next_;
    uint32_t lastGreedy_ = 0;
};

} // namespace morva::test
