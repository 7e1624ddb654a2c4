#pragma once
// The install's data pump: each coalesced range is downloaded into memory, written tile by tile
// into its places in the output files while its destination digest is taken over the same bytes,
// flushed, and handed to the commit callback. The ranges are downloaded one after another and
// committed in the same order; a range is written while the next one downloads, so the disk and
// the network work at the same time. At most two ranges are held in memory.

#include "MorvaEngineRepack/Core/Planning/RangeCopyPlanner.hpp"
#include "MorvaEngineRepack/Core/Remote/HuggingFaceRemote.hpp"
#include "MorvaEngineRepack/Core/Remote/RemoteInstallCheckpoint.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace morva {

class RepackAudit;

class HTTPRangeSourceByteProvider {
  public:
    static constexpr const char* digestLabel = "MorvaEngine.RemoteRangeDestination.v1";

    HTTPRangeSourceByteProvider(HuggingFaceRemoteSource remote, std::map<std::string, RemoteFileInfo> files,
                                int64_t writeTileBytes);

    // The ranges are downloaded on the calling thread (the transfer's callbacks run on it too)
    // and written on a thread of the call's own. `progress` gets the bytes downloaded so far in
    // this call, from either thread but never two calls at a time. `commit` gets each range, in
    // order, once its bytes are durable, on the writing thread, so it may run while `progress`
    // runs on the calling thread; it may throw to end the call. A failure of the writing (a
    // throwing `commit` included) stops the download in flight, also one waiting for the network,
    // and is the error the call ends with. `temporaryPath` is the range file an earlier installer
    // downloaded into; whatever lies there is removed.
    void copyBatch(const std::vector<CoalescedRangeCopy>& ranges,
                   const std::set<std::string>& completedRangeIDs, const std::string& partialDirectory,
                   const std::string& temporaryPath, RepackAudit& audit,
                   const std::function<void(uint64_t)>& progress,
                   const std::function<void(const RemoteCompletedRange&)>& commit,
                   std::stop_token stop = {}) const;

    // The digest of a range's destinations as they now lie in the output files. Without a
    // scratch buffer it uses its own 512 KiB one.
    static std::string destinationDigest(const CoalescedRangeCopy& range, const std::string& partialDirectory,
                                         std::optional<std::span<uint8_t>> scratch = std::nullopt);

  private:
    HuggingFaceRemoteSource remote_;
    std::map<std::string, RemoteFileInfo> files_;
    int64_t writeTileBytes_;
};

} // namespace morva
