/*
 * Tests the v1 resident index codec: header words, the 72-byte entry encoding, decoding a whole
 * index region, and the order in which decodeRegion checks its rules. Bytes and Region build
 * region images with their own little-endian writer, so the codec is checked against a second,
 * separate layout. An assembled region is a 24-byte header of three u64 words (indexSize,
 * residentSize, entryCount), then one 72-byte entry per tensor, then the names packed back to
 * back, with zero bytes up to the buffer size. The rule-table rows each change a fresh validRegion
 * and name the single error that decodeRegion must throw first.
 */
#include "MorvaEngineFormat/VexlorFormatV1.hpp"
#include "MorvaEngineFormat/VexlorResidentIndexV1.hpp"

#include "MorvaEngineFormatTests/FormatFixtures.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>

namespace morva {
namespace {

using fixtures::expectFormatError;
using Entry = VexlorResidentIndexEntryV1;
using Header = VexlorResidentIndexHeaderV1;
using Codec = VexlorResidentIndexCodec;

// ---- A little-endian writer of our own, independent of the codec --------------------------

struct Bytes {
    // The size is fixed when the buffer is built; put and putText never grow it.
    std::vector<uint8_t> data;

    // Writes the value low byte first. A write that would run past the end is dropped as a whole,
    // so a short buffer can be built with the same layout code.
    template <typename T> void put(size_t at, T value) {
        if (at + sizeof(T) > data.size())
            return; // parts outside a short buffer are simply not there
        for (size_t i = 0; i < sizeof(T); ++i)
            data[at + i] = static_cast<uint8_t>(uint64_t(value) >> (8 * i));
    }
    // Unlike put, text is cut off at the end of the buffer rather than dropped as a whole.
    void putText(size_t at, const std::string& s) {
        for (size_t i = 0; i < s.size() && at + i < data.size(); ++i)
            data[at + i] = static_cast<uint8_t>(s[i]);
    }
};

// Mirrors one 72-byte entry field by field. The defaults are dtype 1, shape {1,0,0,0} and no
// scales or biases.
struct RawEntry {
    std::string name;
    uint8_t dtype = 1;
    uint64_t fileOffset = 0;
    uint64_t sizeBytes = 0;
    uint32_t shape[4] = {1, 0, 0, 0};
    uint64_t scaleOffset = 0, scaleSize = 0, biasOffset = 0, biasSize = 0;
    uint8_t reserved = 0;
    // Setting these makes the stored offset or length disagree with the name, which lets a test
    // place a name in bad places.
    std::optional<uint32_t> nameOffset; // default: packed after the entry table
    std::optional<uint16_t> nameLength; // default: the name's byte count
};

// indexSize defaults to one 16384-byte page. bufferSize lets the byte image be shorter or longer
// than the index it claims.
struct Region {
    uint64_t indexSize = 16384;
    uint64_t residentSize = 0;
    std::optional<uint64_t> entryCount; // default: entries.size()
    std::optional<uint64_t> bufferSize; // default: indexSize
    std::vector<RawEntry> entries;

    // Uses the same defaults as assemble, so a test can hand this header to decodeRegion without
    // decoding the bytes.
    Header header() const { return {indexSize, residentSize, entryCount.value_or(entries.size())}; }

