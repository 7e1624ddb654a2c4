#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "MorvaEngine/Infrastructure/Compute/ComputeDevice.hpp"
#include "MorvaEngine/Infrastructure/Compute/Float16.hpp"
#include "MorvaEngine/Infrastructure/Streaming/StreamerError.hpp"
#include "MorvaEngine/Kernels/TensorCore/MPPPrefillInt4QMM.hpp"
#include "MorvaEngine/Runtime/Inference/RealForwardRunner.hpp"
#include "Support/Reference/ReferenceForwardPass.hpp"
#include "Support/TempDirectory.hpp"
#include "Support/VexlorFixture.hpp"

namespace morva {
namespace {

using testing::tinyArchConfig;
using testing::VexlorFixture;
using testing::VexlorFixtureSpec;

MetalContext& context() {
    static MetalContext* ctx = new MetalContext(ComputeDevice::create({}), ResourceBundle::module());
    return *ctx;
}

// A device that denies the tensor-operation family: the blocked products, the per-row query
// projection and the tiled attention production does not take.
MetalContext& deniedTensorOpsContext() {
    static MetalContext* ctx = [] {
        std::shared_ptr<ComputeDevice> device = ComputeDevice::create({});
        device->claimTensorOpFamilyForTesting(false);
        return new MetalContext(device, ResourceBundle::module());
    }();
    return *ctx;
}

RuntimeConfiguration configuration(int64_t slots, RuntimeExpertCachePolicy policy, bool fusedHead = false,
                                   RDAdvicePolicyMode advice = RDAdvicePolicyMode::off) {
    return RuntimeConfiguration(slots, policy, advice, true, 128,
                                RuntimePrefillAttentionPath::fullTensorOps2DPreferred, !fusedHead);
}

// A tiny model on disk, loaded, and a runner over it.
struct Harness {
    explicit Harness(int sharedBits = 4, int64_t slots = 8,
                     RuntimeExpertCachePolicy policy = RuntimeExpertCachePolicy::lfu,
                     int64_t maxContext = 512, bool fusedHead = false, MetalContext& ctx = context())
        : fixture(spec(sharedBits)),
          model(Model::load(fixture.path(), ctx.device(), tinyArchConfig(), ExpertStreamingMode::pread(slots),
                            configuration(slots, policy).modelExpertCachePolicy())),
          runner(std::make_unique<RealForwardRunner>(model, ctx, maxContext,
                                                     configuration(slots, policy, fusedHead))),
          logits(ctx.device()->newBuffer(2 * static_cast<uint64_t>(tinyArchConfig().vocabSize))) {}

    static VexlorFixtureSpec spec(int sharedBits) {
        VexlorFixtureSpec s(tinyArchConfig());
        s.sharedExpertBits = sharedBits;
        s.residentTensors = VexlorFixtureSpec::defaultResidentTensors(s.arch, sharedBits);
        return s;
    }

    std::vector<float> step(int32_t token) {
        runner->produce(token, runner->continuationPosition(), logits);
        return read();
    }
    std::vector<float> read() const {
        std::vector<float> out(static_cast<size_t>(tinyArchConfig().vocabSize));
        const auto* halves = static_cast<const uint16_t*>(logits->contents());
        for (size_t i = 0; i < out.size(); ++i)
            out[i] = halfToFloat(halves[i]);
        return out;
    }

    VexlorFixture fixture;
    Model model;
    std::unique_ptr<RealForwardRunner> runner;
    ComputeBufferRef logits;
};

std::vector<int32_t> tokenSequence(size_t count, uint32_t seed = 5) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int32_t> pick(0, static_cast<int32_t>(tinyArchConfig().vocabSize) - 1);
    std::vector<int32_t> tokens(count);
    for (int32_t& t : tokens)
        t = pick(rng);
    return tokens;
}

std::vector<float> toFloats(std::span<const uint16_t> halves) {
    std::vector<float> out(halves.size());
    for (size_t i = 0; i < halves.size(); ++i)
        out[i] = halfToFloat(halves[i]);
    return out;
}

constexpr const char* layerTwoFile = "packed_experts/layer_02.bin";

// A layer's expert file cut short after the model opened it, and made whole again.
struct CutLayerFile {
    CutLayerFile(VexlorFixture& fixture, const std::string& relativePath, uint64_t size)
        : path(fixture.filePath(relativePath)) {
        std::ifstream in(path, std::ios::binary);
        content.assign(std::istreambuf_iterator<char>(in), {});
        fixture.truncate(relativePath, size);
    }
    void restore() const {
        std::ofstream out(path, std::ios::binary | std::ios::in);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }

