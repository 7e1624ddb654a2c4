#pragma once

#include "MorvaEngine/Infrastructure/ModelIO/Manifest.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/PackedExpertsLayout.hpp"

#include <cstdint>
#include <span>

namespace morva {

struct PackedExpertsLayoutReader {
    // Decodes and checks the layout with the format library, cross-checks it against the
    // manifest when one is given (dimensions, and every layer file listed with the size the
    // layout implies), fills in positional ids and ranks, and sorts layers and experts.
    // Every failure is ModelError::indexCorrupt("layout.json: " + the format's message).
    static PackedExpertsLayout decode(std::span<const uint8_t> bytes, const Manifest* manifest);
};

} // namespace morva
