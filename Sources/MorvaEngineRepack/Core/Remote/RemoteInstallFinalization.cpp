// The end of an install: each finished file hashed and recorded, the tokenizer files fetched,
// manifest.json and verified-install.json written. Every file and directory written here is
// flushed before the partial directory is promoted, so a crash right after an install never
// leaves a model directory whose manifest or tokenizer is missing or empty.

#include "MorvaEngineRepack/Core/Format/VexlorJSON.hpp"
#include "MorvaEngineRepack/Core/Remote/RemoteStreamingRepacker.hpp"
#include "MorvaEngineRepack/Core/System/Posix.hpp"
#include "MorvaEngineRepack/Core/Verification/Sha256Stream.hpp"
#include "MorvaEngineRepack/Core/Verification/VerifiedInstallReceiptWriter.hpp"
#include "MorvaEngineRepack/Core/Writing/WriterCore.hpp"
#include "Platform/Cancellation.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace morva {
namespace {

using E = RepackError;

// A tokenizer sidecar fetched from the remote: its file name, the byte cap passed to the fetch,
// and whether a 404 for it fails the install.
struct SideFile {
    const char* name;
    uint64_t cap;
    bool needed;
};

// The first two entries are required; the other three are skipped when the remote reports them
// missing. Caps range from 1 MiB for special_tokens_map.json to 64 MiB for tokenizer.json.
constexpr std::array<SideFile, 5> tokenizerFiles = {{
    {"tokenizer.json", 67108864, true},
    {"tokenizer_config.json", 4194304, true},
    {"special_tokens_map.json", 1048576, false},
    {"chat_template.jinja", 4194304, false},
    {"chat_template.json", 4194304, false},
}};

// Opens without following symlinks and fsyncs, so data written by a copy or a fetch reaches disk
// before its directory is flushed.
void fsyncFile(const std::string& path) {
    UniqueFd fd = Posix::openReadNoFollow(path);
    Posix::fsync(fd.get(), path);
}

// Replaces the file atomically within the given directory and gives it the model file mode.
void writeDurably(const std::string& bytes, const std::string& path, const std::string& directory) {
    Posix::atomicWrite(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), path,
                       directory, {}, Posix::modelFileMode);
}

// The last resident entry, in resident order, whose name ends with `suffix` and has a width.
std::optional<int64_t> lastBits(const RepackPlan& plan, std::string_view suffix) {
    // Later matches overwrite earlier ones, so the last quantized entry wins; nullopt when none
    // has a quant spec.
    std::optional<int64_t> bits;
    for (const auto& e : plan.resident.entries)
        if (e.name.ends_with(suffix) && e.quantSpec)
            bits = e.quantSpec->bits;
    return bits;
}

} // namespace

// Rethrows the captured exception to inspect it. The result is true only for a RepackError
// carrying status 404, as either a status error or a response error; any other error yields false.
bool RemoteStreamingRepacker::isRemoteNotFound(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const RepackError& e) {
        if (auto* s = e.as<E::RemoteHTTPStatus>())
            return s->status == 404;
        if (auto* r = e.as<E::RemoteHTTPResponse>())
            return r->status == 404;
    } catch (...) {
    }
    return false;
}

// Emits the hashing event, hashes the whole file while checking for cancellation, then appends
// path, size and digest to audit_.outputFiles. The order of that list later becomes the manifest's
// file list.
void RemoteStreamingRepacker::recordOutputFile(const std::string& relativePath, const std::string& path,
                                               const ModelInstallProgressCallback& progress,
                                               std::stop_token stop) {
    if (progress)
        progress(ModelInstallProgress{ModelInstallProgress::HashingOutput{relativePath}});
    throwIfCancelled(stop);
    UniqueFd fd = Posix::openRead(path);
    const uint64_t size = Posix::fileSize(fd.get(), path);
    const std::string sha256 =
        WriterCore::hashEntireFile(path, size, audit_, [&stop] { throwIfCancelled(stop); });
    audit_.outputFiles.push_back({relativePath, size, sha256});
}