    std::string path, content;
};

struct DecodeCase {
    int sharedBits;
    RuntimeExpertCachePolicy policy;
    int64_t slots;
};

class RunnerMatchesReference : public ::testing::TestWithParam<DecodeCase> {};

// 320 steps cross the 32-token window and the ring of 32 + 128 rows twice. Every layer's residual
// and every step's logits are compared with the reference, which replays the engine's expert
// choice; where the two choose differently, the reference's own ranking must be a near-tie.
TEST_P(RunnerMatchesReference, PerLayerAndLogitsOverThreeHundredSteps) {
    const DecodeCase c = GetParam();
    Harness harness(c.sharedBits, c.slots, c.policy);
    reference::ReferenceForwardPass ref(harness.model);
    std::map<std::pair<int64_t, int64_t>, std::vector<int64_t>> engineChoice;
    std::vector<std::vector<float>> engineHidden;
    int splits = 0;
    harness.runner->setLayerObserver([&](const RealForwardRunner::LayerTrace& t) {
        engineChoice[{t.position, t.layer}] = {t.experts.begin(), t.experts.end()};
        engineHidden.push_back(toFloats(t.hidden));
        splits += t.split ? 1 : 0;
    });
    const auto replay = [&](int64_t position, int64_t layer) -> std::optional<std::vector<int64_t>> {
        return engineChoice.at({position, layer});
    };

    double worstLogits = 0, worstLayer = 0;
    int ties = 0;
    for (int32_t token : tokenSequence(320)) {
        engineHidden.clear();
        const std::vector<float> got = harness.step(token);
        std::vector<reference::ReferenceForwardPass::LayerResult> layers;
        const std::vector<float> want = ref.step(token, replay, &layers);
        ASSERT_EQ(layers.size(), engineHidden.size());
        for (size_t l = 0; l < layers.size(); ++l) {
            worstLayer = std::max(worstLayer, reference::relativeL2(engineHidden[l], layers[l].hidden));
            std::vector<int64_t> own = layers[l].ownChoice, used = layers[l].experts;
            std::sort(own.begin(), own.end());
            std::sort(used.begin(), used.end());
            if (own != used) {
                ++ties;
                EXPECT_LT(layers[l].tieGap, 1e-2f) << "the engine chose other experts without a near-tie";
            }
        }
        worstLogits = std::max(worstLogits, reference::relativeL2(got, want));
    }
    std::printf("worst relative L2: logits %.2e, layers %.2e; %d near-ties replayed, %d split layers\n",
                worstLogits, worstLayer, ties, splits);
    EXPECT_LE(worstLogits, 1e-2);
    EXPECT_LE(worstLayer, 1e-2);
    EXPECT_LE(ties, 16); // a handful of near-ties in 1280 layer steps, not a pattern
    EXPECT_EQ(harness.runner->continuationPosition(), 320);
    if (c.slots == 8) {
        EXPECT_GT(splits, 0) << "a cache of eight slots must see steps with some experts cached";
    }
}

INSTANTIATE_TEST_SUITE_P(SharedWidthsAndPolicies, RunnerMatchesReference,
                         ::testing::Values(DecodeCase{4, RuntimeExpertCachePolicy::lfu, 8},
                                           DecodeCase{4, RuntimeExpertCachePolicy::lru, 16},
                                           DecodeCase{8, RuntimeExpertCachePolicy::lru, 8},
                                           DecodeCase{8, RuntimeExpertCachePolicy::lfu, 16}));

// Eight slots for top-8 routing splits most layers into cached and read experts; sixteen slots
// hold every expert, so after the first steps nothing is read and nothing splits. The results
// must not depend on which road a layer took.
TEST(RealForwardRunnerTests, SplitAndUnsplitRoadsGiveEqualLogits) {
    Harness split(4, 8), unsplit(4, 16);
    int splitLayers = 0;
    split.runner->setLayerObserver([&](const RealForwardRunner::LayerTrace& t) { splitLayers += t.split; });
    for (int32_t token : tokenSequence(40, 9)) {
        const std::vector<float> a = split.step(token), b = unsplit.step(token);
        ASSERT_EQ(a, b);
    }
    EXPECT_GT(splitLayers, 0);
}

// Each missed expert's work starts as soon as its read lands, in whatever order the reads
// land, beside the hits and the shared expert: the logits must be bit-identical to the strictly
// serial order (all reads first, one dispatch per phase after them) on a single-threaded device.
// Eight slots give layers with no hit (the first step) and with some hits.
TEST(RealForwardRunnerTests, MissesStartedOnLandingGiveTheSerialLogitsBitForBit) {
    static MetalContext* serialContext =
        new MetalContext(ComputeDevice::create({.threads = 1}), ResourceBundle::module());
    Harness streamed(4, 8), serial(4, 8, RuntimeExpertCachePolicy::lfu, 512, false, *serialContext);
    serial.runner->setMissesStartOnLanding(false);
    int noHit = 0, someHits = 0;
    streamed.runner->setLayerObserver([&](const RealForwardRunner::LayerTrace& t) {
        noHit += t.misses.size() == t.experts.size();
        someHits += t.split;
    });
    for (int32_t token : tokenSequence(48, 17)) {
        const std::vector<float> a = streamed.step(token);
        serial.step(token);
        ASSERT_EQ(std::memcmp(streamed.logits->contents(), serial.logits->contents(), 2 * a.size()), 0);
    }
    EXPECT_GT(noHit, 0);
    EXPECT_GT(someHits, 0);
}

TEST(RealForwardRunnerTests, FusedGreedyHeadPicksTheLogitsArgmax) {
    Harness logits(4, 16), greedy(4, 16, RuntimeExpertCachePolicy::lfu, 64, true);
    EXPECT_FALSE(logits.runner->usesFusedGreedyHead());
    ASSERT_TRUE(greedy.runner->usesFusedGreedyHead());
    std::fill_n(static_cast<uint16_t*>(greedy.logits->contents()), tinyArchConfig().vocabSize, 0x7C00);
    for (int32_t token : tokenSequence(6, 3)) {
        const std::vector<float> l = logits.step(token);
        greedy.step(token);
        const auto best = std::max_element(l.begin(), l.end()) - l.begin();
        // The fused head ranks exact f32 scores; the logits are FP16, so allow a tie in FP16.
        EXPECT_EQ(l[static_cast<size_t>(greedy.runner->lastGreedyToken())], l[static_cast<size_t>(best)]);
    }
    // The caller's buffer is left alone on the fused path.
    EXPECT_EQ(static_cast<const uint16_t*>(greedy.logits->contents())[0], 0x7C00);
    EXPECT_GT(greedy.runner->totalHeadFusedNanos(), 0u);
    EXPECT_EQ(greedy.runner->totalHeadNanos(), 0u);
}

TEST(RealForwardRunnerTests, CursorChecksAndContinuation) {
    Harness harness(4, 16, RuntimeExpertCachePolicy::lfu, 3);
    auto expectMismatch = [](auto&& call, const std::string& message) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const PrefillError& e) {
            EXPECT_EQ(e, PrefillError::prefillCursorMismatch(message));
        }
    };
    expectMismatch([&] { harness.runner->produce(1, 1, harness.logits); }, "produce cursor 0 != position 1");
    expectMismatch([&] { harness.runner->prepareForContinuation(0); },
                   "continuation expected KV position 0, current 0");
    harness.step(1);
    harness.step(2);
    harness.step(3); // position maxContext - 1 succeeds
    EXPECT_EQ(harness.runner->continuationPosition(), 3);
    expectMismatch([&] { harness.runner->produce(4, 3, harness.logits); },
                   "produce position 3 exceeds maxContext 3");
    expectMismatch([&] { harness.runner->produce(4, 2, harness.logits); }, "produce cursor 3 != position 2");
    expectMismatch([&] { harness.runner->prepareForContinuation(2); },
                   "continuation expected KV position 2, current 3");
    harness.runner->prepareForContinuation(3);
    EXPECT_EQ(harness.runner->continuationPosition(), 3);
    harness.runner->reset();
    harness.runner->reset();
    EXPECT_EQ(harness.runner->continuationPosition(), 0);
    EXPECT_GT(harness.runner->totalCb1Nanos(), 0u); // counters survive a reset
    EXPECT_GT(harness.runner->totalCb2Nanos(), 0u);
    EXPECT_EQ(harness.runner->maxContext(), 3);
}

