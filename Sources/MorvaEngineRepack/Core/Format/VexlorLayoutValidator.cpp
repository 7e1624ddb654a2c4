/*
 * Reads a written layout.json back with a size cap, decodes it with the format library's codec,
 * and checks every decoded layer against the plan record with the same layer index. The expert
 * count must equal the plan's, and the file's single stride must equal that layer's planned
 * stride. The layer count is compared only after the loop. Decoding errors and mismatches become
 * RepackError with a common prefix, and the audit is updated only when every check passes.
 */
#include "MorvaEngineRepack/Core/Format/VexlorLayoutValidator.hpp"

#include "MorvaEngineFormat/VexlorFormatError.hpp"
#include "MorvaEngineFormat/VexlorPackedExpertsLayoutV1.hpp"
#include "MorvaEngineRepack/Core/System/Posix.hpp"
#include "MorvaEngineRepack/Core/Verification/RepackAudit.hpp"
#include "MorvaEngineRepack/Core/Workflow/RepackError.hpp"

#include <algorithm>

namespace morva {
namespace {

// Every failure goes through here, so all messages share the "layout.json validation failed:"
// prefix.
[[noreturn]] void failed(const std::string& why) {
    throw RepackError(RepackError::ConfigurationInvalid{"layout.json validation failed: " + why});
}

} // namespace

void VexlorLayoutValidator::validate(const std::string& path, const RepackPlan& plan, RepackAudit* audit) {
    // The read is capped at maximumLayoutBytes (16 MiB) before any parsing.
    const std::vector<uint8_t> bytes = Posix::readBoundedData(path, maximumLayoutBytes, false);
    VexlorPackedExpertsLayoutV1 layout;
    try {
        layout = VexlorPackedExpertsLayoutCodec::decode(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    } catch (const VexlorFormatError& e) {
        // The format error's description is kept as the reason text, so the decode failure is
        // still visible after rewrapping.
        failed(e.description());
    }

    int64_t compared = 0;
    for (const VexlorLayerV1& layer : layout.layers) {
        // Linear search by layer index, so the layout's layer order need not match the plan's; an
        // index the plan lacks fails as "malformed layer".
        const auto planned =
            std::find_if(plan.layers.begin(), plan.layers.end(),
                         [&](const LayerFilePlan& p) { return p.layerIndex == layer.layer; });
        if (planned == plan.layers.end())
            failed("malformed layer");
        // Only counts and stride are compared; per-expert offsets and sub-tensor tables in the
        // file are not checked against the plan here.
        if (static_cast<int64_t>(layer.experts.size()) != planned->expertsPerLayer ||
            layout.expertStride != planned->expertStride)
            failed("plan mismatch in layer " + std::to_string(layer.layer));
        compared += planned->expertsPerLayer;
    }
    // A layout that lists fewer layers passes the loop above and is caught only by this count
    // check.
    if (layout.layers.size() != plan.layers.size())
        failed("layer count mismatch");

    // Reached only when no check threw; the recorded count is the sum of the planned expert counts
    // of the layers found.
    if (audit) {
        audit->packedExpertLayoutAuditLogicalIDCount = compared;
        audit->packedExpertLayoutOffsetValidationPassed = true;
    }
}

} // namespace morva
