// The decode step: one token through every layer at one key-value position.

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "MorvaEngine/Runtime/Inference/RealForwardRunner.hpp"
#include "Platform/Check.hpp"
#include "Platform/MonotonicClock.hpp"

namespace morva {
namespace {

constexpr float normEpsilon = 1e-6f;

void commitAndWait(CommandBuffer& cb) {
    cb.commit();
    cb.waitUntilCompleted();
}

void throwIfFailed(const CommandBuffer& cb) {
    if (std::optional<ComputeError> error = cb.error())
        throw *error;
}

void writeActiveSlots(const ComputeBufferRef& buffer, const std::vector<uint32_t>& slots) {
    std::memcpy(buffer->contents(), slots.data(), slots.size() * sizeof(uint32_t));
}

} // namespace

void RealForwardRunner::produceToken(int32_t token, int64_t position,
                                     const std::shared_ptr<ComputeBuffer>& into, bool emitHead,
                                     PrefillOutputMode outputMode) {
    const int64_t cursor = kv_->position();
    if (cursor != position)
        throw PrefillError::prefillCursorMismatch("produce cursor " + std::to_string(cursor) +
                                                  " != position " + std::to_string(position));
    if (cursor >= maxContext_)
        throw PrefillError::prefillCursorMismatch("produce position " + std::to_string(cursor) +
                                                  " exceeds maxContext " + std::to_string(maxContext_));
    checkToken(token);
    const auto hiddenSize = static_cast<uint32_t>(cfg_.hiddenSize);
    const auto routedWidth = static_cast<uint32_t>(cfg_.moeIntermediateSize);

    {
        std::shared_ptr<CommandBuffer> cb = commandBuffer(embeddingLabel);
        embedInt4_.encode(*cb, embedding_.buffer, embedding_.weightsOffset, embedding_.scalesOffset,
                          embedding_.biasesOffset, hidden_, static_cast<uint32_t>(token), hiddenSize);
        commitAndWait(*cb);
        throwIfFailed(*cb);
    }

    std::optional<PendingRoutedCommand> pending;
    // The routed half of the layer under way, from its shared expert's commit to its tail's.
    PendingRoutedCommand routed;
    try {
        for (int64_t layer = 0; layer < cfg_.numLayers; ++layer) {
            const LayerPlan& lp = layers_[static_cast<size_t>(layer)];

            // Attention half and router, waited: the CPU needs the router's choice.
            const uint64_t layerStart = monotonicRawNanos();
            std::shared_ptr<CommandBuffer> attentionCb = commandBuffer(attentionLabel);
            encodeAttentionHalf(*attentionCb, lp, layer, position);
            attentionCb->commit();
            const uint64_t waitStart = monotonicRawNanos();
            attentionCb->waitUntilCompleted();
            const uint64_t waited = monotonicRawNanos() - waitStart;
            // Everything committed before this buffer has completed with it: read, don't wait.
            if (pending) {
                finishPendingRoutedCommand(*pending, false);
                pending.reset();
            }
            throwIfFailed(*attentionCb);
            totalCb1Nanos_ += (monotonicRawNanos() - layerStart) - waited;

            const std::vector<int64_t> experts = readRouterChoice();
            std::optional<RoutedExpertFetchPlan> plan;
            if (cfg_.topKExperts <= 8)
                plan = model_.planRoutedExperts(layer, experts);
            std::vector<uint32_t> hitSlots, missSlots;
            if (plan) {
                const std::vector<int64_t>& misses = plan->misses();
                for (int64_t k = 0; k < cfg_.topKExperts; ++k)
                    if (std::find(misses.begin(), misses.end(), k) == misses.end())
                        hitSlots.push_back(static_cast<uint32_t>(k));
                for (int64_t miss : misses)
                    missSlots.push_back(static_cast<uint32_t>(miss));
            }

            // With misses to read, each expert's work up to its down projection gets a command buffer
            // of its own, built now and committed by the read that lands its expert, so it runs while
            // the other reads are still under way; the tail then sums the experts' down dots in rank
            // order, whatever order they were computed in. Every slot of the plan is known before any
            // read, so the argument buffer can point at them all already. The one reusable argument
            // buffer serves every road: nothing that read it is still running once this layer's
            // attention has completed.
            const ComputeBufferRef& argumentBuffer = moe_.reusableRoutedArgBuffer;
            std::vector<ComputeBufferRef> blobs(static_cast<size_t>(cfg_.topKExperts));
            const bool split = plan && plan->hits() >= 1 && !plan->misses().empty();
            const bool streamed = plan && !plan->misses().empty() && missesStartOnLanding_;
            if (split || streamed) {
                const std::vector<TensorView> slots = model_.routedExpertBuffers(*plan);
                for (size_t k = 0; k < slots.size(); ++k)
                    blobs[k] = slots[k].buffer;
                moe_.encodeRoutedArgumentBuffer(argumentBuffer, blobs);
            }
            // Cached experts' work, when only some are cached, runs while the others are read.
            if (split) {
                writeActiveSlots(moeHitActiveSlots_, hitSlots);
                std::vector<ComputeBufferRef> hitBlobs;
                for (uint32_t k : hitSlots)
                    hitBlobs.push_back(blobs[k]);
                routed.hits = commandBuffer(hitsLabel);
                encodeRoutedExperts(*routed.hits, {argumentBuffer, hitBlobs, lp.expertOffsets},
                                    moeHitActiveSlots_, static_cast<uint32_t>(hitSlots.size()));
            }
            if (streamed) {
                for (uint32_t k : missSlots) {
                    std::shared_ptr<CommandBuffer> cb = commandBuffer(missLabel);
                    encodeRoutedExperts(*cb, {argumentBuffer, std::span(&blobs[k], 1), lp.expertOffsets},
                                        singleRank_[k], 1);
                    routed.misses.push_back(std::move(cb));
                }
            }

            routed.shared = commandBuffer(sharedLabel);
            try {
                shared_.encode(
                    *routed.shared, lp.sharedGate, lp.sharedUp, lp.sharedDown,
                    {denseX_, 0, h1Buf_, 0, denseScratchGate_, 0, denseScratchUp_, 0, denseScratchAct_, 0});
            } catch (const std::exception& error) {
                MORVA_CHECK_MSG(false, error.what()); // shapes were fixed when the runner was built
            }
            rms_.encodeBF16(*routed.shared, h1Buf_, 0, lp.postFFN1.buffer, lp.postFFN1.offset, h1Buf_, 0,
                            hiddenSize, normEpsilon);
            routed.shared->commit();
            if (routed.hits)
                routed.hits->commit();

            if (advice_.enabled())
                adviseReads(layer, position, plan, experts);
            const uint64_t ioStart = monotonicRawNanos();
            // A landed miss's command buffer is committed on the reading thread; the queue keeps them
            // behind the shared and hit buffers and ahead of the tail, which is committed after all.
            const std::vector<TensorView> fetched =
                streamed ? model_.fetchRoutedExperts(
                               *plan, [&misses = routed.misses](size_t miss) { misses[miss]->commit(); })
                : plan ? model_.fetchRoutedExperts(*plan)
                       : model_.fetchRoutedExperts(layer, experts);
            const uint64_t cb2Start = monotonicRawNanos();
            totalIoNanos_ += cb2Start - ioStart;

            for (size_t k = 0; k < fetched.size(); ++k)
                blobs[k] = fetched[k].buffer;
            routed.tail = commandBuffer(tailLabel);
            CommandBuffer& tailCb = *routed.tail;
            if (split && !streamed) {
                writeActiveSlots(moeMissActiveSlots_, missSlots);
                std::vector<ComputeBufferRef> missBlobs;
                for (uint32_t k : missSlots)
                    missBlobs.push_back(blobs[k]);
                encodeRoutedExperts(tailCb, {argumentBuffer, missBlobs, lp.expertOffsets},
                                    moeMissActiveSlots_, static_cast<uint32_t>(missSlots.size()));
            }
            if (split || streamed) {
                // Every expert's down dots are queued by now: their sum, in rank order.
                moe_.encodePhase2Reduce(tailCb, moeDots_, outWeights_, zeroResidual_, h2Buf_, hiddenSize);
            } else {
                moe_.encodeRoutedArgumentBuffer(argumentBuffer, blobs);
                moe_.encodePhase1(tailCb, {argumentBuffer, blobs, lp.expertOffsets}, routedX_, moeActs_,
                                  hiddenSize, routedWidth);
                moe_.encodePhase2(tailCb, {argumentBuffer, blobs, lp.expertOffsets}, moeActs_, outWeights_,
                                  zeroResidual_, moeDots_, h2Buf_, hiddenSize, routedWidth);
            }
            fusedTail_.encode(tailCb, {h2Buf_, h1Buf_, hidden_, lp.postFFN2, lp.postFFN}, hiddenSize,
                              normEpsilon, lp.layerScalar);
            tailCb.commit();
            routed.cb2Nanos = monotonicRawNanos() - cb2Start;
            pending = std::exchange(routed, {});
            if (layer == cfg_.numLayers - 1 || layerObserver_) {
                finishPendingRoutedCommand(*pending, true);
                pending.reset();
            }
            if (layerObserver_)
                layerObserver_({position,
                                layer,
                                experts,
                                plan ? std::span<const int64_t>(plan->misses()) : std::span<const int64_t>(),
                                split,
                                {static_cast<const uint16_t*>(hidden_->contents()),
                                 static_cast<size_t>(cfg_.hiddenSize)}});
        }
    } catch (...) {
        // A failed step leaves none of its work on the queue: committed buffers read expert slots,
        // and once a read has failed the streamer lists its plan's slots as empty, so whatever runs
        // next may plan other experts into them and overwrite them under the device. Each committed
        // buffer is waited for (one never committed would never complete); the step's own error
        // then leaves unchanged.
        if (pending)
            pending->waitForCommitted();
        routed.waitForCommitted();
        throw;
    }

    if (emitHead) {
        const bool greedy = useFusedGreedyHead_ && outputMode == PrefillOutputMode::greedyIfAvailable;
        const uint64_t headStart = monotonicRawNanos();
        std::shared_ptr<CommandBuffer> cb = commandBuffer(headLabel);
        encodeHead(*cb, greedy, into);
        commitAndWait(*cb);
        throwIfFailed(*cb);
        if (greedy) {
            totalHeadFusedNanos_ += monotonicRawNanos() - headStart;
            std::memcpy(&lastGreedyToken_, greedyTokenBuf_->contents(), sizeof lastGreedyToken_);
        } else {
            totalHeadNanos_ += monotonicRawNanos() - headStart;
        }
    }
    kv_->advance();
}

// The routed experts of the `count` ranks in `activeRanks` up to their down dots: phase 1, then
// each one's down projection into moeDots_.
void RealForwardRunner::encodeRoutedExperts(CommandBuffer& cb, const MoE::RoutedBuffers& routed,
                                            const ComputeBufferRef& activeRanks, uint32_t count) {
    const auto hiddenSize = static_cast<uint32_t>(cfg_.hiddenSize);
    const auto routedWidth = static_cast<uint32_t>(cfg_.moeIntermediateSize);
    moe_.encodePhase1Subset(cb, routed, routedX_, moeActs_, activeRanks, count, hiddenSize, routedWidth);
    moe_.encodePhase2Dots(cb, routed, moeActs_, outWeights_, activeRanks, count, moeDots_, hiddenSize,
                          routedWidth);
}

void RealForwardRunner::encodeAttentionHalf(CommandBuffer& cb, const LayerPlan& lp, int64_t layer,
                                            int64_t position) {
    const auto hiddenSize = static_cast<uint32_t>(cfg_.hiddenSize);
    const KVSlot k = kv_->kSlot(layer, position);
    const KVSlot v = kv_->vSlot(layer, position);
    const BufferSlice kSlot{k.buffer, k.offset}, vSlot{v.buffer, v.offset};
    rms_.encodeBF16(cb, hidden_, 0, lp.inputNorm.buffer, lp.inputNorm.offset, normed_, 0, hiddenSize,
                    normEpsilon);
    fusedQKVGEMV_.encode(cb, lp.qProj, lp.kProj, lp.vProj, normed_, qScratch_, kSlot, vSlot, lp.qRows,
                         lp.kvRows, hiddenSize);
    fusedQKVEpilogue_.encode(cb, qScratch_, kSlot, vSlot, lp.qNorm, lp.kNorm,
                             {lp.headDim, static_cast<uint32_t>(cfg_.numHeads), lp.kvHeads, lp.rotatedPairs},
                             static_cast<uint32_t>(position), lp.ropeTheta, normEpsilon);
    Attention::Shape shape;
    shape.fullAttention = lp.fullAttention;
    shape.headDim = lp.headDim;
    shape.numQHeads = static_cast<uint32_t>(cfg_.numHeads);
    shape.numKVHeads = lp.kvHeads;
    shape.slidingWindow = static_cast<uint32_t>(cfg_.slidingWindow);
    shape.length = static_cast<uint32_t>(position + 1);
    shape.ringCapacity = kv_->ringCapacity(layer);
    attention_.encode(cb, qScratch_, attnOut_, kv_->keyBuffer(layer, position + 1),
                      kv_->valueBuffer(layer, position + 1), shape);
    int4_.encode(cb, lp.oProj.buffer, lp.oProj.weightsOffset, lp.oProj.buffer, lp.oProj.scalesOffset,
                 lp.oProj.buffer, lp.oProj.biasesOffset, attnOut_, 0, oOut_, 0, hiddenSize, lp.qRows);
    fusedPostAttentionSetup_.encode(
        cb, {hidden_, oOut_, denseX_, routedX_, routerInput_, lp.postAttnNorm, lp.preFFN, lp.preFFN2},
        hiddenSize, normEpsilon);
    moe_.encodeRouter(
        cb, {lp.router, routerInput_, lp.effectiveScale, lp.perExpertScale, outIndices_, outWeights_},
        static_cast<uint32_t>(cfg_.numExperts), hiddenSize, static_cast<uint32_t>(cfg_.topKExperts));
}

// The router's top-k ids, clamped into the expert range.
std::vector<int64_t> RealForwardRunner::readRouterChoice() const {
    std::vector<int64_t> experts(static_cast<size_t>(cfg_.topKExperts));
    const auto* ids = static_cast<const uint32_t*>(outIndices_->contents());
    for (size_t k = 0; k < experts.size(); ++k)
        experts[k] = std::min<int64_t>(ids[k], cfg_.numExperts - 1);
    return experts;
}

void RealForwardRunner::adviseReads(int64_t layer, int64_t position,
                                    const std::optional<RoutedExpertFetchPlan>& plan,
                                    const std::vector<int64_t>& experts) {
    const auto missCount = static_cast<int64_t>(plan ? plan->misses().size() : experts.size());
    const uint64_t estimate = model_.routedExpertAdviceByteEstimate(layer, missCount);
    if (!advice_.shouldAdvise(position, missCount, estimate)) {
        advice_.record(ExpertIOAdviceResult::skippedAdvice(missCount, estimate), 0);
        return;
    }
    const uint64_t start = monotonicRawNanos();
    const ExpertIOAdviceResult result =
        plan ? model_.adviseRoutedExperts(*plan) : model_.adviseRoutedExperts(layer, experts);
    advice_.record(result, monotonicRawNanos() - start);
    advice_.update(result, position);
}

// Waits (when asked) and then checks a layer's routed half: shared first, then hits, then the
// misses in the plan's order, then tail.
void RealForwardRunner::finishPendingRoutedCommand(PendingRoutedCommand& pending, bool waitIfNeeded) {
    // The tail was committed last and the queue completes in commit order: once it has completed,
    // so has everything else of the layer.
    if (waitIfNeeded)
        pending.tail->waitUntilCompleted();
    for (const auto& cb : {pending.shared, pending.hits})
        if (cb)
            throwIfFailed(*cb);
    for (const auto& cb : pending.misses)
        throwIfFailed(*cb);
    throwIfFailed(*pending.tail);
    totalCb2Nanos_ += pending.cb2Nanos;
}

void RealForwardRunner::PendingRoutedCommand::waitForCommitted() const noexcept {
    for (const auto& cb : {shared, hits})
        if (cb && cb->status() != CommandBufferStatus::notEnqueued)
            cb->waitUntilCompleted();
    for (const auto& cb : misses)
        if (cb->status() != CommandBufferStatus::notEnqueued)
            cb->waitUntilCompleted();
    if (tail && tail->status() != CommandBufferStatus::notEnqueued)
        tail->waitUntilCompleted();
}

void RealForwardRunner::encodeHead(CommandBuffer& cb, bool greedy,
                                   const std::shared_ptr<ComputeBuffer>& into) {
    const auto hiddenSize = static_cast<uint32_t>(cfg_.hiddenSize);
    const auto vocab = static_cast<uint32_t>(cfg_.vocabSize);
    const QuantizedWeights& e = embedding_;
    if (greedy) {
        fusionHead_.encodeGreedyDecode(cb, hidden_, 0, finalNorm_.buffer, finalNorm_.offset, e.buffer,
                                       e.weightsOffset, e.buffer, e.scalesOffset, e.buffer, e.biasesOffset,
                                       greedyTokenBuf_, hiddenSize, vocab, normEpsilon);
        return;
    }
    MORVA_CHECK_MSG(into && into->length() >= 2ull * vocab,
                    "logits buffer must hold one FP16 value per token");
    rms_.encodeBF16(cb, hidden_, 0, finalNorm_.buffer, finalNorm_.offset, normed_, 0, hiddenSize,
                    normEpsilon);
    int4_.encode(cb, e.buffer, e.weightsOffset, e.buffer, e.scalesOffset, e.buffer, e.biasesOffset, normed_,
                 0, into, 0, vocab, hiddenSize);
}

} // namespace morva
