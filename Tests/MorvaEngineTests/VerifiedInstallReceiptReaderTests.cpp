/*
 * Checks that the install receipt written by the fixture loads and validates, and that each way of
 * breaking it is reported as a trusted-receipt-invalid error. The fixture class builds a tiny
 * model directory and keeps the receipt JSON it wrote as `original`. Each case copies that JSON,
 * mutates the copy, writes it back over the receipt, then runs load followed by validate against
 * the decoded manifest, its digest and its byte size. Validate ties the receipt to the directory
 * path, the manifest digest and the file set with sizes and digests, while load turns read and
 * decode failures into the same error kind. A final test pins isReceiptInapplicable to that one
 * error kind.
 */
#include "MorvaEngine/Infrastructure/ModelIO/ManifestReader.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/ModelIntegrityPolicy.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/Sha256Verifier.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/VerifiedInstallReceiptReader.hpp"
#include "Support/ModelErrorTesting.hpp"
#include "Support/VexlorFixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <functional>

namespace morva {
namespace {

using nlohmann::json;
using testing::modelErrorOf;
using testing::VexlorFixture;
using testing::VexlorFixtureSpec;
namespace fs = std::filesystem;

// Each test gets a fresh fixture directory, so rewriting the receipt in one test cannot leak into
// another.
class VerifiedInstallReceiptReaderTest : public ::testing::Test {
  protected:
    VerifiedInstallReceiptReaderTest() : fixture(VexlorFixtureSpec(testing::tinyArchConfig())) {}

    // Decodes the fixture's own manifest bytes with the same tiny architecture, so validate
    // compares the receipt against exactly what the writer produced.
    Manifest manifest() const {
        const std::string& bytes = fixture.manifestBytes();
        return ManifestReader::decode(std::vector<uint8_t>(bytes.begin(), bytes.end()),
                                      testing::tinyArchConfig());
    }
    // Loads and fully validates the receipt against `directoryPath` and the written manifest.
    void validate(const std::string& directoryPath) const {
        // The receipt is always loaded from the fixture root, and only the binding check sees
        // `directoryPath`, which lets tests pass a differently spelled path to that check alone.
        const VerifiedInstallReceipt receipt = VerifiedInstallReceiptReader::load(fixture.path());
        VerifiedInstallReceiptReader::validate(receipt, directoryPath, manifest(), fixture.manifestSha256(),
                                               fixture.manifestBytes().size());
    }
    // Starts from a fresh copy of `original` each call, so mutations never accumulate, and returns
    // the thrown ModelError, or nullopt when validation passes.
    std::optional<ModelError> errorWithReceipt(const std::function<void(json&)>& mutate) {
        json receipt = original;
        mutate(receipt);
        fixture.rewriteReceiptJson(receipt);
        return modelErrorOf([&] { validate(fixture.path()); });
    }

