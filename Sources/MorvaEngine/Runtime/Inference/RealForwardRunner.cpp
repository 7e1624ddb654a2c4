/*
 * Builds the decode path of one loaded model and drives its life cycle and chunked prefill.
 * Construction converts each configuration size with overflow checks and allocates the decode
 * buffers. It then looks up every layer's weights into a LayerPlan and folds each router scale
 * into a CPU-computed buffer, so a step only binds what is already there. `reset`,
 * `prepareForContinuation`, `produce` and `prefillChunked` each check the cursor and the prefill
 * commit state before any device work. `prefillChunked` then splits the prompt into spans and runs
 * each through `executePrefillChunk` on one scratch set.
 */
#include "MorvaEngine/Runtime/Inference/RealForwardRunner.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "MorvaEngine/Infrastructure/ModelIO/ModelError.hpp"
#include "MorvaEngine/Runtime/Inference/RealForwardRunnerPrefillKernels.hpp"
#include "Platform/Check.hpp"

namespace morva {
namespace {

// Sequence rows of a sliding-window layer are a ring of window + the largest prefill chunk, the
// chunk the prefill may write at once, whatever chunk size the configuration names.
constexpr int64_t kvRingChunkTokens = PrefillRuntimeConfig::maxChunkTokens;

// Narrows a configuration size to the 32 bits the kernels take; `what` names the value in the
// failure message.
uint32_t toU32(int64_t value, const char* what) {
    MORVA_CHECK_MSG(value >= 0 && value <= std::numeric_limits<uint32_t>::max(), what);
    return static_cast<uint32_t>(value);
}

// Tensor views hold unsigned offsets, while the weight handles take signed ones; an offset with
// the top bit set is refused rather than turned negative.
int64_t toI64(uint64_t value) {
    MORVA_CHECK_MSG(value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()),
                    "weight offset beyond 63 bits");
    return static_cast<int64_t>(value);
}

// `__builtin_mul_overflow` reports true when the product does not fit, so every buffer size built
// from two configuration values is checked before it reaches an allocation.
int64_t times(int64_t a, int64_t b) {
    int64_t result = 0;
    MORVA_CHECK_MSG(!__builtin_mul_overflow(a, b, &result), "decode buffer size overflows");
    return result;
}

// The weights, scales and biases of a quantized tensor all live in the one buffer of the view, at
// three offsets.
QuantizedWeights quantized(const TensorView& view) {
    return {view.buffer, toI64(view.offset), toI64(view.scaleOffset), toI64(view.biasOffset)};
}

BufferSlice slice(const TensorView& view) {
    return {view.buffer, toI64(view.offset)};
}

// All three parts of the projection point at the same buffer, which differ only by offset. Rows
// and columns are checked to fit 32 bits.
SharedExpertProjection projection(const TensorView& view, int64_t rows, int64_t cols) {
    SharedExpertProjection p;
    p.weights = p.scales = p.biases = view.buffer;
    p.weightsOffset = toI64(view.offset);
    p.scalesOffset = toI64(view.scaleOffset);
    p.biasesOffset = toI64(view.biasOffset);
    p.rows = toU32(rows, "shared expert rows beyond 32 bits");
    p.cols = toU32(cols, "shared expert columns beyond 32 bits");
    return p;
}

// A BF16 value of a resident tensor, widened to f32.
float residentBF16(const TensorView& view, uint64_t index) {
    // BF16 is the upper half of an f32, so shifting the 16 bits left by 16 gives the exact value;
    // bits 0x3F80 become 0x3F800000, which is 1.0f. The memcpy calls avoid unaligned and aliasing
    // reads.
    const auto* base = static_cast<const std::byte*>(view.buffer->contents());
    MORVA_CHECK_MSG(base != nullptr, "resident weights must be visible to the CPU");
    uint16_t bits = 0;
    std::memcpy(&bits, base + view.offset + 2 * index, sizeof bits);
    const uint32_t wide = static_cast<uint32_t>(bits) << 16;
    float value = 0;
    std::memcpy(&value, &wide, sizeof value);
    return value;
}

} // namespace

