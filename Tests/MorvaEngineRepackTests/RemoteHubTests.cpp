// The hub client, download session, range transfer and snapshot loader against the loopback
// fake hub, with scripted faults.

#include "MorvaEngineRepack/Core/Remote/RemoteSnapshotLoader.hpp"
#include "MorvaEngineRepack/Core/Verification/RepackAudit.hpp"
#include "Platform/Sha256.hpp"
#include "RemoteTesting.hpp"
#include "Support/SyntheticCheckpoint.hpp"
#include "TestFiles.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

using namespace morva;
using morva::test::FakeHub;
using morva::test::FakeHubRequest;
using morva::test::FakeHubResponse;
using morva::testing::fakeHubSource;
using morva::testing::listTree;
using morva::testing::repackErrorOf;
using morva::testing::TempDir;
using morva::testing::testCommit;
using morva::testing::testRepo;
using E = RepackError;

namespace {

// Deterministic filler that varies with position. i*7 alone would repeat every 256 bytes; adding
// i/251 shifts the sequence each 251 bytes, so a read at the wrong offset compares unequal.
std::string pattern(size_t size) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return out;
}

// Reads a whole file as binary; a file that cannot be opened yields an empty string.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Matches on the /resolve/ path and a whole final component, so a request for xbig.bin does not
// count as big.bin.
bool isFileRequest(const FakeHubRequest& r, const std::string& name) {
    return r.target.find("/resolve/") != std::string::npos && r.target.ends_with("/" + name);
}

// Fixture: a fake hub holding a 7-byte small.json and a 300000-byte large big.bin that has a
// content hash and is served from content on demand. source() builds a client with the token,
// range temp files under temp/ranges, and the given attempt count.
class HubTest : public ::testing::Test {
  protected:
    HubTest() {
        hub.addFile(testRepo, testCommit, "small.json", "{\"a\":1}");
        FakeHub::File big;
        big.size = content.size();
        // Copies out.size() bytes from offset; it relies on the hub asking only within the 300000
        // bytes.
        big.read = [this](uint64_t offset, std::span<uint8_t> out) {
            std::memcpy(out.data(), content.data() + offset, out.size());
        };
        big.large = true;
        big.xetHash = "ABCDEF0123";
        hub.addFile(testRepo, testCommit, "big.bin", big);
    }

    RemoteFileInfo bigInfo() { return source().resolveFileInfo("big.bin", nullptr); }
    HuggingFaceRemoteSource source(int64_t attempts = 4) {
        return fakeHubSource(hub, temp / "ranges", token, attempts);
    }

    // Declared before hub, so hub is destroyed first and its reader never touches content after
    // content is gone.
    const std::string content = pattern(300000);
    std::optional<std::string> token = "hf_SECRET_token_value";
    FakeHub hub;
    TempDir temp;
};

} // namespace

// small.json answers directly, so its size, commit and range support come straight from its
// headers, and it has no content hash.
TEST_F(HubTest, MetadataOfSmallAndRedirectedFiles) {
    RemoteFileInfo small = source().resolveFileInfo("small.json", nullptr);
    EXPECT_EQ(small.size, 7u);
    EXPECT_EQ(small.resolvedCommit, testCommit);
    EXPECT_TRUE(small.acceptsRanges);
    EXPECT_FALSE(small.xetHash);

    // The hub redirects a stored blob to the download host: the metadata request refuses that
    // hop and reads the redirect's own headers; its Content-Length is not the size.
    RemoteFileInfo big = bigInfo();
    EXPECT_EQ(big.size, content.size());
    EXPECT_EQ(big.xetHash, "ABCDEF0123");
    ASSERT_TRUE(big.etag);
    // Every metadata request is a HEAD to the hub host that carries the bearer credential and asks
    // for identity encoding.
    for (const auto& r : hub.requests()) {
        EXPECT_EQ(r.method, "HEAD");
        EXPECT_EQ(r.host, FakeHub::hubHost) << "nothing was asked of the download host";
        EXPECT_EQ(headerValue(r.headers, "Authorization"), "Bearer " + *token);
        EXPECT_EQ(headerValue(r.headers, "Accept-Encoding"), "identity");
    }
}