// An id past the embedding (the real tokenizer has an added token one past it) or a negative
// one is refused before any command buffer exists; the cursor stays.
TEST(RealForwardRunnerTests, TokenOutsideTheVocabularyIsRefusedBeforeAnyDeviceWork) {
    Harness harness(4, 16);
    harness.step(7);
    const int64_t vocab = tinyArchConfig().vocabSize;
    for (int32_t bad : {static_cast<int32_t>(vocab), -1, INT32_MIN, static_cast<int32_t>(vocab + 1000)}) {
        context().device()->faults().failNextCommandBuffers(1); // a command buffer would fail differently
        EXPECT_THROW(harness.runner->produce(bad, 1, harness.logits), PrefillError) << bad;
        context().device()->faults().reset();
        EXPECT_EQ(harness.runner->continuationPosition(), 1);
        const int32_t prompt[] = {3, bad};
        EXPECT_THROW(harness.runner->prefillChunked(prompt, 1, PrefillOutputMode::logits,
                                                    PrefillRuntimeConfig::defaultChunked(), harness.logits,
                                                    {}),
                     PrefillError);
        EXPECT_EQ(harness.runner->continuationPosition(), 1);
    }
    harness.step(static_cast<int32_t>(vocab - 1));
    EXPECT_EQ(harness.runner->continuationPosition(), 2);
}

