/*
 * Checks Model::load and the Model's tensor and routed-expert access on fixture directories. The
 * tests compare the full SHA-256 policy with the size-only trusted-receipt policy, and run a table
 * of damaged directories with their exact errors. They check that resident tensor views are
 * windows into one resident buffer, and that each layer's expert file is opened and hashed lazily.
 * They also cover fetch plans with cache hits and misses, and opening from many threads. Helpers
 * share one compute device, fill in default load arguments, and read the kernel's byte counter to
 * measure how much a layer open reads.
 */
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "MorvaEngine/Infrastructure/Compute/ComputeDevice.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/ModelIntegrityPolicy.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/Sha256Verifier.hpp"
#include "MorvaEngine/Infrastructure/Streaming/StreamerError.hpp"
#include "MorvaEngine/Runtime/Inference/Model.hpp"
#include "Platform/SerialExecutor.hpp"
#include "Support/ModelErrorTesting.hpp"
#include "Support/VexlorFixture.hpp"

namespace morva {
namespace {

using testing::modelErrorOf;
using testing::tinyArchConfig;
using testing::VexlorFixture;
using testing::VexlorFixtureSpec;

// Full mode hashes the files. Trusted mode checks sizes against the install receipt.
constexpr ModelIntegrityPolicy kFull = ModelIntegrityPolicy::fullSha256;
constexpr ModelIntegrityPolicy kTrusted = ModelIntegrityPolicy::sizeCheckTrustedReceipt;

// One device with a single thread, created on the first call and shared by every test.
std::shared_ptr<ComputeDevice> device() {
    static auto d = ComputeDevice::create({.threads = 1});
    return d;
}

// Defaults are full verification, no stats, pread streaming with 8 cache slots, and the LFU cache
// policy.
Model loadTiny(const VexlorFixture& fixture, ModelIntegrityPolicy policy = kFull,
               ModelLoadStats* stats = nullptr, int64_t slots = 8) {
    return Model::load(fixture.path(), device(), tinyArchConfig(), ExpertStreamingMode::pread(slots),
                       ExpertCachePolicy::lfu, policy, stats);
}

// Bytes read by this process so far (every read call), or -1 where the kernel does not say.
int64_t bytesReadByProcess() {
    // On Linux, rchar counts every byte returned by read-style calls, cached or not. If the file
    // cannot be opened or has no such line, the loop ends and -1 is returned.
    std::ifstream io("/proc/self/io");
    std::string key;
    int64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return -1;
}

std::vector<uint8_t> fileBytes(const std::string& path, uint64_t offset, uint64_t count) {
    // The vector starts zeroed. A short read leaves the remaining bytes as zero, and no error is
    // raised.
    std::vector<uint8_t> bytes(count);
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
    return bytes;
}

TEST(ModelLoad, FullAndTrustedModesLoadAnIntactDirectory) {
    VexlorFixture fixture{VexlorFixtureSpec(tinyArchConfig())};
    // Each field is seeded with 1 so the test can see which fields the load wrote. In full mode
    // the receipt time is reset to 0.
    ModelLoadStats full{1, 1, 1};
    Model model = loadTiny(fixture, kFull, &full);
    EXPECT_EQ(full.receiptValidationNanos, 0u);
    EXPECT_GT(full.manifestSha256Nanos, 0u);
    EXPECT_GT(full.eagerSha256Nanos, 0u);
    EXPECT_EQ(model.integrityPolicy(), kFull);
    EXPECT_EQ(model.config(), tinyArchConfig());
    EXPECT_EQ(model.modelID(), fixture.spec().modelID);
    EXPECT_EQ(model.sharedExpertWeightBits(), 4);
    EXPECT_EQ(model.streamersQueue().label(), "morva-engine.expert-streamers");
    EXPECT_EQ(model.openLayerFileCount(), 0);
    EXPECT_EQ(model.residentIndex().header.indexSize, fixture.indexSize());
    EXPECT_EQ(model.residentBuffer().buffer()->length(), fixture.residentSize());

    ModelLoadStats trusted;
    // The same directory loads again under the receipt, and this time the receipt validation time
    // is nonzero.
    Model viaReceipt = loadTiny(fixture, kTrusted, &trusted);
    EXPECT_GT(trusted.receiptValidationNanos, 0u);
    EXPECT_EQ(viaReceipt.integrityPolicy(), kTrusted);
    // An absent policy means full verification.
    Model byDefault = Model::load(fixture.path(), device(), tinyArchConfig(), ExpertStreamingMode::pread(8),
                                  ExpertCachePolicy::lru);
    EXPECT_EQ(byDefault.integrityPolicy(), kFull);
}

// One mutation per row; each must fail with exactly this error in the given mode.
TEST(ModelLoad, FailureTable) {
    // receiptInapplicable marks errors after which the caller may retry with full verification.
    // For those rows a full load is expected to succeed.
    struct Row {
        const char* name;
        ModelIntegrityPolicy policy;
        std::function<void(VexlorFixture&)> damage;
        std::function<std::string(const VexlorFixture&)> message;
        bool receiptInapplicable;
    };
    // One extra byte, matching the single space the damage step appends.
    const uint64_t layoutSizeAdd = 1;
    const std::vector<Row> rows = {
        {"manifest missing", kFull, [](VexlorFixture& f) { f.remove("manifest.json"); },
         [](const VexlorFixture& f) {
             return "model.vexlor directory at " + f.path() + " is missing manifest.json";
         },
         false},
        {"receipt missing", kTrusted, [](VexlorFixture& f) { f.remove("verified-install.json"); },
         [](const VexlorFixture&) {
             return std::string("trusted install receipt invalid: verified-install.json is missing");
         },
         true},
        {"layout one byte longer", kFull,
         [&](VexlorFixture& f) {
             std::vector<uint8_t> bytes = fileBytes(f.filePath("packed_experts/layout.json"), 0, 1 << 20);
             std::ifstream in(f.filePath("packed_experts/layout.json"), std::ios::binary);
             std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
             // The appended space makes the file one byte larger than the size in the manifest.
             f.writeFile("packed_experts/layout.json", text + " ");
         },
         [&](const VexlorFixture& f) {
             // For example, a listed size of 1000 gives "size 1001 does not match expected 1000".
             uint64_t size = f.manifest().files.at("packed_experts/layout.json").size;
             return "tensor packed_experts/layout.json size " + std::to_string(size + layoutSizeAdd) +
                    " does not match expected " + std::to_string(size);
         },
         false},
        {"resident bytes changed (full)", kFull,
         [](VexlorFixture& f) { f.flipByte("model_weights.bin", f.indexSize() + 10); },
         [](const VexlorFixture&) {
             // A changed byte inside the resident region is caught only by full hashing. The
             // trusted-mode test below loads the same damage without error.
             return std::string(
                 "SHA-256 of model_weights.bin does not match manifest.files[model_weights.bin].sha256");
         },
         false},
        {"resident file truncated", kTrusted,
         [](VexlorFixture& f) { f.truncate("model_weights.bin", f.indexSize() + f.residentSize() - 1); },
         [](const VexlorFixture& f) {
             // Trusted mode still checks the resident file's size. One byte short gives "size N-1
             // does not match expected N".
             uint64_t size = f.indexSize() + f.residentSize();
             return "tensor model_weights.bin size " + std::to_string(size - 1) +
                    " does not match expected " + std::to_string(size);
         },
         false},
        {"layer file of the wrong size (trusted)", kTrusted,
         [](VexlorFixture& f) { f.truncate("packed_experts/layer_02.bin", 100); },
         [](const VexlorFixture& f) {
             // A layer file of the wrong size fails the receipt check in trusted mode but is
             // receipt-inapplicable. A full load then succeeds because full mode checks layer
             // files only when they are first used.
             return "trusted install receipt invalid: packed_experts/layer_02.bin size 100 != " +
                    std::to_string(f.manifest().files.at("packed_experts/layer_02.bin").size);
         },
         true},
        {"layer file missing (trusted)", kTrusted,
         [](VexlorFixture& f) { f.remove("packed_experts/layer_01.bin"); },
         [](const VexlorFixture&) {
             // A missing layer file is fatal in both modes, so the fallback flag is false.
             return std::string("model.vexlor is missing required file packed_experts/layer_01.bin");
         },
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The damage is destructive, so every row writes a fresh fixture.
        VexlorFixture fixture{VexlorFixtureSpec(tinyArchConfig())};
        row.damage(fixture);
        // The 7s are sentinels. The checks below show that the failing load overwrote the SHA
        // timing fields.
        ModelLoadStats stats{7, 7, 7};
        std::optional<ModelError> error = modelErrorOf([&] { loadTiny(fixture, row.policy, &stats); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->description(), row.message(fixture));
        EXPECT_EQ(isReceiptInapplicable(*error), row.receiptInapplicable);
        if (row.receiptInapplicable) {
            EXPECT_NO_THROW(loadTiny(fixture, kFull)); // the server's fallback
        }
        // Stats are written on every exit: never the sentinel.
        EXPECT_NE(stats.manifestSha256Nanos, 7u);
        EXPECT_NE(stats.eagerSha256Nanos, 7u);
    }
}

TEST(ModelLoad, ResidentChangeLoadsTrustedAndIndexSizeMustAddUp) {
    VexlorFixture fixture{VexlorFixtureSpec(tinyArchConfig())};
    // The byte flip leaves every size intact, so the size-only trusted load accepts it.
    fixture.flipByte("model_weights.bin", fixture.indexSize() + 10);
    EXPECT_NO_THROW(loadTiny(fixture, kTrusted));

    // One byte appended and listed in the manifest: the index no longer covers the file.
    VexlorFixture grown{VexlorFixtureSpec(tinyArchConfig())};
    {
        // One zero byte is appended. The manifest then gets the new size and hash, so the size and
        // checksum checks pass and only the index arithmetic fails.
        std::ofstream out(grown.filePath("model_weights.bin"), std::ios::binary | std::ios::app);
        out.put('\0');
    }
    VexlorManifestV1 manifest = grown.manifest();
    auto& resident = manifest.files.at("model_weights.bin");
    resident.size += 1;
    resident.sha256 = Sha256Verifier::hashFileAt(grown.filePath("model_weights.bin"));
    grown.rewriteManifest(manifest);
    // For example, index 100 and resident 900 give a file of 1001, reported as "1001 != indexSize
    // 100 + residentSize 900 = 1000".
    uint64_t size = grown.indexSize() + grown.residentSize() + 1;
    std::optional<ModelError> error = modelErrorOf([&] { loadTiny(grown, kFull); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(),
              "resident index is corrupt: model_weights.bin size " + std::to_string(size) + " != indexSize " +
                  std::to_string(grown.indexSize()) + " + residentSize " +
                  std::to_string(grown.residentSize()) + " = " + std::to_string(size - 1));
}

TEST(ModelLoad, UpperCaseDigestsMatch) {
    VexlorFixtureSpec spec(tinyArchConfig());
    // Upper-cases every hex digest in the manifest before it is written.
    spec.mutateManifest = [](VexlorManifestV1& manifest) {
        for (auto& [path, file] : manifest.files)
            for (char& c : file.sha256)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    };
    VexlorFixture fixture(spec);
    Model model = loadTiny(fixture, kFull);
    // Opening a layer in full mode hashes its file, so the upper-case digest is checked here as
    // well as at load.
    EXPECT_NO_THROW(model.ensureLayerOpened(0));
}

TEST(ModelLoad, SparseRealShapesLoadTrustedWithThePreset) {
    // Full-size preset shapes are written as a sparse fixture. Trusted mode avoids hashing the
    // large files, and the load time is recorded as a test property and printed.
    VexlorFixtureSpec spec(ArchConfig::gemma4_26B_A4B());
    spec.sparse = true;
    VexlorFixture fixture(spec);
    auto start = std::chrono::steady_clock::now();
    Model model = Model::load(fixture.path(), device(), ArchConfig::gemma4_26B_A4B(),
                              ExpertStreamingMode::pread(16), ExpertCachePolicy::lfu, kTrusted);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    RecordProperty("loadSeconds", std::to_string(seconds));
    std::printf("sparse real-shape trusted load: %.3f s\n", seconds);
    // Per-expert stride and layer count come from the preset. The advice estimate for 8 experts is
    // 8 × stride.
    EXPECT_EQ(model.packedExpertsLayout().expertStride, 3358720u);
    EXPECT_EQ(model.packedExpertsLayout().numLayers, 30);
    EXPECT_EQ(model.routedExpertAdviceByteEstimate(3, 8), 8u * 3358720u);
    // A layer opens by size alone in this mode; its experts read as zeros (holes).
    std::vector<TensorView> views = model.fetchRoutedExperts(7, {0, 127});
    // Both requested experts come back. The second has a full stride of bytes, even though its
    // data is a hole in the sparse file.
    ASSERT_EQ(views.size(), 2u);
    EXPECT_EQ(views[1].length, 3358720u);
    EXPECT_EQ(model.openLayerFileCount(), 2); // layers 3 (the estimate) and 7
}

// Each load gets its own streamer queue and open-layer table. Copies of one Model share both.
TEST(ModelLoad, TwoLoadsHaveSeparateQueuesAndTables) {
    VexlorFixture fixture{VexlorFixtureSpec(tinyArchConfig())};
    Model a = loadTiny(fixture);
    Model b = loadTiny(fixture);
    EXPECT_NE(&a.streamersQueue(), &b.streamersQueue());
    // Opening a layer through a changes only a's table. b still has nothing open.
    a.ensureLayerOpened(1);
    EXPECT_EQ(a.openLayerFileCount(), 1);
    EXPECT_EQ(b.openLayerFileCount(), 0);
    Model copy = a; // copies share the table
    EXPECT_EQ(copy.openLayerFileCount(), 1);
    EXPECT_EQ(&copy.streamersQueue(), &a.streamersQueue());
}

// Every resident tensor's view must point into the resident buffer at its file position, with
// matching sizes and shape, and hold the file's bytes.
TEST(ModelTensors, ResidentViewsAreWindowsOnTheResidentBuffer) {
    VexlorFixture fixture{VexlorFixtureSpec(tinyArchConfig())};
    Model model = loadTiny(fixture);
    for (const auto& tensor : fixture.spec().residentTensors) {
        SCOPED_TRACE(tensor.name);
        TensorView view = model.resident(tensor.name);
        auto p = fixture.placement(tensor.name);
        EXPECT_EQ(view.buffer, model.residentBuffer().buffer());
        // The resident buffer starts after the index, so a file offset of indexSize + 4096 appears
        // as view offset 4096.
        EXPECT_EQ(view.offset, p.fileOffset - fixture.indexSize());
        EXPECT_EQ(view.length, p.sizeBytes);
        EXPECT_EQ(view.scaleLength, p.scaleSize);
        // Absent scales and biases give offset 0 rather than a negative value.
        EXPECT_EQ(view.scaleOffset, p.scaleSize ? p.scaleOffset - fixture.indexSize() : 0);
        EXPECT_EQ(view.biasOffset, p.biasSize ? p.biasOffset - fixture.indexSize() : 0);
        EXPECT_EQ(view.shape, tensor.shape);
        auto expected = fileBytes(fixture.filePath("model_weights.bin"), p.fileOffset, p.sizeBytes);
        EXPECT_EQ(std::memcmp(static_cast<const uint8_t*>(view.buffer->contents()) + view.offset,
                              expected.data(), p.sizeBytes),
                  0);
    }
    // The embedding and the LM head resolve to the same view: same buffer, offset and shape.
    TensorView embedding = model.embedding(), head = model.lmHead();
    EXPECT_EQ(embedding.buffer, head.buffer);
    EXPECT_EQ(embedding.offset, head.offset);
    EXPECT_EQ(embedding.shape, head.shape);
    EXPECT_EQ(model.qProj(1).offset,
              model.resident("language_model.model.layers.1.self_attn.q_proj.weight").offset);
    // The tiny model has no layer 7, so the accessor throws tensorNotFound with the full tensor
    // name.
    std::optional<ModelError> error = modelErrorOf([&] { model.qProj(7); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, ModelError::tensorNotFound("language_model.model.layers.7.self_attn.q_proj.weight"));
}

// In full mode a layer file is hashed on its first open only.
TEST(ModelExperts, FullModeHashesEachLayerFileOnceOnFirstUse) {
    VexlorFixture fixture{VexlorFixtureSpec(tinyArchConfig())};
    Model model = loadTiny(fixture);
    struct stat st {};
    ASSERT_EQ(::stat(fixture.filePath("packed_experts/layer_01.bin").c_str(), &st), 0);
    const int64_t fileSize = st.st_size;
    // The counter is read before and after the opens. At least one full read of the file must
    // happen, and fewer than two, so the three requests together hashed it once.
    int64_t before = bytesReadByProcess();
    // Two opens ahead of time and one on demand race on the serial queue: one hash.
    model.beginOpeningRoutedExpertStreamer(1);
    model.beginOpeningRoutedExpertStreamer(1);
    model.ensureLayerOpened(1);
    int64_t after = bytesReadByProcess();
    EXPECT_EQ(model.openLayerFileCount(), 1);
    // The byte check is skipped where the kernel gives no counter.
    if (before >= 0) {
        EXPECT_GE(after - before, fileSize);
        EXPECT_LT(after - before, 2 * fileSize);
    }
    // Not verified again: a file damaged after its first open still serves.
    fixture.flipByte("packed_experts/layer_01.bin", 5);
    // The layer stays open and serves reads even though its bytes changed after hashing.
    EXPECT_NO_THROW(model.ensureLayerOpened(1));
    EXPECT_NO_THROW(model.fetchRoutedExperts(1, {2}));
}

TEST(ModelExperts, DamagedLayerFailsItsFirstUseAndLeavesOtherLayersUsable) {
    VexlorFixture fixture{VexlorFixtureSpec(tinyArchConfig())};
    // The flip keeps the file's size, so only the hash can catch it.
    fixture.flipByte("packed_experts/layer_02.bin", 100);
    // This trusted load happens while layer 3 still has its full size. Layer 3 is cut short only
    // afterwards, and the full-mode load is taken after that.
    Model trusted = loadTiny(fixture, kTrusted); // checks the layer files' sizes at load
    fixture.truncate("packed_experts/layer_03.bin", 4096);
    Model model = loadTiny(fixture);
    for (int attempt = 0; attempt < 2; ++attempt) { // a failed open is tried, and reported, again
        std::optional<ModelError> error = modelErrorOf([&] { model.fetchRoutedExperts(2, {0}); });
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, ModelError::checksumMismatch("packed_experts/layer_02.bin"));
    }
    // The advice estimate is the first call a decode step makes of a layer with advice on.
    std::optional<ModelError> estimate = modelErrorOf([&] { model.routedExpertAdviceByteEstimate(3, 2); });
    // The advice estimate opens the layer, so it must fail with the same error as a direct open.
    std::optional<ModelError> size = modelErrorOf([&] { model.ensureLayerOpened(3); });
    ASSERT_TRUE(size);
    EXPECT_EQ(estimate, size);
    // The tiny layout has 16 experts per layer, so the expected size is 16 strides.
    EXPECT_EQ(size->description(), "tensor packed_experts/layer_03.bin size 4096 does not match expected " +
                                       std::to_string(16 * fixture.expertStride()));
    // A healthy layer still serves. Failed opens are not counted, so only layer 0 is open.
    EXPECT_NO_THROW(model.fetchRoutedExperts(0, {1, 2}));
    EXPECT_EQ(model.openLayerFileCount(), 1);
    // Changed bytes of the right size open without error when the receipt vouches for them.
    EXPECT_NO_THROW(trusted.ensureLayerOpened(2));
}

TEST(ModelExperts, FetchedViewsHoldTheLayerFilesBlobs) {
    VexlorFixture fixture{VexlorFixtureSpec(tinyArchConfig())};
    Model model = loadTiny(fixture);
    const uint64_t stride = fixture.expertStride();
    // An estimate for zero experts returns 0 without opening the layer. The slot count equals the
    // 8 slots given at load.
    EXPECT_EQ(model.routedExpertAdviceByteEstimate(2, 0), 0u);
    EXPECT_EQ(model.routedExpertCacheSlotCount(2), 8);
    // Physical offsets, slot count and sub-tensor offsets all come from the layout without opening
    // the layer file.
    std::vector<uint64_t> offsets = model.routedExpertPhysicalOffsets(2);
    ASSERT_EQ(offsets.size(), 16u);
    MoEExpertOffsets parts = model.routedExpertOffsets(2);
    EXPECT_EQ(parts.gateWOff, 0u);
    EXPECT_GT(parts.downBOff, parts.downSOff);
    EXPECT_EQ(model.openLayerFileCount(), 0);                          // none of these opened the layer
    EXPECT_EQ(model.routedExpertAdviceByteEstimate(2, 3), 3 * stride); // this one does
    EXPECT_EQ(model.openLayerFileCount(), 1);

    // The repeated 9 still gives three misses for three requests, and the advice asks for all
    // three.
    std::optional<RoutedExpertFetchPlan> plan = model.planRoutedExperts(2, {9, 3, 9});
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->layer, 2);
    EXPECT_EQ(plan->misses(), (std::vector<int64_t>{0, 1, 2}));
    ExpertIOAdviceResult advice = model.adviseRoutedExperts(*plan);
    EXPECT_EQ(advice.requested, 3);
    std::vector<TensorView> views = model.fetchRoutedExperts(*plan);
    ASSERT_EQ(views.size(), 3u);
    const std::string file = fixture.filePath("packed_experts/layer_02.bin");
    for (size_t i = 0; i < views.size(); ++i) {
        int64_t expert = plan->experts()[i];
        // A routed view's shape carries {2, expert, 0, 0}. Its length is one stride, and its bytes
        // equal the file's at that expert's physical offset.
        EXPECT_EQ(views[i].shape, (std::array<uint32_t, 4>{2, static_cast<uint32_t>(expert), 0, 0}));
        EXPECT_EQ(views[i].length, stride);
        EXPECT_EQ(views[i].dtype, 0);
        auto expected = fileBytes(file, offsets[static_cast<size_t>(expert)], stride);
        EXPECT_EQ(std::memcmp(views[i].buffer->contents(), expected.data(), stride), 0) << expert;
    }
    // All hits now: the buffers are the same slots, with nothing to read or advise.
    auto again = model.planRoutedExpertsIfPossible(2, {3, 9});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->hits(), 2);
    EXPECT_EQ(model.routedExpertBuffers(*again)[0].buffer, views[1].buffer);
    // Of {3, 9, 4}, only expert 4 is uncached, so only one read is advised.
    EXPECT_EQ(model.adviseRoutedExperts(2, {3, 9, 4}).requested, 1);
    // No plan when the misses cannot be placed.
    EXPECT_EQ(model.planRoutedExpertsIfPossible(2, {10, 11}, {0, 1, 2, 3, 4, 5, 6, 7}), std::nullopt);

    // The round-robin single-expert read.
    TensorView single = model.routedExpert(2, 5);
    // The single-expert read uses the same shape encoding and file bytes as a planned fetch.
    EXPECT_EQ(single.shape, (std::array<uint32_t, 4>{2, 5, 0, 0}));
    auto expected = fileBytes(file, offsets[5], stride);
    EXPECT_EQ(std::memcmp(single.buffer->contents(), expected.data(), stride), 0);
}

TEST(ModelExperts, FailedFetchThrowsTheStreamerErrorAndLeavesVictimsEmpty) {
    VexlorFixture fixture{VexlorFixtureSpec(tinyArchConfig())};
    // The layer is opened while intact, then truncated to zero, so the planned reads fail with a
    // StreamerError.
    Model model = loadTiny(fixture, kTrusted);
    model.ensureLayerOpened(1);
    fixture.truncate("packed_experts/layer_01.bin", 0);
    RoutedExpertFetchPlan plan = *model.planRoutedExperts(1, {4, 5});
    EXPECT_THROW(model.fetchRoutedExperts(plan), StreamerError);
    // Restored: the same experts miss again and are read.
    VexlorFixture intact{VexlorFixtureSpec(tinyArchConfig())};
    std::ifstream in(intact.filePath("packed_experts/layer_01.bin"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fixture.writeFile("packed_experts/layer_01.bin", bytes);
    // After the file is restored, planning the same experts shows no hits. The failed fetch left
    // its slots empty.
    RoutedExpertFetchPlan retry = *model.planRoutedExperts(1, {4, 5});
    EXPECT_EQ(retry.hits(), 0);
    EXPECT_NO_THROW(model.fetchRoutedExperts(retry));
}

// Opening from several threads at once, and dropping the model with opens still queued.
TEST(ModelExperts, ConcurrentOpensAndDropWithQueuedOpens) {
    VexlorFixture fixture{VexlorFixtureSpec(tinyArchConfig())};
    {
        Model model = loadTiny(fixture);
        std::vector<std::thread> threads;
        // Each thread captures its own copy of the Model. Copies share the queue and the open
        // table, so the count below covers all threads.
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([model, t] {
                // Plans of one layer in flight together must avoid each other's slots, so each
                // thread reads its own layer while asking for every layer to be opened.
                for (int64_t layer = 0; layer < 4; ++layer) {
                    model.beginOpeningRoutedExpertStreamer((layer + t) % 4);
                    model.ensureLayerOpened((layer + t + 1) % 4);
                    model.fetchRoutedExperts(t, {layer, layer + 4});
                }
            });
        for (auto& thread : threads)
            thread.join();
        // However many threads requested them, each of the four layers is opened exactly once.
        EXPECT_EQ(model.openLayerFileCount(), 4);
    }
    {
        Model model = loadTiny(fixture);
        // Queues 20 opens over four layers and then drops the model. The test passes if
        // destruction with work still queued neither crashes nor hangs.
        for (int i = 0; i < 20; ++i)
            model.beginOpeningRoutedExpertStreamer(i % 4);
    } // the last copy goes while opens are queued
}

} // namespace
} // namespace morva
