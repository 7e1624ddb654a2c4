#pragma once
// The byte-level schedule of a remote install: which source bytes go where, grouped into range
// requests of bounded size, with the output files expected and a fingerprint of the whole plan
// that does not depend on where the output directory lies.

#include "MorvaEngineRepack/Core/Planning/RepackPlanner.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morva {

struct RangeCopy {
    std::string shardID;
    uint64_t sourceOffset = 0; // absolute, in the shard file
    uint64_t size = 0;
    std::string destinationPath; // the output file as the repack plan names it
    uint64_t destinationOffset = 0;

    bool operator==(const RangeCopy&) const = default;
};

struct CoalescedRangeCopy {
    std::string id; // "range-%08d" over its position
    std::string shardID;
    uint64_t sourceOffset = 0;
    uint64_t size = 0;
    std::vector<RangeCopy> destinations; // sorted by destination path, offset, then source offset

    bool operator==(const CoalescedRangeCopy&) const = default;
};

struct RemoteExpectedOutput {
    std::string relativePath; // "/"-separated, relative to the output directory
    uint64_t size = 0;

    bool operator==(const RemoteExpectedOutput&) const = default;
};

struct RangeCopyPlan {
    std::vector<RangeCopy> scalarCopies;
    std::vector<CoalescedRangeCopy> coalescedCopies;
    uint64_t remoteBytesToDownload = 0;
    uint64_t remoteGapBytesDownloaded = 0;
    std::string canonicalFingerprint;
    std::string residentIndexSha256;
    std::vector<RemoteExpectedOutput> expectedOutputs; // sorted by relativePath

    bool operator==(const RangeCopyPlan&) const = default;
};

struct RangeCopyPlanner {
    static constexpr const char* fingerprintLabel = "MorvaEngine.RemoteInstallPlan.v1";

    // Throws RepackError.
    static RangeCopyPlan plan(const RepackPlan& repackPlan, int64_t rangeChunkBytes,
                              const std::string& layoutMode,
                              const std::optional<std::string>& layoutOrderSha256);

    // Splits copies into pieces of at most `rangeChunkBytes` and groups them per shard into
    // requests spanning at most `rangeChunkBytes`.
    static std::vector<CoalescedRangeCopy> coalesce(const std::vector<RangeCopy>& copies,
                                                    int64_t rangeChunkBytes);

    // `path` relative to `root`, canonically composed; throws when it lies outside the root or
    // is not a clean relative path.
    static std::string normalizedRelativePath(const std::string& path, const std::string& root);
};

} // namespace morva
