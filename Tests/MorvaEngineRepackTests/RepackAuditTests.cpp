/*
 * Tests RepackAudit's JSON report. A fresh audit serializes exactly 29 fixed keys, written in
 * sorted order. Each optional string member adds its own key only while it is set. The record
 * methods both count and accumulate, and their lists serialize in insertion order. RSS sampling
 * keeps the peak. Each test builds its own RepackAudit, changes fields or calls record methods,
 * then parses the output of toJSONData with nlohmann::json and compares values.
 */
#include "MorvaEngineRepack/Core/Verification/RepackAudit.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestFiles.hpp"

#include <algorithm>

using namespace morva;
using nlohmann::json;

// The path given to toJSONData comes back verbatim as output_dir, space included, and is the only
// non-default value in a fresh report.
TEST(RepackAudit, FreshAuditHasExactlyTheFixedKeysWithInitialValues) {
    RepackAudit audit;
    std::string bytes = audit.toJSONData("/models/out dir.vexlor");
    json doc = json::parse(bytes);
    const json expected = {
        {"bit_width_overrides_honored", 0},
        {"byte_copy_tiles", 0},
        {"intentional_copy_bytes", 0},
        {"largest_remote_payload_heap_bytes", 0},
        {"largest_remote_transfer_bytes", 0},
        {"largest_scratch_bytes", 0},
        {"malloc_count_observed", 0},
        {"output_bytes_written", 0},
        {"output_dir", "/models/out dir.vexlor"},
        {"output_files", json::array()},
        {"packed_expert_layout_audit_logical_id_count", 0},
        {"packed_expert_layout_mode", "identity"},
        {"packed_expert_layout_offset_validation_passed", false},
        {"packed_expert_reordered_layer_count", 0},
        {"peak_rss_bytes", 0},
        {"platform_memmove_observed", false},
        {"remote_bytes_downloaded", 0},
        {"remote_gap_bytes_downloaded", 0},
        {"remote_range_requests", 0},
        {"remote_range_retries", 0},
        {"remote_range_streaming_supported", false},
        {"remote_retries", json::array()},
        {"rss_sample_count", 0},
        {"source_bytes_read", 0},
        {"source_snapshot_sha256", ""},
        {"stale_partials_removed", json::array()},
        {"tensors_dropped_multimodal", json::array()},
        {"wall_time_s", 0},
        {"whole_file_heap_buffers", false},
    };
    // The separate size check turns a missing or extra key into a plain count mismatch, which is
    // easier to read than a whole-document diff.
    EXPECT_EQ(doc.size(), 29u);
    EXPECT_EQ(doc, expected);

    // Parsed nlohmann::json objects are key-sorted maps, so parsing would hide the order the keys
    // were written in; reading the keys from the raw bytes checks the emitted order itself.
    auto keys = morva::testing::keysAtIndent(bytes, 2);
    ASSERT_EQ(keys.size(), 29u);
    EXPECT_EQ(keys.front(), "bit_width_overrides_honored");
    EXPECT_EQ(keys.back(), "whole_file_heap_buffers");
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    // Unlike the progress lines of the command, this report must write "/" unescaped, so "\/" must
    // not appear anywhere in the bytes.
    EXPECT_EQ(bytes.find("\\/"), std::string::npos) << "slashes are written plainly";
}

TEST(RepackAudit, OptionalKeysAppearOnlyWhenSet) {
    RepackAudit audit;
    // Pointers to members let one loop set and then clear each optional field in turn, paired with
    // the JSON key that field must produce.
    const std::pair<std::optional<std::string> RepackAudit::*, const char*> optionals[] = {
        {&RepackAudit::packedExpertLayoutOrderPath, "packed_expert_layout_order_path"},
        {&RepackAudit::packedExpertLayoutOrderSha256, "packed_expert_layout_order_sha256"},
        {&RepackAudit::packedExpertLayoutStrategy, "packed_expert_layout_strategy"},
        {&RepackAudit::remoteRepoID, "remote_repo_id"},
        {&RepackAudit::remoteRequestedRevision, "remote_requested_revision"},
        {&RepackAudit::remoteResolvedCommit, "remote_resolved_commit"},
    };
    for (const auto& [member, key] : optionals) {
        audit.*member = "owner/value";
        json doc = json::parse(audit.toJSONData("o"));
        // With exactly one optional set, the report holds the 29 fixed keys plus that one, so 30.
        EXPECT_EQ(doc.size(), 30u) << key;
        EXPECT_EQ(doc.at(key), "owner/value");
        // Clearing the field before the next round keeps one optional set at a time; without it
        // the expected count would climb to 31, 32 and so on.
        audit.*member = std::nullopt;
        EXPECT_EQ(json::parse(audit.toJSONData("o")).size(), 29u) << key << " is left out, never null";
    }
}

