#pragma once
// The engine's copy of manifest.json, built by ManifestReader after its checks. It keeps every
// field of the file but bitWidthOverridesHonored, an installer record the engine ignores.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "MorvaEngineFormat/VexlorManifestV1.hpp"

namespace morva {

// The records inside the manifest are the format library's own.
using ManifestArch = VexlorManifestArchV1;
using ManifestQuantSlot = VexlorManifestQuantSlotV1;
using ManifestQuant = VexlorManifestQuantV1;
using ManifestFileEntry = VexlorManifestFileV1; // sha256 as written; compare without regard to case

struct Manifest {
    std::string magic;
    int64_t versionMajor = 0;
    int64_t versionMinor = 0;
    std::map<std::string, bool> flags;
    std::string modelID;
    std::optional<std::string> sourceSnapshotHash;
    ManifestArch arch;
    std::optional<ManifestQuant> quant;
    std::map<std::string, ManifestFileEntry> files; // by relative path
    int64_t expertsPerLayer = 0;
    int64_t numLayers = 0;
    uint64_t expertStride = 0;

    // Field for field; never fails.
    static Manifest fromWire(const VexlorManifestV1& wire);

    friend bool operator==(const Manifest&, const Manifest&) = default;
};

} // namespace morva