// A failure in each command buffer of a layer surfaces as that buffer's error; the cursor stays;
// after reset() a new run gives the logits of a runner that never failed.
TEST(RealForwardRunnerTests, CommandBufferFaultsSurfaceAndResetRecovers) {
    const std::vector<int32_t> tokens = tokenSequence(12, 21);
    Harness clean(4, 8);
    std::vector<std::vector<float>> want;
    for (int32_t t : tokens)
        want.push_back(clean.step(t));

    for (const char* label :
         {RealForwardRunner::attentionLabel, RealForwardRunner::sharedLabel, RealForwardRunner::hitsLabel,
          RealForwardRunner::missLabel, RealForwardRunner::tailLabel, RealForwardRunner::embeddingLabel,
          RealForwardRunner::headLabel}) {
        SCOPED_TRACE(label);
        Harness harness(4, 8);
        for (int i = 0; i < 4; ++i)
            harness.step(tokens[static_cast<size_t>(i)]);
        context().device()->faults().failCommandBuffer(label);
        bool failed = false;
        for (size_t i = 4; i < tokens.size() && !failed; ++i) {
            const int64_t before = harness.runner->continuationPosition();
            try {
                harness.runner->produce(tokens[i], before, harness.logits);
            } catch (const ComputeError& e) {
                failed = true;
                EXPECT_EQ(e.code(), ComputeError::Code::commandBufferFailed);
                EXPECT_EQ(harness.runner->continuationPosition(), before);
            }
        }
        context().device()->faults().reset();
        ASSERT_TRUE(failed) << "no step met the fault";
        harness.runner->reset();
        for (size_t i = 0; i < tokens.size(); ++i)
            ASSERT_EQ(harness.step(tokens[i]), want[i]) << "step " << i;
    }
}

// A layer file cut short after the runner opened it: the read fails at the next miss of that
// layer, as the streamer's error, with the cursor unchanged.
TEST(RealForwardRunnerTests, ExpertFileTruncatedAfterOpeningSurfacesAtTheRead) {
    Harness harness(4, 8);
    const std::vector<int32_t> tokens = tokenSequence(40, 33);
    harness.step(tokens[0]);
    const uint64_t fileSize = std::filesystem::file_size(harness.fixture.filePath(layerTwoFile));
    const CutLayerFile cut(harness.fixture, layerTwoFile, fileSize / 4);
    bool failed = false;
    for (size_t i = 1; i < tokens.size() && !failed; ++i) {
        const int64_t before = harness.runner->continuationPosition();
        try {
            harness.runner->produce(tokens[i], before, harness.logits);
        } catch (const StreamerError& e) {
            failed = true;
            EXPECT_TRUE(e.is<StreamerError::SizeMismatch>()) << e.what();
            EXPECT_EQ(harness.runner->continuationPosition(), before);
        }
    }
    ASSERT_TRUE(failed);
    cut.restore();
    harness.runner->reset();
    Harness clean(4, 8);
    for (size_t i = 0; i < 10; ++i)
        ASSERT_EQ(harness.step(tokens[i]), clean.step(tokens[i]));
}

// Once every layer is open, steps build no pipeline and allocate no buffer.
TEST(RealForwardRunnerTests, StepsBuildNoPipelineAndAllocateNoBuffer) {
    Harness harness(4, 8);
    const std::vector<int32_t> tokens = tokenSequence(20, 44);
    harness.step(tokens[0]);
    const size_t pipelines = context().pipelineCacheCount();
    context().device()->faults().failNextBufferAllocations(1u << 30);
    for (size_t i = 1; i < tokens.size(); ++i)
        harness.step(tokens[i]);
    context().device()->faults().reset();
    EXPECT_EQ(context().pipelineCacheCount(), pipelines);
    EXPECT_EQ(harness.runner->continuationPosition(), 20);
}

// Every key and value row the cache holds for positions [0, count), as FP16 bit patterns.
std::vector<uint16_t> cachedRowBits(const RealForwardRunner& runner, int64_t count) {
    const KVCacheManager& kv = runner.kvCache();
    std::vector<uint16_t> out;
    for (int64_t layer = 0; layer < kv.layerCount(); ++layer) {
        for (int64_t p = std::max<int64_t>(0, count - kv.capacity(layer)); p < count; ++p)
            for (const KVRange& row : {kv.kRange(layer, p, 1), kv.vRange(layer, p, 1)}) {
                const auto* halves = reinterpret_cast<const uint16_t*>(
                    static_cast<const std::byte*>(row.buffer->contents()) + row.offset);
                out.insert(out.end(), halves, halves + row.stride / 2);
            }
    }
    return out;
}

// FP16 logits back to their bits, so that equality is to the bit (-0 and +0 differ).
std::vector<uint16_t> halfBits(const std::vector<float>& values) {
    std::vector<uint16_t> out;
    for (float v : values)
        out.push_back(floatToHalf(v));
    return out;
}

struct PrefillCase {
    int64_t chunk;
    int64_t firstPart; // tokens before the prompt: decode steps, or a first prefill
    int64_t promptLength;
    bool firstByPrefill = false;  // the prompt continues a prefill of the first part
    bool deniedTensorOps = false; // on a device without the tensor-operation family
};

class ChunkedPrefillMatchesDecode : public ::testing::TestWithParam<PrefillCase> {};