void RemoteStreamingRepacker::recordOutputFiles(const std::vector<std::pair<std::string, std::string>>& files,
                                                const ModelInstallProgressCallback& progress,
                                                std::stop_token stop) {
    // Each file is one sequential SHA-256; several files hash at once, each on its own thread,
    // while the events and the list stay in order.
    struct Digest {
        uint64_t size = 0;
        std::string sha256;
        RepackAudit counters; // the hash's own scratch and tile counts, merged in order
        // The failure while hashing this file, rethrown by the consumer when it reaches this
        // index.
        std::exception_ptr error;
        // Set under the mutex; the consumer waits on it for its index.
        bool done = false;
    };
    // One slot per file, indexed like files, so results may complete out of order but are consumed
    // in order.
    std::vector<Digest> digests(files.size());
    std::mutex mutex;
    std::condition_variable finished;
    // Shared work counter: each worker takes the next unclaimed index, so each file is hashed
    // once.
    std::atomic<size_t> next{0};
    // Set when the consumer leaves; workers see it through check and stop hashing with
    // CancellationError.
    std::atomic<bool> abandoned{false};
    auto check = [&] {
        throwIfCancelled(stop);
        if (abandoned)
            throw CancellationError();
    };
    auto hashFiles = [&] {
        // next++ claims an index atomically; a worker ends once the counter passes the last file.
        for (size_t i = next++; i < files.size(); i = next++) {
            Digest digest;
            try {
                const std::string& path = files[i].second;
                UniqueFd fd = Posix::openRead(path);
                digest.size = Posix::fileSize(fd.get(), path);
                digest.sha256 = WriterCore::hashEntireFile(path, digest.size, digest.counters, check);
            } catch (...) {
                digest.error = std::current_exception();
            }
            // Publishing under the mutex and notifying all lets the consumer, which waits for one
            // particular index, see its done flag.
            std::lock_guard lock(mutex);
            digest.done = true;
            digests[i] = std::move(digest);
            finished.notify_all();
        }
    };
    // The thread count is capped at four, at the number of files, and at half the hardware
    // threads, with a floor of one. Ten files on 16 hardware threads give 4. Two files give 2. A
    // report of 0 or 1 hardware threads gives 1. An empty list starts no workers.
    const size_t threads =
        std::min<size_t>({files.size(), 4, std::max(1u, std::thread::hardware_concurrency() / 2)});
    std::vector<std::jthread> workers;
    struct Abandon {
        std::atomic<bool>& flag;
        ~Abandon() { flag = true; } // before the workers are joined, on every way out
    };
    for (size_t t = 0; t < threads; ++t)
        workers.emplace_back(hashFiles);
    // Declared after workers, so it is destroyed first. On a throw below, the flag is set before
    // the jthreads join, and workers abort their current hash instead of finishing every remaining
    // file.
    Abandon abandon{abandoned};

    // Consumes in file order, so progress events and audit_.outputFiles follow the input order
    // whichever worker finishes first.
    for (size_t i = 0; i < files.size(); ++i) {
        if (progress)
            progress(ModelInstallProgress{ModelInstallProgress::HashingOutput{files[i].first}});
        throwIfCancelled(stop);
        std::unique_lock lock(mutex);
        finished.wait(lock, [&] { return digests[i].done; });
        Digest& digest = digests[i];
        // The first failing file in order stops the install, and the results of later files are
        // discarded.
        if (digest.error)
            std::rethrow_exception(digest.error);
        // The scratch peak merges as a maximum and the tile count as a sum, since each hash
        // counted them separately.
        audit_.largestScratchBytes =
            std::max(audit_.largestScratchBytes, digest.counters.largestScratchBytes);
        audit_.byteCopyTiles += digest.counters.byteCopyTiles;
        audit_.outputFiles.push_back({files[i].first, digest.size, digest.sha256});
    }
}

