// The whole install against the fake hub: the finished directory read back with the format
// library and the model store, interrupt and resume, reconciliation of a saved download,
// overwrite, dry run, discard, the lock and the order of progress events.

#include "InstallTesting.hpp"
#include "MorvaEngine/Infrastructure/Compute/ComputeDevice.hpp"
#include "MorvaEngine/Runtime/Inference/Model.hpp"
#include "MorvaEngineFormat/VexlorManifestV1.hpp"
#include "MorvaEngineFormat/VexlorPackedExpertsLayoutV1.hpp"
#include "MorvaEngineFormat/VexlorResidentIndexV1.hpp"
#include "MorvaEngineFormat/VexlorV1StructuralValidator.hpp"
#include "MorvaEngineRepack/Core/System/Posix.hpp"
#include "MorvaEngineRepack/Core/Verification/VerifiedInstallTool.hpp"
#include "Platform/Cancellation.hpp"
#include "Platform/Sha256.hpp"
#include "Platform/StandardizedPath.hpp"
#include "Support/VexlorFixture.hpp"
#include "TestFiles.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/file.h>
#include <sys/stat.h>

#include <cstring>

using namespace morva;
using namespace morva::testing;
using E = RepackError;
using P = ModelInstallProgress;

namespace {

// Drives complete installs through runInstall against an InstallHub fixture and checks each
// outcome from outside the installer: directory listings, manifest sizes and digests, the receipt
// fields, and weight bytes found through the installed index and layout. The helpers in the
// anonymous namespace turn recorded progress events into comparable name sequences, turn a run's
// stored exception into a test failure or a RepackError, and compare installed tensors with the
// synthetic checkpoint. Each InstallTest case gets a fresh hub and temporary root, so output()
// names models/gemma.vexlor under a new directory. Many cases cancel a first run from its progress
// callback, then run again with the resume flag and inspect the .partial directory and
// .resume.json beside the output.
std::string eventName(const P& e) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            // The chain is exhaustive only by its last else: any alternative not named here,
            // including one added later, is reported as "finalizing".
            if constexpr (std::is_same_v<T, P::DownloadingMetadata>)
                return "metadata";
            else if constexpr (std::is_same_v<T, P::Planning>)
                return "planning";
            else if constexpr (std::is_same_v<T, P::CheckingDisk>)
                return "checkingDisk";
            else if constexpr (std::is_same_v<T, P::ReservingOutput>)
                return "reserving";
            else if constexpr (std::is_same_v<T, P::CopyingPayload>)
                return "copying";
            else if constexpr (std::is_same_v<T, P::HashingOutput>)
                return "hashing " + v.file;
            else
                return "finalizing";
        },
        e.event);
}

// Event names with runs of copying events folded into one.
std::vector<std::string> eventOrder(const std::vector<P>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        std::string name = eventName(e);
        // Only adjacent copying events merge: copying, copying, hashing, copying yields copying,
        // hashing, copying, so a copy after hashing would still show up in the order.
        if (name == "copying" && !out.empty() && out.back() == "copying")
            continue;
        out.push_back(name);
    }
    return out;
}

void expectSucceeded(const InstallRun& run) {
    // The stored exception is rethrown only to print its message in the failure; with no stored
    // error, the run must have produced a result.
    if (run.error) {
        try {
            std::rethrow_exception(run.error);
        } catch (const std::exception& e) {
            FAIL() << "install failed: " << e.what();
        }
    }
    ASSERT_TRUE(run.result);
}

std::optional<RepackError> repackErrorOfRun(const InstallRun& run) {
    // With no stored error the lambda does nothing and repackErrorOf is given a callable that does
    // not throw.
    return repackErrorOf([&] {
        if (run.error)
            std::rethrow_exception(run.error);
    });
}

