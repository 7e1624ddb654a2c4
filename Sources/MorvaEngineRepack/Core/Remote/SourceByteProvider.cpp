#include "MorvaEngineRepack/Core/Remote/SourceByteProvider.hpp"

#include "MorvaEngineRepack/Core/System/Posix.hpp"
#include "MorvaEngineRepack/Core/Verification/RepackAudit.hpp"
#include "MorvaEngineRepack/Core/Verification/Sha256Stream.hpp"
#include "MorvaEngineRepack/Core/Writing/AlignedBuffer.hpp"
#include "Platform/Cancellation.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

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

bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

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

namespace {

// The second stage of the copy, on a thread of its own: a downloaded range is written from its
// buffer into the output files, hashed into its destination digest as it is written, flushed and
// committed, while the first stage already downloads the next range into the other buffer. Ranges
// are committed strictly in order. A failure of the writer stops the download at once, even one
// that waits for the network (the download runs under `downloadStop()`); a failure of the
// download lets the writer finish the ranges already downloaded first.
class RangeWriter {
  public:
    struct Job {
        const CoalescedRangeCopy* range = nullptr;
        size_t slot = 0;
    };
    using Work = std::function<void(const Job&, std::span<uint8_t> bytes)>;

    RangeWriter(size_t bufferBytes, Work work) : work_(std::move(work)) {
        for (size_t i = 0; i < slotCount; ++i) {
            buffers_[i] = AlignedBuffer(bufferBytes);
            free_.push_back(i);
        }
        thread_ = std::thread([this] { loop(); });
    }
    RangeWriter(const RangeWriter&) = delete;
    RangeWriter& operator=(const RangeWriter&) = delete;
    ~RangeWriter() { close(); }

    // A buffer for the next download, once the writer has released one.
    std::pair<size_t, std::span<uint8_t>> acquire() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !free_.empty() || failure_; });
        rethrowFailure();
        const size_t slot = free_.back();
        free_.pop_back();
        return {slot, buffers_[slot].span()};
    }
    void submit(Job job) {
        std::lock_guard lock(mutex_);
        queue_.push_back(job);
        changed_.notify_all();
    }
    // Waits until every submitted range is written and committed (or the writer failed).
    void finish() {
        close();
        rethrowFailure();
    }
    // The download's stop, requested when the writer fails.
    std::stop_token downloadStop() const { return downloadStop_.get_token(); }
    void stopDownload() { downloadStop_.request_stop(); }

    static constexpr size_t slotCount = 2;

  private:
    void loop() {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return !queue_.empty() || closing_; });
                if (queue_.empty() || failure_)
                    return;
                job = queue_.front();
                queue_.pop_front();
            }
            try {
                work_(job, buffers_[job.slot].span().first(static_cast<size_t>(job.range->size)));
            } catch (...) {
                {
                    std::lock_guard lock(mutex_);
                    failure_ = std::current_exception();
                    changed_.notify_all();
                }
                stopDownload();
                return;
            }
            std::lock_guard lock(mutex_);
            free_.push_back(job.slot);
            changed_.notify_all();
        }
    }
    void close() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
            changed_.notify_all();
        }
        if (thread_.joinable())
            thread_.join();
    }
    void rethrowFailure() {
        if (failure_)
            std::rethrow_exception(failure_);
    }

    Work work_;
    std::stop_source downloadStop_;
    std::array<AlignedBuffer, slotCount> buffers_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<size_t> free_;
    std::deque<Job> queue_;
    bool closing_ = false;
    std::exception_ptr failure_;
    std::thread thread_;
};

} // namespace

