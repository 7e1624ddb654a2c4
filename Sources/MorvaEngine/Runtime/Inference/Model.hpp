#pragma once
// A loaded Vexlor model: the verified manifest and layout, the dense weights mapped as one
// device buffer and found by name, and one routed-expert streamer per layer, opened (and, under
// full verification, hashed) the first time the layer is needed.
//
// A Model is a cheap value: copies share the resident buffer, the per-layer streamer table and
// the one serial executor on which streamers are opened and looked up. Built only by load().

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MorvaEngine/Infrastructure/ModelIO/ArchConfig.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/ExpertStreamingMode.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/Manifest.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/ModelIntegrityPolicy.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/ModelLoadStats.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/PackedExpertsLayout.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/ResidentBuffer.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/ResidentIndex.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/TensorView.hpp"
#include "MorvaEngine/Infrastructure/Streaming/ExpertCachePolicy.hpp"
#include "MorvaEngine/Infrastructure/Streaming/ExpertIOAdviceResult.hpp"
#include "MorvaEngine/Infrastructure/Streaming/PreadExpertStreamer.hpp"
#include "MorvaEngine/Infrastructure/Streaming/RoutedExpertFetchPlan.hpp"
#include "MorvaEngine/Kernels/MoE/MoEExpertOffsets.hpp"

namespace morva {

class ComputeDevice;
class PreadExpertStreamer;
struct ExpertSlotRange;
class SerialExecutor;
class VexlorModelDirectory;

class Model {
  public:
    // The per-layer streamer table, indexed by the layer's position in the layout. Touched only
    // on the model's streamer executor.
    struct StreamersBox {
        std::vector<std::shared_ptr<PreadExpertStreamer>> streamers; // absent until the layer opens
        std::vector<bool> layerVerified;
    };

    static constexpr uint64_t manifestMaxBytes = 4194304;
    static constexpr uint64_t receiptMaxBytes = 4194304;
    static constexpr uint64_t layoutMaxBytes = 16777216;
    static constexpr int64_t hashChunkBytes = 1048576;
    static constexpr const char* streamersQueueLabel = "morva-engine.expert-streamers";

    // Opens, verifies and maps the model directory at `directoryURL` (see the .cpp for the steps).
    // An absent integrity policy means full verification. `loadStats`, when given, is written on
    // every exit. Throws ModelError (and the directory's own errors); with the trusted-receipt
    // policy, isReceiptInapplicable() tells when a full-verification load may be tried instead.
    static Model load(const std::string& directoryURL, std::shared_ptr<ComputeDevice> device,
                      const ArchConfig& expecting, ExpertStreamingMode streamingMode,
                      ExpertCachePolicy expertCachePolicy,
                      std::optional<ModelIntegrityPolicy> integrityPolicy = std::nullopt,
                      ModelLoadStats* loadStats = nullptr);

    // The engine's schema of the resident tensors and the routed-expert sub-tensors.
    static void validateRuntimeSchema(const ResidentIndex& residentIndex, const PackedExpertsLayout& layout,
                                      const Manifest& manifest, const ArchConfig& config);
    // Trusted-receipt mode: every layer file is listed in the manifest with the size it has.
    static void validateTrustedReceiptLayerLayout(const VexlorModelDirectory& modelDirectory,
                                                  const Manifest& manifest,
                                                  const PackedExpertsLayout& layout);

    // Stored fields.
    const std::shared_ptr<ComputeDevice>& device() const noexcept;
    const ArchConfig& config() const noexcept;
    ExpertStreamingMode streamingMode() const noexcept;
    ExpertCachePolicy expertCachePolicy() const noexcept;
    ModelIntegrityPolicy integrityPolicy() const noexcept;
    const ResidentBuffer& residentBuffer() const noexcept;
    const ResidentIndex& residentIndex() const noexcept;
    const PackedExpertsLayout& packedExpertsLayout() const noexcept;
    const Manifest& manifest() const noexcept;
    const std::string& directoryURL() const noexcept;
    const VexlorModelDirectory& modelDirectory() const noexcept;
    const SerialExecutor& streamersQueue() const noexcept;

    const std::string& modelID() const noexcept;
    const std::optional<std::string>& sourceSnapshotHash() const noexcept;
    // The shared expert's bit width; 8 when the manifest has no quantization block.
    int64_t sharedExpertWeightBits() const noexcept;