    std::vector<uint8_t> assemble() const {
        Bytes b{std::vector<uint8_t>(bufferSize.value_or(indexSize), 0)};
        b.put<uint64_t>(0, indexSize);
        b.put<uint64_t>(8, residentSize);
        b.put<uint64_t>(16, entryCount.value_or(entries.size()));
        // The first packed name starts right after the entry table; with three entries that is 24
        // + 72 * 3 = 240.
        size_t cursor = 24 + 72 * entries.size();
        for (size_t i = 0; i < entries.size(); ++i) {
            const RawEntry& e = entries[i];
            const size_t at = 24 + 72 * i;
            // An entry with an explicit offset does not advance the cursor, so the remaining
            // default names still pack back to back.
            const uint32_t nameOffset = e.nameOffset.value_or(static_cast<uint32_t>(cursor));
            if (!e.nameOffset)
                cursor += e.name.size();
            // The name is written before the entry's fields, so a name placed over the header or
            // the table overwrites those bytes until the later puts write over it.
            b.putText(nameOffset, e.name);
            // Entry layout: name offset u32 at 0, name length u16 at 4, dtype at 6, reserved at 7,
            // fileOffset at 8, sizeBytes at 16, four u32 dimensions at 24, then scale offset,
            // scale size, bias offset and bias size as u64 at 40, 48, 56 and 64.
            b.put<uint32_t>(at, nameOffset);
            b.put<uint16_t>(at + 4, e.nameLength.value_or(static_cast<uint16_t>(e.name.size())));
            b.put<uint8_t>(at + 6, e.dtype);
            b.put<uint8_t>(at + 7, e.reserved);
            b.put<uint64_t>(at + 8, e.fileOffset);
            b.put<uint64_t>(at + 16, e.sizeBytes);
            for (int d = 0; d < 4; ++d)
                b.put<uint32_t>(at + 24 + 4 * d, e.shape[d]);
            b.put<uint64_t>(at + 40, e.scaleOffset);
            b.put<uint64_t>(at + 48, e.scaleSize);
            b.put<uint64_t>(at + 56, e.biasOffset);
            b.put<uint64_t>(at + 64, e.biasSize);
        }
        return b.data;
    }
};

// Builds an entry with no scales or biases; callers set those fields afterwards when they need
// them.
RawEntry rawEntry(std::string name, uint8_t dtype, uint64_t fileOffset, uint64_t sizeBytes,
                  std::array<uint32_t, 4> shape) {
    RawEntry e;
    e.name = std::move(name);
    e.dtype = dtype;
    e.fileOffset = fileOffset;
    e.sizeBytes = sizeBytes;
    std::copy(shape.begin(), shape.end(), e.shape);
    return e;
}

// Three tensors packed end to end after a one-page index: quantized weights with scales and
// biases, a norm vector, and an fp32 matrix.
Region validRegion() {
    // The weights are at 16384 to 20480, the scales at 20480 to 20992 and the biases at 20992 to
    // 21504. The norm is at 21504 to 22016 and the router at 22016 to 23040. The payload therefore
    // starts at indexSize, and residentSize 6656 ends it exactly at the router's last byte.
    Region r;
    RawEntry embed = rawEntry("model.embed_tokens.weight", 0, 16384, 4096, {1024, 4, 0, 0});
    embed.scaleOffset = 20480;
    embed.scaleSize = 512;
    embed.biasOffset = 20992;
    embed.biasSize = 512;
    r.entries.push_back(embed);
    r.entries.push_back(rawEntry("model.norm.weight", 1, 21504, 512, {256, 0, 0, 0}));
    r.entries.push_back(rawEntry("router.proj", 3, 22016, 1024, {16, 16, 1, 1}));
    r.residentSize = 23040 - 16384;
    return r;
}

// Unlike the rule table, this helper reads the header back from the assembled bytes.
std::vector<Entry> decode(const Region& r) {
    const std::vector<uint8_t> bytes = r.assemble();
    return Codec::decodeRegion(bytes, Codec::decodeHeader(bytes));
}

// ---- Header --------------------------------------------------------------------------------

TEST(VexlorResidentIndexCodec, HeaderIsThreeLittleEndianWords) {
    // The buffer is exactly the header size, so the decode reads all 24 bytes and nothing more.
    Bytes b{std::vector<uint8_t>(24)};
    b.put<uint64_t>(0, 0x0102030405060708);
    b.put<uint64_t>(8, 0xFFFFFFFFFFFFFFFF);
    b.put<uint64_t>(16, 3);
    EXPECT_EQ(Codec::decodeHeader(b.data), (Header{0x0102030405060708, UINT64_MAX, 3}));

    // The 0xEE prefill shows that writeHeader sets every one of the 24 bytes.
    std::vector<uint8_t> written(24, 0xEE);
    Codec::writeHeader(written, {0x0102030405060708, UINT64_MAX, 3});
    EXPECT_EQ(written, b.data);

    // Any span shorter than 24 bytes, and the null span below, gives the same truncated error.
    for (size_t size : {0, 1, 23})
        expectFormatError([&] { (void)Codec::decodeHeader(std::span<const uint8_t>(b.data.data(), size)); },
                          VexlorFormatError::truncated("resident.header"), "short header");
    expectFormatError([&] { (void)Codec::decodeHeader({}); }, VexlorFormatError::truncated("resident.header"),
                      "absent");
}

// ---- Entries -------------------------------------------------------------------------------

TEST(VexlorResidentIndexCodec, GoldenEntry) {
    // Every multi-byte value has a distinct byte in each position, so a misplaced field or
    // reversed byte order would show in the comparison.
    const Entry entry{.name = "blk.0.attn_q.weight",
                      .dtype = 1,
                      .fileOffset = 0x4000,
                      .sizeBytes = 0x0102030405060708,
                      .shape = {2816, 4096, 0, 0},
                      .scaleOffset = 0x1122334455667788,
                      .scaleSize = 0x10,
                      .biasOffset = 0xAABBCCDDEEFF0011,
                      .biasSize = 0x20};
    const uint8_t golden[72] = {
        0xF8, 0x01, 0x00, 0x00,                         // name offset 504
        0x13, 0x00,                                     // name length 19
        0x01,                                           // dtype bf16
        0x00,                                           // reserved
        0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // fileOffset
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, // sizeBytes
        0x00, 0x0B, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, // shape 2816, 4096
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // shape 0, 0
        0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, // scaleOffset
        0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // scaleSize
        0x11, 0x00, 0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, // biasOffset
        0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // biasSize
    };
    // The 0xEE prefill shows that all 72 bytes are written, including the zero reserved byte. The
    // name offset 504 is passed on its own because the entry holds the name's text, not its
    // location.
    std::vector<uint8_t> written(72, 0xEE);
    Codec::writeEntry(written, entry, 504);
    EXPECT_EQ(written, std::vector<uint8_t>(golden, golden + 72));
}

TEST(VexlorResidentIndexCodec, DecodesHandAssembledRegion) {
    // The decoded values must match the rawEntry arguments in validRegion field for field,
    // including zero for missing scales and biases.
    const std::vector<Entry> entries = decode(validRegion());
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0],
              (Entry{"model.embed_tokens.weight", 0, 16384, 4096, {1024, 4, 0, 0}, 20480, 512, 20992, 512}));
    EXPECT_EQ(entries[1], (Entry{"model.norm.weight", 1, 21504, 512, {256, 0, 0, 0}, 0, 0, 0, 0}));
    EXPECT_EQ(entries[2], (Entry{"router.proj", 3, 22016, 1024, {16, 16, 1, 1}, 0, 0, 0, 0}));
}

