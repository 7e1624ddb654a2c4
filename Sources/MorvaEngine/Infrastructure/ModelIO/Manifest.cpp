#include "MorvaEngine/Infrastructure/ModelIO/Manifest.hpp"

#include "MorvaEngineFormat/VexlorManifestV1.hpp"

namespace morva {
namespace {

ManifestQuantSlot slotFromWire(const VexlorManifestQuantSlotV1& s) {
    return ManifestQuantSlot{s.weightBits, s.scheme, s.scaleType, s.biasType, s.groupSize};
}

} // namespace

Manifest Manifest::fromWire(const VexlorManifestV1& wire) {
    Manifest m;
    m.magic = wire.magic;
    m.versionMajor = wire.versionMajor;
    m.versionMinor = wire.versionMinor;
    m.flags.insert(wire.flags.begin(), wire.flags.end());
    m.modelID = wire.modelID;
    m.sourceSnapshotHash = wire.sourceSnapshotHash;
    const VexlorManifestArchV1& a = wire.arch;
    m.arch = ManifestArch{a.hiddenSize,
                          a.ffnIntermediate,
                          a.moeIntermediateSize,
                          a.numHeads,
                          a.numKVHeads,
                          a.numFullKVHeads,
                          a.headDim,
                          a.fullHeadDim,
                          a.vocabSize,
                          a.slidingWindow,
                          a.finalLogitSoftcap,
                          a.ropeTheta,
                          a.fullRopeTheta,
                          a.partialRotaryFactor,
                          a.numLayers,
                          a.numExperts,
                          a.topKExperts,
                          a.tieWordEmbeddings,
                          a.attentionKEqV,
                          a.hiddenActivation,
                          {a.fullAttentionLayerMask.begin(), a.fullAttentionLayerMask.end()}};
    if (wire.quant) {
        const VexlorManifestQuantV1& q = *wire.quant;
        m.quant = ManifestQuant{slotFromWire(q.embedding), slotFromWire(q.attention), slotFromWire(q.router),
                                slotFromWire(q.sharedExpert), slotFromWire(q.routedExpert)};
    }
    for (const auto& [path, entry] : wire.files) m.files.emplace(path, ManifestFileEntry{entry.size, entry.sha256});
    m.expertsPerLayer = wire.expertsPerLayer;
    m.numLayers = wire.numLayers;
    m.expertStride = wire.expertStride;
    return m;
}

} // namespace morva
