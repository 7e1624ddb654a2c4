#pragma once
// The engine's copy of manifest.json, built by ManifestReader after its checks. It keeps every
// field of the file but bitWidthOverridesHonored, an installer record the engine ignores.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace morva {

struct VexlorManifestV1;

struct ManifestArch {
    int64_t hiddenSize = 0;
    int64_t ffnIntermediate = 0;
    int64_t moeIntermediateSize = 0;
    int64_t numHeads = 0;
    int64_t numKVHeads = 0;
    int64_t numFullKVHeads = 0;
    int64_t headDim = 0;
    int64_t fullHeadDim = 0;
    int64_t vocabSize = 0;
    int64_t slidingWindow = 0;
    double finalLogitSoftcap = 0;
    double ropeTheta = 0;
    double fullRopeTheta = 0;
    double partialRotaryFactor = 0;
    int64_t numLayers = 0;
    int64_t numExperts = 0;
    int64_t topKExperts = 0;
    bool tieWordEmbeddings = false;
    bool attentionKEqV = false;
    std::string hiddenActivation;
    std::vector<int64_t> fullAttentionLayerMask;

    friend bool operator==(const ManifestArch&, const ManifestArch&) = default;
};

struct ManifestQuantSlot {
    int64_t weightBits = 0;
    std::string scheme;
    std::string scaleType;
    std::string biasType;
    int64_t groupSize = 0;

    friend bool operator==(const ManifestQuantSlot&, const ManifestQuantSlot&) = default;
};

struct ManifestQuant {
    ManifestQuantSlot embedding;
    ManifestQuantSlot attention;
    ManifestQuantSlot router;
    ManifestQuantSlot sharedExpert;
    ManifestQuantSlot routedExpert;

    friend bool operator==(const ManifestQuant&, const ManifestQuant&) = default;
};

struct ManifestFileEntry {
    uint64_t size = 0;
    std::string sha256; // as written in the manifest; compare without regard to case

    friend bool operator==(const ManifestFileEntry&, const ManifestFileEntry&) = default;
};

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