TEST(VexlorResidentIndexCodec, WriterMatchesHandAssemblyAndRoundTrips) {
    // The installer's way: zeroed region, header, entries, then the string table.
    const Region r = validRegion();
    const std::vector<Entry> entries = decode(r);
    // Writes the region the same way assemble does, but through the codec. Equal bytes mean the
    // writer and the hand layout agree, and decoding them again must give back the same entries.
    std::vector<uint8_t> region(r.indexSize, 0);
    Codec::writeHeader(region, r.header());
    // The names start after the last entry, at 240 for three entries.
    uint32_t nameOffset = static_cast<uint32_t>(24 + 72 * entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        Codec::writeEntry(std::span(region).subspan(24 + 72 * i), entries[i], nameOffset);
        std::memcpy(region.data() + nameOffset, entries[i].name.data(), entries[i].name.size());
        nameOffset += static_cast<uint32_t>(entries[i].name.size());
    }
    EXPECT_EQ(region, r.assemble());
    EXPECT_EQ(Codec::decodeRegion(region, Codec::decodeHeader(region)), entries);
}

TEST(VexlorResidentIndexCodec, AcceptedEdges) {
    // No entries at all.
    Region empty;
    // A default Region has a one-page index, no entries and residentSize 0.
    EXPECT_TRUE(decode(empty).empty());

    // A name ending exactly at indexSize; payload ending exactly at the payload end; a longer
    // buffer and non-zero padding are not looked at.
    Region r = validRegion();
    // The name "model.norm.weight" is 17 bytes, so it sits at 16367 and ends exactly at 16384. The
    // cursor is not advanced for it, so entry 2's name packs right after entry 0's.
    r.entries[1].nameOffset = static_cast<uint32_t>(r.indexSize - r.entries[1].name.size());
    r.bufferSize = r.indexSize + 100;
    std::vector<uint8_t> bytes = r.assemble();
    // Byte 16000 lies in the padding after the names, and the bytes from 16384 onward lie beyond
    // the index. Filling both with non-zero values must not cause a rejection.
    bytes[16000] = 0x5A;
    std::fill(bytes.begin() + 16384, bytes.end(), 0xFF);
    // r.header() keeps indexSize at 16384 while the buffer is 100 bytes longer.
    EXPECT_EQ(Codec::decodeRegion(bytes, r.header()).size(), 3u);

    // The largest index region the format allows.
    Region big;
    // The tensor starts exactly at indexSize, and residentSize 16 ends the payload at its last
    // byte.
    big.indexSize = VexlorFormatV1::residentIndexMaxBytes;
    big.residentSize = 16;
    big.entries.push_back(rawEntry("t", 1, big.indexSize, 16, {5, 3, 0, 0}));
    EXPECT_EQ(decode(big).size(), 1u);

    // Canonically different names that are not equivalent are different tensors.
    Region names = validRegion();
    names.entries[1].name = "caf\xC3\xA9";
    names.entries[2].name = "cafe";
    EXPECT_EQ(decode(names)[1].name, "caf\xC3\xA9");
}

