// Loading the model session from a tiny model directory: what it needs of the tokenizer folder,
// the trusted-receipt fall-back and its one warning line, errors passed on unchanged, and the
// identity the prompt cache keys on.

#include "MorvaEngine/Infrastructure/ModelIO/ModelError.hpp"
#include "MorvaEngineServer/Core/Session/ServerModelSession.hpp"
#include "Platform/Sha256.hpp"
#include "Support/TinyServerModel.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace morva {
namespace {

using testing::VexlorFixture;

// maxContext defaults to 4096 and becomes part of the session's prompt cache identity, as the last
// test checks with 8192.
std::shared_ptr<ServerModelSession> loadTiny(const VexlorFixture& fixture, ModelIntegrityPolicy integrity,
                                             int64_t maxContext = 4096) {
    return ServerModelSession::load(fixture.path(), maxContext, ServerPromptCacheMode::singlePrefix,
                                    integrity, testing::tinyArchConfig());
}

// Builds the expected hex hashes for the cache identity fields.
std::string sha256Hex(const std::string& bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hash.hexDigest();
}

// Each row builds a fixture, optionally changes its spec or damages its files, and expects the
// load to throw a specific error with nothing on stderr, so none of these failures prints the
// receipt fall-back warning.
TEST(ServerModelSessionLoad, FailuresPassOnUnchanged) {
    ::unsetenv("MORVA_ENGINE_TOKENIZER_DIR");
    const std::string missingTemplate =
        "installed tokenizer is missing chat_template.jinja; reinstall the model";
    const struct Row {
        const char* name;
        std::function<void(testing::VexlorFixtureSpec&)> arrange;
        std::function<void(VexlorFixture&)> damage;
        ModelIntegrityPolicy integrity;
        std::function<void(const std::exception&)> check;
    } rows[] = {
        {"no tokenizer folder",
         [](testing::VexlorFixtureSpec& spec) {
             // Assigning extraFiles replaces whatever the base spec listed with a lone
             // tokenizer/config.json; the expected error is the same missing-template message as
             // the next row.
             spec.extraFiles = {{"tokenizer/config.json", "{}"}};
         },
         {},
         ModelIntegrityPolicy::fullSha256,
         [&](const std::exception& e) { EXPECT_EQ(std::string(e.what()), missingTemplate); }},
        {"a tokenizer without chat_template.jinja",
         {},
         [](VexlorFixture& f) { f.remove("tokenizer/chat_template.jinja"); },
         ModelIntegrityPolicy::fullSha256,
         [&](const std::exception& e) { EXPECT_EQ(std::string(e.what()), missingTemplate); }},
        // The entry passes the presence test; the tokenizer's loader then refuses it.
        {"chat_template.jinja is a directory",
         {},
         [](VexlorFixture& f) {
             f.remove("tokenizer/chat_template.jinja");
             // The file is removed first so that a directory can be created at the same path.
             f.replaceWithDirectory("tokenizer/chat_template.jinja");
         },
         ModelIntegrityPolicy::fullSha256,
         [](const std::exception& e) {
             const std::string message = e.what();
             EXPECT_NE(message.find("chat_template.jinja: not a regular file"), std::string::npos) << message;
         }},
        {"corrupt resident weights under full verification",
         {},
         [](VexlorFixture& f) { f.flipByte("model_weights.bin", f.indexSize() + 10); },
         ModelIntegrityPolicy::fullSha256,
         [](const std::exception& e) {
             // If the error were some other type, the reference dynamic_cast would throw
             // std::bad_cast out of the handler and the test would fail.
             EXPECT_EQ(dynamic_cast<const ModelError&>(e), ModelError::checksumMismatch("model_weights.bin"));
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testing::VexlorFixtureSpec spec = test::tinyServerModelSpec();
        if (row.arrange)
            row.arrange(spec);
        VexlorFixture fixture(spec);
        if (row.damage)
            row.damage(fixture);
        ::testing::internal::CaptureStderr();
        try {
            loadTiny(fixture, row.integrity);
            ADD_FAILURE() << "the load succeeded";
        } catch (const std::exception& error) {
            row.check(error);
        }
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
}

// With verified-install.json removed, the trusted-receipt policy cannot be used, so the load
// prints the warning once and verifies in full. The first block then succeeds. The second block
// also corrupts the weights and must surface the full verification's checksum error, not the
// receipt problem.
TEST(ServerModelSessionLoad, AnUnusableReceiptFallsBackToFullVerificationOnce) {
    {
        VexlorFixture fixture(test::tinyServerModelSpec());
        fixture.remove("verified-install.json");
        ::testing::internal::CaptureStderr();
        EXPECT_NE(loadTiny(fixture, ModelIntegrityPolicy::sizeCheckTrustedReceipt), nullptr);
        EXPECT_EQ(
            ::testing::internal::GetCapturedStderr(),
            "warning: trusted receipt unusable (trusted install receipt invalid: verified-install.json is "
            "missing); verifying in full\n");
    }
    {
        // The second load's error is the one reported.
        VexlorFixture fixture(test::tinyServerModelSpec());
        fixture.remove("verified-install.json");
        fixture.flipByte("model_weights.bin", fixture.indexSize() + 10);
        ::testing::internal::CaptureStderr();
        try {
            loadTiny(fixture, ModelIntegrityPolicy::sizeCheckTrustedReceipt);
            ADD_FAILURE() << "the load succeeded";
        } catch (const ModelError& error) {
            EXPECT_EQ(error, ModelError::checksumMismatch("model_weights.bin"));
        }
        // Only the warning's prefix is checked, because its bracketed reason is covered by the
        // first block.
        EXPECT_NE(::testing::internal::GetCapturedStderr().find("warning: trusted receipt unusable ("),
                  std::string::npos);
    }
}

// The expected domain takes the model ID and snapshot hash from the manifest, hashes of the
// runtime profile text and the chat template, and the maximum context passed to load; a freshly
// loaded session has no cache entry.
TEST(ServerModelSessionLoad, TheSessionCarriesTheModelsIdentity) {
    VexlorFixture fixture(test::tinyServerModelSpec());
    const auto session = loadTiny(fixture, ModelIntegrityPolicy::sizeCheckTrustedReceipt, 8192);
    const ServerModelSession::Components& components = session->components();
    ServerPromptCacheDomain expected;
    expected.modelID = fixture.manifest().modelID;
    expected.sourceSnapshotHash = fixture.manifest().sourceSnapshotHash;
    // The same profile text that RuntimeProfileAndToolCallIDs expects from
    // serverRuntimeConfiguration().
    expected.runtimeProfileHash = sha256Hex("16:lfu:off:chunked:128:logits");
    expected.maximumContext = 8192;
    expected.templateSHA256 = sha256Hex(test::tinyServerChatTemplate());
    EXPECT_EQ(components.promptCacheDomain, expected);
    EXPECT_FALSE(session->promptCache().entry);
    EXPECT_EQ(components.maxContext, 8192);
    EXPECT_EQ(components.promptCacheMode, ServerPromptCacheMode::singlePrefix);
    EXPECT_EQ(components.prefillConfig, PrefillRuntimeConfig::defaultChunked());
    EXPECT_EQ(components.scratch.logits->length(), 2u * 1024u);
}

} // namespace
} // namespace morva