    VexlorFixture fixture;
    // Members initialize in declaration order, so `fixture` exists and has written its receipt
    // before this copy is taken.
    json original = fixture.receiptJson();
};

TEST_F(VerifiedInstallReceiptReaderTest, TheInstallersReceiptValidates) {
    EXPECT_NO_THROW(validate(fixture.path()));
    const VerifiedInstallReceipt receipt = VerifiedInstallReceiptReader::load(fixture.path());
    EXPECT_EQ(receipt.schemaVersion, 1);
    EXPECT_EQ(receipt.modelDirectoryPath, fixture.path());
    // The receipt lists one file more than the manifest: manifest.json itself, which the later
    // rows check by name, size and digest.
    EXPECT_EQ(receipt.files.size(), fixture.manifest().files.size() + 1);
    EXPECT_EQ(receipt.sourceRepoID, "mlx-community/gemma-4-26b-a4b-it-4bit");
}

// Each row mutates one aspect of the receipt; a row with no expected error must still validate.
TEST_F(VerifiedInstallReceiptReaderTest, BindingAndFileFailureTable) {
    auto invalid = [](std::string detail) {
        return std::optional(ModelError::trustedReceiptInvalid(std::move(detail)));
    };
    // An upper-case copy of the digest, used to show that the manifest digest comparison ignores
    // letter case.
    std::string upper = fixture.manifestSha256();
    for (char& c : upper)
        c = static_cast<char>(std::toupper(c));
    struct Row {
        const char* what;
        std::function<void(json&)> mutate;
        std::optional<ModelError> expected;
    };
    // The "schema 2 before digests" row also sets a bad digest but expects the schema error, so
    // the schema version is checked before any digest. Rows without source fields pass, so those
    // fields are optional.
    const Row rows[] = {
        {"upper-case manifest digest", [&](json& r) { r["manifestSha256"] = upper; }, std::nullopt},
        {"no source fields", [](json& r) { r.erase("sourceRepoID"), r["sourceRevision"] = nullptr; },
         std::nullopt},
        {"schema 2 before digests", [](json& r) { r["schemaVersion"] = 2, r["manifestSha256"] = "00"; },
         invalid("unsupported schemaVersion 2")},
        {"manifest digest", [](json& r) { r["manifestSha256"] = std::string(64, '0'); },
         invalid("manifest SHA mismatch")},
        {"moved directory", [](json& r) { r["modelDirectoryPath"] = "/elsewhere/model.vexlor"; },
         invalid("model directory mismatch")},
        {"missing tokenizer file", [](json& r) { r["files"].erase("tokenizer/config.json"); },
         invalid("receipt file set mismatch missing=[\"tokenizer/config.json\"] extra=[]")},
        {"extra and missing",
         [](json& r) {
             // The comma operator chains three mutations in one expression: manifest.json goes
             // missing and two extra names are added, copying an existing entry so only the names
             // are wrong.
             r["files"].erase("manifest.json"), r["files"]["b.txt"] = r["files"]["model_weights.bin"],
                                                r["files"]["a.txt"] = r["files"]["model_weights.bin"];
         },
         invalid("receipt file set mismatch missing=[\"manifest.json\"] extra=[\"a.txt\", \"b.txt\"]")},
        {"manifest size", [](json& r) { r["files"]["manifest.json"]["size"] = 1; },
         invalid("manifest.json size mismatch")},
        {"manifest entry digest",
         [](json& r) { r["files"]["manifest.json"]["sha256"] = std::string(64, 'f'); },
         invalid("manifest.json SHA mismatch")},
        {"file size", [](json& r) { r["files"]["packed_experts/layer_02.bin"]["size"] = 5; },
         invalid("receipt size mismatch for packed_experts/layer_02.bin")},
        {"file digest", [](json& r) { r["files"]["model_weights.bin"]["sha256"] = std::string(64, 'e'); },
         invalid("receipt SHA mismatch for model_weights.bin")},
    };
    // Every row starts again from `original`, so each row tests exactly one change.
    for (const Row& row : rows) {
        json receipt = original;
        row.mutate(receipt);
        fixture.rewriteReceiptJson(receipt);
        if (!row.expected) {
            EXPECT_NO_THROW(validate(fixture.path())) << row.what;
            continue;
        }
        const auto error = modelErrorOf([&] { validate(fixture.path()); });
        EXPECT_EQ(error, row.expected) << row.what;
        // Every binding or file failure must also be classed as inapplicable, not only match the
        // exact message.
        EXPECT_TRUE(error && isReceiptInapplicable(*error)) << row.what;
    }
}

// Structural breakage, such as a missing field, a wrong type, a negative size, a null value or a
// top-level array, must surface as an invalid receipt whose detail is prefixed with the receipt's
// file name.
TEST_F(VerifiedInstallReceiptReaderTest, DecodingFailuresAreReceiptFailures) {
    const std::function<void(json&)> breakages[] = {
        [](json& r) { r.erase("verificationTimestamp"); },
        [](json& r) { r["schemaVersion"] = "1"; },
        [](json& r) { r["files"]["model_weights.bin"]["size"] = -1; },
        [](json& r) { r["files"]["model_weights.bin"].erase("sha256"); },
        [](json& r) { r["toolVersion"] = nullptr; },
        [](json& r) { r = json::array(); },
    };
    for (const auto& breakage : breakages) {
        const auto error = errorWithReceipt(breakage);
        ASSERT_TRUE(error && error->is<ModelError::TrustedReceiptInvalid>());
        // rfind with a start position of 0 only matches at the beginning, so this is a starts-with
        // check on the detail.
        EXPECT_EQ(error->as<ModelError::TrustedReceiptInvalid>()->detail.rfind("verified-install.json: ", 0),
                  0u)
            << error->description();
    }
    // Truncated JSON text cannot be produced by rewriting a json value, so it is written as raw
    // bytes and only load is run.
    fixture.writeFile("verified-install.json", "{\"schemaVersion\": 1,");
    const auto error = modelErrorOf([&] { VerifiedInstallReceiptReader::load(fixture.path()); });
    ASSERT_TRUE(error && error->is<ModelError::TrustedReceiptInvalid>());
}

// Load reports a missing receipt, an oversized one and an unreadable one all as
// TrustedReceiptInvalid, wrapping the directory's own error text.
TEST_F(VerifiedInstallReceiptReaderTest, LoadMapsEveryFailureToAnInvalidReceipt) {
    fixture.remove("verified-install.json");
    EXPECT_EQ(modelErrorOf([&] { VerifiedInstallReceiptReader::load(fixture.path()); }),
              ModelError::trustedReceiptInvalid("verified-install.json is missing"));
    fixture.writeFile("verified-install.json", std::string(100, ' '));
    // With a cap of 99, the 100-byte file is rejected before decoding, and the directory's cap
    // message appears inside the receipt prefix.
    EXPECT_EQ(modelErrorOf([&] { VerifiedInstallReceiptReader::load(fixture.path(), 99); }),
              ModelError::trustedReceiptInvalid("verified-install.json: resident index is corrupt: "
                                                "verified-install.json size 100 exceeds metadata cap 99"));
    // A directory in the receipt's place fails at fstat; only the start of the detail is compared,
    // since the rest depends on the system error text.
    fixture.replaceWithDirectory("verified-install.json");
    const auto error = modelErrorOf([&] { VerifiedInstallReceiptReader::load(fixture.path()); });
    ASSERT_TRUE(error && error->is<ModelError::TrustedReceiptInvalid>());
    EXPECT_EQ(error->as<ModelError::TrustedReceiptInvalid>()->detail.rfind(
                  "verified-install.json: fstat(verified-install.json) failed", 0),
              0u);
}

// The directory binding normalizes paths lexically: "/." and "/packed_experts/.." reduce to the
// root and match, but a symbolic link to the same directory is a different path and does not.
TEST_F(VerifiedInstallReceiptReaderTest, TheBindingComparesLexicallyStandardizedPaths) {
    EXPECT_NO_THROW(validate(fixture.path() + "/."));
    EXPECT_NO_THROW(validate(fixture.path() + "/packed_experts/.."));
    const std::string parent = fs::path(fixture.path()).parent_path();
    fs::create_directory_symlink(fixture.path(), parent + "/alias.vexlor");
    EXPECT_EQ(modelErrorOf([&] { validate(parent + "/alias.vexlor"); }),
              ModelError::trustedReceiptInvalid("model directory mismatch"));
    // A relative path standardizes against the working directory.
    const std::string cwd = fs::current_path();
    // The fixture directory is named model.vexlor, so from its parent the relative name resolves
    // to the recorded path. The working directory is restored right after so later tests see the
    // original one.
    fs::current_path(parent);
    EXPECT_NO_THROW(validate("model.vexlor"));
    fs::current_path(cwd);
}

// Classification goes by error type, not message: a runtime_error carrying matching text is still
// not inapplicable.
TEST(ModelIntegrityPolicy, OnlyAnInvalidReceiptIsInapplicable) {
    EXPECT_TRUE(isReceiptInapplicable(ModelError::trustedReceiptInvalid("x")));
    EXPECT_FALSE(isReceiptInapplicable(ModelError::checksumMismatch("model_weights.bin")));
    EXPECT_FALSE(isReceiptInapplicable(ModelError::indexCorrupt("x")));
    EXPECT_FALSE(isReceiptInapplicable(std::runtime_error("trusted install receipt invalid: x")));
}

} // namespace
} // namespace morva
