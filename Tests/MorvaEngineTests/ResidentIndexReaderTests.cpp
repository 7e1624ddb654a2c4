/*
 * Checks that the resident-index reader parses the index at the start of a weights file from an
 * open descriptor. The index is a 24-byte header of three little-endian 64-bit sizes, then fixed
 * 72-byte entries, then a name area, and the resident tensor bytes follow the index region. The
 * helpers below assemble these files by hand, so the expected errors and entries do not depend on
 * the format's own encoder. One test loads a generated fixture instead. loadError writes the
 * content to a temporary file, loads it, and returns the error the load throws, if any.
 */
#include "MorvaEngine/Infrastructure/ModelIO/ResidentIndexReader.hpp"
#include "MorvaEngineFormat/VexlorResidentIndexV1.hpp"
#include "Support/ModelErrorTesting.hpp"
#include "Support/TempDirectory.hpp"
#include "Support/VexlorFixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace morva {
namespace {

using testing::modelErrorOf;
using testing::TempDirectory;

// A little-endian header, written by hand rather than by the codec under test.
std::string header(uint64_t indexSize, uint64_t residentSize, uint64_t entryCount) {
    std::string bytes;
    // Each of the three values contributes 8 bytes, low byte first, so the result is always 24
    // bytes; for example 16384 is written as 00 40 followed by six zero bytes.
    for (uint64_t value : {indexSize, residentSize, entryCount})
        for (int i = 0; i < 8; ++i)
            bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return bytes;
}

// Widths past 8 bytes pad with zeros (a shift of 64 or more is undefined).
void appendLE(std::string& out, uint64_t value, int width) {
    // Byte positions past the eighth are written as zero instead of being shifted, so widths of 12
    // and 32 yield that many bytes of padding.
    for (int i = 0; i < width; ++i)
        out.push_back(static_cast<char>(i < 8 ? (value >> (8 * i)) & 0xFF : 0));
}

// One 72-byte entry: bf16 weights of `size` bytes at `offset`, shape (size / 2).
std::string entry(uint32_t nameOffset, uint16_t nameLength, uint64_t offset, uint64_t size) {
    std::string e;
    // The field widths 4+2+1+1+8+8+4+12+32 sum to 72 bytes; the 12 zero bytes after the first
    // dimension leave the other three dimensions at 0, matching the {2, 0, 0, 0} shape expected
    // for a 4-byte tensor.
    appendLE(e, nameOffset, 4);
    appendLE(e, nameLength, 2);
    appendLE(e, 1, 1); // bf16
    appendLE(e, 0, 1);
    appendLE(e, offset, 8);
    appendLE(e, size, 8);
    appendLE(e, size / 2, 4);
    appendLE(e, 0, 12);
    appendLE(e, 0, 32);
    return e;
}

class ResidentIndexReaderTest : public ::testing::Test {
  protected:
    // Returns nullopt when the load succeeds; modelErrorOf captures the error inside the lambda,
    // so the descriptor is closed on both outcomes.
    std::optional<ModelError> loadError(const std::string& content,
                                        uint64_t maxBytes = ResidentIndexReader::defaultMaxBytes) {
        dir.writeFile("model_weights.bin", content);
        const int fd = ::open((dir / "model_weights.bin").c_str(), O_RDONLY | O_CLOEXEC);
        auto error = modelErrorOf([&] { ResidentIndexReader::load(fd, "model_weights.bin", maxBytes); });
        ::close(fd);
        return error;
    }
    TempDirectory dir;
};

TEST_F(ResidentIndexReaderTest, FailureTable) {
    // The two entries fill bytes 24 to 167, so the name area starts at 168 = 24 + 144 and "ab"
    // names entry 0 "a" and entry 1 "b". Padding to 16384 + 8 bytes puts the two 4-byte tensors at
    // 16384 and 16388, right after the index region.
    std::string fourEntries =
        header(16384, 8, 2) + entry(24 + 144, 1, 16384, 4) + entry(24 + 144 + 1, 1, 16388, 4);
    fourEntries += "ab";
    fourEntries.resize(16384 + 8, '\0');
    std::string duplicate = fourEntries;
    // Overwriting byte 169 turns the second name into "a", so both entries share one name and the
    // reader must reject entries[1].
    duplicate[24 + 144 + 1] = 'a';

    // The rows, in order: 20 bytes cannot hold the 24-byte header; indexSize 0 is below the header
    // size; 33554432 is twice the cap named in the message; a 10000-byte file is shorter than a
    // 16384-byte index; a file exactly as long as its 16408-byte index, with no entries, is
    // expected to fail as truncated.
    const std::pair<std::string, ModelError> rows[] = {
        {std::string(20, '\0'), ModelError::indexCorrupt("short read for IndexHeader (20/24)")},
        {header(0, 0, 0), ModelError::indexCorrupt("indexSize is smaller than the header")},
        {header(33554432, 0, 0),
         ModelError::indexCorrupt("indexSize 33554432 exceeds metadata cap 16777216")},
        {header(16384, 0, 0) + std::string(10000 - 24, '\0'),
         ModelError::indexCorrupt("index region exceeds file size")},
        {header(16384 + 24, 0, 0) + std::string(16384, '\0'),
         ModelError::indexCorrupt("resident.index: truncated")},
        {duplicate, ModelError::indexCorrupt("resident.entries[1].name: invalid UTF-8 or duplicate")},
    };
    // Streaming the description labels whichever row fails.
    for (const auto& [content, expected] : rows)
        EXPECT_EQ(loadError(content), expected) << expected.description();
}

TEST_F(ResidentIndexReaderTest, ReadsEntriesByNameWithoutMovingTheOffset) {
    std::string content =
        header(16384, 8, 2) + entry(24 + 144, 1, 16384, 4) + entry(24 + 144 + 1, 1, 16388, 4) + "ab";
    content.resize(16384 + 8, '\0');
    dir.writeFile("model_weights.bin", content);
    const int fd = ::open((dir / "model_weights.bin").c_str(), O_RDONLY | O_CLOEXEC);
    // Moving the offset to 7 first lets the check after load show that the reader leaves the
    // descriptor's position where the caller put it.
    ASSERT_EQ(::lseek(fd, 7, SEEK_SET), 7);
    const ResidentIndex index = ResidentIndexReader::load(fd, "model_weights.bin");
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 7);
    ::close(fd);
    EXPECT_EQ(index.header, (ResidentIndexHeader{16384, 8, 2}));
    ASSERT_EQ(index.entries.size(), 2u);
    const ResidentIndexEntry* b = index.find("b");
    ASSERT_NE(b, nullptr);
    // Entry 1 comes back with the name read from byte 169, the dtype code 1 written by entry(),
    // offset 16388, size 4 and first dimension 4 / 2 = 2.
    EXPECT_EQ(*b, (ResidentIndexEntry{"b", 1, 16388, 4, {2, 0, 0, 0}, 0, 0, 0, 0}));
    // A name absent from the index gives a null pointer rather than an error.
    EXPECT_EQ(index.find("c"), nullptr);
}

