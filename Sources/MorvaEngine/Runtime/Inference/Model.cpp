/*
 * Loads a model directory and serves tensors and routed experts from it. `load` reads the
 * manifest, optionally a verified-install receipt, then the layout and the resident weights file.
 * It checks sizes and hashes according to the integrity policy, then moves everything into one
 * `Shared` behind a `shared_ptr`, so copies of a `Model` share the same state. Resident tensors
 * are resolved by name through the resident index into views over the single resident buffer.
 * Per-layer expert files are opened lazily, one streamer per layer. Every open and every read of
 * the streamer table runs on `streamersQueue`, and each routed-expert operation first obtains its
 * layer's streamer through `openedStreamer`.
 */
#include "MorvaEngine/Runtime/Inference/Model.hpp"

#include <limits>

#include "MorvaEngine/Infrastructure/Compute/ComputeDevice.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/ManifestReader.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/ModelError.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/PackedExpertsLayoutReader.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/ResidentIndexReader.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/Sha256Verifier.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/VerifiedInstallReceiptReader.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/VexlorModelDirectory.hpp"
#include "MorvaEngine/Infrastructure/Streaming/PreadExpertStreamer.hpp"
#include "MorvaEngine/Runtime/Inference/ModelRuntimeSchema.hpp"
#include "Platform/Check.hpp"
#include "Platform/MonotonicClock.hpp"
#include "Platform/PathJoin.hpp"
#include "Platform/SerialExecutor.hpp"

namespace morva {

struct Model::Shared {
    Shared(std::shared_ptr<ComputeDevice> device, ArchConfig config, ExpertStreamingMode streamingMode,
           ExpertCachePolicy expertCachePolicy, ModelIntegrityPolicy integrityPolicy,
           ResidentBuffer residentBuffer, ResidentIndex residentIndex,
           PackedExpertsLayout packedExpertsLayout, Manifest manifest, std::string directoryURL,
           std::unique_ptr<VexlorModelDirectory> modelDirectory)
        : device(std::move(device)), config(std::move(config)), streamingMode(streamingMode),
          expertCachePolicy(expertCachePolicy), integrityPolicy(integrityPolicy),
          residentBuffer(std::move(residentBuffer)), residentIndex(std::move(residentIndex)),
          packedExpertsLayout(std::move(packedExpertsLayout)), manifest(std::move(manifest)),
          directoryURL(std::move(directoryURL)), modelDirectory(std::move(modelDirectory)) {
        // Both tables are sized from the layout's `numLayers`. `openLayerLocked` also checks the
        // index against `layout.layers.size()`, since the two counts come from different fields.
        size_t layers = static_cast<size_t>(this->packedExpertsLayout.numLayers);
        streamersBox.streamers.resize(layers);
        streamersBox.layerVerified.assign(layers, false);
    }

