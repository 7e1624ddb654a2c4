/*
 * Tests the encoder of the verified-install receipt, a JSON text that records the manifest digest,
 * the model directory, the tool version, an optional source repository and revision, a UTC
 * timestamp, and each output file's digest and size. The encoder always adds a manifest.json entry
 * from the manifest arguments, lets later duplicate file entries replace earlier ones, orders keys
 * by byte value, and standardizes a relative directory against the working directory. A fixed time
 * makes the output reproducible; omitting it uses the current clock.
 */
#include "MorvaEngineRepack/Core/Verification/VerifiedInstallReceiptWriter.hpp"

#include "TestFiles.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cctype>
#include <climits>

using namespace morva;
using nlohmann::json;
using namespace std::chrono;

namespace {

const std::string digestA(64, 'a');
const std::string digestM(64, 'e');
// The 900 ms fraction is dropped, since the timestamp text keeps whole seconds.
const system_clock::time_point fixedTime = sys_days{2026y / 1 / 31} + 9h + 5min + 7s + 900ms;

} // namespace

TEST(VerifiedInstallReceipt, KeysValuesAndOrder) {
    std::vector<RepackAudit::OutputFile> files = {
        {"packed_experts/layer_001.bin", 300, digestA},
        {"model_weights.bin", 100, digestA},
        {"tokenizer/tokenizer.json", 5, digestA},
    };
    // The trailing slash of the directory is removed in the output.
    std::string bytes = VerifiedInstallReceiptWriter::encode(
        "/models/a.vexlor/", digestM, 77, "owner/repo", "0123abcd",
        VerifiedInstallReceiptWriter::installToolVersion, files, fixedTime);
    json doc = json::parse(bytes);
    EXPECT_EQ(doc["schemaVersion"], 1);
    EXPECT_EQ(doc["manifestSha256"], digestM);
    EXPECT_EQ(doc["modelDirectoryPath"], "/models/a.vexlor");
    EXPECT_EQ(doc["verificationTimestamp"], "2026-01-31T09:05:07Z");
    EXPECT_EQ(doc["toolVersion"], "MorvaEngineRepack");
    EXPECT_EQ(doc["sourceRepoID"], "owner/repo");
    EXPECT_EQ(doc["sourceRevision"], "0123abcd");
    EXPECT_EQ(doc["files"]["packed_experts/layer_001.bin"], (json{{"sha256", digestA}, {"size", 300}}));
    EXPECT_EQ(doc["files"]["manifest.json"], (json{{"sha256", digestM}, {"size", 77}}));
    // The three given files plus the added manifest.json entry make four.
    EXPECT_EQ(doc["files"].size(), 4u);

    // Top-level keys come out in byte order regardless of the order they were set.
    EXPECT_EQ(
        morva::testing::keysAtIndent(bytes, 2),
        (std::vector<std::string>{"files", "manifestSha256", "modelDirectoryPath", "schemaVersion",
                                  "sourceRepoID", "sourceRevision", "toolVersion", "verificationTimestamp"}));
    EXPECT_EQ(morva::testing::keysAtIndent(bytes, 4),
              (std::vector<std::string>{"manifest.json", "model_weights.bin", "packed_experts/layer_001.bin",
                                        "tokenizer/tokenizer.json"}));
    auto entryKeys = morva::testing::keysAtIndent(bytes, 6);
    // Four file entries with two keys each give eight keys, sha256 always before size.
    ASSERT_EQ(entryKeys.size(), 8u);
    for (size_t i = 0; i < entryKeys.size(); i += 2) {
        EXPECT_EQ(entryKeys[i], "sha256");
        EXPECT_EQ(entryKeys[i + 1], "size");
    }
    // Slashes in paths are written unescaped.
    EXPECT_EQ(bytes.find("\\/"), std::string::npos);
}

TEST(VerifiedInstallReceipt, ManifestEntryWinsAndOptionalSourceKeysAreAbsent) {
    std::vector<RepackAudit::OutputFile> files = {
        {"manifest.json", 1, digestA}, {"a.bin", 1, digestA}, {"a.bin", 2, std::string(64, 'c')}};
    json doc = json::parse(VerifiedInstallReceiptWriter::encode(
        "/m", digestM, 9, std::nullopt, std::nullopt, VerifiedInstallReceiptWriter::verifyInstallToolVersion,
        files, fixedTime));
    EXPECT_EQ(doc["files"]["manifest.json"], (json{{"sha256", digestM}, {"size", 9}}));
    EXPECT_EQ(doc["files"]["a.bin"]["size"], 2) << "a later entry replaces an earlier one";
    EXPECT_FALSE(doc.contains("sourceRepoID"));
    EXPECT_FALSE(doc.contains("sourceRevision"));
    // Without the two source keys, six remain: files, manifestSha256, modelDirectoryPath,
    // schemaVersion, toolVersion and verificationTimestamp.
    EXPECT_EQ(doc.size(), 6u);
    EXPECT_EQ(doc["toolVersion"], "MorvaEngineRepack verify-install");

    json empty = json::parse(
        VerifiedInstallReceiptWriter::encode("/m", digestM, 9, std::nullopt, "rev", "t", {}, fixedTime));
    // Even with no files, the receipt lists manifest.json.
    EXPECT_EQ(empty["files"], (json{{"manifest.json", {{"sha256", digestM}, {"size", 9}}}}));
    EXPECT_EQ(empty["sourceRevision"], "rev");
}

TEST(VerifiedInstallReceipt, RelativeDirectoryIsStandardizedAgainstTheWorkingDirectory) {
    morva::testing::TempDir dir;
    char old[PATH_MAX];
    ASSERT_NE(::getcwd(old, sizeof old), nullptr);
    // encode resolves the relative path against the process working directory, so the test moves
    // into the temporary directory and moves back afterwards.
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    std::string bytes = VerifiedInstallReceiptWriter::encode("models/../models/out.vexlor/", digestM, 1, {},
                                                             {}, "t", {}, fixedTime);
    ASSERT_EQ(::chdir(old), 0);
    // mkdtemp paths hold no "." or ".." components, so the directory's text is its standardized form.
    EXPECT_EQ(json::parse(bytes)["modelDirectoryPath"], dir.path() + "/models/out.vexlor");
}

TEST(VerifiedInstallReceipt, ReceiptsDifferOnlyInTheirTimestamp) {
    std::vector<RepackAudit::OutputFile> files = {{"x/y.bin", 3, digestA}};
    std::string a = VerifiedInstallReceiptWriter::encode("/m", digestM, 1, "r", "v", "t", files, fixedTime);
    std::string b =
        VerifiedInstallReceiptWriter::encode("/m", digestM, 1, "r", "v", "t", files, fixedTime + 3s);
    json da = json::parse(a), db = json::parse(b);
    EXPECT_EQ(db["verificationTimestamp"], "2026-01-31T09:05:10Z");
    da.erase("verificationTimestamp");
    db.erase("verificationTimestamp");
    EXPECT_EQ(da, db);
    std::string now = json::parse(
        VerifiedInstallReceiptWriter::encode("/m", digestM, 1, {}, {}, "t", files))["verificationTimestamp"];
    ASSERT_EQ(now.size(), 20u) << now;
    for (size_t i = 0; i < now.size(); ++i) {
        const char expected = i == 4 || i == 7     ? '-'
                              : i == 10            ? 'T'
                              : i == 13 || i == 16 ? ':'
                              : i == 19            ? 'Z'
                                                   : '0';
        if (expected == '0')
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(now[i]))) << now;
        else
            EXPECT_EQ(now[i], expected) << now;
    }
}
