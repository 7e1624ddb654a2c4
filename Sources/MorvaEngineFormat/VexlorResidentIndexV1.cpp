/*
 * Reads and writes the binary resident index. decodeHeader pulls three little-endian 64-bit values
 * from the first 24 bytes without judging them. decodeRegion then checks the index size against
 * the cap, the buffer and the alignment, keeps the entry table inside the index, and checks each
 * 72-byte entry in turn: the reserved byte, the name's range and uniqueness, the dtype, the shape
 * and the payload ranges. A final pass rejects any two payload ranges that share a byte.
 * writeHeader and writeEntry store the same byte offsets that the decoder reads; the caller copies
 * the names and the padding.
 */
#include "MorvaEngineFormat/VexlorResidentIndexV1.hpp"

#include "MorvaEngineFormat/VexlorFormatError.hpp"
#include "MorvaEngineFormat/VexlorFormatV1.hpp"
#include "Platform/Check.hpp"
#include "Platform/Unicode.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_set>

namespace morva {
namespace {

constexpr uint64_t kHeaderBytes = VexlorFormatV1::residentHeaderBytes;
constexpr uint64_t kEntryBytes = VexlorFormatV1::residentEntryBytes;

// Byte i supplies bits 8*i and up, so the bytes 0x34 0x12 read as uint16_t give 0x1234.
template <typename T> T loadLE(const uint8_t* p) {
    T value = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        value |= static_cast<T>(p[i]) << (8 * i);
    return value;
}

template <typename T> void storeLE(uint8_t* p, T value) {
    for (size_t i = 0; i < sizeof(T); ++i)
        p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Tags which of an entry's three payloads a range belongs to, so an overlap error can name both
// parts.
enum class Part : uint8_t { weights, scales, biases };

const char* partSuffix(Part part) {
    switch (part) {
    case Part::weights:
        return "].weights";
    case Part::scales:
        return "].scales";
    case Part::biases:
        return "].biases";
    }
    // Only reached for a value outside the three enumerators.
    return "";
}

// entryField(3, "].scales") gives "resident.entries[3].scales"; the suffix carries the closing
// bracket.
std::string entryField(uint64_t index, const char* suffix) {
    return "resident.entries[" + std::to_string(index) + suffix;
}

// A half-open byte range [start, end) in absolute file offsets, with the entry index and the part
// it came from.
struct PayloadRange {
    uint64_t start;
    uint64_t end;
    uint64_t entry;
    Part part;

    std::string field() const { return entryField(entry, partSuffix(part)); }
};

// Exactly four dimensions, the first positive, and any zeros only at the end: {8, 4, 0, 0} passes
// and {8, 0, 4, 0} fails. A wrong dimension count is reported with the first-dimension message.
void validateShape(const std::vector<uint32_t>& shape, uint64_t index) {
    if (shape.size() != 4 || shape[0] == 0)
        throw VexlorFormatError::invalid(entryField(index, "].shape"), "first dimension must be positive");
    for (size_t d = 1; d < shape.size(); ++d)
        if (shape[d - 1] == 0 && shape[d] != 0)
            throw VexlorFormatError::invalid(entryField(index, "].shape"),
                                             "zero dimensions must be trailing");
}

// Scales and biases are optional: a zero size means absent and then the offset must be zero too.
void checkOptionalPart(uint64_t offset, uint64_t size, uint64_t indexSize, uint64_t payloadEnd,
                       uint64_t index, Part part, std::vector<PayloadRange>& ranges) {
    // A zero size adds no range, so every range passed to the overlap pass is non-empty.
    if (size == 0) {
        if (offset != 0)
            throw VexlorFormatError::invalid(entryField(index, partSuffix(part)),
                                             "absent payload offset must be zero");
        return;
    }
    uint64_t end;
    if (__builtin_add_overflow(offset, size, &end))
        throw VexlorFormatError::overflow(entryField(index, partSuffix(part)));
    // Payload starts at indexSize, so a range may not reach back into the header, table or names.
    if (offset < indexSize || end > payloadEnd)
        throw VexlorFormatError::invalid(entryField(index, partSuffix(part)),
                                         "range outside resident payload");
    ranges.push_back({offset, end, index, part});
}

// Names are equal when canonically equivalent; ASCII names are their own canonical form.
std::string canonicalName(std::string_view name) {
    // Checks raw bytes: any byte of 0x80 or more sends the name through NFC, so precomposed and
    // decomposed spellings of one name compare as duplicates.
    const bool ascii =
        std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return ascii ? std::string(name) : unicode::nfc(name);
}

} // namespace

VexlorResidentIndexHeaderV1 VexlorResidentIndexCodec::decodeHeader(std::span<const uint8_t> bytes) {
    // An empty span may have a null data pointer, so both are treated as a truncated header.
    if (bytes.data() == nullptr || bytes.size() < kHeaderBytes)
        throw VexlorFormatError::truncated("resident.header");
    return {loadLE<uint64_t>(bytes.data()), loadLE<uint64_t>(bytes.data() + 8),
            loadLE<uint64_t>(bytes.data() + 16)};
}

std::vector<VexlorResidentIndexEntryV1>
VexlorResidentIndexCodec::decodeRegion(std::span<const uint8_t> bytes,
                                       const VexlorResidentIndexHeaderV1& header) {
    const uint64_t indexSize = header.indexSize;
    // The cap is checked before the buffer size, so an oversized indexSize is reported as such
    // rather than as truncation.
    if (indexSize > VexlorFormatV1::residentIndexMaxBytes)
        throw VexlorFormatError::invalid("resident.indexSize", "exceeds v1 metadata cap");
    if (bytes.data() == nullptr || bytes.empty() || bytes.size() < indexSize || indexSize < kHeaderBytes ||
        indexSize % VexlorFormatV1::alignmentBytes != 0)
        throw VexlorFormatError::truncated("resident.index");
    // tableEnd is 24 + 72 * entryCount; two entries give 168. Both steps are overflow-checked,
    // since entryCount comes straight from the file.
    uint64_t tableEnd;
    if (__builtin_mul_overflow(kEntryBytes, header.entryCount, &tableEnd) ||
        __builtin_add_overflow(tableEnd, kHeaderBytes, &tableEnd))
        throw VexlorFormatError::overflow("resident.entryTable");
    if (indexSize < tableEnd)
        throw VexlorFormatError::invalid("resident.entryTable", "outside index");
    // payloadEnd is indexSize + residentSize; checked so a huge residentSize cannot wrap and pass
    // the range checks.
    const uint64_t payloadEnd = vexlorCheckedAdd(indexSize, header.residentSize, "resident.payload");

    // The table fits in the (at most 16 MiB) region, so these counts are bounded.
    const uint64_t count = header.entryCount;
    std::vector<VexlorResidentIndexEntryV1> entries;
    entries.reserve(count);
    std::vector<PayloadRange> ranges;
    ranges.reserve(3 * count);
    std::unordered_set<std::string> names;
    names.reserve(count);

    const uint8_t* base = bytes.data();
    for (uint64_t i = 0; i < count; ++i) {
        // Entries follow the header back to back at 72-byte steps.
        const uint8_t* p = base + kHeaderBytes + kEntryBytes * i;
        const auto nameOffset = loadLE<uint32_t>(p);
        const auto nameLength = loadLE<uint16_t>(p + 4);
        const uint8_t dtype = p[6];
        if (p[7] != 0)
            throw VexlorFormatError::invalid(entryField(i, "].reserved"), "must be zero");

        // The sum is taken in 64 bits, so a 32-bit offset plus a 16-bit length cannot wrap. Names
        // must lie after the entry table and within the index.
        if (nameOffset < tableEnd || uint64_t{nameOffset} + nameLength > indexSize)
            throw VexlorFormatError::invalid(entryField(i, "].name"), "range outside string table");
        const std::string_view name(reinterpret_cast<const char*>(base + nameOffset), nameLength);
        // Empty names are rejected; the set holds canonical forms, so the first of two equivalent
        // names wins and the second throws.
        if (name.empty() || !unicode::isValidUtf8(name) || !names.insert(canonicalName(name)).second)
            throw VexlorFormatError::invalid(entryField(i, "].name"), "invalid UTF-8 or duplicate");

        // Only the code is checked here; the entry keeps the raw byte.
        if (!VexlorFormatV1::dtypeFromRawValue(dtype))
            throw VexlorFormatError::invalid(entryField(i, "].dtype"), "unknown dtype");

        VexlorResidentIndexEntryV1 entry{
            .name = std::string(name),
            .dtype = dtype,
            .fileOffset = loadLE<uint64_t>(p + 8),
            .sizeBytes = loadLE<uint64_t>(p + 16),
            .shape = {loadLE<uint32_t>(p + 24), loadLE<uint32_t>(p + 28), loadLE<uint32_t>(p + 32),
                      loadLE<uint32_t>(p + 36)},
            .scaleOffset = loadLE<uint64_t>(p + 40),
            .scaleSize = loadLE<uint64_t>(p + 48),
            .biasOffset = loadLE<uint64_t>(p + 56),
            .biasSize = loadLE<uint64_t>(p + 64),
        };
        validateShape(entry.shape, i);

        // Unlike scales and biases, weights are required, which keeps every weights range
        // non-empty for the overlap pass.
        if (entry.sizeBytes == 0)
            throw VexlorFormatError::invalid(entryField(i, "].weights"), "primary payload is empty");
        uint64_t weightsEnd;
        if (__builtin_add_overflow(entry.fileOffset, entry.sizeBytes, &weightsEnd))
            throw VexlorFormatError::overflow(entryField(i, "].weights"));
        if (entry.fileOffset < indexSize || weightsEnd > payloadEnd)
            throw VexlorFormatError::invalid(entryField(i, "].weights"), "range outside resident payload");
        // Weights, scales and biases of every entry share one list, so overlaps across entries and
        // across parts are caught alike.
        ranges.push_back({entry.fileOffset, weightsEnd, i, Part::weights});
        checkOptionalPart(entry.scaleOffset, entry.scaleSize, indexSize, payloadEnd, i, Part::scales, ranges);
        checkOptionalPart(entry.biasOffset, entry.biasSize, indexSize, payloadEnd, i, Part::biases, ranges);

        entries.push_back(std::move(entry));
    }

    // Sorted by start, then end. Overlap means the next start lies before the previous end:
    // weights [16384, 16400) and scales [16392, 16500) clash, while [a, b) and [b, c) may touch.
    std::stable_sort(ranges.begin(), ranges.end(), [](const PayloadRange& a, const PayloadRange& b) {
        return a.start != b.start ? a.start < b.start : a.end < b.end;
    });
    // Ranges are never empty, so in start order any overlap shows between neighbours.
    for (size_t k = 1; k < ranges.size(); ++k)
        if (ranges[k].start < ranges[k - 1].end)
            throw VexlorFormatError::invalid(ranges[k].field(), "overlaps " + ranges[k - 1].field());
    return entries;
}

void VexlorResidentIndexCodec::writeHeader(std::span<uint8_t> into,
                                           const VexlorResidentIndexHeaderV1& header) {
    // MORVA_CHECK guards the span size; writeHeader does not check the values themselves.
    MORVA_CHECK(into.size() >= kHeaderBytes);
    storeLE(into.data(), header.indexSize);
    storeLE(into.data() + 8, header.residentSize);
    storeLE(into.data() + 16, header.entryCount);
}

void VexlorResidentIndexCodec::writeEntry(std::span<uint8_t> into, const VexlorResidentIndexEntryV1& entry,
                                          uint32_t nameOffset) {
    MORVA_CHECK(into.size() >= kEntryBytes);
    // Both checks guard what the fixed layout can hold: four 32-bit dimensions and a 16-bit name
    // length, so the cast below cannot truncate.
    MORVA_CHECK_MSG(entry.shape.size() == 4, "a resident entry has exactly four dimensions");
    MORVA_CHECK_MSG(entry.name.size() <= std::numeric_limits<uint16_t>::max(),
                    "a resident tensor name fits in 65535 bytes");
    uint8_t* p = into.data();
    storeLE(p, nameOffset);
    storeLE(p + 4, static_cast<uint16_t>(entry.name.size()));
    p[6] = entry.dtype;
    // The reserved byte is written as zero because decodeRegion rejects any other value.
    p[7] = 0;
    storeLE(p + 8, entry.fileOffset);
    storeLE(p + 16, entry.sizeBytes);
    for (size_t d = 0; d < 4; ++d)
        storeLE(p + 24 + 4 * d, entry.shape[d]);
    storeLE(p + 40, entry.scaleOffset);
    storeLE(p + 48, entry.scaleSize);
    storeLE(p + 56, entry.biasOffset);
    storeLE(p + 64, entry.biasSize);
}

} // namespace morva