void RemoteStreamingRepacker::copyRemoteMetadataSidecars(const RemoteSnapshot& snapshot,
                                                         const HuggingFaceRemoteSource& remote,
                                                         const std::string& partialDir,
                                                         const ModelInstallProgressCallback& progress,
                                                         std::stop_token stop) {
    const std::string target = partialDir + "/tokenizer";
    throwIfCancelled(stop);
    const std::string config = snapshot.metadataDirectory + "/config.json";
    // config.json comes from the local metadata snapshot rather than the remote, and is copied
    // only if present.
    if (std::filesystem::exists(config)) {
        Posix::mkdirP(target);
        const std::string copy = target + "/config.json";
        // copy_file fails by default when the destination exists, so a copy left by an earlier
        // attempt is removed first.
        std::filesystem::remove(copy);
        std::filesystem::copy_file(config, copy);
        fsyncFile(copy);
        recordOutputFile("tokenizer/config.json", copy, progress, stop);
    }
    for (const auto& file : tokenizerFiles) {
        throwIfCancelled(stop);
        RemoteFileInfo info;
        try {
            // Only the lookup is guarded. A 404 for a file not marked needed skips it. Any other
            // error, or a 404 for either required file, ends the install.
            info = remote.resolveFileInfo(file.name, &audit_, stop);
        } catch (...) {
            if (!file.needed && isRemoteNotFound(std::current_exception()))
                continue;
            throw;
        }
        const std::string output = target + "/" + file.name;
        remote.fetchSmallFile(file.name, info, file.cap, output, &audit_, stop);
        fsyncFile(output);
        recordOutputFile(std::string("tokenizer/") + file.name, output, progress, stop);
    }
    // Flushing the tokenizer directory and then the partial directory makes the new entries
    // durable; skipped when no tokenizer directory exists.
    if (std::filesystem::is_directory(target)) {
        Posix::fsyncDirectory(target);
        Posix::fsyncDirectory(partialDir);
    }
}

void RemoteStreamingRepacker::writeManifest(const RepackPlan& plan, const std::string& partialDir,
                                            const IndexLoader::SourceMetadata& metadata,
                                            uint64_t expertStride, const std::string& resolvedCommit) {
    // Each width has a default used when the plan has no matching quantized tensor: 4 for
    // embedding, attention and routed experts, and 8 for router and shared expert.
    VexlorJSON::QuantBitWidths widths;
    widths.embedding = 4;
    for (const auto& e : plan.resident.entries)
        if (e.name == "language_model.model.embed_tokens.weight" && e.quantSpec)
            widths.embedding = e.quantSpec->bits;
    widths.attention = lastBits(plan, ".self_attn.q_proj.weight").value_or(4);
    widths.router = lastBits(plan, ".router.proj.weight").value_or(8);
    widths.sharedExpert = lastBits(plan, ".mlp.gate_proj.weight").value_or(8);
    widths.routedExpert = 4;
    // The routed-expert width comes from the first layer that has sub-tensors, with 4 when that
    // tensor names no width.
    for (const auto& layer : plan.layers) {
        if (layer.subTensors.empty())
            continue;
        widths.routedExpert = layer.subTensors.front().bitsForWeights.value_or(4);
        break;
    }
    // Stays zero when no layer has experts.
    int64_t expertsPerLayer = 0;
    for (const auto& layer : plan.layers)
        if (layer.expertsPerLayer >= 1) {
            expertsPerLayer = layer.expertsPerLayer;
            break;
        }
    // Built from audit_.outputFiles, so every output and sidecar must be recorded before this
    // runs.
    std::vector<std::pair<std::string, VexlorJSON::FileEntry>> files;
    for (const auto& f : audit_.outputFiles)
        files.push_back({f.relativePath, {f.size, f.sha256}});
    const std::string manifest = VexlorJSON::encodeManifest(
        plan, plan.matchedModelID.value_or("unknown/snapshot"), "sha256:" + metadata.indexSha256Hex, files,
        expertsPerLayer, plan.arch.numLayers, expertStride, widths);

    Posix::mkdirP(partialDir);
    const std::string manifestPath = partialDir + "/manifest.json";
    // The manifest reaches disk before the receipt is built, because the receipt carries the
    // manifest's digest.
    writeDurably(manifest, manifestPath, partialDir);
    audit_.recordWrite(static_cast<int64_t>(manifest.size()));

    // The receipt vouches for the bytes on disk, so the digest is taken from them.
    Sha256Stream digest;
    // The read-back is bounded by the encoded size, and its bytes, not the in-memory string, are
    // hashed.
    const std::vector<uint8_t> written = Posix::readBoundedData(manifestPath, manifest.size());
    digest.update(written);
    // The receipt binds the output directory, the manifest digest and size, the repo and resolved
    // commit, and the recorded file list. installedOutputMatches later checks these fields against
    // the checkpoint.
    const std::string receipt = VerifiedInstallReceiptWriter::encode(
        options_.outputDir, digest.finalizeHexString(), written.size(), options_.repoID, resolvedCommit,
        VerifiedInstallReceiptWriter::installToolVersion, audit_.outputFiles);
    writeDurably(receipt, partialDir + "/verified-install.json", partialDir);
    audit_.recordWrite(static_cast<int64_t>(receipt.size()));
}

} // namespace morva