// Members initialize in declaration order. `cfg_` is declared after `kv_`, so `kv_` reads
// `model_.config()` directly, while `fusionHead_`, declared later, may use `cfg_`.
RealForwardRunner::RealForwardRunner(Model model, MetalContext& context, int64_t maxContext,
                                     const RuntimeConfiguration& runtimeConfiguration)
    : model_(std::move(model)), ctx_(context),
      kv_(std::make_unique<KVCacheManager>(*context.device(), model_.config(), maxContext, true,
                                           model_.config().slidingWindow, kvRingChunkTokens)),
      cfg_(model_.config()), embedInt4_(context), rms_(context), int4_(context), attention_(context),
      shared_(context, static_cast<int>(model_.sharedExpertWeightBits())), moe_(context),
      fusionHead_(context, toU32(cfg_.hiddenSize, "hidden size beyond 32 bits"),
                  toU32(cfg_.vocabSize, "vocabulary beyond 32 bits")),
      fusedQKVGEMV_(context), fusedQKVEpilogue_(context), fusedPostAttentionSetup_(context),
      fusedTail_(context), maxContext_(maxContext),
      useFusedGreedyHead_(runtimeConfiguration.headPath() == RuntimeHeadPath::fusedRows),
      prefillAttentionPath_(runtimeConfiguration.prefillAttentionPath()),
      advice_(runtimeConfiguration.rdadvisePolicy()) {
    // Decode buffers, all CPU-visible: a row of each width the step works in.
    const int64_t h = std::max<int64_t>(cfg_.hiddenSize, 1);
    // The query width is the widest over both layer kinds. With 8 heads, head dimension 256 and
    // full head dimension 512, it is 8 × 512 = 4096 elements, or 8192 bytes. The max with 1 keeps
    // a zero size from asking for an empty buffer.
    const int64_t q = std::max<int64_t>(times(cfg_.numHeads, std::max(cfg_.headDim, cfg_.fullHeadDim)), 1);
    const int64_t i = std::max<int64_t>(cfg_.intermediateSize, 1);
    const int64_t k = std::max<int64_t>(cfg_.topKExperts, 1);
    // One activation row of the expert intermediate width for each routed rank.
    const int64_t a = std::max<int64_t>(times(cfg_.topKExperts, cfg_.moeIntermediateSize), 1);
    ComputeDevice& device = *ctx_.device();
    // Every decode buffer goes through this, so its byte size is overflow-checked and a null
    // buffer throws instead of being stored.
    auto buffer = [&](int64_t elements, int64_t elementBytes) {
        ComputeBufferRef made = device.newBuffer(static_cast<uint64_t>(times(elements, elementBytes)));
        if (!made)
            throw ModelError::residentBufferWrapFailed();
        return made;
    };
    // Rows of the residual width and the other activations use 2-byte elements; indices, ranks,
    // dot sums and the greedy token use 4-byte elements.
    hidden_ = buffer(h, 2);
    normed_ = buffer(h, 2);
    attnOut_ = buffer(q, 2);
    qScratch_ = buffer(q, 2);
    oOut_ = buffer(h, 2);
    h1Buf_ = buffer(h, 2);
    h2Buf_ = buffer(h, 2);
    routedX_ = buffer(h, 2);
    denseX_ = buffer(h, 2);
    denseScratchGate_ = buffer(i, 2);
    denseScratchUp_ = buffer(i, 2);
    denseScratchAct_ = buffer(i, 2);
    routerInput_ = buffer(h, 2);
    zeroResidual_ = buffer(h, 2);
    // Cleared once here, and no step writes it, so it reads as zeros for the runner's life without
    // any per-step clearing.
    std::memset(zeroResidual_->contents(), 0, zeroResidual_->length());
    outIndices_ = buffer(k, 4);
    outWeights_ = buffer(k, 2);
    moeActs_ = buffer(a, 2);
    // One hidden-width row of 4-byte values for each routed rank.
    moeDots_ = buffer(times(k, h), 4);
    moeHitActiveSlots_ = buffer(k, 4);
    moeMissActiveSlots_ = buffer(k, 4);
    greedyTokenBuf_ = buffer(1, 4);
    // Written once, so a missed expert's own command buffer can bind a one-rank active list
    // without a per-step write. For example, entry 2 holds the uint32 value 2.
    for (int64_t rank = 0; rank < k; ++rank) {
        singleRank_.push_back(buffer(1, 4));
        const auto value = static_cast<uint32_t>(rank);
        std::memcpy(singleRank_.back()->contents(), &value, sizeof value);
    }

    // Checked before the cast to size_t, where a negative count would become a huge reserve.
    MORVA_CHECK_MSG(cfg_.numLayers >= 0, "negative layer count");
    layers_.reserve(static_cast<size_t>(cfg_.numLayers));
    for (int64_t layer = 0; layer < cfg_.numLayers; ++layer)
        layers_.push_back(makeLayerPlan(layer));
    embedding_ = quantized(model_.embedding());
    finalNorm_ = slice(model_.finalNorm());
    prefillKernels_ =
        std::make_unique<PrefillKernels>(ctx_, static_cast<int>(model_.sharedExpertWeightBits()),
                                         toU32(cfg_.hiddenSize, "hidden size beyond 32 bits"));
}

