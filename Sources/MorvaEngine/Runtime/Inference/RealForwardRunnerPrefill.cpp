// One chunk of a prompt through every layer: the whole chunk goes through each kernel at once, the
// key and value rows reach the cache by blit copies, and each layer's routed experts are streamed
// tile by tile, the next tile's reads overlapping the current tile's device work.

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "MorvaEngine/Infrastructure/ModelIO/ModelError.hpp"
#include "MorvaEngine/Kernels/Prefill/MoE/PrefillMoEGrouping.hpp"
#include "MorvaEngine/Runtime/Inference/PrefillRoutedTilePipeline.hpp"
#include "MorvaEngine/Runtime/Inference/RealForwardRunner.hpp"
#include "MorvaEngine/Runtime/Inference/RealForwardRunnerPrefillKernels.hpp"
#include "Platform/Check.hpp"
#include "Platform/MonotonicClock.hpp"

namespace morva {
namespace {

constexpr float normEpsilon = 1e-6f;
// Rows below which a projection runs as one matrix-vector product per row.
constexpr uint32_t matrixProductMinRows = 32;
// The routed-tile pipeline: at most one tile in flight while the next is read, tiles of at most
// eight experts, so a layer's expert cache needs room for two tiles.
constexpr int64_t tileDepthLimit = detail::routedTileDepthLimit;
constexpr int64_t tileExpertCount = detail::routedTileExpertCount;
constexpr int64_t tileSlotsNeeded = (tileDepthLimit + 1) * tileExpertCount;

// Narrows a signed 64-bit value to 32 bits for kernel parameters, failing the check with `what` as
// its message when the value is negative or above 4294967295; for example, -1 and 2^32 both stop
// here instead of wrapping.
uint32_t u32(int64_t value, const char* what) {
    MORVA_CHECK_MSG(value >= 0 && value <= std::numeric_limits<uint32_t>::max(), what);
    return static_cast<uint32_t>(value);
}

// Byte size of `elements` 16-bit values. Capping at half of int64's maximum keeps the doubled
// result within int64, so callers can cast it back to int64_t. For example, row 3 of a 64-column
// input gives 192 elements, which is an offset of 384 bytes.
uint64_t bytes(int64_t elements) {
    MORVA_CHECK_MSG(elements >= 0 && elements <= std::numeric_limits<int64_t>::max() / 2,
                    "prefill offset overflows");
    return static_cast<uint64_t>(elements) * 2;
}

// Blocks the host until the device has finished the buffer, then rethrows the buffer's device
// error, if any, as the ComputeError itself.
void commitWaitAndCheck(CommandBuffer& cb) {
    cb.commit();
    cb.waitUntilCompleted();
    if (std::optional<ComputeError> error = cb.error())
        throw *error;
}

// The weights one layer of a chunk reads, resolved before any device work.
struct LayerPrefillQKVViews {
    TensorView inputNorm, q, k, v, o, postAttention, preFFN, preFFN2, postFFN2, postFFN, layerScalar, qNorm,
        kNorm, router, routerPerExpertScale, postFFN1;
};

// Decides which fallback a projection may take: only the query family is kept off the qmm kernel
// when the chunk has many rows.
enum class PrefillProjectionFamily { query, keyValue, output };

} // namespace

// The chunk's entry point. It checks the cursor, range and scratch size, resolves each layer's
// weights, and uploads the token ids. For each layer it then waits for one attention-and-router
// buffer, groups routes on the host, commits the shared expert, runs the routed tiles, and waits
// for the tail. Last comes the optional head. The cache cursor advances by n, and
// prefillChunkState_ is reset, only after all of that has returned.
void RealForwardRunner::executePrefillChunk(std::span<const int32_t> tokens, int64_t startPosition,
                                            PrefillOutputMode outputMode,
                                            const std::shared_ptr<ComputeBuffer>& logits,
                                            const PrefillChunkScratchBuffers& scratch,
                                            const PrefillRuntimeConfig& config, bool writeFinalHead) {
    const auto n = static_cast<int64_t>(tokens.size());
    // An empty chunk returns before any check, so a cursor mismatch goes unreported and the cache
    // is left as it was.
    if (n == 0)
        return;
    if (!kv_)
        throw PrefillError::chunkedUnsupported("chunked prefill attention requires FP16 KV");
    const int64_t cursor = kv_->position();
    // The chunk must begin exactly at the cache's cursor. With the cursor at 128, only
    // startPosition 128 is accepted.
    if (cursor != startPosition)
        throw PrefillError::chunkedUnsupported("chunked prefill cursor " + std::to_string(cursor) +
                                               " != startPosition " + std::to_string(startPosition));
    const int64_t end = startPosition + n;
    // The range is half-open. For example, start 4000 with 512 tokens gives end 4512, which
    // exceeds a maxContext of 4096 and throws.
    if (startPosition < 0 || end > maxContext_)
        throw PrefillError::chunkedUnsupported("chunked prefill range [" + std::to_string(startPosition) +
                                               ", " + std::to_string(end) + ") exceeds maxContext " +
                                               std::to_string(maxContext_));
    // Scratch buffers hold at most layout.chunkTokens rows, so a longer chunk would write past
    // them.
    if (n > scratch.layout.chunkTokens)
        throw PrefillError::chunkedUnsupported("chunked prefill token count " + std::to_string(n) +
                                               " exceeds scratch chunk size " +
                                               std::to_string(scratch.layout.chunkTokens));
    // The attention kernel reads the ring only after copyKV has written all n rows of the chunk in
    // the same buffer. The ring must therefore keep a window of older keys plus the chunk's rows.
    // For example, a window of 1024, a configured chunk of 512 and a maxContext of 4096 require
    // 1536 rows.
    if (kv_->fp16RingEnabled()) {
        for (int64_t layer = 0; layer < cfg_.numLayers; ++layer) {
            const int64_t capacity = kv_->ringCapacity(layer);
            if (cfg_.isFullAttentionLayer(layer) || capacity <= 0)
                continue;
            const int64_t required = std::min(cfg_.slidingWindow + config.chunkTokens, maxContext_);
            if (capacity < required)
                throw PrefillError::chunkedUnsupported(
                    "FP16 KV ring capacity " + std::to_string(capacity) + " cannot hold required capacity " +
                    std::to_string(required) + " for maxContext " + std::to_string(maxContext_) +
                    ", slidingWindow " + std::to_string(cfg_.slidingWindow) + ", and prefillChunkTokens " +
                    std::to_string(config.chunkTokens));
            // Only the first sliding-window layer with a positive ring capacity is compared; the
            // loop stops there.
            break;
        }
    }

    std::vector<LayerPrefillQKVViews> views;
    views.reserve(static_cast<size_t>(cfg_.numLayers));
    for (int64_t layer = 0; layer < cfg_.numLayers; ++layer) {
        LayerPrefillQKVViews v;
        v.inputNorm = model_.inputNorm(layer);
        v.q = model_.qProj(layer);
        v.k = model_.kProj(layer);
        // Full-attention layers reuse the key weights for values, so both staging buffers receive
        // the same projection of the normed rows.
        v.v = cfg_.isFullAttentionLayer(layer) ? v.k : model_.vProj(layer);
        v.o = model_.oProj(layer);
        v.postAttention = model_.postAttnNorm(layer);
        v.preFFN = model_.preFFN(layer);
        v.preFFN2 = model_.preFFN2(layer);
        v.postFFN2 = model_.postFFN2(layer);
        v.postFFN = model_.postFFN(layer);
        v.layerScalar = model_.layerScalar(layer);
        v.qNorm = model_.qNorm(layer);
        v.kNorm = model_.kNorm(layer);
        v.router = model_.router(layer);
        v.routerPerExpertScale = model_.routerPerExpertScale(layer);
        v.postFFN1 = model_.postFFN1(layer);
        views.push_back(std::move(v));
    }

    ComputeDevice& device = *ctx_.device();
    // One 4-byte slot per int32 token. A null buffer is reported as residentBufferWrapFailed.
    const ComputeBufferRef tokenIDs = device.newBuffer(static_cast<uint64_t>(n) * 4);
    if (!tokenIDs)
        throw ModelError::residentBufferWrapFailed();
    std::memcpy(tokenIDs->contents(), tokens.data(), static_cast<size_t>(n) * 4);
    const TensorView embedding = model_.embedding();

    // Marks a chunk from startPosition of n tokens as under way before any device work. Only the
    // normal end of this method resets it.
    prefillChunkState_ = PrefillChunkCommitState{true, startPosition, n};

    PrefillKernels& k = *prefillKernels_;
    const uint32_t count = u32(n, "chunk rows beyond 32 bits");
    const uint32_t hidden = u32(cfg_.hiddenSize, "hidden size beyond 32 bits");
    const uint32_t numHeads = u32(cfg_.numHeads, "query heads beyond 32 bits");
    const uint32_t numExperts = u32(cfg_.numExperts, "expert count beyond 32 bits");
    const uint32_t topK = u32(cfg_.topKExperts, "top-k beyond 32 bits");
    const uint32_t start32 = u32(startPosition, "prefill position beyond 32 bits");
    const uint32_t end32 = u32(end, "prefill position beyond 32 bits");
    // Checked once here, before the first encode, rather than inside each kernel.
    MORVA_CHECK_MSG(hidden % 64 == 0, "hidden size must be a multiple of 64");

    // Picks one of three paths. With at least 32 rows it uses mppAffineInt4 when that kernel
    // accepts the shape, otherwise qmm for key-value and output projections. Everything else,
    // including a query that mpp refuses, runs one int4 matrix-vector product per row. For
    // example, row 2 with 64 columns reads x at bytes(128) = 256.
    auto projection = [&](CommandBuffer& cb, PrefillProjectionFamily family, const TensorView& w,
                          const ComputeBufferRef& x, const ComputeBufferRef& y, uint32_t rows,
                          uint32_t columns) {
        if (count >= matrixProductMinRows) {
            if (k.mppAffineInt4.usable(count, rows, columns, w)) {
                k.mppAffineInt4.encode(cb, w, x, y, count, rows, columns);
                return;
            }
            if (family != PrefillProjectionFamily::query) {
                k.qmm.encode(cb, w, x, y, count, rows, columns);
                return;
            }
        }
        for (uint32_t r = 0; r < count; ++r)
            int4_.encode(cb, w.buffer, static_cast<int64_t>(w.offset), w.buffer,
                         static_cast<int64_t>(w.scaleOffset), w.buffer, static_cast<int64_t>(w.biasOffset), x,
                         static_cast<int64_t>(bytes(int64_t{r} * columns)), y,
                         static_cast<int64_t>(bytes(int64_t{r} * rows)), rows, columns);
    };

    // The chunk's staged rows into the layer's cache; a ring is written in up to two runs.
    auto copyKV = [&](CommandBuffer& cb, int64_t layer, uint64_t bytesPerToken) {
        // `first` counts the rows before the ring wraps. With capacity 1024, start 1000 and n 100,
        // the first run writes 24 rows at 1000. The second writes 76 rows starting at position
        // 1024, from source offset 24 * bytesPerToken. When n fits before the wrap, only the first
        // run happens.
        const int64_t capacity = kv_->capacity(layer);
        MORVA_CHECK_MSG(capacity > 0, "key-value layer without capacity");
        const int64_t first = std::min(capacity - startPosition % capacity, n);
        auto copyRun = [&](int64_t position, int64_t rows, uint64_t sourceOffset) {
            const KVRange keys = kv_->kRange(layer, position, rows);
            const KVRange values = kv_->vRange(layer, position, rows);
            // Keys and values are copied from their staging buffers by separate blit encoders,
            // each one ended before the next is requested.
            for (const auto& [source, target] :
                 {std::pair{scratch.kStage, keys}, std::pair{scratch.vStage, values}}) {
                BlitCommandEncoder* blit = cb.blitCommandEncoder();
                if (!blit)
                    throw ModelError::residentBufferWrapFailed();
                blit->copyFromBuffer(source, sourceOffset, target.buffer,
                                     static_cast<uint64_t>(target.offset),
                                     static_cast<uint64_t>(rows) * bytesPerToken);
                blit->endEncoding();
            }
        };
        if (first >= 1)
            copyRun(startPosition, first, 0);
        if (first < n)
            copyRun(startPosition + first, n - first, static_cast<uint64_t>(first) * bytesPerToken);
    };

    const ExpertStreamingMode streaming = model_.streamingMode();
    PrefillTimings& timings = prefillTimings_;
    // Each lap charges the time since the previous lap to one counter, so the phase counters split
    // the chunk's wall time between them.
    uint64_t stamp = monotonicRawNanos();
    // Adds the time since the last stamp to `counter`.
    auto lap = [&stamp](uint64_t& counter) {
        const uint64_t now = monotonicRawNanos();
        counter += now - stamp;
        stamp = now;
    };
    // The first attention buffer also carries the embedding lookup; later layers get a fresh
    // buffer at the end of the loop.
    std::shared_ptr<CommandBuffer> cb = commandBuffer(prefillAttentionLabel);
    k.embed.encode(*cb, embedding, tokenIDs, scratch.hidden, count, hidden);
    // Called for layer 0 here and for layer + 1 after each tail, so every layer's call comes
    // before its attention buffer is committed.
    model_.beginOpeningRoutedExpertStreamer(0);

    for (int64_t layer = 0; layer < cfg_.numLayers; ++layer) {
        const LayerPlan& lp = layers_[static_cast<size_t>(layer)];
        const LayerPrefillQKVViews& v = views[static_cast<size_t>(layer)];
        const uint32_t qDim = lp.qRows, kvDim = lp.kvRows;

        // Attention half and router, waited: the host groups the router's choices.
        k.rms.encode(*cb, scratch.hidden, v.inputNorm, scratch.normed, count, hidden, normEpsilon);
        // Query, key and value all read the same normed rows. Key and value land in staging
        // buffers, and the epilogue rotates them at positions from start32 before copyKV blits
        // them, so the cache receives the rows after the epilogue has run.
        projection(*cb, PrefillProjectionFamily::query, v.q, scratch.normed, scratch.q, qDim, hidden);
        projection(*cb, PrefillProjectionFamily::keyValue, v.k, scratch.normed, scratch.kStage, kvDim,
                   hidden);
        projection(*cb, PrefillProjectionFamily::keyValue, v.v, scratch.normed, scratch.vStage, kvDim,
                   hidden);
        k.qkvEpilogue.encode(*cb, scratch.q, 0, scratch.kStage, 0, scratch.vStage, 0, v.qNorm.buffer,
                             static_cast<int64_t>(v.qNorm.offset), v.kNorm.buffer,
                             static_cast<int64_t>(v.kNorm.offset), start32, count, lp.headDim, numHeads,
                             lp.kvHeads, qDim, kvDim, lp.ropeTheta, lp.rotatedPairs, normEpsilon);
        // One token's key or value row in bytes. For example, a kvDim of 512 gives 1024 bytes.
        copyKV(*cb, layer, bytes(kvDim));
        PrefillAttentionParams params;
        params.startPosition = start32;
        params.queryCount = count;
        params.headDim = lp.headDim;
        params.numQHeads = numHeads;
        params.numKVHeads = lp.kvHeads;
        params.kvLength = end32;
        // A full-attention layer's window spans every position up to end, while a sliding layer
        // uses the configured window.
        params.window = lp.fullAttention ? end32 : u32(cfg_.slidingWindow, "window beyond 32 bits");
        params.kvTokenStrideElements = kvDim;
        params.qTokenStrideElements = qDim;
        params.outTokenStrideElements = qDim;
        params.scale = 1.0f;
        const int64_t ring = kv_->ringCapacity(layer);
        // The ring capacity is passed only when the ring would wrap within this chunk's range. For
        // example, a ring of 1536 with end 1000 passes 0; with end 2000 it passes 1536.
        const uint32_t ringCapacity = ring > 0 && ring < end ? u32(ring, "ring beyond 32 bits") : 0;
        k.attention.encodeCausal(*cb, scratch.q, 0, kv_->keyBuffer(layer, end), 0,
                                 kv_->valueBuffer(layer, end), 0, scratch.attentionOutput, 0, params,
                                 ringCapacity, prefillAttentionPath_);
        projection(*cb, PrefillProjectionFamily::output, v.o, scratch.attentionOutput, scratch.h1, hidden,
                   qDim);
        k.postAttention.encode(*cb,
                               {scratch.hidden, scratch.h1, scratch.denseX, scratch.routedX, scratch.routerX},
                               v.postAttention, v.preFFN, v.preFFN2, count, hidden, normEpsilon);
        PrefillRouter::Gemma4BlockBindings route;
        route.weights = {v.router.buffer, static_cast<int64_t>(v.router.offset)};
        route.scales = {v.router.buffer, static_cast<int64_t>(v.router.scaleOffset)};
        route.biases = {v.router.buffer, static_cast<int64_t>(v.router.biasOffset)};
        route.hidden = {scratch.routerX, 0};
        route.effectiveScale = {lp.effectiveScale, 0};
        route.perExpertScale = {v.routerPerExpertScale.buffer,
                                static_cast<int64_t>(v.routerPerExpertScale.offset)};
        route.outIndices = {scratch.routeIDs, 0};
        route.outWeights = {scratch.routeWeights, 0};
        // Writes count × topK expert ids and weights, which the host reads back once this buffer
        // completes.
        k.router.encodeGemma4Block(*cb, route, count, numExperts, hidden, topK, hidden);
        // Waited, because the routes must be on the host before grouping and tiling can start.
        commitWaitAndCheck(*cb);
        lap(timings.attention);

        // Ids are 4 bytes each and weights 2 bytes each. For example, 3 rows with a top-k of 8
        // give 24 choices: 96 bytes of ids and 48 bytes of weights.
        const size_t choices = static_cast<size_t>(count) * topK;
        std::vector<uint32_t> ids(choices);
        std::vector<uint16_t> weights(choices);
        std::memcpy(ids.data(), scratch.routeIDs->contents(), choices * 4);
        std::memcpy(weights.data(), scratch.routeWeights->contents(), choices * 2);
        // Any id past the last expert becomes the last expert, as in decode's router read.
        for (uint32_t& id : ids)
            id = std::min(id, numExperts - 1);
        const std::vector<PrefillTokenExpertPair> pairs =
            PrefillRouter::makeTokenExpertPairs(ids, weights, n, cfg_.topKExperts);
        // Checked on every layer, before the shared expert is committed, so a failure here leaves
        // nothing of this layer in flight.
        if (streaming.slotCount < tileSlotsNeeded)
            throw PrefillError::chunkedUnsupported(
                "prefill routed tile depth " + std::to_string(tileDepthLimit) + " with " +
                std::to_string(tileExpertCount) + " experts/tile needs " + std::to_string(tileSlotsNeeded) +
                " slots, has " + std::to_string(streaming.slotCount));
        // Grouping receives each expert's physical offset in this layer as its sort key.
        const std::vector<uint64_t> sortKeys = model_.routedExpertPhysicalOffsets(layer);
        const PrefillMoEGroupedRoutes routes =
            PrefillMoEGrouping::groupTokenExpertPairs(pairs, n, cfg_.topKExperts, cfg_.numExperts,
                                                      tileExpertCount, std::span<const uint64_t>(sortKeys));

        // Covers the readback, the clamping, the pairing and the grouping.
        lap(timings.routing);

        // Shared expert, committed without waiting: the first tile's reads run under it, and the
        // queue completes it before the first tile, which is committed after it.
        std::shared_ptr<CommandBuffer> sharedCb = commandBuffer(prefillSharedLabel);
        k.sharedExpert.encodeBlock(*sharedCb, scratch.denseX, 0, scratch.h1, 0, lp.sharedGate, lp.sharedUp,
                                   lp.sharedDown, scratch.sharedGateScratch, 0, scratch.sharedUpScratch, 0,
                                   scratch.sharedActScratch, 0, n, cfg_.hiddenSize, cfg_.intermediateSize,
                                   cfg_.hiddenSize, cfg_.hiddenSize);
        // Normalizes the shared expert's output in place in h1.
        k.rms.encode(*sharedCb, scratch.h1, v.postFFN1, scratch.h1, count, hidden, normEpsilon);
        sharedCb->commit();
        lap(timings.shared);

        // Read time already charged to routedReads during the tiles is skipped below. Advancing
        // `stamp` by it keeps that time out of routedDevice: 30 ms of tiles with 12 ms of reads
        // charges 18 ms.
        const uint64_t readsBefore = timings.routedReads;
        try {
            runRoutedTiles(layer, routes, scratch);
        } catch (...) {
            // The tiles leave nothing in flight; the shared expert, committed before them, may still
            // be queued when the first tile's read failed. Its error gives way to the tiles' error.
            sharedCb->waitUntilCompleted();
            throw;
        }
        stamp += timings.routedReads - readsBefore;
        // The tiles were committed after the shared expert and have completed, so it has too.
        sharedCb->waitUntilCompleted();
        if (std::optional<ComputeError> error = sharedCb->error())
            throw *error;
        lap(timings.routedDevice);

        // Reduce and layer tail, waited.
        cb = commandBuffer(prefillTailLabel);
        // Consumes the tiles' routePartials with the router's weights into h2, which the layer
        // tail combines with h1 into hidden, the next layer's input.
        k.moe.encodeReduce(*cb, scratch.routePartials, scratch.routeWeights, scratch.h2, count, topK, hidden);
        k.layerTail.encode(*cb, scratch.h2, scratch.h1, scratch.hidden, v.postFFN2, v.postFFN, count, hidden,
                           normEpsilon, lp.layerScalar);
        commitWaitAndCheck(*cb);
        lap(timings.tail);

        // Only a following layer needs a fresh attention buffer. After the last layer, cb still
        // refers to the committed tail until the head replaces it.
        if (layer + 1 < cfg_.numLayers) {
            cb = commandBuffer(prefillAttentionLabel);
            model_.beginOpeningRoutedExpertStreamer(layer + 1);
        }
    }

    if (writeFinalHead) {
        const TensorView finalNorm = model_.finalNorm();
        cb = commandBuffer(headLabel);
        const bool greedy = outputMode == PrefillOutputMode::greedyIfAvailable && useFusedGreedyHead_;
        if (greedy) {
            // Greedy decoding reads only the chunk's last row. For example, with 512 rows and a
            // hidden size of 2048 the offset is bytes(511 × 2048) = 2093056.
            fusionHead_.encodeGreedyDecode(
                *cb, scratch.hidden, static_cast<int64_t>(bytes(int64_t{count - 1} * hidden)),
                finalNorm.buffer, static_cast<int64_t>(finalNorm.offset), embedding.buffer,
                static_cast<int64_t>(embedding.offset), embedding.buffer,
                static_cast<int64_t>(embedding.scaleOffset), embedding.buffer,
                static_cast<int64_t>(embedding.biasOffset), greedyTokenBuf_, hidden,
                u32(cfg_.vocabSize, "vocabulary beyond 32 bits"), normEpsilon);
        } else {
            k.finalRowHead.encode(*cb, scratch.hidden, count, hidden, finalNorm, embedding,
                                  u32(cfg_.vocabSize, "vocabulary beyond 32 bits"), logits, normEpsilon);
        }
        commitWaitAndCheck(*cb);
        // The token buffer is read only after the head's buffer has completed and been checked.
        if (greedy)
            std::memcpy(&lastGreedyToken_, greedyTokenBuf_->contents(), sizeof lastGreedyToken_);
        lap(timings.head);
    }

    // The cursor moves past all n rows at once, and only then is the in-progress mark cleared.
    kv_->advance(n);
    prefillChunkState_ = PrefillChunkCommitState{};
}

namespace {

// The model's expert planning and reads, with the time spent waiting for reads counted.
struct TimedExpertSource {
    // Plain pass-through to the model; planning is not counted as read time.
    std::optional<RoutedExpertFetchPlan>
    planRoutedExpertsIfPossible(int64_t layer, const std::vector<int64_t>& experts,
                                const std::vector<int64_t>& avoiding) const {
        return model.planRoutedExpertsIfPossible(layer, experts, avoiding);
    }
    // Each method is const but adds its elapsed nanoseconds through the referenced counter, which
    // runRoutedTiles binds to prefillTimings_.routedReads.
    std::vector<TensorView> fetchRoutedExperts(const RoutedExpertFetchPlan& plan) const {
        const uint64_t start = monotonicRawNanos();
        std::vector<TensorView> views = model.fetchRoutedExperts(plan);
        readNanos += monotonicRawNanos() - start;
        return views;
    }
    std::vector<TensorView> fetchRoutedExperts(int64_t layer, const std::vector<int64_t>& experts) const {
        const uint64_t start = monotonicRawNanos();
        std::vector<TensorView> views = model.fetchRoutedExperts(layer, experts);
        readNanos += monotonicRawNanos() - start;
        return views;
    }

