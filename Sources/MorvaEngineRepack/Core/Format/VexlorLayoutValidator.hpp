#pragma once
// Reads a written packed_experts/layout.json back and checks it against the plan it was made from.

#include "MorvaEngineRepack/Core/Planning/RepackPlanner.hpp"

#include <cstdint>
#include <string>

namespace morva {

class RepackAudit;

struct VexlorLayoutValidator {
    // Largest layout.json read back, in bytes.
    static constexpr uint64_t maximumLayoutBytes = 16777216;

    // Throws RepackError (the bounded read's own errors, or configurationInvalid with
    // "layout.json validation failed: ..."). With an audit, records how many expert slots were
    // compared and that the check passed.
    static void validate(const std::string& path, const RepackPlan& plan, RepackAudit* audit = nullptr);
};

} // namespace morva
