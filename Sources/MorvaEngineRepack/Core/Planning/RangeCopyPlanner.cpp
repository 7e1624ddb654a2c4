/*
 * Builds the byte-level schedule for a remote install from a repack plan. plan() first expands the
 * plan into one RangeCopy per resident weight, scales and biases tensor and per expert slice. It
 * then rejects overlapping destination ranges within any output file. Next it splits and merges
 * the copies into per-shard range requests that span at most rangeChunkBytes. Last it hashes the
 * resident index, lists the expected output files with their sizes, and folds everything into a
 * SHA-256 fingerprint whose paths are relative to the output directory. Offset arithmetic is
 * overflow-checked and throws RepackError.
 */
#include "MorvaEngineRepack/Core/Planning/RangeCopyPlanner.hpp"

#include "MorvaEngineRepack/Core/Format/VexlorJSON.hpp"
#include "MorvaEngineRepack/Core/Verification/Sha256Stream.hpp"
#include "MorvaEngineRepack/Core/Workflow/RepackError.hpp"
#include "MorvaEngineRepack/Core/Writing/ResidentWriter.hpp"
#include "Platform/Unicode.hpp"

#include <algorithm>
#include <cstdio>

namespace morva {
namespace {

// Checked addition; the what text names the quantity in the "overflows UInt64" error.
uint64_t checkedAdd(uint64_t a, uint64_t b, const std::string& what) {
    uint64_t r = 0;
    if (__builtin_add_overflow(a, b, &r))
        throw RepackError(RepackError::ConfigurationInvalid{what + " overflows UInt64"});
    return r;
}

// Checked multiplication with the same error form as checkedAdd.
uint64_t checkedMul(uint64_t a, uint64_t b, const std::string& what) {
    uint64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r))
        throw RepackError(RepackError::ConfigurationInvalid{what + " overflows UInt64"});
    return r;
}