std::span<const uint8_t> bytesOf(const std::string& text) {
    // The span points into the string's own buffer, so it is valid only while that string lives
    // unchanged; here the weights string outlives every decoded entry.
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The installed weights against the source bytes, found through the files' own index and
// layout (not through the installer's plan).
void expectWeightsEqualSource(const std::string& dir, const test::SyntheticCheckpoint& source) {
    const std::string weights = fileText(dir + "/model_weights.bin");
    // The header is decoded first because decodeRegion needs it to locate the index entries inside
    // the same bytes.
    auto header = VexlorResidentIndexCodec::decodeHeader(bytesOf(weights));
    auto entries = VexlorResidentIndexCodec::decodeRegion(bytesOf(weights), header);
    ASSERT_FALSE(entries.empty());
    // std::string::substr throws only when the offset is past the end; a size running past the end
    // yields a shorter string, which then fails the comparison instead of crashing.
    auto slice = [&](uint64_t offset, uint64_t size) { return weights.substr(offset, size); };
    auto sourceText = [&](const std::string& name) {
        auto bytes = source.tensorBytes(source.tensor(name));
        return std::string(bytes.begin(), bytes.end());
    };
    for (const auto& e : entries) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(slice(e.fileOffset, e.sizeBytes), sourceText(e.name));
        // Strips the ".weight" suffix to find sibling tensors: "a.q_proj.weight" gives "a.q_proj",
        // compared with "a.q_proj.scales" and "a.q_proj.biases". A name without ".weight" makes
        // rfind return npos, and substr keeps the whole name.
        const std::string base = e.name.substr(0, e.name.rfind(".weight"));
        // A zero scale or bias size means the entry has no such region, so no source tensor is
        // looked up for it.
        if (e.scaleSize > 0) {
            EXPECT_EQ(slice(e.scaleOffset, e.scaleSize), sourceText(base + ".scales"));
        }
        if (e.biasSize > 0) {
            EXPECT_EQ(slice(e.biasOffset, e.biasSize), sourceText(base + ".biases"));
        }
    }

    auto layout = VexlorPackedExpertsLayoutCodec::decode(fileText(dir + "/packed_experts/layout.json"));
    // The layout must describe one packed file per source layer, so a missing or extra layer fails
    // here before any byte comparison.
    ASSERT_EQ(layout.layers.size(), static_cast<size_t>(source.spec().numLayers));
    // Maps each layout tensor key to the suffix of the stacked source tensor under
    // experts.switch_glu that it was cut from.
    const std::map<std::string, std::string> sourceOf = {
        {"gate", "gate_proj.weight"},        {"gate_scales", "gate_proj.scales"},
        {"gate_biases", "gate_proj.biases"}, {"up", "up_proj.weight"},
        {"up_scales", "up_proj.scales"},     {"up_biases", "up_proj.biases"},
        {"down", "down_proj.weight"},        {"down_scales", "down_proj.scales"},
        {"down_biases", "down_proj.biases"}};
    for (const auto& layer : layout.layers) {
        const std::string file = fileText(dir + "/packed_experts/" + layer.file);
        for (const auto& expert : layer.experts) {
            for (const auto& [key, sub] : expert.tensors) {
                SCOPED_TRACE(layer.file + " " + key);
                ASSERT_TRUE(sourceOf.count(key));
                // The source tensor stacks every expert back to back, so expert e's part starts at
                // e times the per-expert size: with sub.size 4096 and expert 3, the bytes 12288 to
                // 16383.
                const std::string all =
                    sourceText("language_model.model.layers." + std::to_string(layer.layer) +
                               ".experts.switch_glu." + sourceOf.at(key));
                const uint64_t e = static_cast<uint64_t>(*expert.expert);
                // In the installed file the same bytes sit at the expert's block offset plus the
                // tensor's offset within that block.
                EXPECT_EQ(file.substr(expert.offset + sub.offset, sub.size),
                          all.substr(e * sub.size, sub.size));
            }
        }
    }
}

std::shared_ptr<ComputeDevice> device() {
    // The function-local static is created once, on first use, and the same single-threaded device
    // is shared by every test that loads a model.
    static auto d = ComputeDevice::create({.threads = 1});
    return d;
}

class InstallTest : public ::testing::Test {
  protected:
    // Each test's output lives under its own temporary root, so no state carries over between
    // tests.
    std::string output() const { return temp / "models/gemma.vexlor"; }
    InstallHub hub;
    TempDir temp;
};

} // namespace

