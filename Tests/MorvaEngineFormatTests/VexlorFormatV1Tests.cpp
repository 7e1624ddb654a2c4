/*
 * Pins the version-one format constants, the exact-match flag names, the dtype codes, the error
 * messages and equality, and the checked add and multiply. The checks sit at the edges of the
 * 64-bit unsigned range.
 */
#include "MorvaEngineFormat/VexlorFormatV1.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace morva {
namespace {

// The largest uint64_t, used as the overflow edge.
constexpr uint64_t kMax = UINT64_MAX;

TEST(VexlorFormatV1, ConstantsOfVersionOne) {
    EXPECT_EQ(VexlorFormatV1::magic, "VEXLOR");
    EXPECT_EQ(VexlorFormatV1::versionMajor, 1);
    EXPECT_EQ(VexlorFormatV1::versionMinor, 0);
    EXPECT_EQ(VexlorFormatV1::alignmentBytes, 16384u);
    EXPECT_EQ(VexlorFormatV1::residentHeaderBytes, 24);
    EXPECT_EQ(VexlorFormatV1::residentEntryBytes, 72);
    EXPECT_EQ(VexlorFormatV1::residentIndexMaxBytes, 16u * 1024 * 1024);
}

// Matching is byte-exact: a change of case or a trailing space is not a known flag.
TEST(VexlorFormatV1, KnownFlagsAreExactlyThreeComparedExactly) {
    EXPECT_EQ(VexlorFormatV1::knownFlags.size(), 3u);
    EXPECT_TRUE(VexlorFormatV1::isKnownFlag("streamingPresent"));
    EXPECT_TRUE(VexlorFormatV1::isKnownFlag("turboQuantKV"));
    EXPECT_TRUE(VexlorFormatV1::isKnownFlag("aneSharedExpert"));
    EXPECT_FALSE(VexlorFormatV1::isKnownFlag("streamingpresent"));
    EXPECT_FALSE(VexlorFormatV1::isKnownFlag("streamingPresent "));
    EXPECT_FALSE(VexlorFormatV1::isKnownFlag(""));
}

TEST(VexlorFormatV1, DTypeCodes) {
    using D = VexlorFormatV1::DType;
    EXPECT_EQ(VexlorFormatV1::dtypeFromRawValue(0), D::u32);
    EXPECT_EQ(VexlorFormatV1::dtypeFromRawValue(1), D::bf16);
    EXPECT_EQ(VexlorFormatV1::dtypeFromRawValue(2), D::fp16);
    EXPECT_EQ(VexlorFormatV1::dtypeFromRawValue(3), D::fp32);
    // Every code from 4 through 255 is refused, so only the four listed codes map to a dtype.
    for (int code = 4; code <= 255; ++code)
        EXPECT_FALSE(VexlorFormatV1::dtypeFromRawValue(static_cast<uint8_t>(code)).has_value()) << code;
}

TEST(VexlorFormatError, MessagesAndEquality) {
    const auto invalid = VexlorFormatError::invalid("manifest.version", "unsupported version");
    EXPECT_EQ(invalid.description(), "manifest.version: unsupported version");
    EXPECT_STREQ(invalid.what(), "manifest.version: unsupported version");
    EXPECT_EQ(VexlorFormatError::overflow("expert.offset").description(),
              "expert.offset: arithmetic overflow");
    EXPECT_EQ(VexlorFormatError::truncated("resident.header").description(), "resident.header: truncated");

    EXPECT_EQ(invalid, VexlorFormatError::invalid("manifest.version", "unsupported version"));
    EXPECT_NE(invalid, VexlorFormatError::invalid("manifest.version", "other"));
    // Equality compares the field and the reason as well as the kind.
    EXPECT_NE(invalid, VexlorFormatError::invalid("manifest", "unsupported version"));
    // Same field, different case: not equal.
    EXPECT_NE(VexlorFormatError::overflow("x"), VexlorFormatError::truncated("x"));
}

TEST(VexlorCheckedArithmetic, AddAtTheEdge) {
    // kMax - 1 + 1 lands exactly on kMax and does not throw; adding one more does.
    EXPECT_EQ(vexlorCheckedAdd(kMax - 1, 1, "f"), kMax);
    EXPECT_EQ(vexlorCheckedAdd(0, 0, "f"), 0u);
    try {
        vexlorCheckedAdd(kMax, 1, "resident.payload");
        FAIL() << "no overflow";
    } catch (const VexlorFormatError& e) {
        EXPECT_EQ(e, VexlorFormatError::overflow("resident.payload"));
        EXPECT_EQ(e.description(), "resident.payload: arithmetic overflow");
    }
    EXPECT_THROW(vexlorCheckedAdd(kMax, kMax, "f"), VexlorFormatError);
}

TEST(VexlorCheckedArithmetic, MultiplyAtTheEdge) {
    const uint64_t two32 = uint64_t{1} << 32;
    // 2^32 × (2^32 − 1) = 2^64 − 2^32, which is kMax − 2^32 + 1, the largest product of this pair
    // that fits.
    EXPECT_EQ(vexlorCheckedMultiply(two32, two32 - 1, "f"), kMax - two32 + 1);
    EXPECT_EQ(vexlorCheckedMultiply(kMax, 0, "f"), 0u);
    EXPECT_EQ(vexlorCheckedMultiply(0, kMax, "f"), 0u);
    EXPECT_EQ(vexlorCheckedMultiply(kMax, 1, "f"), kMax);
    try {
        // 2^32 × 2^32 = 2^64, one past kMax, so it throws with the given field name.
        vexlorCheckedMultiply(two32, two32, "layout.layerSize");
        FAIL() << "no overflow";
    } catch (const VexlorFormatError& e) {
        EXPECT_EQ(e, VexlorFormatError::overflow("layout.layerSize"));
    }
    // (2^63) × 2 is again 2^64, overflow by exactly one.
    EXPECT_THROW(vexlorCheckedMultiply(kMax / 2 + 1, 2, "f"), VexlorFormatError);
}

} // namespace
} // namespace morva