    const Model& model;
    uint64_t& readNanos;
};

} // namespace

// The device side of a layer's routed tiles: each tile's argument buffer and parameter block, one
// command buffer per tile, committed without waiting.
struct RealForwardRunner::RoutedTileDevice {
    struct Tile {
        std::shared_ptr<CommandBuffer> commandBuffer;
        // Kept in the Tile beside its command buffer, so it stays held for as long as the Tile
        // does.
        PrefillStreamedTileArgumentBuffer argumentBuffer; // the device reads the experts through it
    };

    // Builds one tile's argument buffer from the fetched binding. It fills in the tile's pair
    // range, sizes and bound expert ids, encodes the batched streamed kernel over the shared
    // scratch, and commits without waiting.
    Tile commitTile(int64_t /*tileIndex*/, const PrefillMoETile& tile,
                    const PrefillStreamedTileFetchResult& fetch) {
        PrefillGroupedRoutedMoE& moe = runner.prefillKernels_->groupedMoE;
        PrefillStreamedTileArgumentBuffer argumentBuffer =
            moe.makeStreamedArgumentBuffer(*runner.ctx_.device(), fetch.binding);
        PrefillGroupedRoutedMoEStreamedParams params;
        params.pairStart = tile.pairStart;
        params.pairCount = tile.pairCount;
        params.hiddenSize = u32(runner.cfg_.hiddenSize, "hidden size beyond 32 bits");
        params.intermediateSize = u32(runner.cfg_.moeIntermediateSize, "expert width beyond 32 bits");
        params.topK = u32(runner.cfg_.topKExperts, "top-k beyond 32 bits");
        params.rowStrideElements = params.hiddenSize;
        const std::vector<int64_t>& bound = fetch.binding.expertIDs;
        // The id array in params has maxExperts entries; this check runs before any of them are
        // written.
        MORVA_CHECK_MSG(bound.size() <= PrefillGroupedRoutedMoEStreamedParams::maxExperts,
                        "a tile binds at most 16 experts");
        params.expertCount = static_cast<uint32_t>(bound.size());
        for (size_t i = 0; i < bound.size(); ++i)
            params.expertIDs[i] = u32(bound[i], "expert id beyond 32 bits");
        params.offsets = offsets;

        std::shared_ptr<CommandBuffer> cb = runner.commandBuffer(prefillRoutedLabel);
        moe.encodeStreamedBatched(*cb,
                                  {{scratch.routedX, 0},
                                   {metadata.sortedPairs, 0},
                                   {scratch.routePartials, 0},
                                   {scratch.routedGateUpActScratch, 0},
                                   {scratch.routedDownScratch, 0}},
                                  argumentBuffer, fetch.binding, params,
                                  scratch.layout.routedPairMicrobatchRows);
        cb->commit();
        return {std::move(cb), std::move(argumentBuffer)};
    }

