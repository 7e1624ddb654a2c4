#pragma once
// The forward pass of one loaded model: one decode step, or a prompt in chunks, through every
// layer, ending in logits or a greedy token. Construction builds everything a step needs up front
// (the key-value cache, every kernel wrapper and pipeline, the decode buffers, each layer's
// weights and effective router scale), so a step allocates no buffer and builds no pipeline.
//
// A decode step overlaps each layer's expert reads with device work: the attention half and the
// router run in one command buffer that the step waits for (the CPU needs the router's choice);
// the shared expert, and the cached experts' work when only some are cached, are committed at
// once; the missing experts are read from disk meanwhile, and each one's work (its gate and up
// projections, then its down projection) is committed by the read that lands it, so the device
// works on the first experts while the last are still being read; the sum over the experts and
// the layer tail go in a command buffer committed after the reads and checked only after the
// next layer's wait. Every command buffer comes from the context's one queue, which completes them
// in commit order; each expert writes only its own rows and the tail sums them in rank order, so
// the results do not depend on the order the reads land in.
// A step or chunk that fails waits for every command buffer it committed before its error leaves,
// so no work of it still reads an expert slot that the next plan may hand to another expert.
//
// Used by one thread at a time; no locks. The context must outlive the runner.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "MorvaEngine/Infrastructure/Compute/CommandQueue.hpp"
#include "MorvaEngine/Infrastructure/Metal/MetalContext.hpp"
#include "MorvaEngine/Kernels/Attention/Attention.hpp"
#include "MorvaEngine/Kernels/Fusions/FusedDecodeKernels.hpp"
#include "MorvaEngine/Kernels/MoE/MoE.hpp"
#include "MorvaEngine/Kernels/MoE/SharedExpert.hpp"
#include "MorvaEngine/Kernels/Primitives/RMSNorm.hpp"
#include "MorvaEngine/Kernels/Quant/QuantizedGEMV.hpp"
#include "MorvaEngine/Kernels/Sampling/SamplingKernels.hpp"
#include "MorvaEngine/Runtime/Configuration/RuntimeConfiguration.hpp"
#include "MorvaEngine/Runtime/Generation/LogitProducer.hpp"
#include "MorvaEngine/Runtime/Inference/Model.hpp"
#include "MorvaEngine/Runtime/Inference/RDAdvicePolicy.hpp"
#include "MorvaEngine/Runtime/KVCache/KVCacheManager.hpp"
#include "MorvaEngine/Runtime/Prefill/PrefillChunkScratch.hpp"
#include "MorvaEngine/Runtime/Prefill/PrefillRuntimeConfig.hpp"

