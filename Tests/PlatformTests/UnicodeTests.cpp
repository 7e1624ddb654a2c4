#include "Platform/Unicode.hpp"

#include <gtest/gtest.h>

namespace u = morva::unicode;

TEST(Unicode, Utf8Validation) {
    struct Row {
        std::string text;
        bool valid;
    } rows[] = {
        {"plain", true},         {"é€😀", true},        {"\xc3", false},           {"\xc0\xaf", false},
        {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false}, {std::string("a\0b", 3), true},
    };
    for (const auto& r : rows) EXPECT_EQ(u::isValidUtf8(r.text), r.valid) << r.text;
}

TEST(Unicode, NormalizationAndFullLowercase) {
    EXPECT_EQ(u::nfc("e\xcc\x81"), "\xc3\xa9");
    EXPECT_EQ(u::nfd("\xc3\xa9"), "e\xcc\x81");
    EXPECT_EQ(u::lowercased("ABC\xc3\x89"), "abc\xc3\xa9");
    // Full mapping: İ (U+0130) lowers to i + combining dot above outside Turkish locales.
    EXPECT_EQ(u::lowercased("\xc4\xb0"), "i\xcc\x87");
}
