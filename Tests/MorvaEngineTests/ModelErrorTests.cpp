/*
 * Checks that each ModelError factory renders one fixed message, with its payload values filled
 * in, through both description() and what(). It also checks that equality looks at the case and at
 * every payload field, and that is<>/as<> reach a case's payload struct.
 */
#include "MorvaEngine/Infrastructure/ModelIO/ModelError.hpp"

#include <gtest/gtest.h>

namespace morva {
namespace {

TEST(ModelError, EveryCaseRendersItsFixedMessage) {
    // Each row pairs a factory call with its exact text, which shows the argument order. For
    // archMismatch("hiddenSize", "2816", "4096") the third argument is the value found and the
    // second the value expected. tensorSizeMismatch(name, 10, 9) likewise renders "size 9 does not
    // match expected 10".
    const std::pair<ModelError, std::string> rows[] = {
        {ModelError::partialInstall("/m/x.vexlor"),
         "model.vexlor directory at /m/x.vexlor is missing manifest.json"},
        {ModelError::unsupportedVersion(2, 0), "manifest version 2.0 is not supported (need 1.x)"},
        {ModelError::unknownFlag("fastPath"), "manifest.flags contains unknown key \"fastPath\""},
        {ModelError::archMismatch("hiddenSize", "2816", "4096"),
         "manifest.arch.hiddenSize = 4096; expected 2816"},
        {ModelError::expertStrideNotPageAligned(16385, 16384),
         "expertStride 16385 is not a multiple of page size 16384"},
        {ModelError::missingFile("packed_experts/layout.json"),
         "model.vexlor is missing required file packed_experts/layout.json"},
        {ModelError::checksumMismatch("model_weights.bin"),
         "SHA-256 of model_weights.bin does not match manifest.files[model_weights.bin].sha256"},
        {ModelError::tensorNotFound("lm.norm"), "no IndexEntry named lm.norm in model_weights.bin"},
        {ModelError::tensorSizeMismatch("model_weights.bin", 10, 9),
         "tensor model_weights.bin size 9 does not match expected 10"},
        {ModelError::indexCorrupt("layout.json: x"), "resident index is corrupt: layout.json: x"},
        {ModelError::posixFailed("fstat(manifest.json)", -3), "fstat(manifest.json) failed with errno -3"},
        {ModelError::trustedReceiptInvalid("manifest SHA mismatch"),
         "trusted install receipt invalid: manifest SHA mismatch"},
        {ModelError::notAVexlorDirectory(), "manifest.json magic does not equal \"VEXLOR\""},
        {ModelError::residentBufferWrapFailed(), "MTLDevice.makeBuffer(bytesNoCopy:...) returned nil"},
    };
    for (const auto& [error, message] : rows) {
        EXPECT_EQ(error.description(), message);
        // what() must give the same text as description(), compared here as C strings.
        EXPECT_STREQ(error.what(), message.c_str());
    }
}

TEST(ModelError, EqualityComparesCaseAndEveryPayload) {
    EXPECT_EQ(ModelError::archMismatch("a", "1", "2"), ModelError::archMismatch("a", "1", "2"));
    // Swapping the expected and actual payloads makes the errors unequal, so fields are compared
    // position by position.
    EXPECT_NE(ModelError::archMismatch("a", "1", "2"), ModelError::archMismatch("a", "2", "1"));
    EXPECT_NE(ModelError::notAVexlorDirectory(), ModelError::residentBufferWrapFailed());
    // Two different cases with the same payload string still compare unequal.
    EXPECT_NE(ModelError::indexCorrupt("x"), ModelError::trustedReceiptInvalid("x"));
    EXPECT_NE(ModelError::posixFailed("read(a)", 5), ModelError::posixFailed("read(a)", 4));
    EXPECT_TRUE(ModelError::missingFile("a").is<ModelError::MissingFile>());
    // as<> yields a pointer to the case's payload. actual holds the third factory argument.
    EXPECT_EQ(ModelError::tensorSizeMismatch("t", 10, 9).as<ModelError::TensorSizeMismatch>()->actual, 9u);
}

} // namespace
} // namespace morva
