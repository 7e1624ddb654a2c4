#pragma once
// Rules of packed_experts/layout.json on its own, and against the manifest of its directory.

#include "MorvaEngineFormat/VexlorManifestV1.hpp"
#include "MorvaEngineFormat/VexlorPackedExpertsLayoutV1.hpp"

#include <cstdint>
#include <map>
#include <string>

namespace morva {

struct VexlorV1StructuralValidator {
    VexlorV1StructuralValidator() = delete;

    // Dimensions, layer records and files, the id-to-blob mapping and the sub-tensor ranges.
    // Throws the first broken rule.
    static void validate(const VexlorPackedExpertsLayoutV1& layout);

    // Same dimensions as the manifest, and every layer file listed there under "packed_experts/"
    // with exactly expertsPerLayer * expertStride bytes. The layout must have passed validate():
    // a negative expertsPerLayer stops the process.
    static void crossValidate(const VexlorManifestV1& manifest, const VexlorPackedExpertsLayoutV1& layout);
    static void crossValidate(int64_t manifestNumLayers, int64_t manifestExpertsPerLayer,
                              uint64_t manifestExpertStride,
                              const std::map<std::string, uint64_t>& manifestFileSizes,
                              const VexlorPackedExpertsLayoutV1& layout);
};

} // namespace morva