TEST_F(InstallTest, InstallsAVerifiedDirectoryFromTheHub) {
    InstallRun run = runInstall(hub.options(output()));
    expectSucceeded(run);
    EXPECT_EQ(run.result->resolvedCommit, testCommit);
    // On a fresh install nothing is reused, so the bytes fetched in this run must equal the
    // planned remote total.
    EXPECT_EQ(run.result->downloadedThisRunBytes, run.result->remoteBytesToDownload);
    EXPECT_GT(run.result->rangeRequestCount, 3);

    // The expected sequence for the fixture: the weights file, the four layer files, the layout,
    // then four tokenizer files, each hashed once.
    std::vector<std::string> expectedOrder = {"metadata",  "planning", "checkingDisk",
                                              "reserving", "copying",  "hashing model_weights.bin"};
    for (int layer = 0; layer < 4; ++layer)
        expectedOrder.push_back("hashing packed_experts/layer_0" + std::to_string(layer) + ".bin");
    for (std::string f : {"packed_experts/layout.json", "tokenizer/config.json", "tokenizer/tokenizer.json",
                          "tokenizer/tokenizer_config.json", "tokenizer/chat_template.jinja"})
        expectedOrder.push_back("hashing " + f);
    expectedOrder.push_back("finalizing");
    EXPECT_EQ(eventOrder(run.events), expectedOrder);
    uint64_t lastCount = 0;
    // Copy progress must never go backwards, and its last value must reach the planned total.
    for (const auto& e : run.events)
        if (auto* c = e.as<P::CopyingPayload>()) {
            EXPECT_GE(c->downloadedThisRunBytes, lastCount);
            lastCount = c->downloadedThisRunBytes;
        }
    EXPECT_EQ(lastCount, run.result->remoteBytesToDownload);

    const std::string dir = output();
    // After success only the finished directory and the lock file remain beside it; no .partial
    // directory or .resume.json is left.
    EXPECT_EQ(listTree(temp / "models"),
              (std::vector<std::string>{
                  "gemma.vexlor", "gemma.vexlor.install.lock", "gemma.vexlor/manifest.json",
                  "gemma.vexlor/model_weights.bin", "gemma.vexlor/packed_experts",
                  "gemma.vexlor/packed_experts/layer_00.bin", "gemma.vexlor/packed_experts/layer_01.bin",
                  "gemma.vexlor/packed_experts/layer_02.bin", "gemma.vexlor/packed_experts/layer_03.bin",
                  "gemma.vexlor/packed_experts/layout.json", "gemma.vexlor/tokenizer",
                  "gemma.vexlor/tokenizer/chat_template.jinja", "gemma.vexlor/tokenizer/config.json",
                  "gemma.vexlor/tokenizer/tokenizer.json", "gemma.vexlor/tokenizer/tokenizer_config.json",
                  "gemma.vexlor/verified-install.json"}));

    // The format library's readers accept every file, and the listed digests are the files'.
    const std::string manifestText = fileText(dir + "/manifest.json");
    auto manifest = VexlorManifestCodec::decode(manifestText);
    auto layout = VexlorPackedExpertsLayoutCodec::decode(fileText(dir + "/packed_experts/layout.json"));
    EXPECT_NO_THROW(VexlorV1StructuralValidator::crossValidate(manifest, layout));
    // Ten listed files: the weights, four layer files, the layout and four tokenizer files;
    // manifest.json and the receipt are not listed in the manifest.
    EXPECT_EQ(manifest.files.size(), 10u);
    for (const auto& [path, entry] : manifest.files) {
        const std::string bytes = fileText(dir + "/" + path);
        EXPECT_EQ(bytes.size(), entry.size) << path;
        EXPECT_EQ(Sha256::hex(bytes), entry.sha256) << path;
    }
    EXPECT_EQ(fileText(dir + "/tokenizer/config.json"), hub.checkpoint->configJson());
    auto receipt = nlohmann::json::parse(fileText(dir + "/verified-install.json"));
    // The receipt binds the standardized output path, the manifest's digest and the resolved
    // commit.
    EXPECT_EQ(receipt["modelDirectoryPath"], standardizedPath(dir));
    EXPECT_EQ(receipt["manifestSha256"], Sha256::hex(manifestText));
    EXPECT_EQ(receipt["sourceRevision"], testCommit);

    expectWeightsEqualSource(dir, *hub.checkpoint);

    // The model store verifies the directory in full, and trusts its receipt.
    for (auto policy : {ModelIntegrityPolicy::fullSha256, ModelIntegrityPolicy::sizeCheckTrustedReceipt}) {
        Model model = Model::load(dir, device(), tinyArchConfig(), ExpertStreamingMode::pread(8),
                                  ExpertCachePolicy::lfu, policy);
        EXPECT_EQ(model.integrityPolicy(), policy);
    }
}

TEST_F(InstallTest, InterruptedInstallResumesWithoutFetchingCommittedRanges) {
    // A reference install elsewhere.
    InstallHub reference;
    // A separate hub records the ranges and bytes of an uninterrupted install, used as the
    // reference for both the fetch counts and the final tree.
    InstallRun full = runInstall(reference.options(temp / "reference/gemma.vexlor"));
    expectSucceeded(full);
    const auto allRanges = reference.downloadedRanges();

    // The first run is cancelled from its progress callback while downloading, which must leave
    // the .partial directory and a checkpoint with committed ranges.
    InstallRun first =
        runInstall(hub.options(output()), stopAfterDownloading(600000, output() + ".resume.json", 1));
    ASSERT_TRUE(first.error);
    EXPECT_THROW(std::rethrow_exception(first.error), CancellationError);
    EXPECT_TRUE(std::filesystem::is_directory(output() + ".partial"));
    auto saved = RemoteInstallCheckpoint::load(output() + ".resume.json");
    ASSERT_FALSE(saved.completedRanges.empty());
    const auto firstRanges = hub.downloadedRanges();

    // Without the resume flag a saved download blocks the install rather than being reused or
    // removed.
    auto again = repackErrorOfRun(runInstall(hub.options(output())));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again,
              RepackError(E::InstallStateIncompatible{"saved download exists; resume or discard it"}));

    // A temporary download that a killed run left behind never reaches the model.
    morva::testing::writeFile(output() + ".partial/morvaengine-range-0000.tmp", "stray");
    // Clearing the request log lets downloadedRanges report only what the resumed run fetched.
    hub.hub.clearRequests();
    InstallRun resumed = runInstall(hub.options(output(), true));
    expectSucceeded(resumed);
    // Reused bytes must equal the sum of the committed ranges' source bytes in the saved
    // checkpoint.
    EXPECT_EQ(resumed.result->reusedBytes, [&] {
        uint64_t n = 0;
        for (const auto& r : saved.completedRanges)
            n += r.sourceBytes;
        return n;
    }());
    // Index 3 is copying rather than reserving: metadata, planning, checkingDisk, then copying,
    // since the reserved files already exist.
    EXPECT_EQ(eventOrder(resumed.events)[3], "copying") << "a resume reserves nothing";
    // Every range was fetched once in all, except at most the one being copied when stopped.
    std::multiset<std::string> fetched = weightRanges(firstRanges);
    for (const auto& r : weightRanges(hub.downloadedRanges()))
        fetched.insert(r);
    const auto all = weightRanges(allRanges);
    EXPECT_LE(fetched.size(), all.size() + 1);
    for (const auto& range : all)
        EXPECT_GE(fetched.count(range), 1u) << range;
    EXPECT_FALSE(std::filesystem::exists(output() + ".resume.json"));
    EXPECT_FALSE(std::filesystem::exists(output() + ".partial"));

    // The receipts are dropped before comparing because they name each install's own directory
    // path, which differs between the two trees.
    auto a = treeContents(output()), b = treeContents(temp / "reference/gemma.vexlor");
    a.erase("verified-install.json");
    b.erase("verified-install.json");
    EXPECT_EQ(a, b) << "the same bytes and digests as an uninterrupted install";
}