// A prompt prefilled in chunks leaves the cache rows and the next step's logits that the same
// tokens leave as decode steps, bit for bit: every stage of a chunk (products, attention, norms,
// router, experts, tail) runs decode's operations for each row in decode's order. For chunks that
// start at 0 or continue decode steps or an earlier prefill, on either device path.
TEST_P(ChunkedPrefillMatchesDecode, CacheRowsAndNextLogits) {
    const PrefillCase c = GetParam();
    MetalContext& ctx = c.deniedTensorOps ? deniedTensorOpsContext() : context();
    Harness prefilled(4, 16, RuntimeExpertCachePolicy::lfu, 512, false, ctx), stepped(4, 16);
    const int64_t total = c.firstPart + c.promptLength;
    const std::vector<int32_t> tokens = tokenSequence(static_cast<size_t>(total + 1), 77);
    if (c.firstByPrefill) {
        prefilled.runner->prefillChunked(std::span(tokens).first(static_cast<size_t>(c.firstPart)), 0,
                                         PrefillOutputMode::logits, PrefillRuntimeConfig::production(c.chunk),
                                         prefilled.logits, {});
    } else {
        for (int64_t i = 0; i < c.firstPart; ++i)
            prefilled.step(tokens[static_cast<size_t>(i)]);
    }
    if (c.firstPart > 0)
        prefilled.runner->prepareForContinuation(c.firstPart);
    std::vector<int64_t> progress;
    const PrefillResult result = prefilled.runner->prefillChunked(
        std::span(tokens).subspan(static_cast<size_t>(c.firstPart), static_cast<size_t>(c.promptLength)),
        c.firstPart, PrefillOutputMode::logits, PrefillRuntimeConfig::production(c.chunk), prefilled.logits,
        [&](int64_t n) { progress.push_back(n); });
    EXPECT_EQ(result, (PrefillResult{total, PrefillSeed::logitsWritten()}));
    std::vector<int64_t> wantProgress;
    for (int64_t done = c.chunk; done < c.promptLength; done += c.chunk)
        wantProgress.push_back(done);
    wantProgress.push_back(c.promptLength);
    EXPECT_EQ(progress, wantProgress);
    EXPECT_FALSE(prefilled.runner->prefillChunkState().isDirty);

    std::vector<float> wantPromptLogits;
    for (int64_t i = 0; i < total; ++i)
        wantPromptLogits = stepped.step(tokens[static_cast<size_t>(i)]);
    EXPECT_EQ(halfBits(prefilled.read()), halfBits(wantPromptLogits));
    EXPECT_EQ(cachedRowBits(*prefilled.runner, total), cachedRowBits(*stepped.runner, total));
    const std::vector<float> next = prefilled.step(tokens[static_cast<size_t>(total)]);
    EXPECT_EQ(halfBits(next), halfBits(stepped.step(tokens[static_cast<size_t>(total)])));
}

INSTANTIATE_TEST_SUITE_P(ChunksAndPrompts, ChunkedPrefillMatchesDecode,
                         ::testing::Values(PrefillCase{32, 0, 1}, PrefillCase{32, 0, 31},
                                           PrefillCase{32, 0, 32}, PrefillCase{64, 0, 127},
                                           PrefillCase{128, 0, 128}, PrefillCase{128, 0, 129},
                                           PrefillCase{64, 0, 300}, PrefillCase{128, 5, 200},
                                           PrefillCase{32, 70, 90, true}, PrefillCase{128, 130, 140, true},
                                           PrefillCase{32, 0, 100, false, true},
                                           PrefillCase{128, 40, 150, true, true}));

TEST(RealForwardRunnerTests, ChunkedPrefillArgumentChecks) {
    Harness harness(4, 16, RuntimeExpertCachePolicy::lfu, 64);
    const std::vector<int32_t> tokens = tokenSequence(65, 55);
    auto expectUnsupported = [&](int64_t start, size_t count, const PrefillRuntimeConfig& config,
                                 const std::string& message) {
        try {
            harness.runner->prefillChunked(std::span(tokens).first(count), start, PrefillOutputMode::logits,
                                           config, harness.logits, {});
            ADD_FAILURE() << "no error";
        } catch (const PrefillError& e) {
            EXPECT_EQ(e, PrefillError::chunkedUnsupported(message));
        }
    };
    const PrefillRuntimeConfig chunked = PrefillRuntimeConfig::production(32);
    expectUnsupported(0, 4, PrefillRuntimeConfig::off(),
                      "prefillChunked requires PrefillRuntimeConfig.mode == .chunked");
    expectUnsupported(-1, 4, chunked, "chunked prefill startPosition must be non-negative");
    expectUnsupported(1, 4, chunked, "chunked prefill cursor 0 != startPosition 1");
    expectUnsupported(0, 65, chunked,
                      "chunked prefill range starting at 0 with 65 tokens exceeds maxContext 64");
    EXPECT_EQ(harness.runner->prefillChunked({}, 0, PrefillOutputMode::logits, chunked, harness.logits, {}),
              (PrefillResult{0, PrefillSeed::logitsWritten()}));
    EXPECT_EQ(harness.runner->prefillChunked(std::span(tokens).first(64), 0, PrefillOutputMode::logits,
                                             chunked, harness.logits, {}),
              (PrefillResult{64, PrefillSeed::logitsWritten()}));
}

