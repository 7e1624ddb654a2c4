/*
 * Implements the run record's behaviour: retries are counted and itemized together, resident
 * memory is sampled from the kernel's per-process statistics, and the whole record is serialized
 * as one JSON document in the shared repack style.
 */
#include "MorvaEngineRepack/Core/Verification/RepackAudit.hpp"

#include "MorvaEngineRepack/Core/System/Posix.hpp"
#include "MorvaEngineRepack/Core/Workflow/RepackJsonStyle.hpp"

#include <fstream>

namespace morva {

// The counter and the record list grow together, so they agree as long as nothing else changes
// remoteRangeRetries.
void RepackAudit::recordRemoteRetry(std::string label, int64_t attempt, std::string detail) {
    remoteRangeRetries += 1;
    remoteRetries.push_back(RemoteRetryRecord{std::move(label), attempt, std::move(detail)});
}

void RepackAudit::sampleRSS() {
    // The second field of statm is the resident set in pages.
    std::ifstream statm("/proc/self/statm");
    uint64_t totalPages = 0;
    uint64_t residentPages = 0;
    // A missing file or a parse failure returns before anything is recorded, so neither the peak
    // nor the sample list changes.
    if (!(statm >> totalPages >> residentPages))
        return;
    // For example, 25,000 resident pages with 4,096-byte pages gives 102,400,000 bytes. The peak
    // only ever rises, while every successful sample is appended.
    uint64_t bytes = residentPages * static_cast<uint64_t>(Posix::pageSize());
    if (bytes > peakRssBytes)
        peakRssBytes = bytes;
    rssSamples.push_back(bytes);
}

std::string RepackAudit::toJSONData(const std::string& outputDir) const {
    // Retry records and output files are written in their vector order, each as an object with
    // fixed keys.
    nlohmann::json retries = nlohmann::json::array();
    for (const auto& r : remoteRetries)
        retries.push_back({{"label", r.label}, {"attempt", r.attempt}, {"detail", r.detail}});
    nlohmann::json files = nlohmann::json::array();
    for (const auto& f : outputFiles)
        files.push_back({{"path", f.relativePath}, {"size", f.size}, {"sha256", f.sha256}});

    // Only the number of RSS samples goes into the document, not the sampled values.
    nlohmann::json doc = {
        {"output_dir", outputDir},
        {"peak_rss_bytes", peakRssBytes},
        {"rss_sample_count", static_cast<uint64_t>(rssSamples.size())},
        {"source_bytes_read", sourceBytesRead},
        {"output_bytes_written", outputBytesWritten},
        {"intentional_copy_bytes", intentionalCopyBytes},
        {"byte_copy_tiles", byteCopyTiles},
        {"largest_scratch_bytes", largestScratchBytes},
        {"whole_file_heap_buffers", wholeFileHeapBuffers},
        {"platform_memmove_observed", platformMemmoveObserved},
        {"malloc_count_observed", mallocCountObserved},
        {"bit_width_overrides_honored", bitWidthOverridesHonored},
        {"source_snapshot_sha256", sourceSnapshotSha256},
        {"tensors_dropped_multimodal", tensorsDroppedMultimodal},
        {"wall_time_s", wallTimeSeconds},
        {"packed_expert_layout_mode", packedExpertLayoutMode},
        {"packed_expert_reordered_layer_count", packedExpertReorderedLayerCount},
        {"packed_expert_layout_audit_logical_id_count", packedExpertLayoutAuditLogicalIDCount},
        {"packed_expert_layout_offset_validation_passed", packedExpertLayoutOffsetValidationPassed},
        {"remote_bytes_downloaded", remoteBytesDownloaded},
        {"remote_gap_bytes_downloaded", remoteGapBytesDownloaded},
        {"remote_range_requests", remoteRangeRequests},
        {"remote_range_retries", remoteRangeRetries},
        {"remote_range_streaming_supported", remoteRangeStreamingSupported},
        {"largest_remote_transfer_bytes", largestRemoteTransferBytes},
        {"largest_remote_payload_heap_bytes", largestRemotePayloadHeapBytes},
        {"remote_retries", std::move(retries)},
        {"stale_partials_removed", stalePartialsRemoved},
        {"output_files", std::move(files)},
    };
    // An unset optional leaves its key out of the document entirely rather than writing null.
    auto addOptional = [&doc](const char* key, const std::optional<std::string>& value) {
        if (value)
            doc[key] = *value;
    };
    addOptional("packed_expert_layout_order_path", packedExpertLayoutOrderPath);
    addOptional("packed_expert_layout_order_sha256", packedExpertLayoutOrderSha256);
    addOptional("packed_expert_layout_strategy", packedExpertLayoutStrategy);
    addOptional("remote_repo_id", remoteRepoID);
    addOptional("remote_requested_revision", remoteRequestedRevision);
    addOptional("remote_resolved_commit", remoteResolvedCommit);
    return writeJson(doc, repackDocumentJson);
}

} // namespace morva