TEST_F(InstallTest, ResumeRefetchesATamperedRangeAlone) {
    InstallRun first =
        runInstall(hub.options(output()), stopAfterDownloading(900000, output() + ".resume.json", 2));
    ASSERT_TRUE(first.error);
    auto saved = RemoteInstallCheckpoint::load(output() + ".resume.json");
    ASSERT_GE(saved.completedRanges.size(), 2u);

    // Plan the same ranges independently of the run to find where a committed range wrote.
    TempDir scratch;
    // Replans without the installer to learn each range's id and destination; the ids must match
    // the checkpoint's, so these planning inputs have to agree with the ones the run used.
    auto source = fakeHubSource(hub.hub, scratch / "p");
    auto snapshot = RemoteSnapshotLoader::load(source, false, scratch / "p/.remote-metadata", nullptr);
    auto plan =
        RepackPlanner::plan(snapshot.metadata, snapshot.arch, snapshot.shardHeaders, output() + ".partial");
    auto rangePlan = RangeCopyPlanner::plan(plan, 262144, "identity", std::nullopt);
    // The second committed range is the one damaged; the test requires that at least two were
    // committed.
    const auto& victimID = saved.completedRanges[1].id;
    const CoalescedRangeCopy* victim = nullptr;
    std::set<std::string> uncommitted;
    std::set<std::string> committed;
    for (const auto& r : saved.completedRanges)
        committed.insert(r.id);
    auto rangeHeader = [](const CoalescedRangeCopy& c) {
        // HTTP ranges are inclusive at both ends: offset 100 with size 50 gives "bytes=100-149".
        return "bytes=" + std::to_string(c.sourceOffset) + "-" + std::to_string(c.sourceOffset + c.size - 1);
    };
    for (const auto& c : rangePlan.coalescedCopies) {
        if (c.id == victimID)
            victim = &c;
        // Every range not in the checkpoint is expected to be fetched on resume, in addition to
        // the damaged one.
        if (!committed.count(c.id))
            uncommitted.insert(rangeHeader(c));
    }
    ASSERT_TRUE(victim);
    const auto& d = victim->destinations.front();
    // One flipped byte at the first destination of the committed range must make the resume detect
    // and refetch that range alone.
    flipByte(d.destinationPath, d.destinationOffset);

    hub.hub.clearRequests();
    InstallRun resumed = runInstall(hub.options(output(), true));
    expectSucceeded(resumed);
    auto fetched = hub.downloadedRanges();
    // The exact expected fetch set: all uncommitted ranges plus the damaged one, so any other
    // committed range refetched fails the check.
    std::set<std::string> expected = uncommitted;
    expected.insert(rangeHeader(*victim));
    auto weights = weightRanges(fetched);
    EXPECT_EQ(std::set<std::string>(weights.begin(), weights.end()), expected);
    expectWeightsEqualSource(output(), *hub.checkpoint);
}

TEST_F(InstallTest, SavedDownloadThatNoLongerFitsIsRebuiltKeepingItsMetadata) {
    InstallRun first = runInstall(hub.options(output()), stopAfterDownloading(600000));
    ASSERT_TRUE(first.error);
    // Shortening a layer file by one byte makes the saved partial directory no longer match its
    // plan.
    std::filesystem::resize_file(
        output() + ".partial/packed_experts/layer_02.bin",
        std::filesystem::file_size(output() + ".partial/packed_experts/layer_02.bin") - 1);
    InstallRun resumed = runInstall(hub.options(output(), true));
    expectSucceeded(resumed);
    // Nothing is reused from the mismatched download, yet no reserving event is reported either.
    EXPECT_EQ(resumed.result->reusedBytes, 0u);
    for (const auto& e : resumed.events)
        EXPECT_FALSE(e.is<P::ReservingOutput>());
    EXPECT_EQ(fileText(output() + "/tokenizer/config.json"), hub.checkpoint->configJson())
        << "the rebuilt partial directory kept the source metadata";
    expectWeightsEqualSource(output(), *hub.checkpoint);
}