// A model whose layers cache fewer than two tiles of experts fails the chunk after layer 0's
// attention half; the runner stays dirty with the chunk's range until reset.
TEST(RealForwardRunnerTests, TooFewExpertSlotsLeaveTheRunnerDirty) {
    Harness harness(4, 8);
    const std::vector<int32_t> tokens = tokenSequence(40, 56);
    try {
        harness.runner->prefillChunked(tokens, 0, PrefillOutputMode::logits,
                                       PrefillRuntimeConfig::production(32), harness.logits, {});
        ADD_FAILURE() << "no error";
    } catch (const PrefillError& e) {
        EXPECT_EQ(e, PrefillError::chunkedUnsupported(
                         "prefill routed tile depth 1 with 8 experts/tile needs 16 slots, has 8"));
    }
    EXPECT_EQ(harness.runner->prefillChunkState(), (PrefillChunkCommitState{true, 0, 32}));
    EXPECT_EQ(harness.runner->continuationPosition(), 0);
    EXPECT_THROW(harness.step(tokens[0]), PrefillError);
    harness.runner->reset();
    harness.step(tokens[0]);
    EXPECT_EQ(harness.runner->continuationPosition(), 1);
}

std::string dirtyMessage(const std::string& operation, int64_t start, int64_t count) {
    return operation + " rejected because a previous chunked prefill wrote KV rows for in-flight chunk [" +
           std::to_string(start) + ", " + std::to_string(start + count) +
           ") but did not commit; call reset() before reusing the runner";
}

// A failed chunk leaves the runner dirty with its range, the earlier chunks committed and the
// cursor past them; every prefill and decode step is then refused with the dirty message.
void expectDirtyAfterFailure(Harness& harness, int64_t cursor, int64_t chunk) {
    EXPECT_EQ(harness.runner->prefillChunkState(), (PrefillChunkCommitState{true, cursor, chunk}));
    EXPECT_EQ(harness.runner->continuationPosition(), cursor);
    const int32_t more[] = {1, 2};
    try {
        harness.runner->prefillChunked(more, cursor, PrefillOutputMode::logits,
                                       PrefillRuntimeConfig::production(32), harness.logits, {});
        ADD_FAILURE() << "a dirty runner prefilled";
    } catch (const PrefillError& e) {
        EXPECT_EQ(e, PrefillError::chunkedRunnerDirty(dirtyMessage("prefillChunked", cursor, chunk)));
    }
    try {
        harness.runner->produce(1, cursor, harness.logits);
        ADD_FAILURE() << "a dirty runner decoded";
    } catch (const PrefillError& e) {
        EXPECT_EQ(e, PrefillError::chunkedRunnerDirty(dirtyMessage("produce", cursor, chunk)));
    }
    EXPECT_EQ(harness.runner->continuationPosition(), cursor);
}

// Prefills tokens[from, to) in chunks of 32 and returns the logits of the decode step after them.
std::vector<float> prefillThenStep(Harness& harness, const std::vector<int32_t>& tokens, int64_t from,
                                   int64_t to) {
    const PrefillResult result = harness.runner->prefillChunked(
        std::span(tokens).subspan(static_cast<size_t>(from), static_cast<size_t>(to - from)), from,
        PrefillOutputMode::logits, PrefillRuntimeConfig::production(32), harness.logits, {});
    EXPECT_EQ(result.newPosition, to);
    return harness.step(tokens[static_cast<size_t>(to)]);
}

// A device error in a routed tile, or in a layer's tail, of the second chunk of a prompt: the
// error surfaces unchanged, the first chunk stays committed and the runner dirty with the second
// chunk's range. A continuation at the cursor, or a reset, recovers: what follows equals a runner
// that never failed, which itself matches decode steps.
TEST(RealForwardRunnerTests, ChunkDeviceErrorsLeaveTheRunnerDirtyAndRecover) {
    const std::vector<int32_t> tokens = tokenSequence(101, 61);
    Harness clean(4, 16);
    const std::vector<float> want = prefillThenStep(clean, tokens, 0, 100);
    Harness stepped(4, 16);
    std::vector<float> stepLogits;
    for (size_t i = 0; i <= 100; ++i)
        stepLogits = stepped.step(tokens[i]);
    EXPECT_EQ(halfBits(want), halfBits(stepLogits));

    for (const char* label :
         {RealForwardRunner::prefillRoutedLabel, RealForwardRunner::prefillTailLabel,
          RealForwardRunner::prefillSharedLabel, RealForwardRunner::prefillAttentionLabel}) {
        for (const bool viaReset : {false, true}) {
            SCOPED_TRACE(std::string(label) + (viaReset ? " then reset" : " then continuation"));
            Harness harness(4, 16);
            std::vector<int64_t> progress;
            try {
                // The fault is armed once the first chunk has committed.
                harness.runner->prefillChunked(std::span(tokens).first(100), 0, PrefillOutputMode::logits,
                                               PrefillRuntimeConfig::production(32), harness.logits,
                                               [&](int64_t done) {
                                                   progress.push_back(done);
                                                   context().device()->faults().failCommandBuffer(label);
                                               });
                ADD_FAILURE() << "no error";
            } catch (const ComputeError& e) {
                EXPECT_EQ(e.code(), ComputeError::Code::commandBufferFailed);
                EXPECT_EQ(std::string(e.what()),
                          "command buffer \"" + std::string(label) + "\" failed: injected fault");
            }
            context().device()->faults().reset();
            EXPECT_EQ(progress, std::vector<int64_t>{32});
            expectDirtyAfterFailure(harness, 32, 32);
            if (viaReset) {
                harness.runner->reset();
                EXPECT_EQ(prefillThenStep(harness, tokens, 0, 100), want);
            } else {
                harness.runner->prepareForContinuation(32);
                EXPECT_FALSE(harness.runner->prefillChunkState().isDirty);
                EXPECT_EQ(prefillThenStep(harness, tokens, 32, 100), want);
            }
        }
    }
}

