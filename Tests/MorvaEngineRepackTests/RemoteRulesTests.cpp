// The remote install's rules that need no server: response validation, both redirect
// policies, the retry classification, schedule and Retry-After parsing, URLs and credentials.

#include "MorvaEngineRepack/Core/Remote/HuggingFaceRemote.hpp"
#include "MorvaEngineRepack/Core/Remote/RemoteDownloadSession.hpp"
#include "MorvaEngineRepack/Core/Remote/RemoteRangeTransfer.hpp"
#include "MorvaEngineRepack/Core/Remote/RemoteRetry.hpp"
#include "MorvaEngineRepack/Core/Verification/RepackAudit.hpp"
#include "RemoteTesting.hpp"

#include <gtest/gtest.h>

#include <chrono>

using namespace morva;
using morva::testing::repackErrorOf;
using E = RepackError;
using namespace std::chrono_literals;

namespace {

HttpResponse rangeResponse(HttpHeaders headers, int64_t status = 206) {
    HttpResponse r;
    r.status = status;
    r.url = "https://cdn.test/blobs/x?X-Amz-Signature=secret#frag";
    r.headers = std::move(headers);
    return r;
}

// The numbers line up with the only accepted answer "bytes 100-109/1000": start 100, ten bytes
// (100 + 10 - 1 = 109), total 1000; no xet hash, so no validator check unless a row sets one.
const RemoteRangeExpectation expectation{"model-00001.safetensors", 100, 10, 1000, std::nullopt};

} // namespace