RealForwardRunner::~RealForwardRunner() = default;

// Called once per layer from the constructor; a missing tensor throws from the model lookup and
// the construction fails.
RealForwardRunner::LayerPlan RealForwardRunner::makeLayerPlan(int64_t layer) const {
    LayerPlan lp;
    lp.fullAttention = cfg_.isFullAttentionLayer(layer);
    lp.headDim = toU32(cfg_.layerHeadDim(layer), "head dimension beyond 32 bits");
    lp.kvHeads = toU32(cfg_.layerKVHeads(layer), "key/value heads beyond 32 bits");
    lp.qRows = toU32(times(cfg_.numHeads, lp.headDim), "query rows beyond 32 bits");
    lp.kvRows = toU32(times(lp.kvHeads, lp.headDim), "key/value rows beyond 32 bits");
    lp.ropeTheta = static_cast<float>(lp.fullAttention ? cfg_.fullRopeTheta : cfg_.ropeTheta);
    // A full-attention layer rotates only `partialRotaryFactor` of its full head dimension,
    // counted in pairs and truncated. For example, 512 × 0.25 × 0.5 gives 64 pairs, while a
    // sliding layer of head dimension 256 rotates 128 pairs.
    lp.rotatedPairs =
        lp.fullAttention
            ? static_cast<uint32_t>(static_cast<double>(cfg_.fullHeadDim) * cfg_.partialRotaryFactor * 0.5)
            : lp.headDim / 2;

    // The step's order of lookups; a full-attention layer projects its values with its key weights.
    lp.inputNorm = slice(model_.inputNorm(layer));
    const TensorView kProj = model_.kProj(layer);
    lp.qProj = quantized(model_.qProj(layer));
    lp.kProj = quantized(kProj);
    // The value projection of a full-attention layer is a copy of the key handle, so its own value
    // tensor is never looked up.
    lp.vProj = lp.fullAttention ? lp.kProj : quantized(model_.vProj(layer));
    lp.oProj = quantized(model_.oProj(layer));
    lp.postAttnNorm = slice(model_.postAttnNorm(layer));
    lp.qNorm = slice(model_.qNorm(layer));
    lp.kNorm = slice(model_.kNorm(layer));
    lp.preFFN = slice(model_.preFFN(layer));
    lp.preFFN2 = slice(model_.preFFN2(layer));
    lp.sharedGate = projection(model_.sharedExpertGate(layer), cfg_.intermediateSize, cfg_.hiddenSize);
    lp.sharedUp = projection(model_.sharedExpertUp(layer), cfg_.intermediateSize, cfg_.hiddenSize);
    lp.sharedDown = projection(model_.sharedExpertDown(layer), cfg_.hiddenSize, cfg_.intermediateSize);
    lp.postFFN1 = slice(model_.postFFN1(layer));
    lp.postFFN2 = slice(model_.postFFN2(layer));
    lp.postFFN = slice(model_.postFFN(layer));
    lp.router = quantized(model_.router(layer));
    lp.perExpertScale = slice(model_.routerPerExpertScale(layer));
    // Read on the CPU once here, so the step passes it as a plain float.
    lp.layerScalar = residentBF16(model_.layerScalar(layer), 0);
    lp.effectiveScale = makeEffectiveRouterScale(layer);
    lp.expertOffsets = model_.routedExpertOffsets(layer);
    return lp;
}

