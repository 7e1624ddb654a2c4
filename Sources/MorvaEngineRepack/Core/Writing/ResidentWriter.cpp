/*
 * Builds the resident index in a zero-filled buffer of exactly `plan.indexSize` bytes, after
 * checking every size, offset and name range against that buffer. It then decodes the result with
 * the format's own reader before returning it. `createAndWriteIndex` creates the output file at
 * index-plus-resident size and writes the encoded index at offset 0.
 */
#include "MorvaEngineRepack/Core/Writing/ResidentWriter.hpp"

#include "MorvaEngineFormat/VexlorFormatError.hpp"
#include "MorvaEngineFormat/VexlorFormatV1.hpp"
#include "MorvaEngineFormat/VexlorResidentIndexV1.hpp"
#include "MorvaEngineRepack/Core/Format/VexlorEncoders.hpp"
#include "MorvaEngineRepack/Core/System/Posix.hpp"
#include "MorvaEngineRepack/Core/Verification/RepackAudit.hpp"
#include "MorvaEngineRepack/Core/Workflow/RepackError.hpp"
#include "Platform/UniqueFd.hpp"

#include <algorithm>
#include <cstring>

namespace morva {
namespace {

// Every layout the writer cannot represent ends up as ConfigurationInvalid.
[[noreturn]] void invalid(std::string detail) {
    throw RepackError(RepackError::ConfigurationInvalid{std::move(detail)});
}

// For example, "a/b" gives "a", "/x" gives "/" and "x" gives ".".
std::string parentDirectory(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

std::vector<uint8_t> ResidentWriter::encodeIndex(const ResidentFilePlan& plan) {
    // Bounding by INT64_MAX lets later code cast `indexSize` to a signed 64-bit value for
    // ScratchExceeded and for the write.
    if (plan.indexSize > uint64_t(INT64_MAX) || plan.indexSize > VexlorFormatV1::residentIndexMaxBytes)
        invalid("resident index size " + std::to_string(plan.indexSize) + " exceeds v1 metadata cap");
    // With a limit of 1,048,575, an index of exactly 1 MiB is refused.
    if (plan.indexSize > scratchLimitBytes)
        throw RepackError(
            RepackError::ScratchExceeded{static_cast<int64_t>(plan.indexSize), int64_t(scratchLimitBytes)});
    const size_t n = plan.entries.size();
    if (n != plan.stringTableOffsets.size())
        invalid("resident index entry/string offset count mismatch");

    // `tableStart` is header plus n entries, and `tableEnd` adds the string table. Each step is
    // checked for overflow, and both bounds must lie within `indexSize`.
    uint64_t tableStart = 0, tableEnd = 0;
    if (__builtin_mul_overflow(uint64_t(n), VexlorBinary::indexEntryBytes, &tableStart) ||
        __builtin_add_overflow(tableStart, VexlorBinary::indexHeaderBytes, &tableStart) ||
        tableStart > plan.indexSize ||
        __builtin_add_overflow(tableStart, uint64_t(plan.stringTable.size()), &tableEnd) ||
        tableEnd > plan.indexSize)
        invalid("resident index table exceeds declared index region");

    for (size_t i = 0; i < n; ++i) {
        const ResidentEntry& entry = plan.entries[i];
        // Each entry needs a name of at most 65,535 bytes, a shape of exactly four dimensions and
        // a raw dtype value the format recognises.
        if (entry.name.size() > 65535 || entry.logicalShape4.size() != 4 ||
            !VexlorFormatV1::dtypeFromRawValue(entry.dtype))
            invalid("resident index entry " + std::to_string(i) + " is not representable");
        // Name offsets must fit in 32 bits because `writeEntry` takes them as `uint32_t`.
        const uint64_t nameOffset = tableStart + plan.stringTableOffsets[i];
        if (nameOffset > UINT32_MAX || nameOffset + entry.name.size() > plan.indexSize)
            invalid("resident index entry " + std::to_string(i) + " name range is invalid");
    }

    // Zero-filled, so any bytes after the string table up to `indexSize` read as zeros.
    std::vector<uint8_t> bytes(static_cast<size_t>(plan.indexSize), 0);
    VexlorResidentIndexCodec::writeHeader(bytes,
                                          VexlorResidentIndexHeaderV1{plan.indexSize, plan.residentSize, n});
    for (size_t i = 0; i < n; ++i) {
        const ResidentEntry& e = plan.entries[i];
        const VexlorResidentIndexEntryV1 entry{e.name,      e.dtype,         e.fileOffset,
                                               e.sizeBytes, e.logicalShape4, e.scaleOffset,
                                               e.scaleSize, e.biasOffset,    e.biasSize};
        // Entry i sits at header + i × entry size; the `tableStart` check above keeps every such
        // slot inside the buffer.
        VexlorResidentIndexCodec::writeEntry(
            std::span(bytes).subspan(VexlorBinary::indexHeaderBytes + VexlorBinary::indexEntryBytes * i,
                                     VexlorBinary::indexEntryBytes),
            entry, static_cast<uint32_t>(tableStart + plan.stringTableOffsets[i]));
    }
    // Skipped when the table is empty, so the copy is never handed an empty vector's data pointer.
    if (!plan.stringTable.empty())
        std::memcpy(bytes.data() + tableStart, plan.stringTable.data(), plan.stringTable.size());

    // Nothing the server's reader would refuse is ever returned or written.
    try {
        // Decoding the fresh bytes rejects anything the reader would refuse, and reports it as
        // ConfigurationInvalid with the reader's message.
        const auto header = VexlorResidentIndexCodec::decodeHeader(bytes);
        VexlorResidentIndexCodec::decodeRegion(bytes, header);
    } catch (const VexlorFormatError& e) {
        invalid("resident index encoding invalid: " + e.description());
    }
    return bytes;
}

void ResidentWriter::writeIndex(const ResidentFilePlan& plan, int fd, RepackAudit& audit) {
    const std::vector<uint8_t> bytes = encodeIndex(plan);
    // The whole encoded buffer counts as scratch in the audit.
    audit.largestScratchBytes =
        std::max<int64_t>(audit.largestScratchBytes, static_cast<int64_t>(bytes.size()));
    Posix::pwriteAll(fd, plan.path, bytes.data(), static_cast<int64_t>(bytes.size()), 0);
    audit.recordWrite(static_cast<int64_t>(bytes.size()));
}

int ResidentWriter::createAndWriteIndex(const ResidentFilePlan& plan, RepackAudit& audit) {
    // Parent directories are created first, so the open can find its directory.
    Posix::mkdirP(parentDirectory(plan.path));
    UniqueFd fd = Posix::openCreateRW(plan.path);
    uint64_t fullSize = 0;
    // Both sizes are unsigned 64-bit, so their sum is checked before it becomes the file length.
    if (__builtin_add_overflow(plan.indexSize, plan.residentSize, &fullSize))
        invalid("ftruncate value " + std::to_string(plan.indexSize) + "+" +
                std::to_string(plan.residentSize) + " is not representable for " + plan.path);
    // Extending to the full size makes the payload region read as zeros until it is written.
    Posix::ftruncate(fd.get(), plan.path, fullSize);
    writeIndex(plan, fd.get(), audit);
    // `release()` hands the descriptor to the caller; on any earlier throw, `UniqueFd` closes it.
    return fd.release();
}

} // namespace morva