// label names the case in failure output; mutate edits a fresh validRegion; error is the one
// decodeRegion must throw first.
struct RegionRow {
    const char* name;
    std::function<void(Region&)> mutate;
    VexlorFormatError error;
};

VexlorFormatError invalid(std::string field, std::string reason) {
    return VexlorFormatError::invalid(std::move(field), std::move(reason));
}

std::vector<RegionRow> regionRows() {
    // Builds the out-of-range error for one named part of entry 1.
    const auto outside = [](const char* part) {
        return invalid(std::string("resident.entries[1].") + part, "range outside resident payload");
    };
    const auto nameRange = invalid("resident.entries[1].name", "range outside string table");
    const auto nameBad = invalid("resident.entries[1].name", "invalid UTF-8 or duplicate");
    constexpr uint64_t kMax = UINT64_MAX;
    return {
        // Region checks, in order.
        {"index over the cap, buffer short too",
         [](Region& r) {
             // The buffer is also too short, yet the cap error wins, so the cap is checked before
             // the buffer length.
             r.indexSize = 16777217;
             r.bufferSize = 16384;
         },
         invalid("resident.indexSize", "exceeds v1 metadata cap")},
        {"index over the cap by a page",
         [](Region& r) {
             // This size is a whole number of pages, so the cap error here cannot come from the
             // alignment rule.
             r.indexSize = 16777216 + 16384;
             r.bufferSize = 16384;
         },
         invalid("resident.indexSize", "exceeds v1 metadata cap")},
        {"index of 24 bytes",
         [](Region& r) {
             r.entries.clear();
             // An index that holds only the header, one that is smaller than the header, and one
             // that is not page aligned all give the same truncated error.
             r.indexSize = 24;
         },
         VexlorFormatError::truncated("resident.index")},
        {"index below 24 bytes",
         [](Region& r) {
             r.entries.clear();
             r.indexSize = 0;
             // bufferSize 24 keeps the header bytes in place even though indexSize is 0.
             r.bufferSize = 24;
         },
         VexlorFormatError::truncated("resident.index")},
        {"index not page aligned", [](Region& r) { r.indexSize = 16384 + 8; },
         VexlorFormatError::truncated("resident.index")},
        {"buffer one byte short", [](Region& r) { r.bufferSize = r.indexSize - 1; },
         VexlorFormatError::truncated("resident.index")},
        {"entry table size overflows", [](Region& r) { r.entryCount = uint64_t{1} << 61; },
         VexlorFormatError::overflow("resident.entryTable")},
        {"entry table end overflows", [](Region& r) { r.entryCount = kMax / 72; },
         VexlorFormatError::overflow("resident.entryTable")},
        {"entry table past the index", [](Region& r) { r.entryCount = 228; },
         invalid("resident.entryTable", "outside index")},
        {"payload end overflows", [](Region& r) { r.residentSize = kMax - 16383; },
         VexlorFormatError::overflow("resident.payload")},
        // Entry checks, in the order of one entry's table.
        {"reserved byte before a bad name",
         [](Region& r) {
             // The reserved byte is checked before the name, so with both wrong only the reserved
             // error appears.
             r.entries[1].reserved = 1;
             r.entries[1].nameOffset = 0;
         },
         invalid("resident.entries[1].reserved", "must be zero")},
        {"name inside the header", [](Region& r) { r.entries[1].nameOffset = 0; }, nameRange},
        {"name inside the entry table", [](Region& r) { r.entries[1].nameOffset = 24 + 72 * 3 - 1; },
         nameRange},
        {"name past the index",
         [](Region& r) {
             // 16381 + 4 = 16385 is one byte past the index.
             r.entries[1].nameOffset = 16384 - 3;
             r.entries[1].nameLength = 4;
         },
         nameRange},
        {"name far past the index",
         [](Region& r) {
             // The offset plus the length overflows 32 bits; putText writes none of the name
             // because the offset is beyond the buffer.
             r.entries[1].nameOffset = 0xFFFFFFFF;
             r.entries[1].nameLength = 0xFFFF;
         },
         nameRange},
        {"empty name", [](Region& r) { r.entries[1].nameLength = 0; }, nameBad},
        {"malformed UTF-8 name", [](Region& r) { r.entries[1].name = "bad\xC3("; }, nameBad},
        {"surrogate in name", [](Region& r) { r.entries[1].name = "x\xED\xA0\x80"; }, nameBad},
        {"duplicate name", [](Region& r) { r.entries[1].name = r.entries[0].name; }, nameBad},
        {"canonically equivalent name",
         [](Region& r) {
             // Names that differ only in normalization count as duplicates; AcceptedEdges shows
             // that similar names which are not equivalent pass.
             r.entries[0].name = "caf\xC3\xA9";
             r.entries[1].name = "cafe\xCC\x81";
         },
         nameBad},
        {"dtype 4", [](Region& r) { r.entries[1].dtype = 4; },
         invalid("resident.entries[1].dtype", "unknown dtype")},
        {"dtype 255", [](Region& r) { r.entries[1].dtype = 255; },
         invalid("resident.entries[1].dtype", "unknown dtype")},
        {"first dimension 0",
         [](Region& r) {
             r.entries[1].shape[0] = 0;
             r.entries[1].shape[1] = 1;
         },
         invalid("resident.entries[1].shape", "first dimension must be positive")},
        {"all dimensions 0", [](Region& r) { r.entries[1].shape[0] = 0; },
         invalid("resident.entries[1].shape", "first dimension must be positive")},
        {"zero not trailing",
         [](Region& r) {
             // A zero followed by a non-zero dimension fails even though the first dimension is
             // positive.
             uint32_t s[4] = {5, 0, 3, 0};
             std::memcpy(r.entries[1].shape, s, sizeof s);
         },
         invalid("resident.entries[1].shape", "zero dimensions must be trailing")},
        {"empty weights", [](Region& r) { r.entries[1].sizeBytes = 0; },
         invalid("resident.entries[1].weights", "primary payload is empty")},
        {"weights end overflows",
         [](Region& r) {
             // UINT64_MAX + 2 wraps around.
             r.entries[1].fileOffset = kMax;
             r.entries[1].sizeBytes = 2;
         },
         VexlorFormatError::overflow("resident.entries[1].weights")},
        {"weights start inside the index", [](Region& r) { r.entries[1].fileOffset = 16383; },
         outside("weights")},
        {"weights past the payload", [](Region& r) { r.entries[1].sizeBytes = 513 + 1024; },
         outside("weights")},
        {"absent scales with an offset", [](Region& r) { r.entries[1].scaleOffset = 16384; },
         invalid("resident.entries[1].scales", "absent payload offset must be zero")},
        {"scales end overflows",
         [](Region& r) {
             r.entries[1].scaleOffset = kMax - 1;
             r.entries[1].scaleSize = 4;
         },
         VexlorFormatError::overflow("resident.entries[1].scales")},
        {"scales inside the index",
         [](Region& r) {
             // The bytes 100 to 104 lie inside the index, before the payload.
             r.entries[1].scaleOffset = 100;
             r.entries[1].scaleSize = 4;
         },
         outside("scales")},
        {"scales past the payload",
         [](Region& r) {
             // 23000 + 41 = 23041, one byte past the payload end.
             r.entries[1].scaleOffset = 23000;
             r.entries[1].scaleSize = 41;
         },
         outside("scales")},
        {"absent biases with an offset", [](Region& r) { r.entries[1].biasOffset = 1; },
         invalid("resident.entries[1].biases", "absent payload offset must be zero")},
        {"biases end overflows",
         [](Region& r) {
             r.entries[1].biasOffset = kMax;
             r.entries[1].biasSize = 1;
         },
         VexlorFormatError::overflow("resident.entries[1].biases")},
        {"biases inside the index",
         [](Region& r) {
             r.entries[1].biasOffset = 0;
             r.entries[1].biasSize = 1;
         },
         outside("biases")},
        {"biases past the payload",
         [](Region& r) {
             // A range that starts exactly at the payload end is already outside.
             r.entries[1].biasOffset = 23040;
             r.entries[1].biasSize = 1;
         },
         outside("biases")},
        {"the first failing entry is reported",
         [](Region& r) {
             // Entry 1 breaks a rule earlier in the table than entry 2 does, and entry 1's error
             // is the one reported.
             r.entries[2].dtype = 9;
             r.entries[1].sizeBytes = 0;
         },
         invalid("resident.entries[1].weights", "primary payload is empty")},
        // Overlaps, after every entry has passed.
        {"biases of 0 overlap weights of 1", [](Region& r) { r.entries[1].fileOffset = 21503; },
         invalid("resident.entries[1].weights", "overlaps resident.entries[0].biases")},
        {"same start: the shorter range sorts first",
         [](Region& r) {
             // Both ranges start at 20480. The 10-byte weights sort before the 512-byte scales, so
             // the scales are reported as overlapping them.
             r.entries[1].fileOffset = 20480;
             r.entries[1].sizeBytes = 10;
         },
         invalid("resident.entries[0].scales", "overlaps resident.entries[1].weights")},
        {"identical ranges: the later recorded is named",
         [](Region& r) {
             // Entry 2 gets exactly entry 1's weight range; with a full tie, the entry recorded
             // later is the one reported.
             r.entries[2].fileOffset = 21504;
             r.entries[2].sizeBytes = 512;
         },
         invalid("resident.entries[2].weights", "overlaps resident.entries[1].weights")},
        {"scales over the entry's own weights", [](Region& r) { r.entries[0].scaleOffset = 16384; },
         invalid("resident.entries[0].weights", "overlaps resident.entries[0].scales")},
        {"overlap far apart in index order",
         [](Region& r) {
             // 20384 to 20434 lies wholly inside entry 0's weights, which end at 20480, and
             // touches nothing else.
             r.entries[2].fileOffset = 16384 + 4000;
             r.entries[2].sizeBytes = 50;
         },
         invalid("resident.entries[2].weights", "overlaps resident.entries[0].weights")},
    };
}