TEST_F(InstallTest, SavedDownloadRules) {
    // The cancelled first run leaves a saved download that each block below probes in turn.
    InstallRun first = runInstall(hub.options(output()), stopAfterDownloading(300000));
    ASSERT_TRUE(first.error);

    // A changed copy plan (another range size) is refused.
    auto changed = hub.options(output(), true);
    // A different range size changes the copy plan, which the saved download refuses.
    changed.rangeChunkBytes = 131072;
    auto refused = repackErrorOfRun(runInstall(changed));
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused,
              RepackError(E::InstallStateIncompatible{"saved download source or copy plan changed"}));
    // Another revision is refused before any request.
    auto other = hub.options(output(), true);
    // A 40-character revision other than the saved one is refused, and the empty request log shows
    // this happens before contacting the hub.
    other.revision = std::string(40, 'a');
    hub.hub.clearRequests();
    auto otherError = repackErrorOfRun(runInstall(other));
    ASSERT_TRUE(otherError);
    EXPECT_EQ(*otherError,
              RepackError(E::InstallStateIncompatible{"saved download belongs to a different source"}));
    EXPECT_TRUE(hub.hub.requests().empty());
    // The refused resume must leave the checkpoint in place for a later matching run.
    EXPECT_TRUE(std::filesystem::exists(output() + ".resume.json")) << "a resumed run removes nothing";

    // A second installer on the same output fails at once.
    {
        // Holding the lock in this scope makes both the install and discardPartial fail; the lock
        // is released at the closing brace.
        InstallLock held = InstallLock::acquire(output());
        auto busy = repackErrorOfRun(runInstall(hub.options(output(), true)));
        ASSERT_TRUE(busy);
        EXPECT_EQ(*busy, RepackError(E::InstallBusy{output() + ".install.lock"}));
        EXPECT_THROW(RemoteStreamingRepacker::discardPartial(output()), RepackError);
    }

    // A checkpoint write cut short by a kill leaves its temporary; discarding removes it too.
    morva::testing::writeFile(output() + ".resume.json.tmp", "{\"cut");
    RemoteStreamingRepacker::discardPartial(output());
    EXPECT_FALSE(std::filesystem::exists(output() + ".partial"));
    EXPECT_FALSE(std::filesystem::exists(output() + ".resume.json"));
    EXPECT_FALSE(std::filesystem::exists(output() + ".resume.json.tmp"));
    // Once everything is removed, a second discard reports the missing checkpoint rather than
    // succeeding silently.
    EXPECT_EQ(repackErrorOf([&] { RemoteStreamingRepacker::discardPartial(output()); }),
              RepackError(E::InstallStateMissing{output() + ".resume.json"}));
    auto missing = repackErrorOfRun(runInstall(hub.options(output(), true)));
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, RepackError(E::InstallStateMissing{output() + ".resume.json"}));

    // Half a saved download is refused by every install until discarded; the next run removes
    // a checkpoint temporary all the same.
    std::filesystem::create_directories(output() + ".partial");
    morva::testing::writeFile(output() + ".resume.json.tmp", "{\"cut");
    auto broken = repackErrorOfRun(runInstall(hub.options(output())));
    ASSERT_TRUE(broken);
    EXPECT_EQ(*broken, RepackError(E::InstallStateCorrupt{
                           output() + ".partial", "partial directory and checkpoint must exist together"}));
    // The refused run still removes the checkpoint temporary.
    EXPECT_FALSE(std::filesystem::exists(output() + ".resume.json.tmp"));
    RemoteStreamingRepacker::discardPartial(output());
    // After discarding, a fresh install over the same output succeeds.
    expectSucceeded(runInstall(hub.options(output())));
}

TEST_F(InstallTest, ResumeRefusesACheckpointRangeThePlanDoesNotHave) {
    const std::string path = output() + ".resume.json";
    ASSERT_TRUE(runInstall(hub.options(output()), stopAfterDownloading(300000, path, 1)).error);
    const auto saved = RemoteInstallCheckpoint::load(path);
    ASSERT_FALSE(saved.completedRanges.empty());
    using Mutation = std::function<void(RemoteCompletedRange&)>;
    // Each row alters one field of the first committed range so that it no longer matches any
    // range of the plan.
    const std::pair<const char*, Mutation> rows[] = {
        {"an id the plan does not have", [](auto& r) { r.id = "range-99999999"; }},
        {"another source size", [](auto& r) { r.sourceBytes -= 1; }},
        {"another destination size", [](auto& r) { r.destinationBytes += 1; }},
    };
    for (const auto& [what, mutate] : rows) {
        SCOPED_TRACE(what);
        // Each row starts from the saved checkpoint, so mutations never accumulate across rows.
        RemoteInstallCheckpoint changed = saved;
        mutate(changed.completedRanges.front());
        // The checkpoint is rewritten with the output's parent directory as the second argument,
        // as the installer's own checkpoint is placed.
        changed.write(path, temp / "models");
        const std::string written = fileText(path);
        EXPECT_EQ(repackErrorOfRun(runInstall(hub.options(output(), true))),
                  RepackError(
                      E::InstallStateCorrupt{output() + ".partial", "checkpoint contains an unknown range"}));
        // Comparing the file's bytes before and after shows that the refused resume did not
        // rewrite or delete the checkpoint.
        EXPECT_EQ(fileText(path), written) << "a resumed run removes nothing";
    }
}

