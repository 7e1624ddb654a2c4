#pragma once
// The bodies of manifest.json and packed_experts/layout.json for a repack plan, built as the
// format library's records and written by its codecs (which validate them first).

#include "MorvaEngineFormat/VexlorFormatV1.hpp"
#include "MorvaEngineRepack/Core/Planning/RepackPlanner.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace morva {

struct VexlorJSON {
    // The format version as the installer states it; part of the plan fingerprint.
    static constexpr int64_t versionMajor = VexlorFormatV1::versionMajor;
    static constexpr int64_t versionMinor = VexlorFormatV1::versionMinor;

    struct FileEntry {
        uint64_t size = 0;
        std::string sha256; // 64 lower-case hexadecimal characters
    };

    // Weight bit widths of the manifest's five quantization slots.
    struct QuantBitWidths {
        int64_t embedding = 0;
        int64_t attention = 0;
        int64_t router = 0;
        int64_t sharedExpert = 0;
        int64_t routedExpert = 0;
    };

    // Throws RepackError for a duplicate file path, and the format library's error, unchanged,
    // for a record that breaks a manifest rule.
    static std::string encodeManifest(const RepackPlan& plan, const std::string& modelID,
                                      const std::string& sourceSnapshotHash,
                                      const std::vector<std::pair<std::string, FileEntry>>& files,
                                      int64_t expertsPerLayer, int64_t numLayers, uint64_t expertStride,
                                      const QuantBitWidths& bitWidths);

    // Every expert of a layer shares the layer plan's sub-tensor table; blob e lies at
    // e * stride. Throws RepackError for a slice the layout cannot express, and the format
    // library's error, unchanged, for a record that breaks a layout rule.
    static std::string encodeLayout(const RepackPlan& plan, uint64_t expertStride);
};

} // namespace morva
