/*
 * Checks that each of RepackError's 41 cases renders its fixed message through description() and
 * what(). The table follows the order of the Case variant, and its size is tied to that variant.
 * Further tests cover a missing Retry-After, the capped and escaped name sample, and case access
 * through is and as, equality and catching as std::exception.
 */
#include "MorvaEngineRepack/Core/Workflow/RepackError.hpp"

#include <gtest/gtest.h>

#include <set>

using morva::RepackError;
using E = RepackError;

TEST(RepackError, EveryCaseRendersItsMessage) {
    // The path mixes a space, quotes and a non-ASCII letter; the last check shows such paths are
    // inserted verbatim, with no quoting or escaping.
    const std::string odd = "/tmp/a b/\"q\"/é";
    struct Row {
        RepackError error;
        std::string message;
    };
    // Row i must be the case at variant index i. An empty override sample renders as [], a
    // negative count is printed signed, and the largest uint64_t value is printed in full.
    const Row rows[] = {
        {E::FileOpenFailed{"/p", 2}, "open(/p) failed: errno 2"},
        {E::FileStatFailed{"/p", 22}, "fstat(/p) failed: errno 22"},
        {E::FtruncateFailed{"/p", 27}, "ftruncate(/p) failed: errno 27"},
        {E::PwriteShort{"/p", 16, 10, 28}, "pwrite(/p) short: expected 16, wrote 10, errno 28"},
        {E::PreadShort{"/p", 16, 10, 0}, "pread(/p) short: expected 16, got 10, errno 0"},
        {E::MmapFailed{"/p", 22}, "mmap(/p) failed: errno 22"},
        {E::RenameFailed{"/a", "/b", 18}, "rename(/a -> /b) failed: errno 18"},
        {E::FsyncFailed{"/p", 5}, "fsync(/p) failed: errno 5"},
        {E::MkdirFailed{"/p", 17}, "mkdir(/p) failed: errno 17"},
        {E::InstallBusy{"/o.lock"}, "another installer holds /o.lock"},
        {E::InstallPathUnsafe{"/t", "why"}, "unsafe installer path /t: why"},
        {E::InstallStateMissing{"/o"}, "no resumable install state exists for /o"},
        {E::InstallStateCorrupt{"/r", "bad"}, "install state at /r is corrupt: bad"},
        {E::InstallStateIncompatible{"rev"}, "install state is incompatible: rev"},
        {E::PromotionUnsupported{"/a", 22}, "atomic directory promotion is unsupported for /a: errno 22"},
        {E::SafetensorsHeaderTooLarge{"/s", 18446744073709551615ull},
         "safetensors header at /s size 18446744073709551615 exceeds bound"},
        {E::SafetensorsHeaderInvalid{"/s", "d"}, "safetensors header at /s invalid: d"},
        {E::SafetensorsUnknownDtype{"/s", "F8"}, "safetensors at /s has unsupported dtype F8"},
        {E::SafetensorsTensorOutOfRange{"/s", "t.w", 10, 9},
         "safetensors /s: tensor t.w ends at 10, file size 9"},
        {E::IndexJsonInvalid{"/i", "d"}, "index.json /i invalid: d"},
        {E::ConfigJsonInvalid{"/c", "d"}, "config.json /c invalid: d"},
        {E::QuantOverrideCountMismatch{3, -1, {}},
         "config.json quantization overrides: expected 3, got -1; sample=[]"},
        {E::MissingTensor{"n"}, "expected tensor missing: n"},
        {E::UnknownTensorPrefix{"n"}, "unknown tensor prefix: n"},
        {E::MissingScalesCompanion{"n"}, "quantized tensor n missing .scales companion"},
        {E::MissingBiasesCompanion{"n"}, "quantized tensor n missing .biases companion"},
        {E::ShapeMismatch{"n", "d"}, "shape mismatch for n: d"},
        {E::DtypeMismatch{"n", "d"}, "dtype mismatch for n: d"},
        {E::SourceFingerprintRejected{"/idx", "abc"}, "source fingerprint abc for /idx is not in known set"},
        {E::RemoteProtocolInvalid{"d"}, "remote protocol invalid: d"},
        {E::RemoteHTTPStatus{"https://h/x", 404}, "remote HTTP 404: https://h/x"},
        {E::RemoteHTTPResponse{"https://h/x", 429, "12"}, "remote HTTP 429: https://h/x, Retry-After 12"},
        {E::RemoteBodyTruncated{"/f", 10, 4}, "remote body for /f was truncated: expected 10, received 4"},
        {E::RemoteBodyExceeded{"/f", 10, 11}, "remote body for /f exceeded 10 bytes at 11 bytes"},
        {E::RemoteRedirectRejected{"https://h", "d"}, "remote redirect rejected for https://h: d"},
        {E::RemoteRetryDelayExceeded{"999", 60}, "remote Retry-After 999 exceeds 60-second cap"},
        {E::RemoteFileTooLarge{"/f", 9, 8}, "remote file /f size 9 exceeds cap 8"},
        {E::DiskSpaceInsufficient{"/d", 5, 4}, "insufficient disk space for /d: required 5, available 4"},
        {E::ScratchExceeded{1048576, 1048575}, "resident index size 1048576 exceeds limit 1048575"},
        {E::TestHookStop{"copy"}, "test hook stop at stage copy"},
        {E::ConfigurationInvalid{"x"}, "configuration invalid: x"},
    };
    // Tying the row count to the variant's size makes any newly added case without a row fail here
    // before the loop runs.
    ASSERT_EQ(std::size(rows), std::variant_size_v<RepackError::Case>);
    std::set<size_t> seen;
    for (size_t i = 0; i < std::size(rows); ++i) {
        // caseIndex is the case's position in the variant, so a row out of place fails here even
        // when its message matches.
        EXPECT_EQ(rows[i].error.caseIndex(), i) << "rows follow declaration order";
        seen.insert(rows[i].error.caseIndex());
        EXPECT_EQ(rows[i].error.description(), rows[i].message);
        // what() must give the same text as description(), so callers that catch std::exception
        // see the full message.
        EXPECT_STREQ(rows[i].error.what(), rows[i].message.c_str());
    }
    // 41 distinct indices show that no case is covered twice and none is skipped.
    EXPECT_EQ(seen.size(), 41u);
    // A negative errno is printed as a signed number, with nothing added around the path.
    EXPECT_EQ(RepackError(E::FileOpenFailed{odd, -4}).description(), "open(" + odd + ") failed: errno -4");
}

