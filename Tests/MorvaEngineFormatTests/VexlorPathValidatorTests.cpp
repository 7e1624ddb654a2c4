/*
 * Checks the path validator through tables of paths, each either accepted or rejected with an
 * exact reason. For each rejected row, expectFormatError compares the thrown error with an invalid
 * error built from the same field name and reason. The key tests check that appleFilesystemKey
 * folds letter case and Unicode normalization into one comparable string, while paths that differ
 * still get different keys.
 */
#include "MorvaEngineFormat/VexlorPathValidator.hpp"

#include "MorvaEngineFormatTests/FormatFixtures.hpp"

#include <gtest/gtest.h>

namespace morva {
namespace {

using fixtures::expectFormatError;
using namespace std::string_literals;

// One table row. A null reason means the path must pass, and a non-null reason is the exact text
// the rejection must carry.
struct PathRow {
    std::string path;
    const char* reason; // nullptr: accepted
};

TEST(VexlorPathValidator, RelativePathRules) {
    // Rows with an embedded NUL use the s suffix, which builds the std::string with its full
    // length; a plain literal would stop at the NUL. The accepted rows show that only NUL counts
    // as a bad byte: backslash, colon, tilde, a control byte and "..." are all kept.
    const PathRow rows[] = {
        {"", "unsafe relative path"},
        {"/etc/passwd", "unsafe relative path"},
        {"/", "unsafe relative path"},
        {"a\0b"s, "unsafe relative path"},
        {"..\0/x"s, "unsafe relative path"}, // NUL is found before the ".." piece
        {"a//b", "non-canonical path"},
        {"a/", "non-canonical path"},
        {".", "non-canonical path"},
        {"..", "non-canonical path"},
        {"./a", "non-canonical path"},
        {"a/./b", "non-canonical path"},
        {"a/../b", "non-canonical path"},
        {"../a", "non-canonical path"},
        {"a/..", "non-canonical path"},
        {"packed_experts/layout.json", nullptr},
        {"manifest.json", nullptr},
        {"tokenizer/tokenizer.json", nullptr},
        {"with blank/x y.bin", nullptr},
        {"...", nullptr},
        {"a\\b:c~", nullptr},
        {"~", nullptr},
        {"ctl\x01/x", nullptr},
        {"caf\xC3\xA9/cafe\xCC\x81", nullptr}, // any normalization form is kept as written
        {"a/b/c/d/e/f/g/h", nullptr},
    };
    for (const auto& row : rows) {
        // The field name carries the path, so each row expects a different error and a row that
        // matches the wrong rule shows up.
        const std::string field = "path." + row.path;
        if (!row.reason) {
            EXPECT_NO_THROW(VexlorPathValidator::validateRelativePath(row.path, field)) << row.path;
            continue;
        }
        // The last argument only labels a failure; the thrown error must equal invalid(field,
        // reason) exactly.
        expectFormatError([&] { VexlorPathValidator::validateRelativePath(row.path, field); },
                          VexlorFormatError::invalid(field, row.reason), "path \"" + row.path + "\"");
    }
}

// A path that passes the relative-path rules but contains a slash gets "expected basename". Inputs
// that break the relative-path rules keep those rules' own reasons.
TEST(VexlorPathValidator, BasenameRules) {
    const PathRow rows[] = {
        {"layout.json", nullptr},
        {"layer_00.bin", nullptr},
        {"packed_experts/layout.json", "expected basename"},
        {"", "unsafe relative path"},
        {"/x", "unsafe relative path"},
        {"..", "non-canonical path"},
        {"x/", "non-canonical path"}, // the relative-path rules run first
    };
    for (const auto& row : rows) {
        if (!row.reason) {
            EXPECT_NO_THROW(VexlorPathValidator::validateBasename(row.path, "output.x")) << row.path;
            continue;
        }
        expectFormatError([&] { VexlorPathValidator::validateBasename(row.path, "output.x"); },
                          VexlorFormatError::invalid("output.x", row.reason), "name \"" + row.path + "\"");
    }
}

TEST(VexlorPathValidator, FilesystemKeyFoldsCaseAndNormalization) {
    using V = VexlorPathValidator;
    EXPECT_EQ(V::appleFilesystemKey("MANIFEST.JSON"), "manifest.json");
    EXPECT_EQ(V::appleFilesystemKey("Packed_Experts/Layer_00.BIN"), "packed_experts/layer_00.bin");
    // Precomposed é against e + combining acute, in either case.
    const std::string precomposed = "caf\xC3\xA9.bin";
    const std::string decomposed = "cafe\xCC\x81.bin";
    const std::string upperDecomposed = "CAFE\xCC\x81.BIN";
    EXPECT_NE(precomposed, decomposed);
    EXPECT_EQ(V::appleFilesystemKey(precomposed), V::appleFilesystemKey(decomposed));
    EXPECT_EQ(V::appleFilesystemKey(upperDecomposed), precomposed);
    // Full lower-case mapping: length-changing and context-sensitive, never Turkish.
    EXPECT_EQ(V::appleFilesystemKey("\xC4\xB0"), "i\xCC\x87"); // İ -> i + dot above
    EXPECT_EQ(V::appleFilesystemKey("I"), "i");                // not dotless ı
    EXPECT_EQ(V::appleFilesystemKey("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"),
              "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"); // ΟΔΟΣ -> οδος
    // Keys are for comparison only: different files keep different keys.
    EXPECT_NE(V::appleFilesystemKey("a/b"), V::appleFilesystemKey("a/c"));
    // An empty input gives an empty key and does not throw.
    EXPECT_EQ(V::appleFilesystemKey(""), "");
}

} // namespace
} // namespace morva