// The router's per-channel scale with 1/sqrt(hidden) folded in once, so no step scales per token.
ComputeBufferRef RealForwardRunner::makeEffectiveRouterScale(int64_t layer) const {
    // The router scale is found by its full tensor name, so a layer without one throws from
    // `resident`.
    const TensorView scale =
        model_.resident("language_model.model.layers." + std::to_string(layer) + ".router.scale");
    const float factor = MoE::routerInputScale(cfg_.hiddenSize);
    ComputeBufferRef buffer = ctx_.device()->newBuffer(static_cast<uint64_t>(times(cfg_.hiddenSize, 2)));
    if (!buffer)
        throw ModelError::residentBufferWrapFailed();
    const auto* source = static_cast<const std::byte*>(scale.buffer->contents()) + scale.offset;
    auto* target = static_cast<uint16_t*>(buffer->contents());
    // Each BF16 scale is read with memcpy at byte offset 2·i and written through the MoE helper
    // with the factor already applied, so no step multiplies by 1/sqrt(hidden).
    for (int64_t i = 0; i < cfg_.hiddenSize; ++i) {
        uint16_t bits = 0;
        std::memcpy(&bits, source + 2 * i, sizeof bits);
        target[i] = MoE::effectiveRouterScaleBits(bits, factor);
    }
    buffer->setLabel("effective_scale.L" + std::to_string(layer));
    return buffer;
}

// A queue that returns no command buffer throws here, so callers never see null.
std::shared_ptr<CommandBuffer> RealForwardRunner::commandBuffer(const char* label) const {
    std::shared_ptr<CommandBuffer> cb = ctx_.queue()->commandBuffer();
    if (!cb)
        throw ModelError::residentBufferWrapFailed();
    cb->setLabel(label);
    return cb;
}

// ---------------------------------------------------------------------------------------------
// Life cycle

void RealForwardRunner::installFreshSequenceState() noexcept {
    // Only the prefill commit state and the advice bounds are renewed; timing and advice counters
    // and the last greedy token are kept.
    prefillChunkState_ = PrefillChunkCommitState{};
    advice_.resetSequence();
}

void RealForwardRunner::reset() {
    // The cache goes back to position 0 first, so the fresh state matches an empty cache.
    kv_->reset();
    installFreshSequenceState();
}

void RealForwardRunner::prepareForContinuation(int64_t expectedPosition) {
    const int64_t cursor = kv_->position();
    // Position 0 has nothing to continue, so it is refused along with any mismatch with the cache
    // cursor.
    if (expectedPosition < 1 || expectedPosition != cursor)
        throw PrefillError::prefillCursorMismatch("continuation expected KV position " +
                                                  std::to_string(expectedPosition) + ", current " +
                                                  std::to_string(cursor));
    installFreshSequenceState();
}

void RealForwardRunner::produce(int32_t token, int64_t position, const std::shared_ptr<ComputeBuffer>& into) {
    // A chunked prefill that failed midway leaves the runner dirty, and decoding on top of its
    // half-written range is refused here.
    prefillChunkState_.requireClean("produce");
    produceToken(token, position, into, true, PrefillOutputMode::greedyIfAvailable);
}

// The embedding has vocabSize rows; an id outside them (a negative one, or an added token of the
// tokenizer past the embedding) would read outside the tensor.
void RealForwardRunner::checkToken(int32_t token) const {
    if (token < 0 || token >= cfg_.vocabSize)
        throw PrefillError::chunkedUnsupported("token id " + std::to_string(token) +
                                               " is outside the model's vocabulary of " +
                                               std::to_string(cfg_.vocabSize));
}