void HTTPRangeSourceByteProvider::copyBatch(const std::vector<CoalescedRangeCopy>& ranges,
                                            const std::set<std::string>& completedRangeIDs,
                                            const std::string& partialDirectory,
                                            const std::string& temporaryPath, RepackAudit& audit,
                                            const std::function<void(uint64_t)>& progress,
                                            const std::function<void(const RemoteCompletedRange&)>& commit,
                                            std::stop_token stop) const {
    audit.largestScratchBytes = std::max(audit.largestScratchBytes, writeTileBytes_);
    bool pending = false;
    uint64_t largestRange = 0;
    for (const auto& range : ranges)
        if (!completedRangeIDs.count(range.id)) {
            pending = true;
            largestRange = std::max(largestRange, range.size);
        }
    if (!pending)
        return;
    // A range file an earlier version of the installer may have left behind.
    if (Posix::entryKind(temporaryPath) != Posix::EntryKind::absent)
        std::filesystem::remove(temporaryPath);

    // Progress comes from the download (this thread and the transfer's) and from the writer:
    // one at a time, and the writer only repeats the latest count.
    std::mutex progressMutex;
    uint64_t latest = 0;
    auto report = [&](uint64_t n) {
        std::lock_guard lock(progressMutex);
        latest = n;
        if (progress)
            progress(n);
    };
    auto repeatLatest = [&] {
        std::lock_guard lock(progressMutex);
        if (progress)
            progress(latest);
    };

    // Only the writer touches the output descriptors and the copy counters of the audit.
    std::map<std::string, UniqueFd> descriptors;
    RangeWriter writer(static_cast<size_t>(largestRange), [&](const RangeWriter::Job& job,
                                                              std::span<uint8_t> bytes) {
        const CoalescedRangeCopy& range = *job.range;
        std::set<std::string> written;
        DestinationDigest digest;
        digest.append(digestLabel);
        digest.append(range.id);
        digest.appendU64(range.destinations.size());
        uint64_t destinationBytes = 0;
        for (const auto& d : range.destinations) {
            auto slot = descriptors.find(d.destinationPath);
            if (slot == descriptors.end())
                slot = descriptors.emplace(d.destinationPath, Posix::openExistingRW(d.destinationPath)).first;
            written.insert(d.destinationPath);
            digest.append(RangeCopyPlanner::normalizedRelativePath(d.destinationPath, partialDirectory));
            digest.appendU64(d.destinationOffset);
            digest.appendU64(d.sourceOffset - range.sourceOffset);
            digest.appendU64(d.size);
            const uint64_t readAt = d.sourceOffset - range.sourceOffset;
            if (readAt > bytes.size() || d.size > bytes.size() - readAt)
                throw RepackError(
                    E::ConfigurationInvalid{"a destination of " + range.id + " lies outside it"});
            for (uint64_t done = 0; done < d.size;) {
                throwIfCancelled(stop);
                const uint64_t n = std::min<uint64_t>(d.size - done, static_cast<uint64_t>(writeTileBytes_));
                const uint8_t* tile = bytes.data() + readAt + done;
                Posix::pwriteAll(slot->second.get(), d.destinationPath, tile, static_cast<int64_t>(n),
                                 d.destinationOffset + done);
                // The bytes are hashed as they go to the file, and their write-back starts now,
                // so the flush below waits for little more than the last tile.
                digest.hash.update(tile, n);
                ::sync_file_range(slot->second.get(), static_cast<off_t>(d.destinationOffset + done),
                                  static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
                audit.recordRead(static_cast<int64_t>(n));
                audit.recordWrite(static_cast<int64_t>(n));
                audit.recordTile(static_cast<int64_t>(n));
                done += n;
            }
            destinationBytes = checkedAdd(destinationBytes, d.size);
        }
        throwIfCancelled(stop);
        for (const auto& path : written)
            Posix::fsync(descriptors.at(path).get(), path);
        commit(RemoteCompletedRange{range.id, digest.hash.finalizeHexString(), range.size, destinationBytes});
        repeatLatest();
    });

    // The caller's stop ends the download as well as the writing.
    const std::stop_callback forwardStop(stop, [&] { writer.stopDownload(); });
    const std::stop_token downloadStop = writer.downloadStop();
    std::exception_ptr failure;
    try {
        uint64_t downloaded = 0;
        for (const auto& range : ranges) {
            if (completedRangeIDs.count(range.id))
                continue;
            throwIfCancelled(downloadStop);
            auto info = files_.find(range.shardID);
            if (info == files_.end())
                throw RepackError(E::ConfigurationInvalid{"missing remote info for " + range.shardID});
            auto [slot, buffer] = writer.acquire();
            const uint64_t before = downloaded;
            const uint64_t received = remote_.downloadRange(
                range.shardID, info->second, range.sourceOffset,
                buffer.first(static_cast<size_t>(range.size)), [&](uint64_t n) { report(before + n); },
                &audit, downloadStop);
            audit.remoteRangeRequests = checkedAdd(audit.remoteRangeRequests, 1);
            audit.remoteBytesDownloaded = checkedAdd(audit.remoteBytesDownloaded, received);
            audit.largestRemoteTransferBytes =
                std::max(audit.largestRemoteTransferBytes, static_cast<int64_t>(received));
            downloaded = checkedAdd(downloaded, received);
            report(downloaded);
            writer.submit({&range, slot});
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // The ranges already downloaded are still written and committed before any failure is
    // reported, so a resume does not fetch them again.
    try {
        writer.finish();
    } catch (...) {
        // A download that ended in cancellation was stopped by this failure (or by the caller,
        // whose stop the writer saw as well): the writer's error is the one that ended the copy.
        if (!failure || isCancellation(failure))
            failure = std::current_exception();
    }
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace morva
