/*
 * Builds the planner's inputs from a SyntheticCheckpoint through real files in a temporary
 * snapshot, then lets plan() run RepackPlanner on them. meta, arch and headers are filled once by
 * the constructor and can be edited afterwards.
 */
#pragma once
// Plans a synthetic checkpoint the way the install does: metadata files read from a snapshot
// directory, headers parsed from the shards' header bytes.

#include "MorvaEngineRepack/Core/Format/ArchInfo.hpp"
#include "MorvaEngineRepack/Core/Format/IndexLoader.hpp"
#include "MorvaEngineRepack/Core/Format/Safetensors.hpp"
#include "MorvaEngineRepack/Core/Planning/RepackPlanner.hpp"
#include "Support/SyntheticCheckpoint.hpp"
#include "Support/TempDirectory.hpp"

#include <span>
#include <string>
#include <vector>

namespace morva::test {

struct PlannedCheckpoint {
    morva::testing::TempDirectory snapshot;
    IndexLoader::SourceMetadata meta;
    ArchInfo arch;
    std::vector<Safetensors::Header> headers;

    // Order matters: arch is loaded from meta.configPath, so meta must exist first, and headers
    // follow the index's shard order rather than the checkpoint's.
    explicit PlannedCheckpoint(const SyntheticCheckpoint& checkpoint) {
        checkpoint.writeMetadataTo(snapshot.path());
        meta = IndexLoader::load(snapshot.path());
        arch = ArchInfo::load(meta.configPath);
        for (const std::string& shard : meta.shardFilenames) {
            size_t index = 0;
            // Finds the checkpoint's position for the listed shard; every shard the index lists
            // must exist in the checkpoint for this loop to end.
            while (checkpoint.shardName(index) != shard)
                ++index;
            const std::string& header = checkpoint.shardHeader(index);
            headers.push_back(Safetensors::parseHeaderBytes(
                shard, checkpoint.shardSize(index),
                std::span(reinterpret_cast<const uint8_t*>(header.data()), header.size())));
        }
    }

    // Each call replans from the stored inputs, so a test may change meta between calls and see
    // the effect.
    RepackPlan plan(const std::string& outputDir = "/install/model.vexlor.partial") const {
        return RepackPlanner::plan(meta, arch, headers, outputDir);
    }
};

} // namespace morva::test
