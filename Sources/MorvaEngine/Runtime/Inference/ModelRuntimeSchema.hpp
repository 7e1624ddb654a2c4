#pragma once
// The check that every tensor the forward pass binds exists with exactly the element type,
// shape, byte size, quantization and alignment its kernels expect. The kernels read weights at
// raw byte offsets, so a well-formed directory built for another architecture, bit width or
// group size must be refused here, at load, before the resident region is mapped.

#include "MorvaEngine/Infrastructure/ModelIO/ArchConfig.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/Manifest.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/PackedExpertsLayout.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/ResidentIndex.hpp"

namespace morva {

struct ModelRuntimeSchema {
    // Throws ModelError::indexCorrupt with the first failing check. The configuration's mask
    // must cover numLayers (caller contract: it comes from the engine, not from the file).
    static void validate(const ResidentIndex& residentIndex, const PackedExpertsLayout& layout,
                         const Manifest& manifest, const ArchConfig& config);
};

} // namespace morva