TEST(RepackError, ResponseWithoutRetryAfterReadsLikeStatus) {
    // With no Retry-After value, the response case reads exactly like the plain status case, with
    // no trailing comma.
    EXPECT_EQ(RepackError(E::RemoteHTTPResponse{"u", 503, std::nullopt}).description(),
              RepackError(E::RemoteHTTPStatus{"u", 503}).description());
    // The Retry-After text is copied as received, so a date form appears unchanged after
    // "Retry-After ".
    EXPECT_EQ(RepackError(E::RemoteHTTPResponse{"u", 503, "Wed, 21 Oct 2026 07:28:00 GMT"}).description(),
              "remote HTTP 503: u, Retry-After Wed, 21 Oct 2026 07:28:00 GMT");
}

TEST(RepackError, SampleShowsFiveEscapedNamesAtMost) {
    RepackError seven(E::QuantOverrideCountMismatch{7, 6, {"a", "b\"q", "c\\d", "d", "e", "f", "g"}});
    EXPECT_EQ(
        seven.description(),
        R"(config.json quantization overrides: expected 7, got 6; sample=["a", "b\"q", "c\\d", "d", "e"])");
}

TEST(RepackError, CasesAndPayloadsAreComparable) {
    // as<T> gives a pointer to the payload when T is the held case and nullptr otherwise; ==
    // compares both the case and every payload field.
    RepackError a(E::PreadShort{"/p", 16, 10, 0});
    EXPECT_TRUE(a.is<E::PreadShort>());
    EXPECT_EQ(a.as<E::PreadShort>()->got, 10);
    EXPECT_EQ(a.as<E::PwriteShort>(), nullptr);
    EXPECT_EQ(a, RepackError(E::PreadShort{"/p", 16, 10, 0}));
    EXPECT_FALSE(a == RepackError(E::PreadShort{"/p", 16, 11, 0}));
    // Equal payloads under different cases still compare unequal.
    EXPECT_FALSE(RepackError(E::MissingTensor{"n"}) == RepackError(E::UnknownTensorPrefix{"n"}));
    // RepackError can be caught as std::exception, and what() then gives the rendered message.
    try {
        throw RepackError(E::ConfigurationInvalid{"x"});
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "configuration invalid: x");
    }
}
