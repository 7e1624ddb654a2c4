/*
 * Copies the wire manifest into the engine's Manifest in the struct's declaration order, with no
 * checks of its own.
 */
#include "MorvaEngine/Infrastructure/ModelIO/Manifest.hpp"

namespace morva {

Manifest Manifest::fromWire(const VexlorManifestV1& wire) {
    return Manifest{wire.magic,   wire.versionMajor,       wire.versionMinor, wire.flags,
                    wire.modelID, wire.sourceSnapshotHash, wire.arch,         wire.quant,
                    wire.files,   wire.expertsPerLayer,    wire.numLayers,    wire.expertStride};
}

} // namespace morva