// An expert file cut short after the runner opened it: the chunk that needs one of its missing
// experts fails with the streamer's error, before anything is committed; once the file is whole
// again a continuation at the cursor prefills the same chunk as a runner that never failed.
TEST(RealForwardRunnerTests, ChunkExpertReadErrorLeavesTheRunnerDirtyAndRecovers) {
    const std::vector<int32_t> tokens = tokenSequence(70, 62);
    Harness clean(4, 16);
    clean.step(tokens[0]);
    const std::vector<float> want = prefillThenStep(clean, tokens, 1, 69);

    Harness harness(4, 16);
    harness.step(tokens[0]); // opens every layer file and caches one token's experts
    const uint64_t fileSize = std::filesystem::file_size(harness.fixture.filePath(layerTwoFile));
    const CutLayerFile cut(harness.fixture, layerTwoFile, fileSize / 4);
    try {
        harness.runner->prefillChunked(std::span(tokens).subspan(1, 68), 1, PrefillOutputMode::logits,
                                       PrefillRuntimeConfig::production(32), harness.logits, {});
        ADD_FAILURE() << "no error";
    } catch (const StreamerError& e) {
        EXPECT_TRUE(e.is<StreamerError::SizeMismatch>()) << e.what();
    }
    expectDirtyAfterFailure(harness, 1, 32);
    cut.restore();
    harness.runner->prepareForContinuation(1);
    EXPECT_EQ(prefillThenStep(harness, tokens, 1, 69), want);
}

// A context whose executor the read-failure tests stall: its device then runs a committed
// command buffer only when the runner waits for it, so whatever a failed step or chunk leaves
// behind stays on the queue, where the test sees it.
MetalContext& stallableContext() {
    static MetalContext* ctx = new MetalContext(ComputeDevice::create({}), ResourceBundle::module());
    return *ctx;
}

class DecodeReadFailure : public ::testing::TestWithParam<bool> {};

// A step whose layer-2 plan has cached experts and two or more to read, one of which lies past
// the cut, fails with the streamer's error: by then the shared expert and the cached experts' work
// were committed (and, with misses starting on landing, the work of each miss that was read), and
// none of it is still queued when the step returns. The cursor stays; once the file is whole again
// the same step and the ones after it give a clean run's logits bit for bit, without a reset.
TEST_P(DecodeReadFailure, LeavesNothingQueuedAndTheRetryMatchesACleanRun) {
    const bool onLanding = GetParam();
    const std::vector<int32_t> tokens = tokenSequence(16, 71);
    Harness clean(4, 8);
    clean.runner->setMissesStartOnLanding(onLanding);
    std::vector<std::vector<int64_t>> layerTwoMisses(tokens.size());
    clean.runner->setLayerObserver([&](const RealForwardRunner::LayerTrace& t) {
        if (t.layer == 2)
            for (int64_t miss : t.misses)
                layerTwoMisses[static_cast<size_t>(t.position)].push_back(
                    t.experts[static_cast<size_t>(miss)]);
    });
    std::vector<std::vector<uint16_t>> want;
    for (int32_t token : tokens)
        want.push_back(halfBits(clean.step(token)));
    size_t failing = 1;
    while (failing < tokens.size() &&
           (layerTwoMisses[failing].size() < 2 || layerTwoMisses[failing].size() >= 8))
        ++failing;
    ASSERT_LT(failing, tokens.size()) << "no step reads some but not all of layer 2's experts";

    MetalContext& ctx = stallableContext();
    Harness harness(4, 8, RuntimeExpertCachePolicy::lfu, 512, false, ctx);
    harness.runner->setMissesStartOnLanding(onLanding);
    for (size_t i = 0; i < failing; ++i)
        harness.step(tokens[i]);
    // The cut falls at the start of the step's last missed expert in the file: the others read.
    const std::vector<uint64_t> offsets = harness.model.routedExpertPhysicalOffsets(2);
    uint64_t cutAt = 0;
    for (int64_t expert : layerTwoMisses[failing])
        cutAt = std::max(cutAt, offsets[static_cast<size_t>(expert)]);
    const CutLayerFile cut(harness.fixture, layerTwoFile, cutAt);
    ctx.device()->faults().stallExecutors(true);
    try {
        harness.runner->produce(tokens[failing], static_cast<int64_t>(failing), harness.logits);
        ADD_FAILURE() << "no error";
    } catch (const StreamerError& e) {
        EXPECT_EQ(e, StreamerError::sizeMismatch(harness.model.packedExpertsLayout().expertStride, 0));
    }
    EXPECT_EQ(ctx.queue()->unfinishedCommandBuffers(), 0u);
    ctx.device()->faults().reset();
    EXPECT_EQ(harness.runner->continuationPosition(), static_cast<int64_t>(failing));
    cut.restore();
    for (size_t i = failing; i < tokens.size(); ++i)
        ASSERT_EQ(halfBits(harness.step(tokens[i])), want[i]) << "step " << i;
}