    // Dense tensors by name, as windows on the resident buffer. Throws ModelError tensorNotFound,
    // or indexCorrupt when an entry's parts do not lie in the resident payload.
    TensorView resident(const std::string& name) const;
    // Present in every loaded model (the runtime schema demands them): a failure stops the process.
    TensorView embedding() const;
    TensorView lmHead() const; // the output head shares the embedding
    TensorView finalNorm() const;
    // Per-layer tensors; a layer the index lacks gives tensorNotFound.
    TensorView qProj(int64_t layer) const;
    TensorView kProj(int64_t layer) const;
    TensorView vProj(int64_t layer) const; // sliding-window layers only
    TensorView oProj(int64_t layer) const;
    TensorView qNorm(int64_t layer) const;
    TensorView kNorm(int64_t layer) const;
    TensorView router(int64_t layer) const;
    TensorView routerScale(int64_t layer) const;
    TensorView routerPerExpertScale(int64_t layer) const;
    TensorView sharedExpertGate(int64_t layer) const;
    TensorView sharedExpertUp(int64_t layer) const;
    TensorView sharedExpertDown(int64_t layer) const;
    TensorView inputNorm(int64_t layer) const;
    TensorView postAttnNorm(int64_t layer) const;
    TensorView preFFN(int64_t layer) const;
    TensorView preFFN2(int64_t layer) const;
    TensorView postFFN1(int64_t layer) const;
    TensorView postFFN2(int64_t layer) const;
    TensorView postFFN(int64_t layer) const;
    TensorView layerScalar(int64_t layer) const;

    // Opens the layer's expert file and streamer if not open yet (on the streamer executor,
    // blocking the caller), verifying size and, under full verification, the digest. A failed
    // open leaves the layer closed, so the next call tries again. Must not be called from an item
    // running on the streamer executor.
    void ensureLayerOpened(int64_t layer) const;
    // Queues the same opening and returns at once; its error is dropped (the on-demand open
    // reports it).
    void beginOpeningRoutedExpertStreamer(int64_t layer) const;
    // Reads one expert into the layer's next round-robin slot, outside the cached plans.
    TensorView routedExpert(int64_t layer, int64_t expert) const;
    // Layers whose streamer is open.
    int64_t openLayerFileCount() const;

    // Routed-expert I/O. All but the last three open the layer first (and throw what opening
    // throws). A plan that cannot be made stops the process; the IfPossible form returns none and
    // leaves the cache unchanged.
    std::optional<RoutedExpertFetchPlan>
    planRoutedExperts(int64_t layer, const std::vector<int64_t>& experts,
                      const std::vector<int64_t>& avoidingSlots = {}) const;
    std::optional<RoutedExpertFetchPlan>
    planRoutedExpertsIfPossible(int64_t layer, const std::vector<int64_t>& experts,
                                const std::vector<int64_t>& avoidingSlots = {}) const;
    // Reads the plan's misses (in parallel on the I/O pool, blocking the caller) and returns one
    // view per requested expert. Throws the streamer's error unchanged. `landed` hears of each miss
    // as soon as its read succeeded (PreadExpertStreamer::MissLanded), on the reading thread.
    std::vector<TensorView> fetchRoutedExperts(const RoutedExpertFetchPlan& plan,
                                               const PreadExpertStreamer::MissLanded& landed = {}) const;
    // Plan without avoided slots, read, return the views.
    std::vector<TensorView> fetchRoutedExperts(int64_t layer, const std::vector<int64_t>& experts) const;
    // The plan's slots as views without reading: for plans with no misses, or after their reads.
    std::vector<TensorView> routedExpertBuffers(const RoutedExpertFetchPlan& plan) const;
    // Read-ahead advice for the experts no slot of the layer holds.
    ExpertIOAdviceResult adviseRoutedExperts(int64_t layer, const std::vector<int64_t>& experts) const;
    // Read-ahead advice for the plan's misses.
    ExpertIOAdviceResult adviseRoutedExperts(const RoutedExpertFetchPlan& plan) const;
    // missCount x expertStride; 0 below 1, without opening the layer.
    uint64_t routedExpertAdviceByteEstimate(int64_t layer, int64_t missCount) const;
    // The streaming mode's slot count, the same for every layer.
    std::optional<int64_t> routedExpertCacheSlotCount(int64_t layer) const;
    // Offsets of the gate, up and down parts inside every expert blob of the layer, read from its
    // first expert; does not open the layer. Missing parts or offsets past 32 bits stop the process.
    MoEExpertOffsets routedExpertOffsets(int64_t layer) const;
    // Each expert's blob offset in the layer file, in expert order; does not open the layer.
    std::vector<uint64_t> routedExpertPhysicalOffsets(int64_t layer) const;

  private:
    struct Shared;
    explicit Model(std::shared_ptr<Shared> shared);

    TensorView layerTensor(int64_t layer, const char* suffix) const;
    TensorView residentOrStop(const std::string& name) const;
    std::shared_ptr<PreadExpertStreamer> openedStreamer(int64_t layer) const;
    TensorView expertView(int64_t layer, int64_t expert, const ComputeBufferRef& buffer, uint64_t offset,
                          uint64_t size) const;
    // One view per planned expert, from the slot ranges the streamer gave for the plan.
    std::vector<TensorView> expertViews(const RoutedExpertFetchPlan& plan,
                                        const std::vector<ExpertSlotRange>& ranges) const;
    static void openLayerLocked(const Shared& shared, StreamersBox& box, int64_t layer);

    std::shared_ptr<Shared> shared_;
};

} // namespace morva