// Each row breaks one header in big.bin's metadata answer. A pinned source already knows the
// commit and so tolerates a missing commit header. A shortened commit, or one shaped like a path,
// is still refused when pinned. A missing or signed linked size is refused as a missing size.
TEST_F(HubTest, MetadataAnswerFaults) {
    struct Row {
        const char* what;
        std::function<void(FakeHubResponse&)> fault;
        bool pinned;
        std::optional<RepackError> error;
    };
    const Row rows[] = {
        {"no commit, unpinned", [](FakeHubResponse& r) { r.removeHeader("X-Repo-Commit"); }, false,
         E::RemoteProtocolInvalid{"missing full X-Repo-Commit for big.bin"}},
        {"no commit, pinned", [](FakeHubResponse& r) { r.removeHeader("X-Repo-Commit"); }, true,
         std::nullopt},
        {"short commit",
         [](FakeHubResponse& r) { r.setHeader("X-Repo-Commit", std::string(testCommit).substr(1)); }, true,
         E::RemoteProtocolInvalid{"missing full X-Repo-Commit for big.bin"}},
        {"commit that is a path",
         [](FakeHubResponse& r) {
             r.setHeader("X-Repo-Commit", "../../../../../../../../../../other/x/y/z");
         },
         true, E::RemoteProtocolInvalid{"missing full X-Repo-Commit for big.bin"}},
        {"no linked size on a redirect", [](FakeHubResponse& r) { r.removeHeader("X-Linked-Size"); }, false,
         E::RemoteProtocolInvalid{"missing remote size for big.bin"}},
        {"signed size", [](FakeHubResponse& r) { r.setHeader("X-Linked-Size", "-3"); }, false,
         E::RemoteProtocolInvalid{"missing remote size for big.bin"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The fault applies to every request for big.bin while that row runs.
        hub.setHook([&](const FakeHubRequest& req, FakeHubResponse& resp) {
            if (isFileRequest(req, "big.bin"))
                row.fault(resp);
        });
        auto s = row.pinned ? source().pinned(testCommit) : source();
        if (!row.error) {
            EXPECT_EQ(s.resolveFileInfo("big.bin", nullptr).resolvedCommit, testCommit);
            continue;
        }
        auto error = repackErrorOf([&] { s.resolveFileInfo("big.bin", nullptr); });
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, *row.error);
    }
}

// 429 and 503 with Retry-After 0 are retried. Two faults and then success make three requests and
// two audit records, the second one numbered attempt 2.
TEST_F(HubTest, TransientStatusesAreRetriedAndNotFoundIsNot) {
    for (int status : {429, 503}) {
        SCOPED_TRACE(status);
        hub.clearRequests();
        std::atomic<int> seen{0};
        hub.setHook([&](const FakeHubRequest& req, FakeHubResponse& resp) {
            // The post-increment counts requests, so only the first two are replaced by the fault.
            if (isFileRequest(req, "small.json") && seen++ < 2) {
                resp = FakeHubResponse{};
                resp.status = status;
                resp.setHeader("Retry-After", "0");
            }
        });
        RepackAudit audit;
        EXPECT_EQ(source().resolveFileInfo("small.json", &audit).size, 7u);
        EXPECT_EQ(hub.requests().size(), 3u);
        ASSERT_EQ(audit.remoteRetries.size(), 2u);
        EXPECT_EQ(audit.remoteRetries[0].label, "resolveFileInfo:small.json");
        EXPECT_EQ(audit.remoteRetries[1].attempt, 2);
    }

    // A 404 is final: one request, no retry record, and the error names the full resolve URL with
    // status 404.
    hub.clearRequests();
    hub.setHook({});
    RepackAudit audit;
    auto error = repackErrorOf([&] { source().resolveFileInfo("missing.json", &audit); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, RepackError(E::RemoteHTTPResponse{hub.baseURL() + "/" + testRepo + "/resolve/" +
                                                            testCommit + "/missing.json",
                                                        404, std::nullopt}));
    EXPECT_EQ(hub.requests().size(), 1u);
    EXPECT_TRUE(audit.remoteRetries.empty());
}

// Refused connections before the hub ever listens count as waiting, not as failed attempts, as
// long as the policy's time bound has not passed.
TEST(HubConnectivity, AHubNotYetReachableIsWaitedForBeforeAnyRetryCounts) {
    TempDir temp;
    // Collects waiting notices; the mutex guards the line list the callback appends to.
    struct Notices {
        std::mutex mutex;
        std::vector<std::string> lines;
        RemoteWaitingNotice callback() {
            return [this](const std::string& line) {
                std::lock_guard lock(mutex);
                lines.push_back(line);
            };
        }
    };

    // The hub starts listening a second after the request was first sent.
    FakeHub late(FakeHub::Listening::later);
    late.addFile(testRepo, testCommit, "small.json", "{\"a\":1}");
    Notices notices;
    auto source = fakeHubSource(late, temp / "a");
    source.downloadSession = std::make_shared<RemoteDownloadSession>(RemoteDownloadSessionPolicy{},
                                                                     late.transport(), notices.callback());
    // The jthread joins on scope exit and is declared after late, so it finishes before late is
    // destroyed.
    std::jthread starter([&] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        late.startListening();
    });
    RepackAudit audit;
    EXPECT_EQ(source.resolveFileInfo("small.json", &audit).size, 7u);
    EXPECT_TRUE(audit.remoteRetries.empty()) << "waiting for the host is no retry";
    ASSERT_EQ(notices.lines.size(), 1u) << "one line for the whole wait";
    EXPECT_TRUE(notices.lines[0].starts_with("waiting for the network to reach hub.test ("))
        << notices.lines[0];

    // A host still unreachable when the exchange's time bound has passed fails into the retry
    // loop, which counts it; each exchange says once that it waits.
    FakeHub never(FakeHub::Listening::later);
    Notices boundedNotices;
    // With a 0.6 s bound and two attempts, the first exchange waits and fails, then the retry
    // waits once more and fails. That gives two notices and one retry record before the transport
    // error reaches the caller.
    RemoteDownloadSessionPolicy bounded;
    bounded.resourceTimeoutSeconds = 0.6;
    auto boundedSource = fakeHubSource(never, temp / "b", std::nullopt, 2);
    boundedSource.downloadSession =
        std::make_shared<RemoteDownloadSession>(bounded, never.transport(), boundedNotices.callback());
    RepackAudit boundedAudit;
    try {
        boundedSource.resolveFileInfo("small.json", &boundedAudit);
        ADD_FAILURE() << "an unreachable hub answered";
    } catch (const RemoteTransportError& e) {
        EXPECT_EQ(e.code(), RemoteTransportError::Code::cannotConnectToHost);
    }
    EXPECT_EQ(boundedAudit.remoteRetries.size(), 1u);
    EXPECT_EQ(boundedNotices.lines.size(), 2u);

    // Without waiting for connectivity the first refusal fails the exchange at once.
    RemoteDownloadSessionPolicy impatient;
    impatient.waitsForConnectivity = false;
    Notices none;
    auto impatientSource = fakeHubSource(never, temp / "c", std::nullopt, 1);
    impatientSource.downloadSession =
        std::make_shared<RemoteDownloadSession>(impatient, never.transport(), none.callback());
    EXPECT_THROW(impatientSource.resolveFileInfo("small.json", nullptr), RemoteTransportError);
    EXPECT_TRUE(none.lines.empty());
}

// The range goes to the hub host with the credential, then follows the redirect to the download
// host without it. Both requests carry bytes=1000-200999, an inclusive end for offset 1000 and
// length 200000.
TEST_F(HubTest, RangeThroughTheDownloadHostCarriesNoCredential) {
    RemoteFileInfo info = bigInfo();
    hub.clearRequests();
    std::vector<uint64_t> progress;
    auto file = source().downloadRangeToTempFile(
        "big.bin", info, 1000, 200000, std::nullopt, [&](uint64_t n) { progress.push_back(n); }, nullptr);
    EXPECT_EQ(file.byteCount, 200000u);
    EXPECT_EQ(readAll(file.path), content.substr(1000, 200000));
    EXPECT_TRUE(std::filesystem::path(file.path).filename().string().starts_with("morvaengine-range-"));
    ASSERT_GE(progress.size(), 2u);
    // Progress starts at 0 and ends at the full length; at least two reports arrive.
    EXPECT_EQ(progress.front(), 0u) << "each attempt starts the count again";
    EXPECT_EQ(progress.back(), 200000u);

    auto requests = hub.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].host, FakeHub::hubHost);
    EXPECT_EQ(headerValue(requests[0].headers, "Authorization"), "Bearer " + *token);
    EXPECT_EQ(requests[1].host, FakeHub::downloadHost);
    EXPECT_FALSE(headerValue(requests[1].headers, "Authorization"));
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(headerValue(r.headers, "Range"), "bytes=1000-200999");
        EXPECT_EQ(headerValue(r.headers, "Accept-Encoding"), "identity");
    }

    // An empty range asks nothing; one past the end is refused before any request.
    hub.clearRequests();
    auto empty = source().downloadRangeToTempFile("big.bin", info, 5, 0, temp / "empty", {}, nullptr);
    EXPECT_EQ(empty.byteCount, 0u);
    EXPECT_TRUE(std::filesystem::exists(temp / "empty"));
    // Offset 299999 with length 1 reads only the last byte, which is still within the file.
    auto last =
        source().downloadRangeToTempFile("big.bin", info, content.size() - 1, 1, temp / "last", {}, nullptr);
    EXPECT_EQ(readAll(last.path), content.substr(content.size() - 1));
    hub.clearRequests();
    // Offset 299999 with length 2 would end at byte 300000, past the last byte, so it is refused
    // locally; the empty request list below shows no request was made.
    EXPECT_EQ(repackErrorOf([&] {
                  source().downloadRangeToTempFile("big.bin", info, content.size() - 1, 2, std::nullopt, {},
                                                   nullptr);
              }),
              RepackError(E::RemoteProtocolInvalid{"range 299999-300000 exceeds big.bin"}));
    EXPECT_EQ(repackErrorOf([&] {
                  source().downloadRangeToTempFile("big.bin", info, 0, -1, std::nullopt, {}, nullptr);
              }),
              RepackError(E::RemoteProtocolInvalid{"negative range length"}));
    EXPECT_TRUE(hub.requests().empty());

    // A target that exists is refused and left alone.
    morva::testing::writeFile(temp / "taken", "keep");
    // An existing target fails with EEXIST and keeps its content, so a range never overwrites a
    // file.
    auto taken = repackErrorOf(
        [&] { source().downloadRangeToTempFile("big.bin", info, 0, 10, temp / "taken", {}, nullptr); });
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, RepackError(E::FileOpenFailed{temp / "taken", EEXIST}));
    EXPECT_EQ(readAll(temp / "taken"), "keep");
}