TEST_F(ResidentIndexReaderTest, ReadsTheFixturesIndex) {
    // The fixture writes a model from the tiny architecture config, and its placements are the
    // ground truth for the offsets the reader must reproduce.
    const testing::VexlorFixture fixture{testing::VexlorFixtureSpec(testing::tinyArchConfig())};
    const int fd = ::open(fixture.filePath("model_weights.bin").c_str(), O_RDONLY | O_CLOEXEC);
    const ResidentIndex index = ResidentIndexReader::load(fd, "model_weights.bin");
    ::close(fd);
    EXPECT_EQ(index.entries.size(), fixture.spec().residentTensors.size());
    const auto p = fixture.placement("language_model.model.layers.1.self_attn.k_proj.weight");
    const ResidentIndexEntry& k = index.entries.at("language_model.model.layers.1.self_attn.k_proj.weight");
    EXPECT_EQ(k.fileOffset, p.fileOffset);
    EXPECT_EQ(k.scaleOffset, p.scaleOffset);
    EXPECT_EQ(k.biasSize, p.biasSize);
    EXPECT_EQ(k.shape, (std::array<uint32_t, 4>{128, 256, 0, 0}));
    // The fixture writes dtype 0 for this tensor, unlike the code 1 used in the hand-built
    // entries.
    EXPECT_EQ(k.dtype, 0);
}

} // namespace
} // namespace morva
