#pragma once
// The installer's fixed sizes of the Vexlor files it plans and encodes, taken from the format.

#include "MorvaEngineFormat/VexlorFormatV1.hpp"

#include <cstdint>

namespace morva {

namespace Layout {
// Alignment of the resident index region and of every expert stride.
inline constexpr uint64_t pageBytes = VexlorFormatV1::alignmentBytes;
} // namespace Layout

namespace VexlorBinary {
inline constexpr uint64_t indexHeaderBytes = VexlorFormatV1::residentHeaderBytes;
inline constexpr uint64_t indexEntryBytes = VexlorFormatV1::residentEntryBytes;
} // namespace VexlorBinary

} // namespace morva