PrefillResult RealForwardRunner::prefillChunked(std::span<const int32_t> tokens, int64_t startPosition,
                                                PrefillOutputMode outputMode,
                                                const PrefillRuntimeConfig& config,
                                                const std::shared_ptr<ComputeBuffer>& into,
                                                const std::function<void(int64_t)>& onProgress) {
    // The checks run in this order, all before any scratch allocation or device work: dirty state,
    // mode, start, cursor, context range, then every token.
    prefillChunkState_.requireClean("prefillChunked");
    if (config.mode != PrefillRuntimeConfig::Mode::chunked)
        throw PrefillError::chunkedUnsupported(
            "prefillChunked requires PrefillRuntimeConfig.mode == .chunked");
    if (startPosition < 0)
        throw PrefillError::chunkedUnsupported("chunked prefill startPosition must be non-negative");
    const int64_t cursor = kv_->position();
    if (cursor != startPosition)
        throw PrefillError::chunkedUnsupported("chunked prefill cursor " + std::to_string(cursor) +
                                               " != startPosition " + std::to_string(startPosition));
    const auto tokenCount = static_cast<int64_t>(tokens.size());
    // Written as a subtraction so that start plus count cannot overflow. With maxContext 4096 and
    // start 4000, 96 tokens fit and 97 throw; a start past the context throws even for an empty
    // prompt.
    if (maxContext_ - startPosition < tokenCount)
        throw PrefillError::chunkedUnsupported(
            "chunked prefill range starting at " + std::to_string(startPosition) + " with " +
            std::to_string(tokenCount) + " tokens exceeds maxContext " + std::to_string(maxContext_));
    for (int32_t token : tokens)
        checkToken(token);
    // An empty prompt returns here, leaving the cursor unchanged.
    if (tokenCount == 0)
        return {startPosition, PrefillSeed::logitsWritten()};

    // A local handle: a later ensurePrefillScratch may replace the runner's set, not this one.
    const PrefillChunkScratchBuffers scratch = ensurePrefillScratch(config);
    for (const PrefillChunkSpan& span :
         PrefillChunkPlanner::spans(tokenCount, startPosition, config.chunkTokens)) {
        // Guards the subspan below against any span the planner could return outside the prompt.
        MORVA_CHECK_MSG(span.tokenOffset >= 0 && span.tokenCount >= 0 &&
                            span.tokenOffset + span.tokenCount <= tokenCount,
                        "prefill span outside the prompt");
        executePrefillChunk(
            tokens.subspan(static_cast<size_t>(span.tokenOffset), static_cast<size_t>(span.tokenCount)),
            span.startPosition, outputMode, into, scratch, config, span.completedCount == tokenCount);
        // Receives the cumulative token count, not the size of the span.
        if (onProgress)
            onProgress(span.completedCount);
    }
    // A greedy seed is returned only when asked for and when the runner uses the fused head. It
    // carries `lastGreedyToken_` as it stands after the last span.
    const bool greedy = outputMode == PrefillOutputMode::greedyIfAvailable && useFusedGreedyHead_;
    return {startPosition + tokenCount,
            greedy ? PrefillSeed::greedyToken(lastGreedyToken_) : PrefillSeed::logitsWritten()};
}

const PrefillChunkScratchBuffers&
RealForwardRunner::ensurePrefillScratch(const PrefillRuntimeConfig& config) {
    const PrefillChunkScratchLayout layout(cfg_, config);
    // A new set is allocated only when the layout derived from the architecture and the prefill
    // configuration differs. `allocate` runs before the assignment, so a throw leaves the old set
    // in place.
    if (!prefillScratch_ || !(prefillScratch_->layout == layout))
        prefillScratch_ = PrefillChunkScratchBuffers::allocate(*ctx_.device(), layout);
    return *prefillScratch_;
}

} // namespace morva