    const std::shared_ptr<ComputeDevice> device;
    const ArchConfig config;
    const ExpertStreamingMode streamingMode;
    const ExpertCachePolicy expertCachePolicy;
    const ModelIntegrityPolicy integrityPolicy;
    const ResidentBuffer residentBuffer;
    const ResidentIndex residentIndex;
    const PackedExpertsLayout packedExpertsLayout;
    const Manifest manifest;
    const std::string directoryURL;
    const std::unique_ptr<VexlorModelDirectory> modelDirectory;
    StreamersBox streamersBox; // only on streamersQueue
    // Declared last, so destroyed first: opens still queued are dropped and a running one finishes
    // while everything it uses is still alive.
    mutable SerialExecutor streamersQueue{streamersQueueLabel};
};

// Copies of a `Model` share one `Shared`, so layers opened through one copy are visible to all.
Model::Model(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

// ---------------------------------------------------------------------------------------------
// Load

namespace {

constexpr const char* manifestFile = "manifest.json";
constexpr const char* receiptFile = "verified-install.json";
constexpr const char* residentFile = "model_weights.bin";
constexpr const char* layoutFile = "packed_experts/layout.json";

// Writes the counters measured so far on every way out of the load.
struct StatsRecorder {
    // A null `out` means the caller wants no statistics. The destructor writes on both normal
    // return and exception.
    ModelLoadStats* out;
    ModelLoadStats values;
    ~StatsRecorder() {
        if (out)
            *out = values;
    }
};

class Stopwatch {
  public:
    Stopwatch() : start_(monotonicRawNanos()) {}
    uint64_t elapsed() const { return monotonicRawNanos() - start_; }

  private:
    uint64_t start_;
};

} // namespace

Model Model::load(const std::string& directoryURL, std::shared_ptr<ComputeDevice> device,
                  const ArchConfig& expecting, ExpertStreamingMode streamingMode,
                  ExpertCachePolicy expertCachePolicy, std::optional<ModelIntegrityPolicy> integrityPolicy,
                  ModelLoadStats* loadStats) {
    MORVA_CHECK(device != nullptr);
    StatsRecorder stats{loadStats, {}};
    // The policy defaults to a full SHA-256 check. Only `sizeCheckTrustedReceipt` takes the
    // trusted path.
    const ModelIntegrityPolicy policy = integrityPolicy.value_or(ModelIntegrityPolicy::fullSha256);
    const bool trusted = policy == ModelIntegrityPolicy::sizeCheckTrustedReceipt;

    auto directory = std::make_unique<VexlorModelDirectory>(directoryURL);

    // A directory without a manifest is an install that never finished.
    UniqueFd manifestFd;
    try {
        // A missing manifest becomes `partialInstall`. Any other open error propagates unchanged.
        manifestFd = directory->openFile(manifestFile);
    } catch (const ModelError& error) {
        if (error.is<ModelError::MissingFile>())
            throw ModelError::partialInstall(directoryURL);
        throw;
    }
    std::vector<uint8_t> manifestBytes =
        VexlorModelDirectory::readMetadata(manifestFd.get(), manifestFile, manifestMaxBytes);
    const uint64_t manifestSize = manifestBytes.size();

    std::string manifestSha256;
    {
        Stopwatch watch;
        // The hash is taken over the same bytes decoded below, so the receipt is bound to exactly
        // the manifest that gets used.
        manifestSha256 = Sha256Verifier::hashData(manifestBytes);
        stats.values.manifestSha256Nanos = watch.elapsed();
    }

    std::optional<VerifiedInstallReceipt> receipt;
    if (trusted) {
        Stopwatch watch;
        UniqueFd receiptFd;
        try {
            // In trusted mode the receipt is required, and its absence is reported as an invalid
            // receipt rather than a missing file.
            receiptFd = directory->openFile(receiptFile);
        } catch (const ModelError& error) {
            if (error.is<ModelError::MissingFile>())
                throw ModelError::trustedReceiptInvalid("verified-install.json is missing");
            throw;
        }
        std::vector<uint8_t> receiptBytes =
            VexlorModelDirectory::readMetadata(receiptFd.get(), receiptFile, receiptMaxBytes);
        receipt = VerifiedInstallReceiptReader::decode(receiptBytes);
        VerifiedInstallReceiptReader::validateManifestBinding(*receipt, directoryURL, manifestSha256);
        receiptFd.reset();
        stats.values.receiptValidationNanos += watch.elapsed();
    }

    Manifest manifest = ManifestReader::decode(manifestBytes, expecting);

    if (trusted) {
        Stopwatch watch;
        VerifiedInstallReceiptReader::validate(*receipt, directoryURL, manifest, manifestSha256,
                                               manifestSize);
        stats.values.receiptValidationNanos += watch.elapsed();
    }

    // Both the resident weights and the layout must be listed in the manifest, because their sizes
    // and hashes come from these entries.
    auto residentEntry = manifest.files.find(residentFile);
    if (residentEntry == manifest.files.end())
        throw ModelError::missingFile(residentFile);
    auto layoutEntry = manifest.files.find(layoutFile);
    if (layoutEntry == manifest.files.end())
        throw ModelError::missingFile(layoutFile);
    const ManifestFileEntry residentExpected = residentEntry->second;
    const ManifestFileEntry layoutExpected = layoutEntry->second;

    UniqueFd residentFd = directory->openFile(residentFile);
    UniqueFd layoutFd = directory->openFile(layoutFile);
    std::vector<uint8_t> layoutBytes =
        VexlorModelDirectory::readMetadata(layoutFd.get(), layoutFile, layoutMaxBytes);
    // The layout's size is checked from the bytes already read. The resident file's size is
    // checked from the descriptor without reading it.
    if (layoutBytes.size() != layoutExpected.size)
        throw ModelError::tensorSizeMismatch(layoutFile, layoutExpected.size, layoutBytes.size());
    const uint64_t residentFileSize = VexlorModelDirectory::fileSize(residentFd.get(), residentFile);
    if (residentFileSize != residentExpected.size)
        throw ModelError::tensorSizeMismatch(residentFile, residentExpected.size, residentFileSize);

    {
        Stopwatch watch;
        // Trusted mode skips hashing the resident file and relies on the size check and the
        // receipt. The layout is always hashed because its bytes are already in memory.
        if (!trusted) {
            std::string digest = Sha256Verifier::hashFile(residentFd.get(), residentFile, hashChunkBytes);
            if (!Sha256Verifier::digestsEqual(digest, residentExpected.sha256))
                throw ModelError::checksumMismatch(residentFile);
        }
        if (!Sha256Verifier::digestsEqual(Sha256Verifier::hashData(layoutBytes), layoutExpected.sha256))
            throw ModelError::checksumMismatch(layoutFile);
        stats.values.eagerSha256Nanos = watch.elapsed();
    }

    PackedExpertsLayout layout = PackedExpertsLayoutReader::decode(layoutBytes, &manifest);

    if (trusted) {
        Stopwatch watch;
        // Trusted mode checks every layer file's size now. Otherwise each layer file is checked,
        // and hashed, at its first open.
        validateTrustedReceiptLayerLayout(*directory, manifest, layout);
        stats.values.receiptValidationNanos += watch.elapsed();
    }

    ResidentIndex residentIndex =
        ResidentIndexReader::load(residentFd.get(), residentFile, ResidentIndexReader::defaultMaxBytes);
    validateRuntimeSchema(residentIndex, layout, manifest, expecting);

    const uint64_t indexSize = residentIndex.header.indexSize;
    const uint64_t residentSize = residentIndex.header.residentSize;
    uint64_t total = 0;
    // The resident file is the index followed by the payload. For example, `indexSize` 4096 plus
    // `residentSize` 1000 must equal a manifest size of 5096. An overflowing sum is reported as
    // "overflow".
    const bool overflow = __builtin_add_overflow(indexSize, residentSize, &total);
    if (overflow || total != residentExpected.size)
        throw ModelError::indexCorrupt("model_weights.bin size " + std::to_string(residentExpected.size) +
                                       " != indexSize " + std::to_string(indexSize) + " + residentSize " +
                                       std::to_string(residentSize) + " = " +
                                       (overflow ? std::string("overflow") : std::to_string(total)));

    ResidentBuffer residentBuffer(joinPath(directoryURL, residentFile), indexSize, residentSize, *device,
                                  residentFd.get());

    // `directoryURL` is copied because it is a const reference. The device, the directory and the
    // decoded structures are moved in.
    auto shared = std::make_shared<Shared>(
        std::move(device), expecting, streamingMode, expertCachePolicy, policy, std::move(residentBuffer),
        std::move(residentIndex), std::move(layout), std::move(manifest), directoryURL, std::move(directory));
    // The layout's, the resident file's and the manifest's descriptors close here.
    return Model(std::move(shared));
}

void Model::validateRuntimeSchema(const ResidentIndex& residentIndex, const PackedExpertsLayout& layout,
                                  const Manifest& manifest, const ArchConfig& config) {
    ModelRuntimeSchema::validate(residentIndex, layout, manifest, config);
}

void Model::validateTrustedReceiptLayerLayout(const VexlorModelDirectory& modelDirectory,
                                              const Manifest& manifest, const PackedExpertsLayout& layout) {
    for (const LayerLayout& layer : layout.layers) {
        const std::string relative = "packed_experts/" + layer.file;
        auto entry = manifest.files.find(relative);
        if (entry == manifest.files.end())
            throw ModelError::trustedReceiptInvalid("manifest missing " + relative);
        uint64_t size = 0;
        {
            // The descriptor is scoped so it closes right after its size is read.
            UniqueFd fd = modelDirectory.openFile(relative);
            size = VexlorModelDirectory::fileSize(fd.get(), relative);
        }
        // A size mismatch here is reported as an invalid receipt, unlike the `tensorSizeMismatch`
        // raised for the same mismatch at lazy open.
        if (size != entry->second.size)
            throw ModelError::trustedReceiptInvalid(relative + " size " + std::to_string(size) +
                                                    " != " + std::to_string(entry->second.size));
    }
}

// ---------------------------------------------------------------------------------------------
// Stored fields

const std::shared_ptr<ComputeDevice>& Model::device() const noexcept {
    return shared_->device;
}
const ArchConfig& Model::config() const noexcept {
    return shared_->config;
}
ExpertStreamingMode Model::streamingMode() const noexcept {
    return shared_->streamingMode;
}
ExpertCachePolicy Model::expertCachePolicy() const noexcept {
    return shared_->expertCachePolicy;
}
ModelIntegrityPolicy Model::integrityPolicy() const noexcept {
    return shared_->integrityPolicy;
}
const ResidentBuffer& Model::residentBuffer() const noexcept {
    return shared_->residentBuffer;
}
const ResidentIndex& Model::residentIndex() const noexcept {
    return shared_->residentIndex;
}
const PackedExpertsLayout& Model::packedExpertsLayout() const noexcept {
    return shared_->packedExpertsLayout;
}
const Manifest& Model::manifest() const noexcept {
    return shared_->manifest;
}
const std::string& Model::directoryURL() const noexcept {
    return shared_->directoryURL;
}
const VexlorModelDirectory& Model::modelDirectory() const noexcept {
    return *shared_->modelDirectory;
}
const SerialExecutor& Model::streamersQueue() const noexcept {
    return shared_->streamersQueue;
}
const std::string& Model::modelID() const noexcept {
    return shared_->manifest.modelID;
}
const std::optional<std::string>& Model::sourceSnapshotHash() const noexcept {
    return shared_->manifest.sourceSnapshotHash;
}
int64_t Model::sharedExpertWeightBits() const noexcept {
    // A manifest without quantization info yields 8 bits.
    return shared_->manifest.quant ? shared_->manifest.quant->sharedExpert.weightBits : 8;
}

// ---------------------------------------------------------------------------------------------
// Resident tensors

TensorView Model::resident(const std::string& name) const {
    // Unknown names throw `tensorNotFound`. This applies to per-layer tensors as well.
    const ResidentIndexEntry* entry = shared_->residentIndex.find(name);
    if (!entry)
        throw ModelError::tensorNotFound(name);
    const uint64_t indexSize = shared_->residentIndex.header.indexSize;
    const uint64_t residentSize = shared_->residentIndex.header.residentSize;

    // The part's offset inside the resident buffer.
    auto place = [&](const char* part, uint64_t offset, uint64_t size) -> uint64_t {
        // Each part's offset is a file offset, and the payload starts after the index. A zero size
        // marks an absent part, which must also have offset 0. For example, with `indexSize` 4096
        // and `residentSize` 1000: offset 4196 with size 200 gives 100, while offset 5000 with
        // size 200 gives 904 and throws, since only 96 bytes remain. The bound check subtracts
        // rather than adding, so it cannot overflow.
        if (size == 0) {
            if (offset != 0)
                throw ModelError::indexCorrupt(name + "." + part + " has an absent nonzero offset");
            return 0;
        }
        if (offset < indexSize)
            throw ModelError::indexCorrupt(name + "." + part + " precedes the resident payload");
        uint64_t inside = offset - indexSize;
        if (inside > residentSize || residentSize - inside < size)
            throw ModelError::indexCorrupt(name + "." + part + " exceeds the resident payload");
        return inside;
    };

    TensorView view;
    view.buffer = shared_->residentBuffer.buffer();
    view.offset = place("weights", entry->fileOffset, entry->sizeBytes);
    view.scaleOffset = place("scales", entry->scaleOffset, entry->scaleSize);
    view.biasOffset = place("biases", entry->biasOffset, entry->biasSize);
    view.length = entry->sizeBytes;
    view.scaleLength = entry->scaleSize;
    view.biasLength = entry->biasSize;
    view.shape = entry->shape;
    view.dtype = entry->dtype;
    return view;
}

// A missing tensor here becomes a failed check rather than a catchable `ModelError`. Only
// `embedding` and `finalNorm` use this path.
TensorView Model::residentOrStop(const std::string& name) const {
    try {
        return resident(name);
    } catch (const ModelError& error) {
        // The runtime schema demanded this tensor at load.
        checkFailed("resident tensor of a loaded model", error.what(), __FILE__, __LINE__);
    }
}

TensorView Model::embedding() const {
    return residentOrStop("language_model.model.embed_tokens.weight");
}
TensorView Model::lmHead() const {
    // The output head uses the same tensor as the token embedding.
    return embedding();
}
TensorView Model::finalNorm() const {
    return residentOrStop("language_model.model.norm.weight");
}

TensorView Model::layerTensor(int64_t layer, const char* suffix) const {
    // For example, layer 3 with ".self_attn.q_proj.weight" gives
    // "language_model.model.layers.3.self_attn.q_proj.weight".
    return resident("language_model.model.layers." + std::to_string(layer) + suffix);
}

TensorView Model::qProj(int64_t layer) const {
    return layerTensor(layer, ".self_attn.q_proj.weight");
}
TensorView Model::kProj(int64_t layer) const {
    return layerTensor(layer, ".self_attn.k_proj.weight");
}
TensorView Model::vProj(int64_t layer) const {
    return layerTensor(layer, ".self_attn.v_proj.weight");
}
TensorView Model::oProj(int64_t layer) const {
    return layerTensor(layer, ".self_attn.o_proj.weight");
}
TensorView Model::qNorm(int64_t layer) const {
    return layerTensor(layer, ".self_attn.q_norm.weight");
}
TensorView Model::kNorm(int64_t layer) const {
    return layerTensor(layer, ".self_attn.k_norm.weight");
}
TensorView Model::router(int64_t layer) const {
    return layerTensor(layer, ".router.proj.weight");
}
TensorView Model::routerScale(int64_t layer) const {
    return layerTensor(layer, ".router.scale");
}
TensorView Model::routerPerExpertScale(int64_t layer) const {
    return layerTensor(layer, ".router.per_expert_scale");
}
TensorView Model::sharedExpertGate(int64_t layer) const {
    return layerTensor(layer, ".mlp.gate_proj.weight");
}
TensorView Model::sharedExpertUp(int64_t layer) const {
    return layerTensor(layer, ".mlp.up_proj.weight");
}
TensorView Model::sharedExpertDown(int64_t layer) const {
    return layerTensor(layer, ".mlp.down_proj.weight");
}
TensorView Model::inputNorm(int64_t layer) const {
    return layerTensor(layer, ".input_layernorm.weight");
}
TensorView Model::postAttnNorm(int64_t layer) const {
    return layerTensor(layer, ".post_attention_layernorm.weight");
}
TensorView Model::preFFN(int64_t layer) const {
    return layerTensor(layer, ".pre_feedforward_layernorm.weight");
}
TensorView Model::preFFN2(int64_t layer) const {
    return layerTensor(layer, ".pre_feedforward_layernorm_2.weight");
}
TensorView Model::postFFN1(int64_t layer) const {
    return layerTensor(layer, ".post_feedforward_layernorm_1.weight");
}
TensorView Model::postFFN2(int64_t layer) const {
    return layerTensor(layer, ".post_feedforward_layernorm_2.weight");
}
TensorView Model::postFFN(int64_t layer) const {
    return layerTensor(layer, ".post_feedforward_layernorm.weight");
}
TensorView Model::layerScalar(int64_t layer) const {
    return layerTensor(layer, ".layer_scalar");
}

// ---------------------------------------------------------------------------------------------
// Lazy layer opening

void Model::openLayerLocked(const Shared& shared, StreamersBox& box, int64_t layer) {
    // Must run on `streamersQueue`, since it reads and writes the streamer table without locking.
    // An already opened layer returns at once.
    const PackedExpertsLayout& layout = shared.packedExpertsLayout;
    MORVA_CHECK_MSG(layer >= 0 && static_cast<size_t>(layer) < box.streamers.size() &&
                        static_cast<size_t>(layer) < layout.layers.size(),
                    "layer outside the streamer table");
    const size_t position = static_cast<size_t>(layer);
    if (box.streamers[position])
        return;

    const LayerLayout& layerLayout = layout.layers[position];
    const std::string relative = "packed_experts/" + layerLayout.file;
    UniqueFd fd = shared.modelDirectory->openFile(relative);

    // The size check, and under a non-trusted policy the full hash, run while the layer is
    // unverified. The flag is set only after the streamer exists, so a failed open verifies again
    // on the next attempt.
    if (!box.layerVerified[position]) {
        auto entry = shared.manifest.files.find(relative);
        if (entry == shared.manifest.files.end())
            throw ModelError::missingFile(relative);
        uint64_t size = VexlorModelDirectory::fileSize(fd.get(), relative);
        if (size != entry->second.size)
            throw ModelError::tensorSizeMismatch(relative, entry->second.size, size);
        if (shared.integrityPolicy != ModelIntegrityPolicy::sizeCheckTrustedReceipt) {
            std::string digest = Sha256Verifier::hashFile(fd.get(), relative, hashChunkBytes);
            if (!Sha256Verifier::digestsEqual(digest, entry->second.sha256))
                throw ModelError::checksumMismatch(relative);
        }
    }

    StreamLayout stream;
    stream.path = joinPath(shared.directoryURL, relative);
    stream.streamOffset = 0;
    MORVA_CHECK(layout.expertsPerLayer >= 0);
    // The stream covers all experts of the layer at a fixed stride. For example, 128 experts with
    // a 2 MiB stride give 256 MiB. An overflowing product fails the check.
    MORVA_CHECK_MSG(!__builtin_mul_overflow(static_cast<uint64_t>(layout.expertsPerLayer),
                                            layout.expertStride, &stream.streamSize),
                    "layer stream size overflows");
    stream.expertsPerLayer = layout.expertsPerLayer;
    stream.expertStride = layout.expertStride;
    std::vector<uint64_t> offsets;
    offsets.reserve(layerLayout.experts.size());
    // Offsets are kept in the layout's expert order, one per expert.
    for (const ExpertEntry& expert : layerLayout.experts)
        offsets.push_back(expert.offset);
    stream.expertOffsets = std::move(offsets);

    // The streamer keeps a duplicate of the descriptor; ours closes on return.
    box.streamers[position] = std::make_shared<PreadExpertStreamer>(std::move(stream), *shared.device,
                                                                    shared.streamingMode.slotCount,
                                                                    shared.expertCachePolicy, fd.get());
    box.layerVerified[position] = true;
}

void Model::ensureLayerOpened(int64_t layer) const {
    const Shared& shared = *shared_;
    // `sync` blocks the caller until the open on the queue has finished.
    shared.streamersQueue.sync([&] { openLayerLocked(shared, shared_->streamersBox, layer); });
}

void Model::beginOpeningRoutedExpertStreamer(int64_t layer) const {
    // A raw pointer: the executor is destroyed first when the last Model goes, and drops this
    // item if it has not started.
    Shared* shared = shared_.get();
    // A background open that fails is ignored here. The same error resurfaces when the layer is
    // next opened through `sync`.
    shared->streamersQueue.async([shared, layer] {
        try {
            openLayerLocked(*shared, shared->streamersBox, layer);
        } catch (const std::exception&) {
            // The on-demand open of the same layer repeats the work and reports the error.
        }
    });
}

std::shared_ptr<PreadExpertStreamer> Model::openedStreamer(int64_t layer) const {
    Shared& shared = *shared_;
    // The open and the table read happen in the same queued item, so no other open or read can
    // interleave between them. The returned `shared_ptr` keeps the streamer alive outside the
    // queue.
    std::shared_ptr<PreadExpertStreamer> streamer = shared.streamersQueue.sync([&] {
        openLayerLocked(shared, shared.streamersBox, layer);
        return shared.streamersBox.streamers[static_cast<size_t>(layer)];
    });
    MORVA_CHECK_MSG(streamer != nullptr, "layer open without a streamer");
    return streamer;
}

int64_t Model::openLayerFileCount() const {
    Shared& shared = *shared_;
    // Counts the layers that currently have a streamer, read on the queue so the count is
    // consistent.
    return shared.streamersQueue.sync([&] {
        int64_t count = 0;
        for (const auto& streamer : shared.streamersBox.streamers)
            count += streamer ? 1 : 0;
        return count;
    });
}

TensorView Model::expertView(int64_t layer, int64_t expert, const ComputeBufferRef& buffer, uint64_t offset,
                             uint64_t size) const {
    // The layer and expert numbers travel in the view's shape as 32-bit values, hence the range
    // check. `dtype` is 0 for these views.
    constexpr int64_t maxU32 = std::numeric_limits<uint32_t>::max();
    MORVA_CHECK_MSG(layer >= 0 && layer <= maxU32 && expert >= 0 && expert <= maxU32,
                    "layer or expert does not fit 32 bits");
    TensorView view;
    view.buffer = buffer;
    view.offset = offset;
    view.length = size;
    view.shape = {static_cast<uint32_t>(layer), static_cast<uint32_t>(expert), 0, 0};
    view.dtype = 0;
    return view;
}

TensorView Model::routedExpert(int64_t layer, int64_t expert) const {
    std::shared_ptr<PreadExpertStreamer> streamer = openedStreamer(layer);
    // Each streamer knows only its own layer, which it calls 0.
    ExpertSlotRange range = streamer->loadExpert(0, expert);
    return expertView(layer, expert, range.buffer, range.offset, range.size);
}

// ---------------------------------------------------------------------------------------------
// Routed-expert I/O

std::optional<RoutedExpertFetchPlan>
Model::planRoutedExperts(int64_t layer, const std::vector<int64_t>& experts,
                         const std::vector<int64_t>& avoidingSlots) const {
    std::shared_ptr<PreadExpertStreamer> streamer = openedStreamer(layer);
    return RoutedExpertFetchPlan{layer, streamer->planExpertsCached(experts, avoidingSlots)};
}

std::vector<TensorView> Model::expertViews(const RoutedExpertFetchPlan& plan,
                                           const std::vector<ExpertSlotRange>& ranges) const {
    std::vector<TensorView> views;
    views.reserve(ranges.size());
    // `ranges[i]` is paired with `plan.cachePlan.experts[i]`, so the ranges must come in the
    // plan's order.
    for (size_t i = 0; i < ranges.size(); ++i)
        views.push_back(expertView(plan.layer, plan.cachePlan.experts[i], ranges[i].buffer, ranges[i].offset,
                                   ranges[i].size));
    return views;
}

std::optional<RoutedExpertFetchPlan>
Model::planRoutedExpertsIfPossible(int64_t layer, const std::vector<int64_t>& experts,
                                   const std::vector<int64_t>& avoidingSlots) const {
    std::shared_ptr<PreadExpertStreamer> streamer = openedStreamer(layer);
    // No plan means the streamer could not plan these experts now, and the caller gets nothing
    // instead of an exception.
    std::optional<ExpertCachePlan> plan = streamer->planExpertsCachedIfPossible(experts, avoidingSlots);
    if (!plan)
        return std::nullopt;
    return RoutedExpertFetchPlan{layer, std::move(*plan)};
}

std::vector<TensorView> Model::fetchRoutedExperts(const RoutedExpertFetchPlan& plan,
                                                  const PreadExpertStreamer::MissLanded& landed) const {
    std::shared_ptr<PreadExpertStreamer> streamer = openedStreamer(plan.layer);
    return expertViews(plan, streamer->executeExpertCachePlan(plan.cachePlan, landed));
}

std::vector<TensorView> Model::fetchRoutedExperts(int64_t layer, const std::vector<int64_t>& experts) const {
    std::shared_ptr<PreadExpertStreamer> streamer = openedStreamer(layer);
    // Plans and then fetches in a single call, for callers that do not split the two steps.
    RoutedExpertFetchPlan plan{layer, streamer->planExpertsCached(experts)};
    return fetchRoutedExperts(plan);
}

std::vector<TensorView> Model::routedExpertBuffers(const RoutedExpertFetchPlan& plan) const {
    std::shared_ptr<PreadExpertStreamer> streamer = openedStreamer(plan.layer);
    return expertViews(plan, streamer->expertCachePlanBuffers(plan.cachePlan));
}

ExpertIOAdviceResult Model::adviseRoutedExperts(int64_t layer, const std::vector<int64_t>& experts) const {
    return openedStreamer(layer)->adviseExpertMisses(experts);
}

ExpertIOAdviceResult Model::adviseRoutedExperts(const RoutedExpertFetchPlan& plan) const {
    return openedStreamer(plan.layer)->adviseExpertCachePlanMisses(plan.cachePlan);
}

uint64_t Model::routedExpertAdviceByteEstimate(int64_t layer, int64_t missCount) const {
    // Zero or negative miss counts return 0 without opening the layer.
    if (missCount < 1)
        return 0;
    // Opening here reports a missing or damaged layer file at the first routed-expert call of
    // the layer, as every other operation that needs the file does.
    ensureLayerOpened(layer);
    uint64_t bytes = 0;
    // For example, 3 misses at a 2 MiB stride estimate 6 MiB. Overflow fails the check.
    MORVA_CHECK(!__builtin_mul_overflow(static_cast<uint64_t>(missCount),
                                        shared_->packedExpertsLayout.expertStride, &bytes));
    return bytes;
}

// Every layer reports the same slot count from the streaming mode.
std::optional<int64_t> Model::routedExpertCacheSlotCount(int64_t /*layer*/) const {
    return shared_->streamingMode.slotCount;
}

MoEExpertOffsets Model::routedExpertOffsets(int64_t layer) const {
    const PackedExpertsLayout& layout = shared_->packedExpertsLayout;
    MORVA_CHECK_MSG(layer >= 0 && static_cast<size_t>(layer) < layout.layers.size(),
                    "layer outside the layout");
    const LayerLayout& layerLayout = layout.layers[static_cast<size_t>(layer)];
    MORVA_CHECK_MSG(!layerLayout.experts.empty(), "layer without experts");
    // Sub-tensor offsets are read from the first expert only and apply to every expert of the
    // layer. Each offset must exist and fit in 32 bits, or the check fails with that sub-tensor's
    // name.
    const ExpertEntry& first = layerLayout.experts.front();
    auto offsetOf = [&](const char* name) -> uint32_t {
        auto it = first.subTensors.find(name);
        MORVA_CHECK_MSG(it != first.subTensors.end(), name);
        MORVA_CHECK_MSG(it->second.offset <= std::numeric_limits<uint32_t>::max(), name);
        return static_cast<uint32_t>(it->second.offset);
    };
    MoEExpertOffsets offsets;
    offsets.gateWOff = offsetOf("gate");
    offsets.gateSOff = offsetOf("gate_scales");
    offsets.gateBOff = offsetOf("gate_biases");
    offsets.upWOff = offsetOf("up");
    offsets.upSOff = offsetOf("up_scales");
    offsets.upBOff = offsetOf("up_biases");
    offsets.downWOff = offsetOf("down");
    offsets.downSOff = offsetOf("down_scales");
    offsets.downBOff = offsetOf("down_biases");
    return offsets;
}

std::vector<uint64_t> Model::routedExpertPhysicalOffsets(int64_t layer) const {
    const PackedExpertsLayout& layout = shared_->packedExpertsLayout;
    MORVA_CHECK_MSG(layer >= 0 && static_cast<size_t>(layer) < layout.layers.size(),
                    "layer outside the layout");
    std::vector<uint64_t> offsets;
    // These are the experts' offsets within the layer file, in layout order.
    for (const ExpertEntry& expert : layout.layers[static_cast<size_t>(layer)].experts)
        offsets.push_back(expert.offset);
    return offsets;
}

} // namespace morva
