#pragma once
// The source checkpoint's safetensors index and quantization settings.

#include "MorvaEngineRepack/Core/Format/TensorMetadata.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace morva {

struct IndexLoader {
    struct SourceMetadata {
        std::string indexPath;
        std::string configPath;
        std::string indexSha256Hex;                   // of the index file's exact bytes
        std::map<std::string, std::string> weightMap; // tensor name -> shard file name
        int64_t baseBits = 4;
        int64_t baseGroupSize = 64;
        std::string baseMode = "affine";
        std::map<std::string, QuantSpec> bitsOverrides; // keyed as written in config.json
        std::vector<std::string> shardFilenames;        // ordered by the smallest tensor name each holds

        bool operator==(const SourceMetadata&) const = default;
    };

    static constexpr const char* indexFileName = "model.safetensors.index.json";
    static constexpr const char* configFileName = "config.json";

    // Reads "model.safetensors.index.json" and "config.json" in `snapshotDir`. Throws RepackError.
    static SourceMetadata load(const std::string& snapshotDir);
};

} // namespace morva
