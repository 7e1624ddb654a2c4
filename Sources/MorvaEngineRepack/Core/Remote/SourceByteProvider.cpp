#include "MorvaEngineRepack/Core/Remote/SourceByteProvider.hpp"

#include "MorvaEngineRepack/Core/System/Posix.hpp"
#include "MorvaEngineRepack/Core/Verification/RepackAudit.hpp"
#include "MorvaEngineRepack/Core/Verification/Sha256Stream.hpp"
#include "MorvaEngineRepack/Core/Writing/AlignedBuffer.hpp"
#include "Platform/Cancellation.hpp"

#include <filesystem>

namespace morva {
namespace {

using E = RepackError;

struct DestinationDigest {
    Sha256Stream hash;
    void appendU64(uint64_t value) {
        uint8_t bytes[8];
        for (int i = 0; i < 8; ++i)
            bytes[i] = static_cast<uint8_t>(value >> (8 * i));
        hash.update(bytes, 8);
    }
    void append(const std::string& text) {
        appendU64(text.size());
        hash.update(text);
    }
};

uint64_t checkedAdd(uint64_t a, uint64_t b) {
    uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        throw RepackError(E::ConfigurationInvalid{"range byte count overflows UInt64"});
    return sum;
}

} // namespace

HTTPRangeSourceByteProvider::HTTPRangeSourceByteProvider(HuggingFaceRemoteSource remote,
                                                         std::map<std::string, RemoteFileInfo> files,
                                                         int64_t writeTileBytes)
    : remote_(std::move(remote)), files_(std::move(files)), writeTileBytes_(writeTileBytes) {}

std::string HTTPRangeSourceByteProvider::destinationDigest(const CoalescedRangeCopy& range,
                                                           const std::string& partialDirectory,
                                                           std::optional<std::span<uint8_t>> scratch) {
    AlignedBuffer own;
    std::span<uint8_t> buffer;
    if (scratch) {
        buffer = *scratch;
    } else {
        own = AlignedBuffer(524288);
        buffer = own.span();
    }
    DestinationDigest digest;
    digest.append(digestLabel);
    digest.append(range.id);
    digest.appendU64(range.destinations.size());
    for (const auto& d : range.destinations) {
        digest.append(RangeCopyPlanner::normalizedRelativePath(d.destinationPath, partialDirectory));
        digest.appendU64(d.destinationOffset);
        digest.appendU64(d.sourceOffset - range.sourceOffset);
        digest.appendU64(d.size);
        UniqueFd fd = Posix::openReadNoFollow(d.destinationPath);
        for (uint64_t done = 0; done < d.size;) {
            const uint64_t n = std::min<uint64_t>(buffer.size(), d.size - done);
            Posix::preadAll(fd.get(), d.destinationPath, buffer.data(), static_cast<int64_t>(n),
                            d.destinationOffset + done);
            digest.hash.update(buffer.data(), n);
            done += n;
        }
    }
    return digest.hash.finalizeHexString();
}

void HTTPRangeSourceByteProvider::copyBatch(const std::vector<CoalescedRangeCopy>& ranges,
                                            const std::set<std::string>& completedRangeIDs,
                                            const std::string& partialDirectory,
                                            const std::string& temporaryPath, RepackAudit& audit,
                                            const std::function<void(uint64_t)>& progress,
                                            const std::function<void(const RemoteCompletedRange&)>& commit,
                                            std::stop_token stop) const {
    AlignedBuffer tile(static_cast<size_t>(writeTileBytes_));
    audit.largestScratchBytes = std::max(audit.largestScratchBytes, writeTileBytes_);
    std::map<std::string, UniqueFd> descriptors; // closed on every way out
    uint64_t downloaded = 0;
    auto report = [&](uint64_t n) {
        if (progress)
            progress(n);
    };

    for (const auto& range : ranges) {
        if (completedRangeIDs.count(range.id))
            continue;
        throwIfCancelled(stop);
        auto info = files_.find(range.shardID);
        if (info == files_.end())
            throw RepackError(E::ConfigurationInvalid{"missing remote info for " + range.shardID});
        if (Posix::entryKind(temporaryPath) != Posix::EntryKind::absent)
            std::filesystem::remove(temporaryPath);

        const uint64_t before = downloaded;
        auto file = remote_.downloadRangeToTempFile(
            range.shardID, info->second, range.sourceOffset, static_cast<int64_t>(range.size), temporaryPath,
            [&](uint64_t n) { report(before + n); }, &audit, stop);
        audit.remoteRangeRequests = checkedAdd(audit.remoteRangeRequests, 1);
        audit.remoteBytesDownloaded = checkedAdd(audit.remoteBytesDownloaded, file.byteCount);
        audit.largestRemoteTransferBytes =
            std::max(audit.largestRemoteTransferBytes, static_cast<int64_t>(file.byteCount));
        downloaded = checkedAdd(downloaded, file.byteCount);
        report(downloaded);

        std::set<std::string> written;
        {
            UniqueFd source = Posix::openReadNoFollow(file.path);
            for (const auto& d : range.destinations) {
                auto slot = descriptors.find(d.destinationPath);
                if (slot == descriptors.end())
                    slot = descriptors.emplace(d.destinationPath, Posix::openExistingRW(d.destinationPath))
                               .first;
                written.insert(d.destinationPath);
                uint64_t readAt = d.sourceOffset - range.sourceOffset;
                uint64_t writeAt = d.destinationOffset;
                for (uint64_t remaining = d.size; remaining > 0;) {
                    throwIfCancelled(stop);
                    const uint64_t n = std::min<uint64_t>(remaining, static_cast<uint64_t>(writeTileBytes_));
                    Posix::preadAll(source.get(), file.path, tile.data(), static_cast<int64_t>(n), readAt);
                    Posix::pwriteAll(slot->second.get(), d.destinationPath, tile.data(),
                                     static_cast<int64_t>(n), writeAt);
                    audit.recordRead(static_cast<int64_t>(n));
                    audit.recordWrite(static_cast<int64_t>(n));
                    audit.recordTile(static_cast<int64_t>(n));
                    readAt += n;
                    writeAt += n;
                    remaining -= n;
                }
            }
        }
        throwIfCancelled(stop);
        for (const auto& path : written)
            Posix::fsync(descriptors.at(path).get(), path);

        uint64_t destinationBytes = 0;
        for (const auto& d : range.destinations)
            destinationBytes = checkedAdd(destinationBytes, d.size);
        const std::string digest = destinationDigest(range, partialDirectory, tile.span());
        commit(RemoteCompletedRange{range.id, digest, range.size, destinationBytes});
        report(downloaded);
        std::error_code ignored;
        std::filesystem::remove(temporaryPath, ignored);
        throwIfCancelled(stop);
    }
}

} // namespace morva
