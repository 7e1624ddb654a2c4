/*
 * Exercises the safetensors header parser, which takes a file path, the whole file size and the
 * header bytes that follow the 8-byte length prefix, and returns the tensors with absolute file
 * ranges. Failures arrive as RepackError values, except malformed JSON, which escapes as the JSON
 * library's own exception. The helpers let each test give a header text and a file size: parse
 * returns the result, failure captures the thrown RepackError, and find picks one tensor by name.
 */
#include "MorvaEngineRepack/Core/Format/Safetensors.hpp"
#include "MorvaEngineRepack/Core/Workflow/RepackError.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

using morva::RepackError;
using morva::Safetensors;
using morva::SourceTensor;
using E = RepackError;

namespace {

// Views the string's own bytes without copying, so the string must outlive the span.
std::span<const uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The default path matters because every expected error below carries it.
Safetensors::Header parse(const std::string& header, uint64_t fileSize,
                          const std::string& path = "s.safetensors") {
    return Safetensors::parseHeaderBytes(path, fileSize, bytesOf(header));
}

// Only RepackError is caught; any other exception, such as the JSON parse error, passes through to
// the test.
std::optional<RepackError> failure(const std::string& header, uint64_t fileSize) {
    try {
        parse(header, fileSize);
    } catch (const RepackError& e) {
        return e;
    }
    return std::nullopt;
}

// A missing name is reported with that name so the failing test can be identified.
const SourceTensor& find(const Safetensors::Header& h, const std::string& name) {
    const auto it =
        std::find_if(h.tensors.begin(), h.tensors.end(), [&](const auto& t) { return t.name == name; });
    EXPECT_NE(it, h.tensors.end()) << name;
    return *it;
}

} // namespace

TEST(Safetensors, TensorsGetAbsoluteRangesAfterThePrefixAndHeader) {
    const std::string header =
        R"({"__metadata__":{"format":"mlx"},"a.weight":{"dtype":"U32","shape":[2,3],"data_offsets":[0,24]},)"
        R"("a.scales":{"dtype":"BF16","shape":[2,1],"data_offsets":[24,28]},"s":{"dtype":"F32","shape":[],"data_offsets":[28,32]},)"
        R"("h":{"dtype":"F16","shape":[0],"data_offsets":[32,32]}})";
    // Data offsets in the header are relative to the first byte after the 8-byte prefix and the
    // header text, so absolute offsets start here.
    const uint64_t dataStart = 8 + header.size();
    // The file is made exactly long enough for the last range, [28,32], to end at the file's end.
    const auto h = parse(header, dataStart + 32, "model-00001.safetensors");
    ASSERT_EQ(h.tensors.size(), 4u);
    // U32 with shape [2,3] is 2*3*4 = 24 bytes, matching data_offsets [0,24], and the absolute
    // offset is the data start itself.
    EXPECT_EQ(find(h, "a.weight"),
              (SourceTensor{
                  "a.weight", "model-00001.safetensors", SourceTensor::Dtype::u32, {2, 3}, dataStart, 24}));
    EXPECT_EQ(find(h, "a.scales").absoluteOffset, dataStart + 24);
    EXPECT_EQ(find(h, "a.scales").dtype, SourceTensor::Dtype::bf16);
    // An empty shape is a scalar: one F32 element, 4 bytes, from [28,32].
    EXPECT_EQ(find(h, "s").shape, std::vector<uint64_t>{});
    EXPECT_EQ(find(h, "s").dtype, SourceTensor::Dtype::fp32);
    // Shape [0] and equal offsets [32,32] give a zero-byte tensor, which is accepted.
    EXPECT_EQ(find(h, "h").sizeBytes, 0u);
    EXPECT_EQ(find(h, "h").dtype, SourceTensor::Dtype::fp16);
}

TEST(Safetensors, EmptyHeadersAndMetadataOnly) {
    // "{}" in a 10-byte file fills it exactly: 8 prefix bytes plus 2 header bytes.
    EXPECT_TRUE(parse("{}", 10).tensors.empty());
    // The "__metadata__" key is skipped whatever its value, even an array.
    EXPECT_TRUE(parse(R"({"__metadata__":[1,2]})", 100).tensors.empty());
    // A header that fills the file exactly: an empty tensor fits, one byte does not.
    const std::string fits = R"({"z":{"dtype":"BF16","shape":[0,4],"data_offsets":[0,0]}})";
    EXPECT_EQ(parse(fits, 8 + fits.size()).tensors.size(), 1u);
    const std::string oneByte = R"({"z":{"dtype":"BF16","shape":[1],"data_offsets":[0,2]}})";
    // The error reports the tensor's absolute end (data start + 2) against the file size, which
    // equals the data start.
    EXPECT_EQ(failure(oneByte, 8 + oneByte.size()),
              RepackError(E::SafetensorsTensorOutOfRange{"s.safetensors", "z", 8 + oneByte.size() + 2,
                                                         8 + oneByte.size()}));
}

TEST(Safetensors, HeaderSizeBound) {
    std::string big = "{}";
    // A 16777216-byte header is still allowed when the file holds it exactly.
    big.resize(16777216, ' ');
    EXPECT_TRUE(parse(big, 8 + big.size()).tensors.empty());
    big.push_back(' ');
    // One byte more fails on the size bound alone, since the file size of 2^40 is large enough.
    EXPECT_EQ(failure(big, 1ull << 40), RepackError(E::SafetensorsHeaderTooLarge{"s.safetensors", 16777217}));
    // The header must fit in the file after its 8-byte prefix.
    EXPECT_EQ(failure("{}  ", 11), RepackError(E::SafetensorsHeaderTooLarge{"s.safetensors", 4}));
    // A 2-byte header needs at least 10 bytes of file, and the error names the header length, 2.
    EXPECT_EQ(failure("{}", 3), RepackError(E::SafetensorsHeaderTooLarge{"s.safetensors", 2}));
}

