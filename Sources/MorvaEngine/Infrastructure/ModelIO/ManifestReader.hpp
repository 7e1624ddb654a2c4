#pragma once
// The server's reading of manifest.json: the format's decoding and rules, then the checks only
// the engine can make (a Vexlor directory of a version it understands, exactly the architecture
// it is built for, a quantization its kernels run, the model files it needs listed).

#include "MorvaEngine/Infrastructure/ModelIO/ArchConfig.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/Manifest.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace morva {

struct ManifestReader {
    static constexpr uint64_t defaultMaxBytes = 4194304;
    static constexpr std::array<std::string_view, 2> requiredFiles = {"model_weights.bin",
                                                                      "packed_experts/layout.json"};

    // Throws ModelError only: format violations become indexCorrupt("manifest.json: ...").
    static Manifest decode(std::span<const uint8_t> bytes, const ArchConfig& expecting);
    // The engine-side checks of a decoded manifest against an architecture.
    static void validate(const Manifest& manifest, const ArchConfig& expecting);
    // Opens the directory, reads manifest.json whole under the cap and decodes it. A directory
    // without a manifest is an unfinished install: ModelError::partialInstall(directoryPath).
    static Manifest load(std::string_view directoryPath, const ArchConfig& expecting,
                         uint64_t maxBytes = defaultMaxBytes);
};

// The shortest text that reads back as the same double, whole numbers with ".0" (30.0,
// 1000000.0, 0.25), very large and very small magnitudes in exponent form ("1e-05").
std::string formatArchDouble(double value);

} // namespace morva