// Trims trailing slashes (keeping a lone "/") and returns the last component, or the whole text
// when there is no slash.
std::string lastPathComponent(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    const size_t slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// "/out/model_weights.bin" gives "/out", "/x" gives "/", and a name with no slash gives an empty
// string.
std::string parentDirectory(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return "";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Canonical byte stream of the fingerprint: fixed-width little-endian integers and
// length-prefixed UTF-8 strings.
struct FingerprintWriter {
    // Every append feeds the running SHA-256 directly, so only the order of appends decides the
    // digest.
    Sha256Stream stream;

    // Eight bytes, least significant first; for example 258 is written as 02 01 00 00 00 00 00 00.
    void append(uint64_t value) {
        uint8_t bytes[8];
        for (int i = 0; i < 8; ++i)
            bytes[i] = static_cast<uint8_t>(value >> (8 * i));
        stream.update(bytes, sizeof bytes);
    }
    void append(const std::string& text) {
        // The length prefix keeps "ab" followed by "c" from hashing the same as "a" followed by
        // "bc".
        append(static_cast<uint64_t>(text.size()));
        stream.update(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }
};

std::string hashData(const std::vector<uint8_t>& bytes) {
    Sha256Stream stream;
    stream.update(bytes.data(), bytes.size());
    return stream.finalizeHexString();
}

// Resident entries give one copy for the weight plus one each for scales and biases when present.
// Each expert layer gives one copy per slice per expert.
std::vector<RangeCopy> scalarCopies(const RepackPlan& plan) {
    std::vector<RangeCopy> copies;
    // Three per resident entry is the most that loop can add; expert copies may grow the vector
    // past this reserve.
    copies.reserve(plan.resident.entries.size() * 3);
    const std::string& residentPath = plan.resident.path;
    for (const ResidentEntry& e : plan.resident.entries) {
        copies.push_back({e.sourceWeight.shardPath, e.sourceWeight.absoluteOffset, e.sizeBytes, residentPath,
                          e.fileOffset});
        if (e.sourceScales)
            copies.push_back({e.sourceScales->shardPath, e.sourceScales->absoluteOffset, e.scaleSize,
                              residentPath, e.scaleOffset});
        if (e.sourceBiases)
            copies.push_back({e.sourceBiases->shardPath, e.sourceBiases->absoluteOffset, e.biasSize,
                              residentPath, e.biasOffset});
    }
    for (const LayerFilePlan& layer : plan.layers) {
        // Layers planned with no experts add no copies.
        if (layer.expertsPerLayer <= 0)
            continue;
        for (uint64_t e = 0; e < static_cast<uint64_t>(layer.expertsPerLayer); ++e) {
            const uint64_t blob = checkedMul(e, layer.expertStride, "expert blob offset");
            for (const PerExpertTensorSlice& slice : layer.subTensors) {
                // The source is the tensor's absolute offset plus e steps. For example, absolute
                // offset 1000, a per-expert step of 4096 and e = 2 give 9192. The destination is e
                // times stride plus the slice's offset in the blob.
                const uint64_t source =
                    checkedAdd(slice.sourceTensor.absoluteOffset,
                               checkedMul(e, slice.sourceOffsetPerExpert, "expert source offset"),
                               "expert source offset");
                copies.push_back({slice.sourceTensor.shardPath, source, slice.sizeInExpertBlob, layer.path,
                                  checkedAdd(blob, slice.offsetInExpertBlob, "expert destination offset")});
            }
        }
    }
    return copies;
}

// Keys each copy by its normalized relative path, so two spellings of one file compare as the same
// file, and any destination outside outputRoot throws. After sorting by path and offset, each copy
// is checked only against the one before it. Because every earlier pair was already
// non-overlapping, that previous end is the furthest end so far. Touching ranges such as [0,100)
// and [100,200) pass; [0,100) and [64,80) throw.
void validateDestinationIntervals(const std::vector<RangeCopy>& copies, const std::string& outputRoot) {
    std::vector<std::pair<std::string, const RangeCopy*>> keyed;
    keyed.reserve(copies.size());
    for (const RangeCopy& copy : copies)
        keyed.emplace_back(RangeCopyPlanner::normalizedRelativePath(copy.destinationPath, outputRoot), &copy);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first)
            return a.first < b.first;
        return a.second->destinationOffset < b.second->destinationOffset;
    });
    // Points into keyed, which is not resized during the loop, so the pointer stays valid.
    const std::string* previousPath = nullptr;
    uint64_t previousEnd = 0;
    for (const auto& [path, copy] : keyed) {
        uint64_t end = 0;
        if (__builtin_add_overflow(copy->destinationOffset, copy->size, &end))
            throw RepackError(RepackError::ConfigurationInvalid{"destination range overflows " + path});
        if (previousPath && *previousPath == path && copy->destinationOffset < previousEnd)
            throw RepackError(RepackError::ConfigurationInvalid{"overlapping destination ranges in " + path});
        previousPath = &path;
        previousEnd = end;
    }
}

std::vector<RemoteExpectedOutput> expectedOutputList(const RepackPlan& plan) {
    std::vector<RemoteExpectedOutput> outputs;
    outputs.push_back({"model_weights.bin", checkedAdd(plan.resident.indexSize, plan.resident.residentSize,
                                                       "model_weights.bin size")});
    for (const LayerFilePlan& layer : plan.layers) {
        if (layer.expertsPerLayer < 1)
            continue;
        const std::string name = "packed_experts/" + lastPathComponent(layer.path);
        outputs.push_back({name, checkedMul(static_cast<uint64_t>(layer.expertsPerLayer), layer.expertStride,
                                            name + " size")});
    }
    std::stable_sort(outputs.begin(), outputs.end(),
                     [](const auto& a, const auto& b) { return a.relativePath < b.relativePath; });
    return outputs;
}

