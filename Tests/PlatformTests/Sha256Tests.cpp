/*
 * Checks Sha256 against fixed message and digest pairs, both one-shot through hex and streamed
 * through update in pieces. It also checks that a digest can be read mid-stream and that copies
 * and assignments carry the state and then diverge independently. The last test pins the hex
 * formatting and compares a random 200000-byte input fed in uneven pieces with the one-shot
 * digest.
 */
#include "Platform/Sha256.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using morva::Sha256;

TEST(Sha256, StandardVectors) {
    struct Row {
        std::string message;
        const char* digest;
    } rows[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(Sha256::hex(row.message), row.digest) << row.message.size();
        Sha256 pieces;
        // 4099 is 64 × 64 + 3, so piece boundaries fall inside 64-byte blocks rather than on them;
        // the empty message makes no update at all.
        for (size_t i = 0; i < row.message.size(); i += 4099)
            pieces.update(std::string_view(row.message).substr(i, 4099));
        EXPECT_EQ(pieces.hexDigest(), row.digest) << row.message.size();
    }
}

TEST(Sha256, DigestLeavesTheStreamRunningAndCopiesDivergeIndependently) {
    Sha256 a;
    a.update(std::string_view("ab"));
    // Taking a digest does not finish the stream: later updates continue from ab.
    EXPECT_EQ(a.hexDigest(), Sha256::hex(std::string_view("ab")));
    Sha256 b = a;
    a.update(std::string_view("c"));
    b.update(std::string_view("x"));
    EXPECT_EQ(a.hexDigest(), Sha256::hex(std::string_view("abc")));
    EXPECT_EQ(b.hexDigest(), Sha256::hex(std::string_view("abx")));
    b = a;
    EXPECT_EQ(b.hexDigest(), a.hexDigest());
    // A null pointer with length zero adds nothing.
    a.update(nullptr, 0);
    EXPECT_EQ(a.hexDigest(), Sha256::hex(std::string_view("abc")));
}

TEST(Sha256, HexKeepsLeadingZerosAndIsLowerCase) {
    Sha256::Digest d{};
    d[0] = 0x0a;
    d[31] = 0xF0;
    std::string text = Sha256::toHex(d);
    ASSERT_EQ(text.size(), 64u);
    EXPECT_EQ(text.substr(0, 2), "0a");
    EXPECT_EQ(text.substr(62), "f0");
    // Random bytes fed in random-sized pieces equal the one-shot digest.
    std::mt19937 rng(7);
    std::vector<uint8_t> data(200000);
    for (auto& b : data)
        b = static_cast<uint8_t>(rng());
    Sha256 s;
    for (size_t i = 0; i < data.size();) {
        // Pieces range from 0 to 69999 bytes, so empty updates occur too, and the last piece is
        // clipped to what remains.
        size_t n = std::min<size_t>(rng() % 70000, data.size() - i);
        s.update(data.data() + i, n);
        i += n;
    }
    EXPECT_EQ(s.hexDigest(), Sha256::hex(data));
}
