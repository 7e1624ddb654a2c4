/*
 * Checks the unicode helpers: UTF-8 validation, writing and repair, NFC and NFD normalization,
 * full lowercasing, grapheme cluster splitting, canonical equality and ordering, per-scalar
 * letter, number and white space tests, and trimming. Tables pair each input with its expected
 * result, and grapheme clusters are also checked to point into the input text rather than into
 * copies.
 */
#include "Platform/Unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace u = morva::unicode;

TEST(Unicode, Utf8Validation) {
    struct Row {
        std::string text;
        bool valid;
    } rows[] = {
        {"plain", true},
        {"é€😀", true},
        {"\xc3", false},
        {"\xc0\xaf", false},
        {"\xed\xa0\x80", false},
        {"\xf4\x90\x80\x80", false},
        {std::string("a\0b", 3), true},
    };
    // The embedded zero byte row shows validation covers the full length, not just up to the first
    // zero byte.
    for (const auto& r : rows)
        EXPECT_EQ(u::isValidUtf8(r.text), r.valid) << r.text;
}

TEST(Unicode, NormalizationAndFullLowercase) {
    // nfc composes the base letter and combining mark into one scalar, and nfd splits it back into
    // the two.
    EXPECT_EQ(u::nfc("e\xcc\x81"), "\xc3\xa9");
    EXPECT_EQ(u::nfd("\xc3\xa9"), "e\xcc\x81");
    // Lowercasing reaches beyond ASCII: the two-byte capital maps to its two-byte small form.
    EXPECT_EQ(u::lowercased("ABC\xc3\x89"), "abc\xc3\xa9");
    // Full mapping: İ (U+0130) lowers to i + combining dot above outside Turkish locales.
    EXPECT_EQ(u::lowercased("\xc4\xb0"), "i\xcc\x87");
}

TEST(Unicode, GraphemeClustersAreViewsIntoTheText) {
    struct Row {
        const char* name;
        std::string text;
        std::vector<std::string> clusters;
    } rows[] = {
        {"empty", "", {}},
        {"ascii", "ab c", {"a", "b", " ", "c"}},
        {"crlf is one character", "a\r\nb\n\r", {"a", "\r\n", "b", "\n", "\r"}},
        {"combining mark joins its base", "e\xcc\x81x", {"e\xcc\x81", "x"}},
        {"two combining marks", "a\xcc\x81\xcc\xa3!", {"a\xcc\x81\xcc\xa3", "!"}},
        {"zwj family",
         "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7.",
         {"\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7", "."}},
        {"skin tone modifier", "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", {"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd"}},
        {"two flags",
         "\xf0\x9f\x87\xab\xf0\x9f\x87\xb7\xf0\x9f\x87\xba\xf0\x9f\x87\xb8",
         {"\xf0\x9f\x87\xab\xf0\x9f\x87\xb7", "\xf0\x9f\x87\xba\xf0\x9f\x87\xb8"}},
        {"hangul jamo syllable",
         "\xe1\x84\x80\xe1\x85\xa1\xe1\x86\xa8",
         {"\xe1\x84\x80\xe1\x85\xa1\xe1\x86\xa8"}},
        {"crlf in mixed text", "\xc3\xa9\r\n", {"\xc3\xa9", "\r\n"}},
        {"malformed bytes stand alone",
         "a\xff"
         "b",
         {"a", "\xff", "b"}},
    };
    // graphemeClusters returns pieces that point into r.text, so r.text must outlive them; the two
    // pointer checks confirm each piece lies inside the text's bytes.
    for (const auto& r : rows) {
        const auto clusters = u::graphemeClusters(r.text);
        ASSERT_EQ(clusters.size(), r.clusters.size()) << r.name;
        for (size_t i = 0; i < clusters.size(); ++i) {
            EXPECT_EQ(clusters[i], r.clusters[i]) << r.name << " #" << i;
            EXPECT_GE(clusters[i].data(), r.text.data()) << r.name;
            EXPECT_LE(clusters[i].data() + clusters[i].size(), r.text.data() + r.text.size()) << r.name;
        }
        // graphemeCount agrees with the cluster count on every row, including 0 for the empty
        // text.
        EXPECT_EQ(u::graphemeCount(r.text), r.clusters.size()) << r.name;
    }
}

TEST(Unicode, CanonicalEquivalence) {
    struct Row {
        std::string a, b;
        bool equal;
    } rows[] = {
        {"abc", "abc", true},
        {"abc", "abd", false},
        {"\xc3\xa9", "e\xcc\x81", true},                  // precomposed vs decomposed
        {"\xc3\x85", "\xe2\x84\xab", true},               // Å vs ANGSTROM SIGN
        {"a\xcc\x81\xcc\xa3", "a\xcc\xa3\xcc\x81", true}, // marks in either order
        {"e", "\xc3\xa9", false},
        {"\xef\xac\x81", "fi", false}, // compatibility only, not canonical
        {"\xed\x9e\xa3", "\xe1\x84\x92\xe1\x85\xb5\xe1\x87\x82", true},
        {"\xea\xb0\x80", "\xe1\x84\x80\xe1\x85\xa1", true}, // Hangul syllable vs jamo
    };
    for (const auto& r : rows) {
        EXPECT_EQ(u::canonicallyEqual(r.a, r.b), r.equal) << r.a << " / " << r.b;
        EXPECT_EQ(u::canonicalCompare(r.a, r.b) == 0, r.equal) << r.a << " / " << r.b;
        // Swapping the arguments must exactly negate the result, not merely flip its sign.
        EXPECT_EQ(u::canonicalCompare(r.a, r.b), -u::canonicalCompare(r.b, r.a)) << r.a << " / " << r.b;
    }
    // The order is by scalar values of the composed forms.
    EXPECT_LT(u::canonicalCompare("$", "-"), 0);
    // Z sorts before _ because the comparison follows scalar values, with no case or alphabet
    // ordering.
    EXPECT_LT(u::canonicalCompare("Z", "_"), 0);
    EXPECT_LT(u::canonicalCompare("z", "e\xcc\x81"), 0); // U+00E9 sorts after z
    // The decomposed side is compared in its composed form, which orders it before the second
    // string.
    EXPECT_LT(u::canonicalCompare("e\xcc\x81", "\xc3\xaa"), 0);
}