TEST(Safetensors, NotJsonIsTheReadersOwnError) {
    // Invalid JSON is not translated into a RepackError.
    EXPECT_THROW(parse("{not json", 100), nlohmann::json::parse_error);
}

TEST(Safetensors, MalformedEntriesAreRefusedWithTheirDetail) {
    // Builds the generic invalid-header error with the path that failure() uses by default.
    const auto invalid = [](const std::string& d) {
        return RepackError(E::SafetensorsHeaderInvalid{"s.safetensors", d});
    };
    // Each header must fail with exactly its error; the 1000-byte file is large enough that no row
    // fails for range reasons. Shape entries must be non-negative integers within 64 bits (2^64 is
    // refused), offsets must be two such integers with start not above end, and the element count
    // times the dtype size must equal end minus start, e.g. 6*4 = 24 against 20.
    struct Row {
        std::string header;
        RepackError error;
    } rows[] = {
        {"[1,2]", invalid("header is not a JSON object")},
        {R"("text")", invalid("header is not a JSON object")},
        {R"({"t":[1]})", invalid("entry for t is not a dict")},
        {R"({"t":{"shape":[1],"data_offsets":[0,4]}})", invalid("entry for t has no dtype")},
        {R"({"t":{"dtype":1,"shape":[1],"data_offsets":[0,4]}})", invalid("entry for t has no dtype")},
        {R"({"t":{"dtype":"bf16","shape":[1],"data_offsets":[0,2]}})",
         E::SafetensorsUnknownDtype{"s.safetensors", "bf16"}},
        {R"({"t":{"dtype":"F8_E4M3"}})",
         E::SafetensorsUnknownDtype{"s.safetensors", "F8_E4M3"}}, // dtype checked before shape
        {R"({"t":{"dtype":"F32","data_offsets":[0,4]}})", invalid("entry for t has no shape")},
        {R"({"t":{"dtype":"F32","shape":{},"data_offsets":[0,4]}})", invalid("entry for t has no shape")},
        {R"({"t":{"dtype":"F32","shape":["1"],"data_offsets":[0,4]}})",
         invalid("entry for t has non-integer shape entry")},
        {R"({"t":{"dtype":"F32","shape":[null],"data_offsets":[0,4]}})",
         invalid("entry for t has non-integer shape entry")},
        {R"({"t":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})",
         invalid("entry for t has non-integer shape entry")},
        {R"({"t":{"dtype":"F32","shape":[1.5],"data_offsets":[0,4]}})",
         invalid("entry for t has non-integer shape entry")},
        {R"({"t":{"dtype":"F32","shape":[18446744073709551616],"data_offsets":[0,4]}})",
         invalid("entry for t has non-integer shape entry")},
        {R"({"t":{"dtype":"F32","shape":[1]}})", invalid("entry for t has bad data_offsets")},
        {R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[4]}})",
         invalid("entry for t has bad data_offsets")},
        {R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[0,4,8]}})",
         invalid("entry for t has bad data_offsets")},
        {R"({"t":{"dtype":"F32","shape":[1],"data_offsets":"0-4"}})",
         invalid("entry for t has bad data_offsets")},
        {R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[0,"4"]}})",
         invalid("entry for t has bad data_offsets")},
        {R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[-4,0]}})",
         invalid("entry for t has bad data_offsets")},
        {R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[0,4.5]}})",
         invalid("entry for t has bad data_offsets")},
        {R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[8,4]}})",
         invalid("entry for t has bad data_offsets")},
        {R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[18446744073709551615,18446744073709551615]}})",
         invalid("entry for t has data_offsets beyond the 64-bit range")},
        {R"({"t":{"dtype":"F32","shape":[2,3],"data_offsets":[0,20]}})",
         E::ShapeMismatch{"t", "shape product 6*4 != size 20"}},
        {R"({"t":{"dtype":"F32","shape":[],"data_offsets":[0,2]}})",
         E::ShapeMismatch{"t", "shape product 1*4 != size 2"}},
        {R"({"t":{"dtype":"BF16","shape":[4294967296,4294967296],"data_offsets":[0,2]}})",
         E::ShapeMismatch{"t", "shape product overflows 64 bits"}},
    };
    // All rows share one file size, so only the header text decides the error.
    for (const auto& row : rows)
        EXPECT_EQ(failure(row.header, 1000), row.error) << row.header;
}

TEST(Safetensors, TensorEndingAtTheFileEndPassesOneByteMoreFails) {
    // The U32 tensor occupies relative bytes [4,8], leaving the first four data bytes unused.
    const std::string header = R"({"t":{"dtype":"U32","shape":[1],"data_offsets":[4,8]}})";
    const uint64_t end = 8 + header.size() + 8;
    // Absolute offset is prefix + header + the relative start of 4.
    EXPECT_EQ(parse(header, end).tensors.at(0).absoluteOffset, 8 + header.size() + 4);
    // With the file one byte short, the error reports the tensor end against the smaller file
    // size.
    EXPECT_EQ(failure(header, end - 1),
              RepackError(E::SafetensorsTensorOutOfRange{"s.safetensors", "t", end, end - 1}));
}