    // waitForTile rethrows the tile's device error. settleTile only waits and is noexcept, so it
    // can run during unwinding.
    static void waitForTile(Tile& tile) {
        tile.commandBuffer->waitUntilCompleted();
        if (std::optional<ComputeError> error = tile.commandBuffer->error())
            throw *error;
    }
    static void settleTile(Tile& tile) noexcept { tile.commandBuffer->waitUntilCompleted(); }

    RealForwardRunner& runner;
    const PrefillChunkScratchBuffers& scratch;
    // Built once per layer from the grouped routes and shared by every tile's kernel.
    PrefillGroupedRoutedMoEStreamedMetadataBuffers metadata;
    MoEExpertOffsets offsets;
};

void RealForwardRunner::runRoutedTiles(int64_t layer, const PrefillMoEGroupedRoutes& routes,
                                       const PrefillChunkScratchBuffers& scratch) {
    // The device side reads the layer's expert offsets and the per-layer metadata. The source
    // charges its read waits to routedReads, which executePrefillChunk then subtracts from
    // routedDevice.
    RoutedTileDevice device{*this, scratch,
                            PrefillGroupedRoutedMoE::makeStreamedMetadataBuffers(*ctx_.device(), routes),
                            layers_[static_cast<size_t>(layer)].expertOffsets};
    const TimedExpertSource source{model_, prefillTimings_.routedReads};
    runPrefillRoutedTiles(source, device, layer, routes);
}

} // namespace morva
