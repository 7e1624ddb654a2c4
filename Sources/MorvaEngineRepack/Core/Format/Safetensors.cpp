/*
 * Checks one shard header and converts each entry to a SourceTensor whose offset counts from the
 * start of the file. Each entry is checked in turn: its dtype, its shape, its data_offsets, that
 * its range lies within the file, and that the shape product times the element width equals the
 * byte span. The first failure throws, and the "__metadata__" key is skipped.
 */
#include "MorvaEngineRepack/Core/Format/Safetensors.hpp"

#include "MorvaEngineRepack/Core/Workflow/RepackError.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

namespace morva {
namespace {

using nlohmann::json;

// A JSON number that is a whole, non-negative value within 64 bits. The reader keeps such
// numbers as unsigned integers; a sign, a fraction or an exponent form is refused rather than
// silently converted.
std::optional<uint64_t> unsignedValue(const json& value) {
    // The reader stores a negative integer as signed and a fraction or exponent form as a float,
    // so both fail this test.
    if (!value.is_number_unsigned())
        return std::nullopt;
    return value.get<uint64_t>();
}

std::string entryDetail(const std::string& key, const char* what) {
    return "entry for " + key + " " + what;
}

} // namespace

Safetensors::Header Safetensors::parseHeaderBytes(const std::string& path, uint64_t fileSize,
                                                  std::span<const uint8_t> headerBytes) {
    const uint64_t n = headerBytes.size();
    // These checks give the same error: one enforces the size cap, and the other that the header
    // fits after the 8-byte prefix. fileSize < 8 is tested first so that fileSize - 8 cannot wrap.
    if (n > maxHeaderBytes)
        throw RepackError(RepackError::SafetensorsHeaderTooLarge{path, n});
    if (fileSize < 8 || n > fileSize - 8)
        throw RepackError(RepackError::SafetensorsHeaderTooLarge{path, n});

    const json root = json::parse(headerBytes.begin(), headerBytes.end());
    if (!root.is_object())
        throw RepackError(RepackError::SafetensorsHeaderInvalid{path, "header is not a JSON object"});

    // Header offsets count from the end of the header. For example, n = 100 puts data at byte 108,
    // so begin 0 maps to absolute offset 108.
    const uint64_t dataStart = 8 + n;
    Header header;
    header.tensors.reserve(root.size());
    for (const auto& [key, entry] : root.items()) {
        if (key == "__metadata__")
            continue;
        if (!entry.is_object())
            throw RepackError(RepackError::SafetensorsHeaderInvalid{path, entryDetail(key, "is not a dict")});

        const auto dtypeIt = entry.find("dtype");
        if (dtypeIt == entry.end() || !dtypeIt->is_string())
            throw RepackError(RepackError::SafetensorsHeaderInvalid{path, entryDetail(key, "has no dtype")});
        const auto& dtypeText = dtypeIt->get_ref<const std::string&>();
        const auto dtype = SourceTensor::dtypeFromHeaderString(dtypeText);
        if (!dtype)
            throw RepackError(RepackError::SafetensorsUnknownDtype{path, dtypeText});

        const auto shapeIt = entry.find("shape");
        if (shapeIt == entry.end() || !shapeIt->is_array())
            throw RepackError(RepackError::SafetensorsHeaderInvalid{path, entryDetail(key, "has no shape")});
        std::vector<uint64_t> shape;
        shape.reserve(shapeIt->size());
        for (const json& dim : *shapeIt) {
            const auto value = unsignedValue(dim);
            if (!value)
                throw RepackError(RepackError::SafetensorsHeaderInvalid{
                    path, entryDetail(key, "has non-integer shape entry")});
            shape.push_back(*value);
        }

        const auto offsetsIt = entry.find("data_offsets");
        std::optional<uint64_t> begin, end;
        if (offsetsIt != entry.end() && offsetsIt->is_array() && offsetsIt->size() == 2) {
            begin = unsignedValue((*offsetsIt)[0]);
            end = unsignedValue((*offsetsIt)[1]);
        }
        // Missing, wrongly sized or non-integer offsets are refused, as is an end before begin;
        // end == begin gives an empty tensor.
        if (!begin || !end || *end < *begin)
            throw RepackError(
                RepackError::SafetensorsHeaderInvalid{path, entryDetail(key, "has bad data_offsets")});

        uint64_t absoluteOffset = 0, absoluteEnd = 0;
        const uint64_t sizeBytes = *end - *begin;
        // Both sums are checked, so an offset near 2^64 is refused instead of wrapping to a small
        // position that would pass the file-size test.
        if (__builtin_add_overflow(dataStart, *begin, &absoluteOffset) ||
            __builtin_add_overflow(absoluteOffset, sizeBytes, &absoluteEnd))
            throw RepackError(RepackError::SafetensorsHeaderInvalid{
                path, entryDetail(key, "has data_offsets beyond the 64-bit range")});
        // The range is half-open, so an absoluteEnd equal to fileSize is allowed.
        if (absoluteEnd > fileSize)
            throw RepackError(RepackError::SafetensorsTensorOutOfRange{path, key, absoluteEnd, fileSize});

        const uint64_t width = SourceTensor::bytesPerElement(*dtype);
        // A zero dimension makes the product 0 whatever the other dimensions are.
        uint64_t product = 1;
        bool overflow = false;
        for (uint64_t dim : shape)
            overflow |= __builtin_mul_overflow(product, dim, &product);
        // Tested after the loop, so an overflow from large dimensions before a zero is discarded
        // rather than thrown; for example, shape [2^40, 2^40, 0] is accepted with product 0.
        if (std::find(shape.begin(), shape.end(), uint64_t{0}) != shape.end())
            product = 0, overflow = false;
        uint64_t expected = 0;
        // An empty shape is a scalar with product 1, so a BF16 scalar must span exactly 2 bytes.
        overflow |= __builtin_mul_overflow(product, width, &expected);
        if (overflow)
            throw RepackError(RepackError::ShapeMismatch{key, "shape product overflows 64 bits"});
        if (expected != sizeBytes)
            throw RepackError(RepackError::ShapeMismatch{key, "shape product " + std::to_string(product) +
                                                                  "*" + std::to_string(width) + " != size " +
                                                                  std::to_string(sizeBytes)});

        // The stored shard path is `path` exactly as the caller passed it.
        header.tensors.push_back(
            SourceTensor{key, path, *dtype, std::move(shape), absoluteOffset, sizeBytes});
    }
    return header;
}

} // namespace morva
