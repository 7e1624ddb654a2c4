/*
 * Loads the resident index in two stages. First a fixed-size header is read at offset 0 and
 * decoded by the format codec. Then indexSize is bounded by the caller's cap, by the header size
 * and by the file size. After that, the rest of the region is read into the same buffer and
 * decoded as a whole. The decoded entries become ResidentIndexEntry values keyed by name, and
 * codec errors are rethrown as indexCorrupt carrying the codec's description.
 */
#include "MorvaEngine/Infrastructure/ModelIO/ResidentIndexReader.hpp"

#include "MorvaEngine/Infrastructure/ModelIO/ModelError.hpp"
#include "MorvaEngineFormat/VexlorFormatError.hpp"
#include "MorvaEngineFormat/VexlorFormatV1.hpp"
#include "MorvaEngineFormat/VexlorResidentIndexV1.hpp"
#include "Platform/Check.hpp"
#include "Platform/PositionedIO.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace morva {
namespace {

constexpr uint64_t headerBytes = static_cast<uint64_t>(VexlorFormatV1::residentHeaderBytes);

} // namespace

ResidentIndex ResidentIndexReader::load(int fileDescriptor, std::string_view displayPath, uint64_t maxBytes) {
    std::vector<uint8_t> region(headerBytes, 0);
    // A count below headerBytes, for example from a file shorter than the header, is reported as
    // corruption with both numbers.
    const uint64_t headerRead = preadAll(fileDescriptor, region.data(), headerBytes, 0).transferred;
    if (headerRead != headerBytes)
        throw ModelError::indexCorrupt("short read for IndexHeader (" + std::to_string(headerRead) + "/" +
                                       std::to_string(headerBytes) + ")");

    VexlorResidentIndexHeaderV1 header;
    try {
        header = VexlorResidentIndexCodec::decodeHeader(region);
    } catch (const VexlorFormatError& error) {
        throw ModelError::indexCorrupt(error.description());
    }
    // The cap is checked before any allocation, so a corrupt indexSize cannot request an
    // arbitrarily large buffer; the default cap is 16 MiB.
    if (header.indexSize > maxBytes)
        throw ModelError::indexCorrupt("indexSize " + std::to_string(header.indexSize) +
                                       " exceeds metadata cap " + std::to_string(maxBytes));
    // This keeps `wanted` below from underflowing.
    if (header.indexSize < headerBytes)
        throw ModelError::indexCorrupt("indexSize is smaller than the header");

    struct stat st {};
    if (::fstat(fileDescriptor, &st) != 0 || st.st_size < 0)
        throw ModelError::posixFailed("fstat(" + std::string(displayPath) + ")", errno);
    if (static_cast<uint64_t>(st.st_size) < header.indexSize)
        throw ModelError::indexCorrupt("index region exceeds file size");

    // The header bytes already read stay at the front. The remainder is read directly after them,
    // so the codec sees the whole region, header included.
    region.resize(static_cast<size_t>(header.indexSize), 0);
    const uint64_t wanted = header.indexSize - headerBytes;
    const uint64_t got =
        preadAll(fileDescriptor, region.data() + headerBytes, wanted, headerBytes).transferred;
    if (got != wanted)
        throw ModelError::indexCorrupt("short read for index region (" + std::to_string(got) + "/" +
                                       std::to_string(wanted) + ")");

    std::vector<VexlorResidentIndexEntryV1> decoded;
    try {
        decoded = VexlorResidentIndexCodec::decodeRegion(region, header);
    } catch (const VexlorFormatError& error) {
        throw ModelError::indexCorrupt(error.description());
    }

    // The header's entryCount is copied as stored, not taken from the number of decoded entries.
    ResidentIndex index{{header.indexSize, header.residentSize, header.entryCount}, {}};
    index.entries.reserve(decoded.size());
    for (VexlorResidentIndexEntryV1& e : decoded) {
        // The conversion below indexes shape[0] to shape[3] into a fixed four-element array.
        MORVA_CHECK(e.shape.size() == 4);
        ResidentIndexEntry entry{e.name,
                                 e.dtype,
                                 e.fileOffset,
                                 e.sizeBytes,
                                 {e.shape[0], e.shape[1], e.shape[2], e.shape[3]},
                                 e.scaleOffset,
                                 e.scaleSize,
                                 e.biasOffset,
                                 e.biasSize};
        // The entry above copies e.name before it is moved out for the key. If two decoded entries
        // shared a name, emplace would keep the first one.
        std::string name = std::move(e.name);
        index.entries.emplace(std::move(name), std::move(entry));
    }
    return index;
}

} // namespace morva