// Field order here is the canonical format; changing it or any encoding changes every fingerprint.
// An absent layout order hash is written the same way as an empty one.
std::string canonicalFingerprint(const std::vector<CoalescedRangeCopy>& copies, const std::string& outputRoot,
                                 int64_t rangeChunkBytes, const std::string& layoutMode,
                                 const std::optional<std::string>& layoutOrderSha256,
                                 const std::string& residentIndexSha256,
                                 const std::vector<RemoteExpectedOutput>& expectedOutputs) {
    FingerprintWriter w;
    w.append(std::string(RangeCopyPlanner::fingerprintLabel));
    w.append(static_cast<uint64_t>(VexlorJSON::versionMajor));
    w.append(static_cast<uint64_t>(VexlorJSON::versionMinor));
    w.append(static_cast<uint64_t>(rangeChunkBytes));
    w.append(layoutMode);
    w.append(layoutOrderSha256.value_or(""));
    w.append(residentIndexSha256);
    w.append(static_cast<uint64_t>(expectedOutputs.size()));
    for (const auto& output : expectedOutputs) {
        w.append(output.relativePath);
        w.append(output.size);
    }
    w.append(static_cast<uint64_t>(copies.size()));
    for (const auto& copy : copies) {
        w.append(copy.id);
        // Shard IDs are NFC-normalized so composed and decomposed spellings of the same name hash
        // alike.
        w.append(unicode::nfc(copy.shardID));
        w.append(copy.sourceOffset);
        w.append(copy.size);
        w.append(static_cast<uint64_t>(copy.destinations.size()));
        for (const auto& d : copy.destinations) {
            // Destinations are written relative to outputRoot, so moving the output directory does
            // not change the fingerprint.
            w.append(RangeCopyPlanner::normalizedRelativePath(d.destinationPath, outputRoot));
            w.append(d.destinationOffset);
            // Written relative to the request's start. Pieces in a group are sorted by source
            // offset and the group starts at its first piece, so this never goes negative.
            w.append(d.sourceOffset - copy.sourceOffset);
            w.append(d.size);
        }
    }
    return w.stream.finalizeHexString();
}

} // namespace

// Forces exactly one trailing slash on the root, so "/out" cannot match "/output/x": root "/out/"
// and path "/out/packed_experts/layer_00.bin" give "packed_experts/layer_00.bin". An empty root or
// "/" becomes the prefix "/". Every component of the result must be non-empty and neither "." nor
// "..", so "a//b" and a trailing slash are rejected.
std::string RangeCopyPlanner::normalizedRelativePath(const std::string& path, const std::string& root) {
    std::string prefix = root;
    if (!prefix.empty() && prefix.back() == '/')
        prefix.pop_back();
    if (prefix.empty() || prefix.back() != '/')
        prefix.push_back('/');
    if (path.compare(0, prefix.size(), prefix) != 0)
        throw RepackError(RepackError::ConfigurationInvalid{"destination " + path +
                                                            " is outside partial output " + prefix});
    const std::string relative = unicode::nfc(std::string_view(path).substr(prefix.size()));
    bool valid = !relative.empty() && relative.front() != '/';
    // The condition start <= size lets the final component be checked; after it, start moves past
    // the end and the loop stops.
    for (size_t start = 0; valid && start <= relative.size();) {
        const size_t slash = std::min(relative.find('/', start), relative.size());
        const std::string_view component(relative.data() + start, slash - start);
        valid = !component.empty() && component != "." && component != "..";
        start = slash + 1;
    }
    if (!valid)
        throw RepackError(RepackError::ConfigurationInvalid{"invalid relative destination path " + relative});
    return relative;
}

