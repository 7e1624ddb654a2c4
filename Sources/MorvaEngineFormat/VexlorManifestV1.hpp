#pragma once
// manifest.json: the root record of a Vexlor model directory, its JSON codec and its rules.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morva {

// One entry of the file table.
struct VexlorManifestFileV1 {
    uint64_t size = 0;
    std::string sha256; // 64 hexadecimal characters; writers use lower case, readers accept either

    bool operator==(const VexlorManifestFileV1&) const = default;
};

struct VexlorManifestArchV1 {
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
    std::vector<int64_t> fullAttentionLayerMask; // one entry per layer: 1 full attention, 0 sliding

    bool operator==(const VexlorManifestArchV1&) const = default;
};

struct VexlorManifestQuantSlotV1 {
    int64_t weightBits = 0;
    std::string scheme;
    std::string scaleType;
    std::string biasType;
    int64_t groupSize = 0;

    bool operator==(const VexlorManifestQuantSlotV1&) const = default;
};

struct VexlorManifestQuantV1 {
    VexlorManifestQuantSlotV1 embedding;
    VexlorManifestQuantSlotV1 attention;
    VexlorManifestQuantSlotV1 router;
    VexlorManifestQuantSlotV1 sharedExpert;
    VexlorManifestQuantSlotV1 routedExpert;

    bool operator==(const VexlorManifestQuantV1&) const = default;
};

struct VexlorManifestV1 {
    std::string magic = "VEXLOR";
    int64_t versionMajor = 1;
    int64_t versionMinor = 0;
    std::map<std::string, bool> flags;
    std::string modelID;
    std::optional<std::string> sourceSnapshotHash;
    VexlorManifestArchV1 arch;
    std::optional<VexlorManifestQuantV1> quant;
    // Every file of the directory but manifest.json and verified-install.json, by relative path.
    std::map<std::string, VexlorManifestFileV1> files;
    int64_t expertsPerLayer = 0;
    int64_t numLayers = 0;
    uint64_t expertStride = 0;
    std::optional<int64_t> bitWidthOverridesHonored;

    bool operator==(const VexlorManifestV1&) const = default;
};

struct VexlorManifestCodec {
    VexlorManifestCodec() = delete;

    // JSON decoding only; any failure is VexlorFormatError::invalid("manifest.json", description).
    static VexlorManifestV1 decodeUnchecked(std::string_view bytes);
    // Throws the first broken rule of a version 1 manifest.
    static void validate(const VexlorManifestV1& manifest);
    // decodeUnchecked, then validate.
    static VexlorManifestV1 decode(std::string_view bytes);
    // Validates, then writes pretty JSON with sorted keys and plain slashes. Equal records give
    // identical bytes.
    static std::string encode(const VexlorManifestV1& manifest);
};

} // namespace morva