// Each row gives a response, an optional xet hash and either no error (must pass) or the exact
// error validate must throw.
TEST(RemoteRangeValidation, ChecksTheAnswerInOrder) {
    struct Row {
        const char* what;
        HttpResponse response;
        std::optional<std::string> xetHash;
        std::optional<RepackError> error;
    };
    // The single Content-Range every passing row uses; any other start, end, total or unit is
    // refused.
    const std::string ok = "bytes 100-109/1000";
    // Builds the protocol error with the given detail, so each row states only the text it
    // expects.
    auto f = [](std::string detail) { return RepackError(E::RemoteProtocolInvalid{std::move(detail)}); };
    const std::string file = "model-00001.safetensors";
    const Row rows[] = {
        {"plain 206", rangeResponse({{"Content-Length", "10"}, {"Content-Range", ok}}), {}, {}},
        {"identity in capitals",
         rangeResponse({{"content-encoding", "IDENTITY"}, {"CONTENT-LENGTH", "+10"}, {"content-range", ok}}),
         {},
         {}},
        {"200 instead of 206",
         rangeResponse({{"Content-Length", "1000"}, {"Retry-After", "5"}}, 200),
         {},
         E::RemoteHTTPResponse{"https://cdn.test/blobs/x", 200, "5"}},
        {"gzip",
         rangeResponse({{"Content-Encoding", "gzip"}, {"Content-Length", "10"}, {"Content-Range", ok}}),
         {},
         f("compressed range response for " + file)},
        {"no length", rangeResponse({{"Content-Range", ok}}), {}, f("wrong Content-Length for " + file)},
        {"length with blank",
         rangeResponse({{"Content-Length", " 10"}, {"Content-Range", ok}}),
         {},
         f("wrong Content-Length for " + file)},
        {"wrong length",
         rangeResponse({{"Content-Length", "11"}, {"Content-Range", ok}}),
         {},
         f("wrong Content-Length for " + file)},
        {"no range", rangeResponse({{"Content-Length", "10"}}), {}, f("missing Content-Range for " + file)},
        {"other unit",
         rangeResponse({{"Content-Length", "10"}, {"Content-Range", "items 100-109/1000"}}),
         {},
         f("malformed Content-Range items 100-109/1000")},
        {"unit in capitals",
         rangeResponse({{"Content-Length", "10"}, {"Content-Range", "Bytes 100-109/1000"}}),
         {},
         f("malformed Content-Range Bytes 100-109/1000")},
        {"star total",
         rangeResponse({{"Content-Length", "10"}, {"Content-Range", "bytes 100-109/*"}}),
         {},
         f("wrong Content-Range bytes 100-109/*")},
        {"other start",
         rangeResponse({{"Content-Length", "10"}, {"Content-Range", "bytes 101-110/1000"}}),
         {},
         f("wrong Content-Range bytes 101-110/1000")},
        {"other total",
         rangeResponse({{"Content-Length", "10"}, {"Content-Range", "bytes 100-109/999"}}),
         {},
         f("wrong Content-Range bytes 100-109/999")},
        {"no dash",
         rangeResponse({{"Content-Length", "10"}, {"Content-Range", "bytes 100/1000"}}),
         {},
         f("wrong Content-Range bytes 100/1000")},
        {"weak etag", rangeResponse({{"Content-Length", "10"}, {"Content-Range", ok}, {"ETag", "W/\"abc\""}}),
         "abc", f("final ranged validator differs for " + file)},
        {"missing etag", rangeResponse({{"Content-Length", "10"}, {"Content-Range", ok}}), "abc",
         f("final ranged validator differs for " + file)},
        {"quoted etag in capitals",
         rangeResponse({{"Content-Length", "10"}, {"Content-Range", ok}, {"ETag", " \"ABC\" "}}),
         "abc",
         {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The shared expectation is copied per row so one row's xet hash cannot carry into the
        // next.
        RemoteRangeExpectation x = expectation;
        x.xetHash = row.xetHash;
        if (!row.error) {
            EXPECT_NO_THROW(RemoteRangeTransfer::validate(row.response, x));
            continue;
        }
        // repackErrorOf runs the call and returns the RepackError it threw, or nothing;
        // ASSERT_TRUE stops the row before a dereference of an empty result.
        auto error = repackErrorOf([&] { RemoteRangeTransfer::validate(row.response, x); });
        ASSERT_TRUE(error);
        // The description is printed on mismatch so a wrong error is readable in the test log.
        EXPECT_EQ(*error, *row.error) << error->description();
    }
}

// A missing or blank tag gives nothing, as does a weak tag even with a lowercase "w/"; a quoted
// tag is unquoted and lowercased, while a lone quote has no pair to strip and stays as it is. URL
// redaction keeps scheme, user, host, port and path but drops query and fragment; no URL gives
// "<unknown>" and unparseable text "<redacted>".
TEST(RemoteRangeValidation, StrongETagAndRedactedURL) {
    EXPECT_EQ(normalizedStrongETag(std::nullopt), std::nullopt);
    EXPECT_EQ(normalizedStrongETag("  "), std::nullopt);
    EXPECT_EQ(normalizedStrongETag("w/\"x\""), std::nullopt);
    EXPECT_EQ(normalizedStrongETag("\"AbC\""), "abc");
    EXPECT_EQ(normalizedStrongETag("\""), "\"");
    EXPECT_EQ(redactRemoteURL(std::nullopt), "<unknown>");
    EXPECT_EQ(redactRemoteURL("not a url"), "<redacted>");
    EXPECT_EQ(redactRemoteURL("https://u@h:1/a/b?sig=1#f"), "https://u@h:1/a/b");
}

namespace {

// The first request of a ranged download: bytes 0 to 9, identity encoding, and a bearer token only
// when asked for.
HttpRequest rangeRequest(const std::string& url, bool withToken) {
    HttpRequest r;
    r.url = url;
    setHeader(r.headers, "Range", "bytes=0-9");
    setHeader(r.headers, "Accept-Encoding", "identity");
    if (withToken)
        setHeader(r.headers, "Authorization", "Bearer t");
    return r;
}

// A 302 whose URL is the hop's source; the policy reports this URL, redacted, when it refuses a
// hop.
HttpResponse redirectFrom(const std::string& url) {
    HttpResponse r;
    r.status = 302;
    r.url = url;
    return r;
}

} // namespace

TEST(RemoteRedirectRules, RangeCredentialStaysOnTheSourceHostEvenAfterAHopBack) {
    const HttpRequest first = rangeRequest("https://Hub.test/a", true);
    RemoteRedirectPolicy policy(first, 5);
    struct Hop {
        std::string to;
        bool authorization;
    };
    const Hop hops[] = {
        {"HTTPS://hub.TEST/b", true}, {"https://cdn.test/c", false}, {"https://hub.test/d", false}};
    HttpRequest current = first;
    for (const auto& hop : hops) {
        SCOPED_TRACE(hop.to);
        // Mimics what an HTTP client proposes on a redirect, a changed method and a lost Range
        // header, so the checks below prove the policy restores GET, the range and identity
        // encoding.
        HttpRequest proposed = current;
        proposed.url = hop.to;
        proposed.method = "HEAD";
        removeHeader(proposed.headers, "Range");
        // The policy's answer becomes the next hop's base, so any credential it removed stays
        // removed on later hops.
        current = policy.request(redirectFrom(current.url), proposed);
        EXPECT_EQ(current.method, "GET");
        EXPECT_EQ(headerValue(current.headers, "Range"), "bytes=0-9");
        EXPECT_EQ(headerValue(current.headers, "Accept-Encoding"), "identity");
        EXPECT_EQ(headerValue(current.headers, "Authorization").has_value(), hop.authorization);
    }
}

// A limit of 5 lets five redirects through and refuses the sixth, naming the redacted source URL.
TEST(RemoteRedirectRules, RangeRedirectLimitAndScheme) {
    const HttpRequest first = rangeRequest("https://hub.test/a", false);
    RemoteRedirectPolicy policy(first, 5);
    HttpRequest proposed = first;
    proposed.url = "https://hub.test/next";
    for (int i = 0; i < 5; ++i)
        EXPECT_NO_THROW(policy.request(redirectFrom("https://hub.test/x?sig=1"), proposed)) << i;
    auto sixth = repackErrorOf([&] { policy.request(redirectFrom("https://hub.test/x?sig=1"), proposed); });
    ASSERT_TRUE(sixth);
    EXPECT_EQ(*sixth, RepackError(E::RemoteRedirectRejected{"https://hub.test/x", "more than 5 redirects"}));

    // A fresh policy, because the first has used its five hops and would refuse for count before
    // the scheme is checked; a plain-HTTP target is refused and reported redacted.
    RemoteRedirectPolicy plain(first, 5);
    proposed.url = "http://hub.test/next?sig=2";
    auto refused = repackErrorOf([&] { plain.request(redirectFrom(first.url), proposed); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, RepackError(E::RemoteRedirectRejected{"http://hub.test/next",
                                                              "only HTTPS redirects are allowed"}));
}

// The metadata policy answers with an optional instead of throwing: it keeps the first request's
// method even when a 303 proposes GET, puts back the first request's Authorization, and adds
// identity encoding the first request never had.
TEST(RemoteRedirectRules, MetadataRedirectsStayOnTheHostWithTheirMethod) {
    HttpRequest head;
    head.method = "HEAD";
    head.url = "https://hub.test/a";
    setHeader(head.headers, "Authorization", "Bearer t");
    RemoteMetadataRedirectPolicy policy(head, 5);
    HttpRequest proposed = head;
    proposed.method = "GET"; // what a 303 would propose
    removeHeader(proposed.headers, "Authorization");
    proposed.url = "https://HUB.test/b";
    for (int i = 0; i < 5; ++i) {
        auto next = policy.request(proposed);
        ASSERT_TRUE(next) << i;
        EXPECT_EQ(next->method, "HEAD");
        EXPECT_EQ(headerValue(next->headers, "Authorization"), "Bearer t");
        EXPECT_EQ(headerValue(next->headers, "Accept-Encoding"), "identity");
    }
    // With a limit of 5 the sixth proposal yields an empty result.
    EXPECT_FALSE(policy.request(proposed)) << "the sixth redirect is refused";

    struct Row {
        std::string url;
        bool followed;
    };
    // Only HTTPS on the same host is followed; the scheme check ignores case, so "Https" passes
    // while http and ftp fail, and a different host fails.
    const Row rows[] = {{"http://hub.test/b", false},
                        {"https://cdn.test/b", false},
                        {"ftp://hub.test/b", false},
                        {"Https://hub.test/b", true}};
    for (const auto& row : rows) {
        HttpRequest plain;
        plain.method = "HEAD";
        plain.url = "https://hub.test/a";
        RemoteMetadataRedirectPolicy fresh(plain, 5);
        HttpRequest p = plain;
        p.url = row.url;
        // A stale credential in the proposal is removed because the first request carried none.
        setHeader(p.headers, "Authorization", "stale");
        auto next = fresh.request(p);
        EXPECT_EQ(next.has_value(), row.followed) << row.url;
        if (next) {
            EXPECT_FALSE(headerValue(next->headers, "Authorization"))
                << "no credential when the first had none";
        }
    }
}

// Transport timeouts, lost connections, failed connects and DNS failures may be retried, a failed
// secure connection may not; HTTP 503, 408, 429 and 500 may be retried, 501 and 404 may not even
// with a Retry-After; a truncated body may be retried, an over-long body or a cancellation may
// not.
TEST(RemoteRetryRules, ClassifiesTransientFailures) {
    using C = RemoteTransportError::Code;
    // isRetryable takes an exception_ptr, so each error is wrapped before classification.
    auto p = [](auto e) { return std::make_exception_ptr(e); };
    struct Row {
        std::exception_ptr error;
        bool retryable;
    };
    const Row rows[] = {
        {p(RemoteTransportError(C::timedOut, "")), true},
        {p(RemoteTransportError(C::networkConnectionLost, "")), true},
        {p(RemoteTransportError(C::cannotConnectToHost, "")), true},
        {p(RemoteTransportError(C::dnsLookupFailed, "")), true},
        {p(RemoteTransportError(C::secureConnectionFailed, "")), false},
        {p(RepackError(E::RemoteHTTPStatus{"u", 503})), true},
        {p(RepackError(E::RemoteHTTPResponse{"u", 408, std::nullopt})), true},
        {p(RepackError(E::RemoteHTTPResponse{"u", 429, "1"})), true},
        {p(RepackError(E::RemoteHTTPResponse{"u", 500, std::nullopt})), true},
        {p(RepackError(E::RemoteHTTPResponse{"u", 501, std::nullopt})), false},
        {p(RepackError(E::RemoteHTTPResponse{"u", 404, "1"})), false},
        {p(RepackError(E::RemoteBodyTruncated{"f", 2, 1})), true},
        {p(RepackError(E::RemoteBodyExceeded{"f", 2, 3})), false},
        {p(CancellationError()), false},
    };
    for (size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(RemoteRetryPolicy::isRetryable(rows[i].error), rows[i].retryable) << "row " << i;
}

TEST(RemoteRetryRules, ParsesRetryAfter) {
    // A fixed instant at noon, so the date rows give exact second counts relative to it.
    const auto now = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1} + 12h;
    struct Row {
        std::string value;
        uint64_t ns;
    };
    // Whitespace and CRLF around the value are trimmed, a leading "+" and "-0" are accepted,
    // seconds become nanoseconds ("+5" gives 5000000000), a value too large saturates at
    // UINT64_MAX, and the three HTTP-date forms of the HTTP standard are read, with past dates
    // giving 0.
    const Row rows[] = {
        {" 120\r\n", 120000000000ull},
        {"+5", 5000000000ull},
        {"-0", 0},
        {"18446744073709551615", UINT64_MAX},
        {"Thu, 01 Jan 2026 12:00:30 GMT", 30000000000ull},
        {"Thursday, 01-Jan-26 12:01:00 GMT", 60000000000ull},
        {"Thu Jan  1 12:00:02 2026", 2000000000ull},
        {"Wed, 31 Dec 2025 12:00:00 GMT", 0},
    };
    for (const auto& row : rows)
        EXPECT_EQ(parseRetryAfterNs(row.value, now), row.ns) << row.value;
    // Words, negatives, fractions, impossible days and empty text are refused; the input is padded
    // but the error quotes the trimmed value.
    for (std::string bad : {"soon", "-5", "1.5", "Thu, 32 Jan 2026 12:00:00 GMT", ""}) {
        auto error = repackErrorOf([&] { parseRetryAfterNs(" " + bad + " ", now); });
        ASSERT_TRUE(error) << bad;
        EXPECT_EQ(*error, RepackError(E::RemoteProtocolInvalid{"invalid Retry-After " + bad}));
    }
}

TEST(RemoteRetryRules, RetryAfterIsCappedAndNeverShortensTheLocalWait) {
    const RemoteRetryPolicy policy;
    const auto now = std::chrono::system_clock::now();
    auto with = [](std::optional<std::string> retryAfter) {
        return std::make_exception_ptr(RepackError(E::RemoteHTTPResponse{"u", 503, std::move(retryAfter)}));
    };
    // The server value wins when longer than the local wait, up to exactly 3600 s; "0" leaves the
    // local 1.2 s; with no header the UINT64_MAX local wait is limited to maxServerDelayNs.
    EXPECT_EQ(policy.retryDelayNs(with("3600"), 1000, now), 3600000000000ull);
    EXPECT_EQ(policy.retryDelayNs(with("0"), 1200000000, now), 1200000000u);
    EXPECT_EQ(policy.retryDelayNs(with(std::nullopt), UINT64_MAX, now), policy.maxServerDelayNs);
    // Anything past 3600 s is an error carrying the raw value and the 3600 s limit, not a silently
    // capped wait.
    for (std::string tooLong : {"3601", "18446744073709551615"}) {
        auto error = repackErrorOf([&] { policy.retryDelayNs(with(tooLong), 0, now); });
        ASSERT_TRUE(error) << tooLong;
        EXPECT_EQ(*error, RepackError(E::RemoteRetryDelayExceeded{tooLong, 3600})) << error->description();
    }
}

namespace {

// A scripted clock: fixed jitter, recorded sleeps.
struct ScriptedClock {
    // Every requested sleep in nanoseconds, in order; nothing actually waits.
    std::vector<uint64_t> sleeps;
    // Counts jitter draws, so a test can prove no jitter was drawn when no wait happens.
    int jitterCalls = 0;
    RemoteRetryClock clock() {
        RemoteRetryClock c;
        // Time is pinned at the clock epoch and jitter is always 7 ns, so each recorded sleep is
        // the exact backoff plus 7.
        c.now = [] { return std::chrono::system_clock::time_point{}; };
        c.jitter = [this] {
            ++jitterCalls;
            return uint64_t{7};
        };
        // The lambdas capture this, so the ScriptedClock must outlive the clock it hands out; the
        // stop token is ignored.
        c.sleeper = [this](uint64_t ns, std::stop_token) { sleeps.push_back(ns); };
        return c;
    }
};

} // namespace

// The default policy makes four calls and sleeps three times, 1 s, 2 s and 4 s, each plus the 7 ns
// jitter; the error of the last call (received 4) is the one thrown.
TEST(RemoteRetryRules, DoublingScheduleWithAuditRecords) {
    ScriptedClock script;
    RepackAudit audit;
    int calls = 0;
    auto error = repackErrorOf([&] {
        withRemoteRetries(RemoteRetryPolicy{}, "resolveFileInfo:x", &audit, script.clock(), {}, [&]() -> int {
            ++calls;
            throw RepackError(E::RemoteBodyTruncated{"x", 2, static_cast<uint64_t>(calls)});
        });
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, RepackError(E::RemoteBodyTruncated{"x", 2, 4})) << "the last error is thrown";
    EXPECT_EQ(calls, 4);
    EXPECT_EQ(script.sleeps, (std::vector<uint64_t>{1000000007, 2000000007, 4000000007}));
    // One audit record per retry, holding the label, the attempt number and the error's
    // description; the third record belongs to attempt 3, whose body reported 3 bytes received.
    ASSERT_EQ(audit.remoteRetries.size(), 3u);
    EXPECT_EQ(audit.remoteRangeRetries, 3u);
    EXPECT_EQ(audit.remoteRetries[2],
              (RepackAudit::RemoteRetryRecord{"resolveFileInfo:x", 3,
                                              "remote body for x was truncated: expected 2, received 3"}));

    // The doubling stops at the cap.
    ScriptedClock capped;
    calls = 0;
    // Six attempts give five sleeps: 5 s, 10 s, then 20 s is cut to the 16 s ceiling and stays
    // there, each plus 7 ns; a null audit is accepted.
    RemoteRetryPolicy policy{6, 5000000000, 16000000000, 3600000000000};
    EXPECT_THROW(withRemoteRetries(policy, "l", nullptr, capped.clock(), {},
                                   [&]() -> int {
                                       throw RepackError(E::RemoteHTTPStatus{"u", 503});
                                   }),
                 RepackError);
    EXPECT_EQ(capped.sleeps,
              (std::vector<uint64_t>{5000000007, 10000000007, 16000000007, 16000000007, 16000000007}));
}

TEST(RemoteRetryRules, FinalFailuresEndAtOnce) {
    struct Row {
        const char* what;
        RemoteRetryPolicy policy;
        std::function<int()> op;
        int expectedCalls;
        size_t expectedSleeps;
    };
    // One counter shared by the row lambdas, reset before each row.
    int calls = 0;
    // Every row ends after one call with no sleep and no audit record: zero attempts still runs
    // the operation once, 404 and 501 are final, and a Retry-After over 3600 s throws at once
    // instead of waiting.
    const Row rows[] = {
        {"attempts 0 runs once", RemoteRetryPolicy{0},
         [&]() -> int {
             ++calls;
             throw RepackError(E::RemoteHTTPStatus{"u", 503});
         },
         1, 0},
        {"404 is final", RemoteRetryPolicy{},
         [&]() -> int {
             ++calls;
             throw RepackError(E::RemoteHTTPResponse{"u", 404, "1"});
         },
         1, 0},
        {"501 is final", RemoteRetryPolicy{},
         [&]() -> int {
             ++calls;
             throw RepackError(E::RemoteHTTPResponse{"u", 501, std::nullopt});
         },
         1, 0},
        {"over-long Retry-After ends the loop", RemoteRetryPolicy{},
         [&]() -> int {
             ++calls;
             throw RepackError(E::RemoteHTTPResponse{"u", 429, "3601"});
         },
         1, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ScriptedClock script;
        RepackAudit audit;
        calls = 0;
        EXPECT_THROW(withRemoteRetries(row.policy, "l", &audit, script.clock(), {}, row.op), RepackError);
        EXPECT_EQ(calls, row.expectedCalls);
        EXPECT_EQ(script.sleeps.size(), row.expectedSleeps);
        EXPECT_TRUE(audit.remoteRetries.empty());
    }

    // No backoff: no waits and no jitter drawn; success on the third attempt.
    ScriptedClock script;
    calls = 0;
    // A zero base delay retries without sleeping or drawing jitter; the third call succeeds and
    // its value is returned.
    int result = withRemoteRetries(RemoteRetryPolicy{4, 0}, "l", nullptr, script.clock(), {}, [&] {
        if (++calls < 3)
            throw RemoteTransportError(RemoteTransportError::Code::timedOut, "t");
        return 42;
    });
    EXPECT_EQ(result, 42);
    EXPECT_TRUE(script.sleeps.empty());
    EXPECT_EQ(script.jitterCalls, 0);

    // Retry-After beyond the local wait sets it.
    ScriptedClock server;
    calls = 0;
    // A 120 s Retry-After beats the local 1 s wait and is slept exactly, with no jitter added to
    // the server value.
    withRemoteRetries(RemoteRetryPolicy{}, "l", nullptr, server.clock(), {}, [&] {
        if (++calls == 1)
            throw RepackError(E::RemoteHTTPResponse{"u", 503, " 120 "});
        return 0;
    });
    EXPECT_EQ(server.sleeps, std::vector<uint64_t>{120000000000ull});
}

TEST(RemoteRetryRules, CancellationStopsEveryAttempt) {
    std::stop_source source;
    // Stop is requested before the call, so the operation never runs.
    source.request_stop();
    int calls = 0;
    ScriptedClock script;
    EXPECT_THROW(withRemoteRetries(RemoteRetryPolicy{}, "l", nullptr, script.clock(), source.get_token(),
                                   [&] { return ++calls; }),
                 CancellationError);
    EXPECT_EQ(calls, 0);

    // Cancelled during the wait of the real sleeper: it returns early with the cancellation.
    std::stop_source later;
    RemoteRetryClock clock = RemoteRetryClock::system();
    // Stops the token after 20 ms while the real sleeper waits on a one-hour backoff; the sleeper
    // must wake early and the loop throw CancellationError, or the test would hang; the jthread
    // joins at scope end.
    std::jthread canceller([&] {
        std::this_thread::sleep_for(20ms);
        later.request_stop();
    });
    EXPECT_THROW(withRemoteRetries(RemoteRetryPolicy{4, 3600000000000ull}, "l", nullptr, clock,
                                   later.get_token(),
                                   [&]() -> int {
                                       throw RepackError(E::RemoteHTTPStatus{"u", 503});
                                   }),
                 CancellationError);
}

TEST(HubClientRules, FileURLsAndTheirRefusals) {
    HuggingFaceRemoteSource source;
    source.baseURL = "https://hub.test";
    source.requestedRevision = "rev";
    struct Row {
        std::string repo, file, url;
    };
    // A leading slash and doubled slashes in repo or file collapse, slashes inside the file name
    // stay path separators, and spaces are percent-encoded.
    const Row good[] = {
        {"a/b", "sub/dir/file.bin", "https://hub.test/a/b/resolve/rev/sub/dir/file.bin"},
        {"a//b", "sub//file", "https://hub.test/a/b/resolve/rev/sub/file"},
        {"/a/b", "name with space", "https://hub.test/a/b/resolve/rev/name%20with%20space"},
    };
    for (const auto& row : good) {
        source.repoID = row.repo;
        EXPECT_EQ(source.fileURL(row.file), row.url);
    }
    // pinned gives a copy with the revision replaced by the commit; the repo here is still "/a/b"
    // from the last row and normalises to "a/b".
    EXPECT_EQ(source.pinned("c0ffee").fileURL("f"), "https://hub.test/a/b/resolve/c0ffee/f");
    // A repo id must be exactly two segments, and a segment starting with ".." is refused.
    for (std::string repo : {"a/b/c", "a", "a/..b"}) {
        source.repoID = repo;
        EXPECT_EQ(repackErrorOf([&] { source.fileURL("f"); }),
                  RepackError(E::ConfigurationInvalid{"invalid repo id " + repo}));
    }
    source.repoID = "a/b";
    // Empty names, leading slashes, ".." segments and query or fragment marks are refused.
    for (std::string file : {"", "/file", "a/../b", "file?x", "file#x"})
        EXPECT_EQ(repackErrorOf([&] { source.fileURL(file); }),
                  RepackError(E::ConfigurationInvalid{"invalid remote filename " + file}));
}

TEST(HubClientRules, TokenGoesToTheHubHostOnly) {
    HuggingFaceRemoteSource source;
    source.baseURL = "https://hub.test:8443";
    struct Row {
        std::optional<std::string> token;
        std::string url;
        std::optional<std::string> authorization;
    };
    // The token goes only to the hub host, but the port is not compared; the host comparison is
    // case-sensitive, so "HUB.test" gets nothing; an empty token still sends "Bearer ", while no
    // token sends no header; identity encoding is set for every URL.
    const Row rows[] = {
        {"secret", "https://hub.test:8443/a", "Bearer secret"},
        {"secret", "https://hub.test/a", "Bearer secret"},
        {"secret", "https://HUB.test/a", std::nullopt},
        {"secret", "https://cdn.test/a", std::nullopt},
        {"", "https://hub.test/a", "Bearer "},
        {std::nullopt, "https://hub.test/a", std::nullopt},
    };
    for (const auto& row : rows) {
        source.token = row.token;
        HttpRequest request;
        request.url = row.url;
        source.applyHeaders(request);
        EXPECT_EQ(headerValue(request.headers, "Authorization"), row.authorization) << row.url;
        EXPECT_EQ(headerValue(request.headers, "Accept-Encoding"), "identity");
    }
}

TEST(HubClientRules, CommitMustBeAFullHexadecimalHash) {
    // Exactly 40 hexadecimal characters in either case; 39 or 41 characters, or any non-hex
    // character such as "g" or a path, are refused.
    EXPECT_TRUE(isFullCommitHash("0123456789abcdef0123456789ABCDEF01234567"));
    EXPECT_FALSE(isFullCommitHash("0123456789abcdef0123456789abcdef0123456"));
    EXPECT_FALSE(isFullCommitHash("0123456789abcdef0123456789abcdef012345678"));
    EXPECT_FALSE(isFullCommitHash("../../../../../../../../../../../evil/x/"));
    EXPECT_FALSE(isFullCommitHash("0123456789abcdef0123456789abcdef0123456g"));
}