INSTANTIATE_TEST_SUITE_P(MissesStartOnLanding, DecodeReadFailure, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OnLanding" : "AfterTheLastRead"; });

// A chunk whose layer-2 experts in the upper half of the file cannot be read: the first tile (the
// eight lowest in the file) is read and committed, the second tile's read fails while it runs.
// The chunk fails with the streamer's error once neither that tile nor the shared expert is still
// queued; the runner is dirty with the chunk, and after a reset, with the file whole again, the
// prompt gives a clean run's logits.
TEST(RealForwardRunnerTests, ChunkReadFailureLeavesNothingQueuedAndRecovers) {
    const std::vector<int32_t> tokens = tokenSequence(41, 72);
    Harness clean(4, 16);
    const std::vector<float> want = prefillThenStep(clean, tokens, 0, 40);

    MetalContext& ctx = stallableContext();
    Harness harness(4, 16, RuntimeExpertCachePolicy::lfu, 512, false, ctx);
    harness.model.ensureLayerOpened(2);
    std::vector<uint64_t> offsets = harness.model.routedExpertPhysicalOffsets(2);
    std::sort(offsets.begin(), offsets.end());
    const CutLayerFile cut(harness.fixture, layerTwoFile, offsets[8]);
    ctx.device()->faults().stallExecutors(true);
    try {
        harness.runner->prefillChunked(std::span(tokens).first(40), 0, PrefillOutputMode::logits,
                                       PrefillRuntimeConfig::production(32), harness.logits, {});
        ADD_FAILURE() << "no error";
    } catch (const StreamerError& e) {
        EXPECT_EQ(e, StreamerError::sizeMismatch(harness.model.packedExpertsLayout().expertStride, 0));
    }
    EXPECT_EQ(ctx.queue()->unfinishedCommandBuffers(), 0u);
    ctx.device()->faults().reset();
    expectDirtyAfterFailure(harness, 0, 32);
    cut.restore();
    harness.runner->reset();
    EXPECT_EQ(halfBits(prefillThenStep(harness, tokens, 0, 40)), halfBits(want));
}

// A device of the tensor-operation family whose bundle lacks the "tensorops" module prefills with
// the blocked product and the per-row products instead of the tensor-operation product: the
// cache rows and logits stay those of the full bundle, bit for bit.
TEST(RealForwardRunnerTests, PrefillWithoutTheTensorOpModuleGivesTheSameResults) {
    testing::TempDirectory dir;
    const std::filesystem::path bundleCopy = std::filesystem::path(dir.path()) / "bundle";
    std::filesystem::copy(ResourceBundle::module().root(), bundleCopy,
                          std::filesystem::copy_options::recursive);
    std::filesystem::remove(bundleCopy / "Metal/TensorCore/tensorops.metal");
    auto tensorDevice = [] {
        std::shared_ptr<ComputeDevice> device = ComputeDevice::create({});
        device->claimTensorOpFamilyForTesting(true);
        return device;
    };
    MetalContext full(tensorDevice(), ResourceBundle::module());
    MetalContext withoutModule(tensorDevice(), ResourceBundle(bundleCopy));
    ASSERT_TRUE(MPPPrefillInt4QMM(full).pipeline);
    ASSERT_FALSE(MPPPrefillInt4QMM(withoutModule).pipeline);

    const std::vector<int32_t> tokens = tokenSequence(131, 63);
    Harness a(4, 16, RuntimeExpertCachePolicy::lfu, 512, false, full);
    Harness b(4, 16, RuntimeExpertCachePolicy::lfu, 512, false, withoutModule);
    for (Harness* h : {&a, &b})
        h->runner->prefillChunked(std::span(tokens).first(130), 0, PrefillOutputMode::logits,
                                  PrefillRuntimeConfig::production(64), h->logits, {});
    EXPECT_EQ(halfBits(b.read()), halfBits(a.read()));
    EXPECT_EQ(cachedRowBits(*b.runner, 130), cachedRowBits(*a.runner, 130));
    EXPECT_EQ(halfBits(b.step(tokens[130])), halfBits(a.step(tokens[130])));
}

} // namespace
} // namespace morva