// Each row corrupts the download host's answer to a 50000-byte range at offset 100. With a single
// attempt the fault surfaces as its own error, and the temporary file is removed.
TEST_F(HubTest, BrokenRangeAnswersAreRefusedAndLeaveNoFile) {
    RemoteFileInfo info = bigInfo();
    const uint64_t offset = 100, length = 50000;
    struct Row {
        const char* what;
        std::function<void(FakeHubResponse&)> fault;
        RepackError error;
    };
    const Row rows[] = {
        {"wrong Content-Range",
         [](FakeHubResponse& r) { r.setHeader("Content-Range", "bytes 101-50100/300000"); },
         E::RemoteProtocolInvalid{"wrong Content-Range bytes 101-50100/300000"}},
        {"wrong Content-Length", [](FakeHubResponse& r) { r.setHeader("Content-Length", "49999"); },
         E::RemoteProtocolInvalid{"wrong Content-Length for big.bin"}},
        {"200 instead of 206",
         [](FakeHubResponse& r) {
             r.status = 200;
             r.removeHeader("Content-Range");
         },
         E::RemoteHTTPResponse{"https://cdn.test:PORT/blobs/BLOB", 200, std::nullopt}},
        {"gzip", [](FakeHubResponse& r) { r.setHeader("Content-Encoding", "gzip"); },
         E::RemoteProtocolInvalid{"compressed range response for big.bin"}},
        {"weak ETag", [](FakeHubResponse& r) { r.setHeader("ETag", "W/\"abcdef0123\""); },
         E::RemoteProtocolInvalid{"final ranged validator differs for big.bin"}},
        {"other ETag", [](FakeHubResponse& r) { r.setHeader("ETag", "\"abcdef0124\""); },
         E::RemoteProtocolInvalid{"final ranged validator differs for big.bin"}},
        {"truncated body", [](FakeHubResponse& r) { r.closeAfterBytes = 30000; },
         E::RemoteBodyTruncated{"big.bin", length, 30000}},
        {"over-long body",
         [](FakeHubResponse& r) {
             r.chunked = true;
             r.extraBytes = 1;
         },
         E::RemoteBodyExceeded{"big.bin", length, length + 1}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::string blobURL;
        // The hook records the blob URL the client actually requested, without its query string.
        // The 200 row is compared against that URL and takes only its status from the row.
        hub.setHook([&](const FakeHubRequest& req, FakeHubResponse& resp) {
            if (req.host == FakeHub::downloadHost) {
                blobURL = "https://cdn.test:" + std::to_string(hub.port()) +
                          req.target.substr(0, req.target.find('?'));
                row.fault(resp);
            }
        });
        auto error = repackErrorOf([&] {
            source(1).downloadRangeToTempFile("big.bin", info, offset, length, std::nullopt, {}, nullptr);
        });
        ASSERT_TRUE(error);
        if (auto* status = row.error.as<E::RemoteHTTPResponse>())
            EXPECT_EQ(*error, RepackError(E::RemoteHTTPResponse{blobURL, status->status, std::nullopt}));
        else
            EXPECT_EQ(*error, row.error);
        EXPECT_EQ(listTree(temp / "ranges"), std::vector<std::string>{}) << "no temporary file is left";
    }

    // A truncated body is transient: the next attempt gets the whole range.
    std::atomic<int> attempts{0};
    hub.setHook([&](const FakeHubRequest& req, FakeHubResponse& resp) {
        if (req.host == FakeHub::downloadHost && attempts++ == 0)
            resp.closeAfterBytes = 10;
    });
    RepackAudit audit;
    auto file = source().downloadRangeToTempFile("big.bin", info, offset, length, std::nullopt, {}, &audit);
    EXPECT_EQ(readAll(file.path), content.substr(offset, length));
    ASSERT_EQ(audit.remoteRetries.size(), 1u);
    EXPECT_EQ(audit.remoteRetries[0].detail,
              "remote body for big.bin was truncated: expected 50000, received 10");
}

namespace {

// Sends the range request of big.bin through `hops` redirects on the hub host (relative
// locations) before the download host answers.
void redirectChain(FakeHub& hub, int hops, std::string finalScheme = "https") {
    // Hops are numbered through their /hop/N path. Each 307 points to the next hop; the last one
    // points to big.bin's blob on the download host with the given scheme. Only GETs on the hub
    // host are redirected.
    hub.setHook([&hub, hops, finalScheme](const FakeHubRequest& req, FakeHubResponse& resp) {
        const std::string port = std::to_string(hub.port());
        if (req.host != FakeHub::hubHost || req.method != "GET")
            return;
        std::string blob = resp.header("Location").value_or("");
        int step = 0;
        if (req.target.starts_with("/hop/"))
            step = std::stoi(req.target.substr(5));
        else if (!isFileRequest(req, "big.bin"))
            return;
        resp = FakeHubResponse{};
        resp.status = 307;
        if (step + 1 < hops)
            resp.setHeader("Location", "/hop/" + std::to_string(step + 1));
        else
            resp.setHeader("Location", finalScheme + "://cdn.test:" + port + "/blobs/" +
                                           Sha256::hex(std::string(testRepo) + "/big.bin"));
    });
}

} // namespace

// Five redirects are followed. A sixth is refused and leaves no file at the target. An http
// location is refused before it is followed, so only one request is sent.
TEST_F(HubTest, RangeRedirectLimitAndScheme) {
    RemoteFileInfo info = bigInfo();
    redirectChain(hub, 5);
    auto file = source(1).downloadRangeToTempFile("big.bin", info, 0, 1000, std::nullopt, {}, nullptr);
    EXPECT_EQ(readAll(file.path), content.substr(0, 1000));

    redirectChain(hub, 6);
    auto six = repackErrorOf(
        [&] { source(1).downloadRangeToTempFile("big.bin", info, 0, 1000, temp / "six", {}, nullptr); });
    ASSERT_TRUE(six);
    ASSERT_TRUE(six->is<E::RemoteRedirectRejected>()) << six->description();
    EXPECT_EQ(six->as<E::RemoteRedirectRejected>()->detail, "more than 5 redirects");
    EXPECT_FALSE(std::filesystem::exists(temp / "six"));

    redirectChain(hub, 1, "http");
    hub.clearRequests();
    auto plain = repackErrorOf(
        [&] { source(1).downloadRangeToTempFile("big.bin", info, 0, 1000, std::nullopt, {}, nullptr); });
    ASSERT_TRUE(plain);
    ASSERT_TRUE(plain->is<E::RemoteRedirectRejected>()) << plain->description();
    EXPECT_EQ(plain->as<E::RemoteRedirectRejected>()->detail, "only HTTPS redirects are allowed");
    EXPECT_EQ(hub.requests().size(), 1u);
}

// The redirects run hub host, download host, hub host. Once the credential has been dropped it
// stays dropped, even when the chain returns to the hub host.
TEST_F(HubTest, CredentialNeverReturnsAfterLeavingTheHubHost) {
    RemoteFileInfo info = bigInfo();
    const std::string port = std::to_string(hub.port());
    hub.setHook([&](const FakeHubRequest& req, FakeHubResponse& resp) {
        if (req.method != "GET")
            return;
        if (isFileRequest(req, "big.bin")) {
            resp = FakeHubResponse{};
            resp.status = 302;
            resp.setHeader("Location", "https://cdn.test:" + port + "/bounce");
        } else if (req.target == "/bounce") {
            resp = FakeHubResponse{};
            resp.status = 302;
            resp.setHeader("Location", "https://hub.test:" + port + "/" + testRepo + "/resolve/" +
                                           testCommit + "/small.json");
        }
    });
    RemoteFileInfo small = source().resolveFileInfo("small.json", nullptr);
    // The range request goes to big.bin's resolve path but uses small.json's metadata (size 7),
    // and the chain below serves small.json's bytes.
    small.filename = "big.bin"; // the range is read wherever the redirects lead
    hub.clearRequests();
    auto file = source(1).downloadRangeToTempFile("big.bin", small, 0, 7, std::nullopt, {}, nullptr);
    EXPECT_EQ(readAll(file.path), "{\"a\":1}");
    auto requests = hub.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_TRUE(headerValue(requests[0].headers, "Authorization"));
    EXPECT_FALSE(headerValue(requests[1].headers, "Authorization"));
    EXPECT_EQ(requests[2].host, FakeHub::hubHost);
    EXPECT_FALSE(headerValue(requests[2].headers, "Authorization")) << "not even back on the hub host";
}

// Small files arrive whole in the metadata directory, replacing a regular file. A file larger than
// the given limit is refused, a size of zero needs no download, and a directory at the target is
// refused.
TEST_F(HubTest, SmallFilesArriveWholeOrNotAtAll) {
    RemoteFileInfo info = source().resolveFileInfo("small.json", nullptr);
    const std::string out = temp / "meta/small.json";
    source().fetchSmallFile("small.json", info, 7, out, nullptr);
    EXPECT_EQ(readAll(out), "{\"a\":1}");
    morva::testing::writeFile(out, "old");
    source().fetchSmallFile("small.json", info, 7, out, nullptr);
    EXPECT_EQ(readAll(out), "{\"a\":1}") << "a regular file is replaced";

    hub.clearRequests();
    // Limit 6 against size 7 is refused. The empty request list checked after the zero-size fetch
    // shows neither call contacted the hub.
    EXPECT_EQ(repackErrorOf([&] { source().fetchSmallFile("small.json", info, 6, out, nullptr); }),
              RepackError(E::RemoteFileTooLarge{"small.json", 7, 6}));
    RemoteFileInfo empty = info;
    empty.size = 0;
    source().fetchSmallFile("small.json", empty, 0, temp / "meta/empty.json", nullptr);
    EXPECT_EQ(std::filesystem::file_size(temp / "meta/empty.json"), 0u);
    EXPECT_TRUE(hub.requests().empty());

    std::filesystem::create_directories(temp / "meta/dir.json");
    EXPECT_EQ(repackErrorOf(
                  [&] { source().fetchSmallFile("small.json", info, 7, temp / "meta/dir.json", nullptr); }),
              RepackError(E::InstallPathUnsafe{temp / "meta/dir.json",
                                               "metadata destination has the wrong entry type"}));
    // No range temp file remains after any of these fetches.
    EXPECT_EQ(listTree(temp / "ranges"), std::vector<std::string>{});
}

namespace {

// Fixture serving the tiny synthetic checkpoint at the test commit. load() keeps its metadata
// under partial/.remote-metadata.
class SnapshotTest : public ::testing::Test {
  protected:
    SnapshotTest()
        : checkpoint(std::make_shared<test::SyntheticCheckpoint>(test::SyntheticCheckpointSpec::tiny())) {
        hub.serveCheckpoint(testRepo, testCommit, checkpoint);
    }
    HuggingFaceRemoteSource source() { return fakeHubSource(hub, temp / "partial", token); }
    // With requireKnown and a table, the index's SHA-256 must be listed for the repo.
    RemoteSnapshot load(bool requireKnown = false, const SourceFingerprint::Table* table = nullptr,
                        RepackAudit* audit = nullptr) {
        return RemoteSnapshotLoader::load(source(), requireKnown, temp / "partial/.remote-metadata", audit,
                                          {}, table);
    }

    std::shared_ptr<test::SyntheticCheckpoint> checkpoint;
    std::optional<std::string> token = "hf_SECRET_token_value";
    FakeHub hub;
    TempDir temp;
};

} // namespace

// Loads metadata and every shard header but no weights. Body bytes stay below headers plus both
// JSON files plus 1000 bytes of slack.
TEST_F(SnapshotTest, LoadsEveryShardHeaderWithoutWeights) {
    const std::string indexSha = Sha256::hex(checkpoint->indexJson());
    SourceFingerprint::Table known{{testRepo, indexSha}};
    RemoteSnapshot snapshot = load(true, &known);
    EXPECT_EQ(snapshot.resolvedCommit, testCommit);
    EXPECT_EQ(snapshot.metadata.indexSha256Hex, indexSha);
    EXPECT_EQ(readAll(temp / "partial/.remote-metadata/config.json"), checkpoint->configJson());
    ASSERT_EQ(snapshot.shardHeaders.size(), checkpoint->shardCount());
    // The two metadata files plus one entry per shard.
    EXPECT_EQ(snapshot.remoteFiles.size(), 2 + checkpoint->shardCount());
    size_t tensors = 0;
    for (size_t s = 0; s < checkpoint->shardCount(); ++s) {
        const std::string& name = snapshot.metadata.shardFilenames[s];
        EXPECT_EQ(snapshot.remoteFiles.at(name).size, checkpoint->shardSize(s));
        for (const auto& t : snapshot.shardHeaders[s].tensors) {
            const auto& expected = checkpoint->tensor(t.name);
            EXPECT_EQ(t.absoluteOffset, expected.absoluteOffset) << t.name;
            EXPECT_EQ(t.sizeBytes, expected.sizeBytes) << t.name;
            ++tensors;
        }
    }
    EXPECT_EQ(tensors, checkpoint->tensors().size());
    EXPECT_EQ(listTree(temp / "partial"),
              (std::vector<std::string>{".remote-metadata", ".remote-metadata/config.json",
                                        ".remote-metadata/model.safetensors.index.json"}));
    uint64_t headerBytes = 0;
    for (size_t s = 0; s < checkpoint->shardCount(); ++s)
        headerBytes += checkpoint->shardHeader(s).size();
    EXPECT_LT(hub.bodyBytesSent(),
              headerBytes + checkpoint->configJson().size() + checkpoint->indexJson().size() + 1000)
        << "no weights were downloaded";
}

// Each row breaks one answer during load and expects its error. After a failure, only entries
// under .remote-metadata may remain in partial.
TEST_F(SnapshotTest, Failures) {
    const std::string shard = checkpoint->shardName(1);
    auto littleEndian = [](uint64_t v) {
        std::string out(8, '\0');
        for (int i = 0; i < 8; ++i)
            out[i] = static_cast<char>(v >> (8 * i));
        return out;
    };
    struct Row {
        const char* what;
        std::function<void(const FakeHubRequest&, FakeHubResponse&)> fault;
        std::function<bool(const RepackError&)> matches;
    };
    // Replaces the body of shard 1's 8-byte prefix request, which holds the little-endian header
    // length, to drive the header-size checks.
    auto rangeBody = [&](const FakeHubRequest& req, FakeHubResponse& resp, const std::string& prefixBytes) {
        if (req.host == FakeHub::downloadHost && headerValue(req.headers, "Range") == "bytes=0-7" &&
            req.target.find(Sha256::hex(std::string(testRepo) + "/" + shard)) != std::string::npos) {
            resp.body = [prefixBytes](uint64_t offset, std::span<uint8_t> out) {
                std::memcpy(out.data(), prefixBytes.data() + offset, out.size());
            };
        }
    };
    const Row rows[] = {
        {"shard on another commit",
         [&](const FakeHubRequest& req, FakeHubResponse& resp) {
             if (isFileRequest(req, shard))
                 resp.setHeader("X-Repo-Commit", std::string(40, 'f'));
         },
         [&](const RepackError& e) {
             return e == RepackError(E::RemoteProtocolInvalid{"shard " + shard +
                                                              " commit differs from index commit"});
         }},
        {"shard without ranges",
         [&](const FakeHubRequest& req, FakeHubResponse& resp) {
             if (isFileRequest(req, shard))
                 resp.removeHeader("Accept-Ranges");
         },
         [&](const RepackError& e) {
             return e == RepackError(
                             E::RemoteProtocolInvalid{"shard " + shard + " does not advertise byte ranges"});
         }},
        {"config on another commit",
         [&](const FakeHubRequest& req, FakeHubResponse& resp) {
             if (isFileRequest(req, "config.json"))
                 resp.setHeader("X-Repo-Commit", std::string(40, 'e'));
         },
         [](const RepackError& e) {
             return e == RepackError(E::RemoteProtocolInvalid{"config commit differs from index commit"});
         }},
        {"header over 16 MiB",
         [&](const FakeHubRequest& req, FakeHubResponse& resp) {
             // 16777217 is 16 MiB plus one byte.
             rangeBody(req, resp, littleEndian(16777217));
         },
         [&](const RepackError& e) {
             return e == RepackError(E::SafetensorsHeaderTooLarge{shard, 16777217});
         }},
        {"header past the file",
         [&](const FakeHubRequest& req, FakeHubResponse& resp) {
             // The 8-byte prefix plus a header of size minus 7 ends one byte past the shard.
             rangeBody(req, resp, littleEndian(checkpoint->shardSize(1) - 7));
         },
         [&](const RepackError& e) {
             return e == RepackError(E::SafetensorsHeaderTooLarge{shard, checkpoint->shardSize(1) - 7});
         }},
        {"header that is no header",
         [&](const FakeHubRequest& req, FakeHubResponse& resp) {
             // Fills every non-prefix range with '[' so the header cannot parse. Any error is
             // accepted, and only this row may throw something other than a RepackError.
             if (req.host == FakeHub::downloadHost && headerValue(req.headers, "Range") != "bytes=0-7")
                 resp.body = [](uint64_t, std::span<uint8_t> out) { std::fill(out.begin(), out.end(), '['); };
         },
         [](const RepackError&) { return true; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        hub.setHook(row.fault);
        hub.clearRequests();
        std::optional<std::string> failure;
        try {
            load();
            ADD_FAILURE() << "loaded";
        } catch (const RepackError& e) {
            EXPECT_TRUE(row.matches(e)) << e.description();
        } catch (const std::exception& e) {
            EXPECT_STREQ(row.what, "header that is no header") << e.what();
        }
        for (const auto& entry : listTree(temp / "partial"))
            EXPECT_TRUE(entry.starts_with(".remote-metadata")) << "left behind: " << entry;
    }
    // A shard on another commit is refused before any of its ranges is asked for.
    hub.setHook(rows[0].fault);
    hub.clearRequests();
    EXPECT_THROW(load(), RepackError);
    for (const auto& r : hub.requests())
        EXPECT_FALSE(r.host == FakeHub::downloadHost &&
                     r.target.find(Sha256::hex(std::string(testRepo) + "/" + shard)) != std::string::npos);

    // An unknown index is refused after both metadata files are stored, before config.json is read.
    hub.setHook({});
    SourceFingerprint::Table other{{testRepo, std::string(64, '0')}};
    auto rejected = repackErrorOf([&] { load(true, &other); });
    ASSERT_TRUE(rejected);
    EXPECT_TRUE(rejected->is<E::SourceFingerprintRejected>());
    EXPECT_TRUE(std::filesystem::exists(temp / "partial/.remote-metadata/config.json"));
}

// A failing run with a token: the token appears in no error, no audit record and no file.
TEST_F(SnapshotTest, TokenNeverLeaks) {
    // Every download-host request answers 503, so loading fails after its retries and leaves three
    // retry records.
    const std::string shard = checkpoint->shardName(0);
    hub.setHook([&](const FakeHubRequest& req, FakeHubResponse& resp) {
        if (req.host == FakeHub::downloadHost) {
            resp = FakeHubResponse{};
            resp.status = 503;
            resp.setHeader("Retry-After", "0");
        }
    });
    RepackAudit audit;
    std::string description;
    try {
        load(false, nullptr, &audit);
    } catch (const std::exception& e) {
        description = e.what();
    }
    ASSERT_FALSE(description.empty());
    EXPECT_EQ(audit.remoteRetries.size(), 3u);
    // Gathers the error text, the audit JSON, each retry detail and every regular file under temp,
    // then searches each for the token and for a signature query parameter.
    std::vector<std::string> outputs{description, audit.toJSONData(temp.path())};
    for (const auto& r : audit.remoteRetries)
        outputs.push_back(r.detail);
    for (const auto& entry : listTree(temp.path()))
        if (std::filesystem::is_regular_file(temp / entry))
            outputs.push_back(readAll(temp / entry));
    for (const auto& output : outputs) {
        EXPECT_EQ(output.find(*token), std::string::npos) << output;
        EXPECT_EQ(output.find("X-Amz-Signature"), std::string::npos) << output;
    }
    // The download host never receives an Authorization header, even across retries.
    for (const auto& r : hub.requests()) {
        if (r.host == FakeHub::downloadHost) {
            EXPECT_FALSE(headerValue(r.headers, "Authorization"));
        }
    }
}