TEST(RepackAudit, CountersListsAndWrapping) {
    RepackAudit audit;
    // Two tiles of 524288 bytes give byte_copy_tiles 2 and intentional_copy_bytes 1048576, so
    // recordTile both counts calls and sums bytes.
    audit.recordTile(524288);
    audit.recordTile(524288);
    audit.recordRead(7);
    audit.recordWrite(9);
    // Three retries across two labels make remote_range_retries 3: the counter counts every retry
    // regardless of label, and each retry also becomes one list entry.
    audit.recordRemoteRetry("GET a/b", 1, "remote HTTP 503: u");
    audit.recordRemoteRetry("GET a/b", 2, "timeout");
    audit.recordRemoteRetry("HEAD c", 1, "x");
    audit.outputFiles.push_back({"packed_experts/layer_000.bin", 42, std::string(64, 'a')});
    audit.outputFiles.push_back({"model_weights.bin", 1, std::string(64, 'b')});
    audit.tensorsDroppedMultimodal = {"vision.z", "audio.a"};
    audit.wallTimeSeconds = 12.5;
    json doc = json::parse(audit.toJSONData("o"));
    EXPECT_EQ(doc["byte_copy_tiles"], 2);
    EXPECT_EQ(doc["intentional_copy_bytes"], 1048576);
    EXPECT_EQ(doc["source_bytes_read"], 7);
    EXPECT_EQ(doc["output_bytes_written"], 9);
    EXPECT_EQ(doc["remote_range_retries"], 3);
    EXPECT_EQ(doc["remote_retries"],
              json::parse(R"([{"attempt":1,"detail":"remote HTTP 503: u","label":"GET a/b"},
                              {"attempt":2,"detail":"timeout","label":"GET a/b"},
                              {"attempt":1,"detail":"x","label":"HEAD c"}])"));
    // Each output file serializes as an object whose keys are path, sha256 and size.
    EXPECT_EQ(doc["output_files"][0], json::parse(R"({"path":"packed_experts/layer_000.bin","sha256":")" +
                                                  std::string(64, 'a') + R"(","size":42})"));
    EXPECT_EQ(doc["output_files"][1]["path"], "model_weights.bin") << "arrays keep their order";
    EXPECT_EQ(doc["tensors_dropped_multimodal"], json::parse(R"(["vision.z","audio.a"])"));
    EXPECT_EQ(doc["wall_time_s"], 12.5);

    // The counters wrap instead of saturating: UINT64_MAX plus 2 reads gives 1, and UINT64_MAX
    // plus one tile gives 0.
    audit.sourceBytesRead = UINT64_MAX;
    audit.recordRead(2);
    EXPECT_EQ(audit.sourceBytesRead, 1u);
    audit.byteCopyTiles = UINT64_MAX;
    audit.recordTile(1);
    EXPECT_EQ(audit.byteCopyTiles, 0u);
}

TEST(RepackAudit, RssSamplesKeepThePeak) {
    RepackAudit audit;
    // Each sampleRSS call appends one reading and raises peakRssBytes when the reading is higher;
    // a running process must read above zero.
    audit.sampleRSS();
    audit.sampleRSS();
    ASSERT_EQ(audit.rssSamples.size(), 2u);
    EXPECT_GT(audit.rssSamples[0], 0u);
    EXPECT_EQ(audit.peakRssBytes, std::max(audit.rssSamples[0], audit.rssSamples[1]));
    json doc = json::parse(audit.toJSONData("o"));
    EXPECT_EQ(doc["rss_sample_count"], 2);
    // The report takes its count from the number of samples and copies the peak as it stands.
    EXPECT_EQ(doc["peak_rss_bytes"], audit.peakRssBytes);
}
