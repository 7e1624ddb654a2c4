// The range byte provider against the fake hub: how a failure of its writing ends the download
// that runs beside it.

#include "MorvaEngineRepack/Core/Remote/RemoteStreamingRepacker.hpp"
#include "MorvaEngineRepack/Core/Remote/SourceByteProvider.hpp"
#include "MorvaEngineRepack/Core/System/Posix.hpp"
#include "MorvaEngineRepack/Core/Verification/RepackAudit.hpp"
#include "RemoteTesting.hpp"
#include "TestFiles.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

using namespace morva;
using namespace morva::testing;
using morva::test::FakeHub;
using E = RepackError;

namespace {

// A one-way signal between threads.
class Latch {
  public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// The hub as seen from a machine whose network went away: requests for one range cannot reach
// their host, everything else passes.
class UnreachableRange final : public HttpTransport {
  public:
    UnreachableRange(std::shared_ptr<HttpTransport> inner, std::string range)
        : inner_(std::move(inner)), range_(std::move(range)) {}

    void send(const HttpRequest& request, const HttpExchangeLimits& limits, std::stop_token stop,
              HttpExchangeHandler& handler) override {
        if (headerValue(request.headers, "Range") == range_)
            throw RemoteTransportError(RemoteTransportError::Code::cannotConnectToHost,
                                       "network is unreachable");
        inner_->send(request, limits, stop, handler);
    }

  private:
    std::shared_ptr<HttpTransport> inner_;
    std::string range_;
};

std::string pattern(size_t size) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>((i * 13 + i / 509) & 0xff);
    return out;
}

} // namespace

TEST(SourceByteProvider, AWritingFailureEndsTheDownloadBesideItWithTheWritersError) {
    // Three ranges of one file, each into its own part of one output file. The third range's
    // download is held (its host unreachable, or the hub never answering) when the writing of
    // the second fails, as on a full disk: the copy must end at once with that failure.
    constexpr uint64_t third = 100000;
    const std::string content = pattern(3 * third);
    const std::string heldRange = "bytes=200000-299999";
    enum class Hold { networkUnreachable, hubSilent };
    for (Hold hold : {Hold::networkUnreachable, Hold::hubSilent}) {
        SCOPED_TRACE(hold == Hold::networkUnreachable ? "waiting for the network" : "the hub never answers");
        // The latches outlive the hub, whose connection threads may still be waking from them
        // while it joins them.
        Latch downloadHeld;
        Latch release;
        FakeHub hub;
        FakeHub::File big;
        big.size = content.size();
        big.read = [&](uint64_t offset, std::span<uint8_t> out) {
            std::memcpy(out.data(), content.data() + offset, out.size());
        };
        big.large = true;
        hub.addFile(testRepo, testCommit, "big.bin", big);
        struct Release {
            Latch& latch;
            ~Release() { latch.open(); } // before the hub stops: it joins its connection threads
        } releaseOnExit{release};

        TempDir temp;
        const RemoteInstallPaths paths(temp / "m.vexlor");
        const std::string output = paths.partialDirectory + "/out.bin";
        std::filesystem::create_directories(paths.partialDirectory);
        {
            UniqueFd fd = Posix::openCreateRW(output);
            Posix::ftruncate(fd.get(), output, content.size());
        }
        std::vector<CoalescedRangeCopy> ranges;
        for (uint64_t i = 0; i < 3; ++i) {
            const std::string id = "range-0000000" + std::to_string(i);
            ranges.push_back(
                {id, "big.bin", i * third, third, {{"big.bin", i * third, third, output, i * third}}});
        }
        RemoteInstallCheckpoint checkpoint;
        checkpoint.repoID = testRepo;
        checkpoint.requestedRevision = testCommit;
        checkpoint.resolvedCommit = testCommit;
        checkpoint.sourceIndexSHA256 = std::string(64, 'a');
        checkpoint.planFingerprint = std::string(64, 'b');
        checkpoint.totalSourceBytes = content.size();
        checkpoint.write(paths.checkpointFile, paths.parentDirectory);

        HuggingFaceRemoteSource source = fakeHubSource(hub, paths.partialDirectory, std::nullopt, 1);
        const RemoteFileInfo info = source.resolveFileInfo("big.bin", nullptr);
        if (hold == Hold::networkUnreachable) {
            // The wait is bounded only so that a copy that does not stop fails instead of waiting
            // for days; a copy that stops does so long before.
            RemoteDownloadSessionPolicy policy;
            policy.resourceTimeoutSeconds = 60;
            source.downloadSession = std::make_shared<RemoteDownloadSession>(
                policy, std::make_shared<UnreachableRange>(hub.transport(), heldRange),
                [&](const std::string&) { downloadHeld.open(); });
        } else {
            hub.setHook([&](const test::FakeHubRequest& request, test::FakeHubResponse&) {
                if (headerValue(request.headers, "Range") == heldRange) {
                    downloadHeld.open();
                    release.wait();
                }
            });
        }

        const RepackError diskFull(E::PwriteShort{paths.checkpointFile + ".tmp", 400, 0, ENOSPC});
        RepackAudit audit;
        const HTTPRangeSourceByteProvider provider(source, {{"big.bin", info}}, 65536);
        auto error = repackErrorOf([&] {
            provider.copyBatch(ranges, {}, paths.partialDirectory, paths.rangeTemporaryFile, audit, {},
                               [&](const RemoteCompletedRange& range) {
                                   if (range.id == ranges[1].id) {
                                       downloadHeld.wait();
                                       throw diskFull;
                                   }
                                   RemoteStreamingRepacker::commitRange(checkpoint, range, paths);
                               });
        });
        EXPECT_EQ(error, std::optional(diskFull))
            << "the writer's own error, not the download's cancellation";

        // The checkpoint still loads and holds the first range alone, whose bytes are on disk.
        const auto saved = RemoteInstallCheckpoint::load(paths.checkpointFile);
        ASSERT_EQ(saved.completedRanges.size(), 1u);
        EXPECT_EQ(saved.completedRanges[0].id, ranges[0].id);
        EXPECT_EQ(RemoteStreamingRepacker::validatedCompletedRanges(saved.completedRanges, ranges,
                                                                    paths.partialDirectory),
                  saved.completedRanges);
        std::ifstream in(output, std::ios::binary);
        const std::string written(std::istreambuf_iterator<char>(in), {});
        EXPECT_EQ(written.substr(0, 2 * third), content.substr(0, 2 * third));
        EXPECT_EQ(written.substr(2 * third), std::string(third, '\0')) << "the held range wrote nothing";
    }
}