TEST_F(InstallTest, TokenizerFilesTheHubRefuses) {
    struct Row {
        const char* file;
        int status;
        // Whether the run must succeed with that file left out.
        bool installs; // only an optional file the hub does not have is left out
    };
    // A 404 for chat_template.jinja is tolerated; a 404 for tokenizer_config.json or a 500 for
    // special_tokens_map.json fails the install.
    const Row rows[] = {
        {"tokenizer_config.json", 404, false},
        {"special_tokens_map.json", 500, false},
        {"chat_template.jinja", 404, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        hub.hub.setHook([&](const test::FakeHubRequest& req, test::FakeHubResponse& resp) {
            // Matching on the final path segment keeps the hook from affecting any other file.
            if (req.target.ends_with(std::string("/") + row.file))
                resp.status = row.status;
        });
        // Each row installs into its own output directory, so a failed row leaves nothing for the
        // next one to trip over.
        const std::string out = temp / (std::string("models/") + row.file + ".vexlor");
        InstallRun run = runInstall(hub.options(out));
        if (row.installs) {
            expectSucceeded(run);
            EXPECT_FALSE(std::filesystem::exists(out + "/tokenizer/" + row.file));
            EXPECT_FALSE(VexlorManifestCodec::decode(fileText(out + "/manifest.json"))
                             .files.count(std::string("tokenizer/") + row.file));
            continue;
        }
        auto error = repackErrorOfRun(run);
        ASSERT_TRUE(error && error->is<E::RemoteHTTPResponse>());
        EXPECT_EQ(error->as<E::RemoteHTTPResponse>()->status, row.status);
        EXPECT_TRUE(error->as<E::RemoteHTTPResponse>()->url.ends_with(std::string("/") + row.file));
        // A failed metadata fetch leaves no output directory at all.
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

TEST_F(InstallTest, FailureBeforeTheFirstCheckpointLeavesNothing) {
    // Failing the index fetch stops the install before any checkpoint is written.
    hub.hub.setHook([](const test::FakeHubRequest& req, test::FakeHubResponse& resp) {
        if (req.target.ends_with("/model.safetensors.index.json"))
            resp.status = 404;
    });
    auto error = repackErrorOfRun(runInstall(hub.options(output())));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is<E::RemoteHTTPResponse>());
    // Only the lock file remains in the parent, with no partial directory or checkpoint.
    EXPECT_EQ(listTree(temp / "models"), std::vector<std::string>{"gemma.vexlor.install.lock"});
}

TEST_F(InstallTest, OverwriteSwapsTheNewModelIn) {
    expectSucceeded(runInstall(hub.options(output())));
    morva::testing::writeFile(output() + "/stale-file", "old");
    // Without the overwrite flag an existing output is a configuration error, whatever it
    // contains.
    auto exists = repackErrorOfRun(runInstall(hub.options(output())));
    ASSERT_TRUE(exists);
    EXPECT_EQ(*exists, RepackError(E::ConfigurationInvalid{"output directory already exists: " + output()}));
    // With the overwrite flag the old directory is replaced entirely, so the planted stale file is
    // gone.
    expectSucceeded(runInstall(hub.options(output(), false, true)));
    EXPECT_FALSE(std::filesystem::exists(output() + "/stale-file"));
    EXPECT_FALSE(std::filesystem::exists(output() + ".partial"));
    expectWeightsEqualSource(output(), *hub.checkpoint);
}

TEST_F(InstallTest, ResumeReportsTheInstallDoneOnlyForTheModelItPromoted) {
    // A run killed after its promotion but before its checkpoint was removed leaves the
    // checkpoint as it stood at the finalization, with every range recorded.
    auto installKeepingCheckpoint = [&](const RemoteStreamingRepackOptions& options) {
        std::string checkpoint;
        // The callback copies the checkpoint at the finalizing event and returns false so the run
        // continues; returning true is what cancels a run below.
        InstallRun run = runInstall(options, [&](const P& e) {
            if (e.is<P::Finalizing>())
                checkpoint = fileText(output() + ".resume.json");
            return false;
        });
        expectSucceeded(run);
        return checkpoint;
    };
    // The checkpoint of the first install, which no longer describes the model at the output once
    // the overwrite below finishes.
    const std::string replaced = installKeepingCheckpoint(hub.options(output()));
    ASSERT_FALSE(replaced.empty());
    morva::testing::writeFile(output() + "/old-model-marker", "old");
    // The checkpoint of the overwrite install, which built the model now at the output.
    const std::string overwritten = installKeepingCheckpoint(hub.options(output(), false, true));
    // A snapshot of the installed tree, used both as the expected result and to restore the output
    // after refused rows.
    const auto installed = treeContents(output());
    const std::string weights = output() + "/model_weights.bin";
    auto withoutBuiltDirectory = [&] {
        auto c = RemoteInstallCheckpoint::load(output() + ".resume.json");
        // Clears the record of which directory the checkpoint built, leaving every range recorded.
        c.builtDirectory.reset();
        c.write(output() + ".resume.json", temp / "models");
    };
    // An overwrite of the installed model (same source, its receipt naming the output), damaged
    // as a model to be overwritten may be, stopped at `event`: the partial directory holds the
    // new model, the checkpoint every range, and the output still the damaged one.
    auto interruptedOverwrite = [&](std::function<bool(const P&)> event) {
        // The event predicate is captured by copy because the parameter ends when
        // interruptedOverwrite returns; the rest is captured by reference to locals that outlive
        // the loop.
        return [&, event] {
            // Damages a byte of the installed layer file before the overwrite run starts.
            flipByte(output() + "/packed_experts/layer_01.bin", 100);
            InstallRun run = runInstall(hub.options(output(), false, true), event);
            ASSERT_TRUE(run.error);
            EXPECT_THROW(std::rethrow_exception(run.error), CancellationError);
            const auto saved = RemoteInstallCheckpoint::load(output() + ".resume.json");
            uint64_t recorded = 0;
            for (const auto& r : saved.completedRanges)
                recorded += r.sourceBytes;
            // The checkpoint must hold every range by the time the run is stopped.
            EXPECT_EQ(recorded, saved.totalSourceBytes) << "every range is recorded";
            EXPECT_TRUE(std::filesystem::is_directory(output() + ".partial"));
        };
    };
    auto hashing = [](const char* file) {
        return [file](const P& e) {
            auto* h = e.as<P::HashingOutput>();
            // Stops the run only at the hashing event for the named file.
            return h && h->file == file;
        };
    };
    auto finalizing = [](const P& e) { return e.is<P::Finalizing>(); };

    // promoted: the output is already the model the checkpoint built and is left as is; finished:
    // the resume completes from the partial directory; refused: the resume fails with the row's
    // error.
    enum class Outcome { promoted, finished, refused };
    struct Row {
        const char* what;
        std::function<void()> leaveBehind; // what the killed run left beside the output
        bool overwrite;
        Outcome outcome;
        std::optional<RepackError> refusal;
    };
    const auto exists = RepackError(E::ConfigurationInvalid{"output directory already exists: " + output()});
    const auto halfSaved = RepackError(E::InstallStateCorrupt{
        output() + ".partial", "partial directory and checkpoint must exist together"});
    const Row rows[] = {
        {"killed after the rename",
         [&] { morva::testing::writeFile(output() + ".resume.json", overwritten); }, false,
         Outcome::promoted},
        {"killed after the swap, the old model half removed",
         [&] {
             // A partial directory holding a leftover file models an old model only half removed
             // after the swap.
             morva::testing::writeFile(output() + ".resume.json", overwritten);
             std::filesystem::create_directories(output() + ".partial/packed_experts");
             morva::testing::writeFile(output() + ".partial/packed_experts/layer_03.bin", "old");
         },
         true, Outcome::promoted},
        {"killed after the swap, the old model removed",
         [&] { morva::testing::writeFile(output() + ".resume.json", overwritten); }, true, Outcome::promoted},
        {"a listed file of another size",
         [&] {
             morva::testing::writeFile(output() + ".resume.json", overwritten);
             // The weights file one byte larger than listed makes the state corrupt rather than
             // promoted.
             std::filesystem::resize_file(weights, std::filesystem::file_size(weights) + 1);
         },
         true, Outcome::refused, halfSaved},
        {"a checkpoint without its last range",
         [&] {
             morva::testing::writeFile(output() + ".resume.json", overwritten);
             auto c = RemoteInstallCheckpoint::load(output() + ".resume.json");
             // Dropping the last range makes the checkpoint no longer describe a finished install.
             c.completedRanges.pop_back();
             c.write(output() + ".resume.json", temp / "models");
         },
         false, Outcome::refused, exists},
        {"the checkpoint of the install since replaced at the output",
         [&] { morva::testing::writeFile(output() + ".resume.json", replaced); }, false, Outcome::refused,
         exists},
        {"a checkpoint that does not name the directory it built",
         [&] {
             morva::testing::writeFile(output() + ".resume.json", overwritten);
             withoutBuiltDirectory();
         },
         false, Outcome::refused, exists},
        {"killed before the swap, resumed without --overwrite", interruptedOverwrite(finalizing), false,
         Outcome::refused, exists},
        // The rows that finish the new model put another directory at the output, which the
        // checkpoints of the rows above do not name: they come last.
        {"killed while hashing, over an older install of the same source",
         interruptedOverwrite(hashing("packed_experts/layer_02.bin")), true, Outcome::finished},
        {"killed after the built directory was recorded, before the swap", interruptedOverwrite(finalizing),
         true, Outcome::finished},
        {"killed before the swap, the checkpoint not naming the directory it built",
         [&] {
             interruptedOverwrite(finalizing)();
             withoutBuiltDirectory();
         },
         true, Outcome::finished},
    };
    auto withoutReceipt = [](std::map<std::string, std::string> tree) {
        tree.erase("verified-install.json");
        return tree;
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        row.leaveBehind();
        hub.hub.clearRequests();
        InstallRun resumed = runInstall(hub.options(output(), true, row.overwrite));
        if (row.outcome == Outcome::refused) {
            EXPECT_EQ(repackErrorOfRun(resumed), row.refusal);
            // A refused row is cleaned up and the installed files rewritten, so the next row
            // starts from the same output.
            RemoteStreamingRepacker::discardPartial(output());
            for (const auto& [path, bytes] : installed)
                morva::testing::writeFile(output() + "/" + path, bytes);
            continue;
        }
        expectSucceeded(resumed);
        if (row.outcome == Outcome::promoted) {
            // A promoted resume asks the hub for nothing and leaves the output byte for byte as
            // installed.
            EXPECT_TRUE(hub.hub.requests().empty()) << "nothing is asked of the hub";
            EXPECT_EQ(treeContents(output()), installed);
        } else {
            // A finished resume fetches no range again; only the receipt may differ from the
            // snapshot.
            EXPECT_TRUE(weightRanges(hub.downloadedRanges()).empty()) << "no range is downloaded again";
            EXPECT_EQ(withoutReceipt(treeContents(output())), withoutReceipt(installed))
                << "the new model replaced the damaged one";
        }
        // Every row that succeeds downloads no bytes in the resumed run.
        EXPECT_EQ(resumed.result->downloadedThisRunBytes, 0u);
        EXPECT_EQ(resumed.result->resolvedCommit, testCommit);
        EXPECT_FALSE(std::filesystem::exists(output() + ".resume.json"));
        EXPECT_FALSE(std::filesystem::exists(output() + ".partial"));
    }
}

TEST_F(InstallTest, EveryInstalledFileGetsTheModeOfTheWeightFiles) {
    struct UmaskScope {
        // umask returns the previous mask, which the destructor restores even if an assertion ends
        // the test early.
        mode_t previous = ::umask(027);
        ~UmaskScope() { ::umask(previous); }
    };
    {
        UmaskScope scope;
        expectSucceeded(runInstall(hub.options(output())));
        // The receipt is rewritten while the narrower mask is still in effect, so its mode is
        // checked under the same mask.
        VerifiedInstallTool::run({output()}); // rewrites the receipt
    }
    size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(output())) {
        if (!entry.is_regular_file())
            continue;
        struct stat st {};
        ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
        // Under umask 027, a file created with the usual 0666 request gets 0666 & ~027 = 0640.
        EXPECT_EQ(st.st_mode & 07777, 0640u) << entry.path();
        ++files;
    }
    // Twelve regular files: the ten listed in the manifest plus manifest.json and the receipt.
    EXPECT_EQ(files, 12u);
}

TEST_F(InstallTest, DryRunStopsAfterTheDiskCheck) {
    auto options = hub.options(output());
    options.dryRunSpaceCheck = true;
    InstallRun run = runInstall(options);
    expectSucceeded(run);
    EXPECT_TRUE(run.result->dryRun);
    EXPECT_EQ(run.result->downloadedThisRunBytes, 0u);
    EXPECT_EQ(eventOrder(run.events), (std::vector<std::string>{"metadata", "planning", "checkingDisk"}));
    auto* disk = run.events.back().as<P::CheckingDisk>();
    ASSERT_TRUE(disk);
    // The disk check measures the output's parent directory itself, by its physical path, because
    // the output does not exist yet.
    EXPECT_EQ(disk->requirement.path, Posix::physicalPath(temp / "models"))
        << "the parent is measured itself";
    // A dry run leaves only the lock file beside the output.
    EXPECT_EQ(listTree(temp / "models"), std::vector<std::string>{"gemma.vexlor.install.lock"});
}

TEST(InstallOptions, ValidationAndSupportedSource) {
    RepackAudit audit;
    struct Row {
        int64_t chunk, tile, attempts;
        std::optional<std::string> detail;
    };
    // Range chunk sizes from 1 to 67108864 pass, write tiles must stay below 1048576, and retry
    // attempts may be zero but not negative.
    const Row rows[] = {
        {0, 1, 0, "bad range chunk bytes 0"},
        {-5, 0, -1, "bad range chunk bytes -5"},
        {67108864, 1048575, 0, std::nullopt},
        {67108865, 1, 0, "bad range chunk bytes 67108865"},
        {1, 1048576, 0, "bad write tile bytes 1048576"},
        {1, 1, -1, "bad range retry attempts -1"},
    };
    for (const auto& row : rows) {
        RemoteStreamingRepackOptions options;
        options.rangeChunkBytes = row.chunk;
        options.writeTileBytes = row.tile;
        options.rangeRetryAttempts = row.attempts;
        // A path under /proc makes a valid configuration fail later, at the lock, so its message
        // must not mention invalid configuration.
        options.outputDir = "/proc/morva-nowhere/x.vexlor"; // valid options fail later, at the lock
        RemoteStreamingRepacker repacker(options, audit);
        std::string message;
        try {
            repacker.run({});
        } catch (const std::exception& e) {
            message = e.what();
        }
        if (row.detail)
            EXPECT_EQ(message, "configuration invalid: " + *row.detail);
        else
            EXPECT_EQ(message.find("configuration invalid"), std::string::npos) << message;
    }

    auto options = SupportedModelSource::installOptions("rel/model.vexlor", true, "", false);
    EXPECT_EQ(options.outputDir, standardizedPath("rel/model.vexlor"));
    // An empty token stays a present but empty value rather than becoming no token.
    EXPECT_EQ(options.token, std::optional<std::string>(""));
    EXPECT_EQ(options.repoID, "mlx-community/gemma-4-26b-a4b-it-4bit");
    EXPECT_TRUE(options.requireKnownSource);
    EXPECT_EQ(options.rangeChunkBytes, 67108864);
    EXPECT_EQ(options.writeTileBytes, 524288);
    // The session policy is compared as a whole with an aggregate of its five values.
    EXPECT_EQ(options.downloadSession->policy(), (RemoteDownloadSessionPolicy{300, 604800, true, 1, 5}));
    // The revision is pinned to a full 40-character commit id.
    EXPECT_EQ(options.revision.size(), 40u);
}