TEST(VexlorResidentIndexCodec, EveryRuleTable) {
    for (const auto& row : regionRows()) {
        // Each row starts from an unchanged validRegion. The header comes from r.header(), not
        // from the bytes, so names written over the header bytes do not change the header under
        // test.
        Region r = validRegion();
        row.mutate(r);
        const std::vector<uint8_t> bytes = r.assemble();
        expectFormatError([&] { (void)Codec::decodeRegion(bytes, r.header()); }, row.error, row.name);
    }
}

// The null span and the empty vector both fail the buffer check with a truncated index.
TEST(VexlorResidentIndexCodec, AbsentOrEmptyBuffer) {
    const Region r = validRegion();
    expectFormatError([&] { (void)Codec::decodeRegion({}, r.header()); },
                      VexlorFormatError::truncated("resident.index"), "absent");
    const std::vector<uint8_t> none;
    expectFormatError([&] { (void)Codec::decodeRegion(none, r.header()); },
                      VexlorFormatError::truncated("resident.index"), "empty");
}

TEST(VexlorResidentIndexCodecDeathTest, WriterContracts) {
    std::vector<uint8_t> buffer(72);
    // The shape has only three dimensions, and writeEntry must end the process with a message that
    // mentions four dimensions.
    Entry entry{"x", 1, 16384, 4, {1, 0, 0}, 0, 0, 0, 0};
    EXPECT_DEATH(Codec::writeEntry(buffer, entry, 240), "four dimensions");
    entry.shape = {1, 0, 0, 0};
    // 65536 bytes is one more than the u16 name length can hold.
    entry.name = std::string(65536, 'n');
    EXPECT_DEATH(Codec::writeEntry(buffer, entry, 240), "65535");
    entry.name = "x";
    // The span is 71 bytes, one short of a full entry.
    EXPECT_DEATH(Codec::writeEntry(std::span(buffer).first(71), entry, 240), "size");
}

} // namespace
} // namespace morva