TEST(Unicode, PropertiesOfTheFirstScalar) {
    struct Row {
        std::string character;
        bool letter, number, whitespace;
    } rows[] = {
        {"a", true, false, false},
        {"Z", true, false, false},
        {"\xd0\x96", true, false, false},     // Ж
        {"\xe4\xb8\xad", true, false, false}, // 中
        {"e\xcc\x81", true, false, false},    // judged by e
        {"7", false, true, false},
        {"\xd9\xa3", false, true, false},    // ARABIC-INDIC DIGIT THREE
        {"\xc2\xbd", false, true, false},    // ½
        {"\xe2\x85\xab", true, true, false}, // ROMAN NUMERAL TWELVE: a letter and a number
        {" ", false, false, true},
        {"\t", false, false, true},
        {"\r\n", false, false, true},
        {"\xc2\xa0", false, false, true},      // NO-BREAK SPACE
        {"\xe3\x80\x80", false, false, true},  // IDEOGRAPHIC SPACE
        {"\xe2\x80\xa8", false, false, true},  // LINE SEPARATOR
        {"\xe2\x80\x8b", false, false, false}, // ZERO WIDTH SPACE is not White_Space
        {"_", false, false, false},
        {"\xf0\x9f\x98\x80", false, false, false}, // 😀
        {"", false, false, false},
        {"\xff", false, false, false},
    };
    // Only the first scalar is judged: the combining mark and the LF after CR are ignored, and
    // empty or malformed input is none of the three.
    for (const auto& r : rows) {
        EXPECT_EQ(u::isLetter(r.character), r.letter) << r.character;
        EXPECT_EQ(u::isNumber(r.character), r.number) << r.character;
        EXPECT_EQ(u::isWhitespace(r.character), r.whitespace) << r.character;
    }
}

TEST(Unicode, TrimmingWhiteSpaceAtBothEnds) {
    struct Row {
        std::string text, trimmed;
    } rows[] = {
        {"", ""},
        {" \t\r\n", ""},
        {"  Hi \n", "Hi"},
        {"a b", "a b"},
        {"\xc2\xa0x\xe3\x80\x80", "x"},                             // NO-BREAK and IDEOGRAPHIC SPACE
        {"\xe2\x80\xa8x\xe2\x80\xa9\xc2\x85", "x"},                 // LINE, PARAGRAPH SEPARATOR, NEL
        {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"}, // ZERO WIDTH SPACE stays
        {" \xff ", "\xff"},                                         // malformed bytes stay
        {"\x0b\x0c inner  space \x0b", "inner  space"},
    };
    // Only characters with the White_Space property are removed, and only at the ends; inner runs,
    // zero width spaces and malformed bytes stay.
    for (const auto& r : rows)
        EXPECT_EQ(u::trimmingWhiteSpace(r.text), r.trimmed) << r.text;
}

TEST(Unicode, Utf8WritingAndRepair) {
    // These four scalars take 1, 2, 3 and 4 bytes, giving the 10 bytes expected.
    std::string out;
    for (char32_t c : {U'A', U'\u00e9', U'\u20ac', U'\U0001F600'})
        u::appendUtf8(out, c);
    EXPECT_EQ(out, "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
    out.clear();
    // A surrogate and a value past U+10FFFF are not scalars; each becomes the same three-byte
    // replacement sequence.
    u::appendUtf8(out, 0xD800);
    u::appendUtf8(out, 0x110000);
    EXPECT_EQ(out, "\xef\xbf\xbd\xef\xbf\xbd");

    EXPECT_EQ(u::replacingInvalidUtf8("ok \xc3\xa9"), "ok \xc3\xa9");
    // The literal is split so that the hex escape does not swallow the b after it; each bad byte,
    // including the truncated sequence at the end, becomes one replacement sequence.
    EXPECT_EQ(u::replacingInvalidUtf8("a\xff"
                                      "b\xc3"),
              "a\xef\xbf\xbd"
              "b\xef\xbf\xbd");
    // The repair's output must validate even when built from the sequences the validation rows
    // reject.
    EXPECT_TRUE(u::isValidUtf8(u::replacingInvalidUtf8("\xed\xa0\x80\xc0\xaf")));
    EXPECT_TRUE(u::isAscii("plain text, long enough for words"));
    // One non-ASCII pair in the middle is enough to make the answer false.
    EXPECT_FALSE(u::isAscii("plain text, long enough \xc3\xa9 words"));
}
