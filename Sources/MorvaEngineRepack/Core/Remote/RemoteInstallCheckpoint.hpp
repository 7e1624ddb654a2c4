#pragma once
// The resume checkpoint ".resume.json": the identity of a saved download and the coalesced
// ranges whose bytes are already in place. Written durably after every finished range.

#include "MorvaEngineRepack/Core/System/Posix.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morva {

struct RemoteCompletedRange {
    std::string id;
    std::string destinationDigest; // 64 hexadecimal characters
    uint64_t sourceBytes = 0;
    uint64_t destinationBytes = 0;

    bool operator==(const RemoteCompletedRange&) const = default;
};

struct RemoteInstallCheckpoint {
    static constexpr int64_t schemaVersion = 1;
    static constexpr uint64_t maximumBytes = 8388608;

    int64_t schema = schemaVersion;
    std::string repoID;
    std::string requestedRevision;
    std::string resolvedCommit;
    std::string sourceIndexSHA256;
    std::string planFingerprint;
    uint64_t totalSourceBytes = 0;
    std::vector<RemoteCompletedRange> completedRanges; // sorted by id
    // The partial directory once the install has finished it, recorded before it is promoted:
    // a resume takes the output for this install only when the output is that directory, never
    // for an older install of the same source still there. Absent until then (and in the
    // checkpoints of earlier installers), which means "not known to be promoted".
    std::optional<Posix::EntryIdentity> builtDirectory;

    bool operator==(const RemoteInstallCheckpoint&) const = default;

    // Reads, decodes and validates; installStateCorrupt for a file that breaks a rule.
    static RemoteInstallCheckpoint load(const std::string& path);
    // Validates, encodes (compact, sorted keys, "\/") and replaces the file durably.
    void write(const std::string& path, const std::string& parentDirectory) const;
    // The encoded bytes; throws like write.
    std::string encode(const std::string& path) const;

    bool matches(const std::string& repoID, const std::string& requestedRevision,
                 const std::string& sourceIndexSHA256, const std::string& planFingerprint) const;
    uint64_t validatedDestinationBytes(uint64_t maximum, const std::string& path) const;
    void validate(const std::string& path) const;
};

} // namespace morva