namespace morva {

struct PrefillMoEGroupedRoutes;

class RealForwardRunner final : public ContinuableLogitProducer,
                                public ChunkedPrefillRunner,
                                public ContextWindowReporting,
                                public FusedGreedyHeadReporting {
  public:
    // Labels of the command buffers of a decode step (fault injection in tests keys on them).
    static constexpr const char* embeddingLabel = "decode.embedding";
    static constexpr const char* attentionLabel = "decode.attention";
    static constexpr const char* sharedLabel = "decode.shared";
    static constexpr const char* hitsLabel = "decode.hits";
    static constexpr const char* missLabel = "decode.miss";
    static constexpr const char* tailLabel = "decode.tail";
    static constexpr const char* headLabel = "decode.head"; // also a prefill's last chunk's head
    // Labels of the command buffers of a prefill chunk.
    static constexpr const char* prefillAttentionLabel = "prefill.attention";
    static constexpr const char* prefillSharedLabel = "prefill.shared";
    static constexpr const char* prefillRoutedLabel = "prefill.routed";
    static constexpr const char* prefillTailLabel = "prefill.tail";

    // Throws the first error of: the key-value cache or a decode buffer that cannot be made
    // (ModelError::residentBufferWrapFailed), a kernel wrapper (MetalError, SharedExpertError), a
    // model tensor lookup (ModelError::tensorNotFound). Submits no device work.
    RealForwardRunner(Model model, MetalContext& context, int64_t maxContext,
                      const RuntimeConfiguration& runtimeConfiguration);
    ~RealForwardRunner() override;

    // LogitProducer: cursor to 0 (the cache's pages released), a clean prefill state and fresh
    // advice state. Counters and lastGreedyToken are kept.
    void reset() override;
    // One decode step at the cursor. Refused while a chunked prefill is unfinished; throws
    // PrefillError for a position that is not the cursor or is past the context and for a token
    // outside the vocabulary (before any device work), then whatever the step meets: a command
    // buffer's error unchanged, the model's or streamer's error unchanged. A failed step leaves
    // the cursor where it was and none of its command buffers on the queue.
    void produce(int32_t token, int64_t position, const std::shared_ptr<ComputeBuffer>& into) override;

    // ContinuableLogitProducer.
    int64_t continuationPosition() const override { return kv_->position(); }
    void prepareForContinuation(int64_t expectedPosition) override;

    // ContextWindowReporting.
    int64_t maxContext() const override { return maxContext_; }

    // ChunkedPrefillRunner: after its checks (all PrefillError::chunkedUnsupported but a dirty
    // runner's chunkedRunnerDirty) the prompt runs in spans of the configuration's chunk, each
    // through every layer at once; progress is reported after each span and only the last runs the
    // head. A failed span leaves the earlier ones committed and the runner dirty with its range.
    // Needs 16 expert slots per layer (two tiles of eight in flight).
    PrefillResult prefillChunked(std::span<const int32_t> tokens, int64_t startPosition,
                                 PrefillOutputMode outputMode, const PrefillRuntimeConfig& config,
                                 const std::shared_ptr<ComputeBuffer>& into,
                                 const std::function<void(int64_t)>& onProgress) override;

    // FusedGreedyHeadReporting.
    bool usesFusedGreedyHead() const override { return useFusedGreedyHead_; }
    uint32_t lastGreedyToken() const override { return lastGreedyToken_; }

    bool rdadviseEnabled() const noexcept { return advice_.enabled(); }
    RDAdvicePolicyMode rdadvisePolicyMode() const noexcept { return advice_.mode(); }
    RuntimePrefillAttentionPath prefillAttentionPath() const noexcept { return prefillAttentionPath_; }
    const RDAdvicePolicy& advicePolicy() const noexcept { return advice_; }
    const PrefillChunkCommitState& prefillChunkState() const noexcept { return prefillChunkState_; }
    const KVCacheManager& kvCache() const noexcept { return *kv_; }

    // Timing counters: nanoseconds of the raw monotonic clock since construction (never reset;
    // additions wrap). io: waiting for expert reads; cb1: building and checking the attention
    // command buffers, their waits left out; cb2: building the tail command buffers; head: the
    // logits head, waited; headFused: the fused greedy head, waited.
    uint64_t totalIoNanos() const noexcept { return totalIoNanos_; }
    uint64_t totalCb1Nanos() const noexcept { return totalCb1Nanos_; }
    uint64_t totalCb2Nanos() const noexcept { return totalCb2Nanos_; }
    uint64_t totalHeadNanos() const noexcept { return totalHeadNanos_; }
    uint64_t totalHeadFusedNanos() const noexcept { return totalHeadFusedNanos_; }
    uint64_t totalRDAdviseNanos() const noexcept { return advice_.totalNanos(); }
    uint64_t totalRDAdviseCalls() const noexcept { return advice_.totalCalls(); }
    uint64_t totalRDAdviseBytes() const noexcept { return advice_.totalBytes(); }
    uint64_t totalRDAdviseFailures() const noexcept { return advice_.totalFailures(); }
    uint64_t totalRDAdviseSkipped() const noexcept { return advice_.totalSkipped(); }

    // Where chunked prefills spent their time, in nanoseconds of the same clock since construction
    // (never reset): attention: each layer's attention half and router built, run and waited for
    // (layer 0's with the embedding); routing: the router's choice read back and grouped into
    // tiles; shared: building and committing the shared expert, which runs under the first tile's
    // reads; routedReads: waiting for tiles' expert reads; routedDevice: the rest of the routed
    // tiles (encoding them and waiting for them, the shared expert's device time included); tail:
    // the reduce and layer tail, waited; head: the last chunk's head, waited.
    struct PrefillTimings {
        uint64_t attention = 0, routing = 0, shared = 0, routedReads = 0, routedDevice = 0, tail = 0,
                 head = 0;
    };
    const PrefillTimings& prefillTimings() const noexcept { return prefillTimings_; }

    // What a decode step did in one layer, for tests and diagnostics.
    struct LayerTrace {
        int64_t position = 0;
        int64_t layer = 0;
        std::span<const int64_t> experts; // the router's choice, clamped
        std::span<const int64_t> misses;  // indices into `experts` read from disk (none without a plan)
        bool split = false;               // cached experts ran before the misses were read
        std::span<const uint16_t> hidden; // the FP16 residual after the layer
    };
    // Called after each layer of a decode step once all its work has completed, so a runner with
    // an observer waits for every layer. None by default.
    void setLayerObserver(std::function<void(const LayerTrace&)> observer) {
        layerObserver_ = std::move(observer);
    }

    // With false, a layer's missed experts all wait for the last read and run in its tail command
    // buffer, one dispatch for each phase: the serial order the streamed one is checked against
    // (the logits are bit-identical). True by default.
    void setMissesStartOnLanding(bool on) noexcept { missesStartOnLanding_ = on; }

    // The prefill scratch for `config`: the cached set when its layout matches, else a new one
    // that replaces it (a failed allocation keeps the old set and throws).
    const PrefillChunkScratchBuffers& ensurePrefillScratch(const PrefillRuntimeConfig& config);

  private:
    // Everything a decode step needs of one layer, looked up once at construction.
    struct LayerPlan {
        bool fullAttention = false;
        uint32_t headDim = 0, kvHeads = 0, qRows = 0, kvRows = 0, rotatedPairs = 0;
        float ropeTheta = 0;
        float layerScalar = 0;
        QuantizedWeights qProj, kProj, vProj, oProj, router;
        BufferSlice inputNorm, qNorm, kNorm, postAttnNorm, preFFN, preFFN2, postFFN2, postFFN, perExpertScale;
        SharedExpertProjection sharedGate, sharedUp, sharedDown;
        BufferSlice postFFN1;
        ComputeBufferRef effectiveScale; // BF16 router scale x 1/sqrt(hidden)
        MoEExpertOffsets expertOffsets;
    };
    // A layer's routed half whose errors have not been checked yet.
    struct PendingRoutedCommand {
        std::shared_ptr<CommandBuffer> tail, shared, hits;
        std::vector<std::shared_ptr<CommandBuffer>> misses; // one per missed expert, plan order
        uint64_t cb2Nanos = 0;

        // Waits for each of its buffers that was committed, leaving their errors unread.
        void waitForCommitted() const noexcept;
    };

    LayerPlan makeLayerPlan(int64_t layer) const;
    ComputeBufferRef makeEffectiveRouterScale(int64_t layer) const;
    std::shared_ptr<CommandBuffer> commandBuffer(const char* label) const;
    void checkToken(int32_t token) const;
    void produceToken(int32_t token, int64_t position, const std::shared_ptr<ComputeBuffer>& into,
                      bool emitHead, PrefillOutputMode outputMode);
    void encodeAttentionHalf(CommandBuffer& cb, const LayerPlan& lp, int64_t layer, int64_t position);
    void encodeRoutedExperts(CommandBuffer& cb, const MoE::RoutedBuffers& routed,
                             const ComputeBufferRef& activeRanks, uint32_t count);
    std::vector<int64_t> readRouterChoice() const;
    void adviseReads(int64_t layer, int64_t position, const std::optional<RoutedExpertFetchPlan>& plan,
                     const std::vector<int64_t>& experts);
    void finishPendingRoutedCommand(PendingRoutedCommand& pending, bool waitIfNeeded);
    void encodeHead(CommandBuffer& cb, bool greedy, const std::shared_ptr<ComputeBuffer>& into);
    void installFreshSequenceState() noexcept;

    struct PrefillKernels;
    // One chunk of at most the scratch's chunk size through every layer into the key-value cache,
    // then, with writeFinalHead, the head of its last row. Marks the runner dirty before its first
    // command buffer and clean again once the cursor has advanced past the chunk.
    void executePrefillChunk(std::span<const int32_t> tokens, int64_t startPosition,
                             PrefillOutputMode outputMode, const std::shared_ptr<ComputeBuffer>& logits,
                             const PrefillChunkScratchBuffers& scratch, const PrefillRuntimeConfig& config,
                             bool writeFinalHead);
    struct RoutedTileDevice;
    void runRoutedTiles(int64_t layer, const PrefillMoEGroupedRoutes& routes,
                        const PrefillChunkScratchBuffers& scratch);

    Model model_;
    MetalContext& ctx_;
    std::unique_ptr<KVCacheManager> kv_;
    ArchConfig cfg_;

    EmbedLookupInt4 embedInt4_;
    RMSNorm rms_;
    DequantInt4GEMV int4_;
    Attention attention_;
    SharedExpertRuntime shared_;
    MoE moe_;
    LMHeadChainInt4 fusionHead_;
    FusedQKVGEMV fusedQKVGEMV_;
    FusedQKVEpilogue fusedQKVEpilogue_;
    FusedPostAttentionSetup fusedPostAttentionSetup_;
    FusedLayerTail fusedTail_;

    ComputeBufferRef hidden_, normed_, attnOut_, qScratch_, oOut_, h1Buf_, h2Buf_, routedX_, denseX_;
    ComputeBufferRef denseScratchGate_, denseScratchUp_, denseScratchAct_, routerInput_, zeroResidual_;
    ComputeBufferRef outIndices_, outWeights_, moeActs_, moeDots_, moeHitActiveSlots_, moeMissActiveSlots_,
        greedyTokenBuf_;
    std::vector<ComputeBufferRef> singleRank_; // entry k holds the one rank k, for a miss's own work

    PrefillChunkCommitState prefillChunkState_;
    std::optional<PrefillChunkScratchBuffers> prefillScratch_;
    std::unique_ptr<PrefillKernels> prefillKernels_;
    std::vector<LayerPlan> layers_;
    QuantizedWeights embedding_; // the tied embedding: input lookup and output head
    BufferSlice finalNorm_;

    int64_t maxContext_;
    bool useFusedGreedyHead_;
    RuntimePrefillAttentionPath prefillAttentionPath_;
    RDAdvicePolicy advice_;

    uint64_t totalIoNanos_ = 0, totalCb1Nanos_ = 0, totalCb2Nanos_ = 0, totalHeadNanos_ = 0,
             totalHeadFusedNanos_ = 0;
    PrefillTimings prefillTimings_;
    uint32_t lastGreedyToken_ = 0;
    bool missesStartOnLanding_ = true;
    std::function<void(const LayerTrace&)> layerObserver_;
};

} // namespace morva
