// The input is the start of a resident index region. It is decoded twice: as given, and padded
// with zeros up to the header's index size (when that is small), so that short inputs reach the
// entry checks. Every accepted region is written again with the codec's writers and must decode
// to the same entries.

#include "MorvaEngineFormat/VexlorFormatError.hpp"
#include "MorvaEngineFormat/VexlorResidentIndexV1.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using morva::VexlorResidentIndexCodec;

void rewriteAndCompare(const morva::VexlorResidentIndexHeaderV1& header,
                       const std::vector<morva::VexlorResidentIndexEntryV1>& entries) {
    uint64_t nameOffset = 24 + 72 * entries.size();
    uint64_t end = nameOffset;
    for (const auto& e : entries)
        end += e.name.size();
    if (end > header.indexSize)
        return; // names shared bytes in the input; packed they do not fit
    std::vector<uint8_t> region(header.indexSize, 0);
    VexlorResidentIndexCodec::writeHeader(region, header);
    for (size_t i = 0; i < entries.size(); ++i) {
        VexlorResidentIndexCodec::writeEntry(std::span(region).subspan(24 + 72 * i), entries[i],
                                             static_cast<uint32_t>(nameOffset));
        std::memcpy(region.data() + nameOffset, entries[i].name.data(), entries[i].name.size());
        nameOffset += entries[i].name.size();
    }
    if (VexlorResidentIndexCodec::decodeRegion(region, VexlorResidentIndexCodec::decodeHeader(region)) !=
        entries)
        std::abort();
}

void decodeOnce(std::span<const uint8_t> bytes) {
    try {
        const auto header = VexlorResidentIndexCodec::decodeHeader(bytes);
        const auto entries = VexlorResidentIndexCodec::decodeRegion(bytes, header);
        if (entries.size() != header.entryCount)
            std::abort();
        rewriteAndCompare(header, entries);
    } catch (const morva::VexlorFormatError&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> input(data, size);
    decodeOnce(input);
    if (size >= 24) {
        uint64_t indexSize = 0;
        for (int i = 0; i < 8; ++i)
            indexSize |= uint64_t{data[i]} << (8 * i);
        if (indexSize > size && indexSize <= 4 * 16384) {
            std::vector<uint8_t> padded(indexSize, 0);
            std::memcpy(padded.data(), data, size);
            decodeOnce(padded);
        }
    }
    return 0;
}
