/*
 * Tests the incremental SHA-256 stream and the table that maps a source's index digest to a model
 * ID. The stream may be fed in any split, finalized more than once, and copied into an independent
 * stream. The fingerprint lookup is an exact text match against either the built-in table, which
 * holds one pinned source, or a table the caller passes in.
 */
#include "MorvaEngineRepack/Core/Verification/Sha256Stream.hpp"
#include "MorvaEngineRepack/Core/Verification/SourceFingerprint.hpp"
#include "MorvaEngineRepack/Core/Verification/SupportedSourcePin.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace morva;

TEST(Sha256Stream, EmptyAndKnownMessages) {
    // A stream given no input finalizes to the digest of the empty message.
    EXPECT_EQ(Sha256Stream().finalizeHexString(),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    Sha256Stream s;
    s.update(std::string_view("a"));
    // An empty update leaves the state unchanged, so the three pieces hash like one three-byte
    // message.
    s.update(std::string_view(""));
    s.update(std::string_view("bc"));
    EXPECT_EQ(s.finalizeHexString(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Finalizing reads the state without consuming it, so repeated calls agree.
    EXPECT_EQ(s.finalizeHexString(), s.finalizeHexString()) << "finalizing does not change the stream";
}

TEST(Sha256Stream, PiecesOf64KiBEqualTheWholeAndCopiesAreIndependent) {
    // Five full 64 KiB pieces plus a 123-byte tail, so the last piece is partial.
    std::vector<uint8_t> data(5 * 65536 + 123);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    Sha256Stream whole, pieces;
    whole.update(data);
    for (size_t i = 0; i < data.size(); i += 65536)
        pieces.update(std::span(data).subspan(i, std::min<size_t>(65536, data.size() - i)));
    EXPECT_EQ(whole.finalizeHexString(), pieces.finalizeHexString());

    // The copy carries the whole state; updating it must leave the original's digest as before.
    Sha256Stream copy = whole;
    copy.update(std::string_view("x"));
    EXPECT_NE(copy.finalizeHexString(), whole.finalizeHexString());
    EXPECT_EQ(whole.finalizeHexString(), pieces.finalizeHexString());
}

TEST(SourceFingerprint, TheOneEntryIsThePinnedSource) {
    const auto& table = SourceFingerprint::knownFingerprints();
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table.begin()->first, "mlx-community/gemma-4-26b-a4b-it-4bit");
    EXPECT_EQ(table.begin()->second, SupportedSourcePin::indexSha256);
    EXPECT_EQ(SupportedSourcePin::indexSha256.size(), 64u);
    EXPECT_EQ(SupportedSourcePin::revision.size(), 40u);
    // The pinned digest is lowercase hexadecimal, the form the exact-match lookup needs.
    for (char c : SupportedSourcePin::indexSha256)
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    EXPECT_EQ(SourceFingerprint::modelID(std::string(SupportedSourcePin::indexSha256)),
              std::optional<std::string>("mlx-community/gemma-4-26b-a4b-it-4bit"));
}

TEST(SourceFingerprint, MatchesOnlyTheExactDigestText) {
    const std::string digest = Sha256Stream().finalizeHexString();
    // Passing a table explicitly tests matching without depending on the built-in entry.
    SourceFingerprint::Table table = {{"owner/model", digest}, {"other/model", std::string(64, 'a')}};
    EXPECT_EQ(SourceFingerprint::modelID(digest, table), std::optional<std::string>("owner/model"));
    std::string upper = digest;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // Uppercase, a "sha256:" prefix, surrounding whitespace and the empty string all fail to
    // match.
    for (const std::string& near : {upper, "sha256:" + digest, " " + digest, digest + "\n", std::string()})
        EXPECT_EQ(SourceFingerprint::modelID(near, table), std::nullopt) << near;
}