// Works in three steps: split each copy into pieces of at most chunk bytes, stable-sort the pieces
// by shard and source offset, then greedily extend a group while the span from its start to the
// furthest end stays within chunk. With chunk 100, pieces [0,60) and [50,90) merge into a span of
// 90, while a following [95,130) would make 130 and opens a new group.
std::vector<CoalescedRangeCopy> RangeCopyPlanner::coalesce(const std::vector<RangeCopy>& copies,
                                                           int64_t rangeChunkBytes) {
    if (rangeChunkBytes < 1)
        throw RepackError(RepackError::ConfigurationInvalid{"rangeChunkBytes must be positive"});
    const uint64_t chunk = static_cast<uint64_t>(rangeChunkBytes);

    std::vector<RangeCopy> pieces;
    pieces.reserve(copies.size());
    for (const RangeCopy& copy : copies) {
        // A zero-size copy produces no pieces, so it appears in no request.
        for (uint64_t taken = 0; taken < copy.size;) {
            const uint64_t size = std::min(copy.size - taken, chunk);
            pieces.push_back({copy.shardID, checkedAdd(copy.sourceOffset, taken, "range source offset"), size,
                              copy.destinationPath,
                              checkedAdd(copy.destinationOffset, taken, "range destination offset")});
            taken += size;
        }
    }
    std::stable_sort(pieces.begin(), pieces.end(), [](const RangeCopy& a, const RangeCopy& b) {
        if (a.shardID != b.shardID)
            return a.shardID < b.shardID;
        return a.sourceOffset < b.sourceOffset;
    });

    std::vector<CoalescedRangeCopy> ranges;
    auto close = [&ranges](CoalescedRangeCopy& group, uint64_t end) {
        char id[32];
        // The ID is the group's position in the output, zero-padded to eight digits, so the first
        // is "range-00000000".
        std::snprintf(id, sizeof id, "range-%08zu", ranges.size());
        group.id = id;
        // The size runs from the first piece's start to the furthest end, so it includes any
        // unrequested bytes between pieces in the group.
        group.size = end - group.sourceOffset;
        std::stable_sort(group.destinations.begin(), group.destinations.end(),
                         [](const RangeCopy& a, const RangeCopy& b) {
                             if (a.destinationPath != b.destinationPath)
                                 return a.destinationPath < b.destinationPath;
                             if (a.destinationOffset != b.destinationOffset)
                                 return a.destinationOffset < b.destinationOffset;
                             return a.sourceOffset < b.sourceOffset;
                         });
        ranges.push_back(std::move(group));
    };
    CoalescedRangeCopy group;
    uint64_t groupEnd = 0;
    bool open = false;
    for (RangeCopy& piece : pieces) {
        const uint64_t pieceEnd = checkedAdd(piece.sourceOffset, piece.size, "range source end");
        // Pieces from different shards never share a request, even when their offsets are
        // adjacent.
        if (open && piece.shardID == group.shardID &&
            std::max(groupEnd, pieceEnd) - group.sourceOffset <= chunk) {
            groupEnd = std::max(groupEnd, pieceEnd);
        } else {
            if (open)
                close(group, groupEnd);
            // Starts a new group at this piece's offset; the previous group was closed and moved
            // into ranges just before.
            group = CoalescedRangeCopy{{}, piece.shardID, piece.sourceOffset, 0, {}};
            groupEnd = pieceEnd;
            open = true;
        }
        group.destinations.push_back(std::move(piece));
    }
    if (open)
        close(group, groupEnd);
    return ranges;
}

// Intervals are validated before coalescing so overlap errors name the output file. The
// fingerprint is built from the coalesced requests, so the chunk size shapes it both through the
// grouping and as a field of its own.
RangeCopyPlan RangeCopyPlanner::plan(const RepackPlan& repackPlan, int64_t rangeChunkBytes,
                                     const std::string& layoutMode,
                                     const std::optional<std::string>& layoutOrderSha256) {
    RangeCopyPlan plan;
    plan.scalarCopies = scalarCopies(repackPlan);
    const std::string outputRoot = parentDirectory(repackPlan.resident.path);
    validateDestinationIntervals(plan.scalarCopies, outputRoot);
    plan.coalescedCopies = coalesce(plan.scalarCopies, rangeChunkBytes);
    plan.residentIndexSha256 = hashData(ResidentWriter::encodeIndex(repackPlan.resident));
    plan.expectedOutputs = expectedOutputList(repackPlan);
    plan.canonicalFingerprint =
        canonicalFingerprint(plan.coalescedCopies, outputRoot, rangeChunkBytes, layoutMode, layoutOrderSha256,
                             plan.residentIndexSha256, plan.expectedOutputs);
    // Sums the scalar copy sizes, the bytes the install actually places.
    uint64_t copied = 0;
    for (const auto& copy : plan.coalescedCopies)
        plan.remoteBytesToDownload = checkedAdd(plan.remoteBytesToDownload, copy.size, "download size");
    for (const auto& copy : plan.scalarCopies)
        copied = checkedAdd(copied, copy.size, "copy size");
    // Copies that read overlapping source bytes share their download, so the download can be
    // smaller than the bytes copied; no byte is then a gap.
    plan.remoteGapBytesDownloaded =
        plan.remoteBytesToDownload > copied ? plan.remoteBytesToDownload - copied : 0;
    return plan;
}

} // namespace morva
