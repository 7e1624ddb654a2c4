#include "MorvaEngineFormat/VexlorFormatError.hpp"

#include <utility>

namespace morva {

// Builds the message once in the constructor, so description() and what() hand out a stored string
// that lives as long as the error.
VexlorFormatError::VexlorFormatError(Kind kind, std::string field, std::string reason)
    : kind_(kind), field_(std::move(field)), reason_(std::move(reason)) {
    switch (kind_) {
    case Kind::invalid:
        // For example, field "manifest.magic" with reason "expected VEXLOR" gives "manifest.magic:
        // expected VEXLOR".
        message_ = field_ + ": " + reason_;
        break;
    case Kind::overflow:
        message_ = field_ + ": arithmetic overflow";
        break;
    case Kind::truncated:
        message_ = field_ + ": truncated";
        break;
    }
}

VexlorFormatError VexlorFormatError::invalid(std::string field, std::string reason) {
    return VexlorFormatError(Kind::invalid, std::move(field), std::move(reason));
}

VexlorFormatError VexlorFormatError::overflow(std::string field) {
    // Overflow and truncated errors carry an empty reason; their message text comes from the kind
    // alone.
    return VexlorFormatError(Kind::overflow, std::move(field), {});
}

VexlorFormatError VexlorFormatError::truncated(std::string field) {
    return VexlorFormatError(Kind::truncated, std::move(field), {});
}

} // namespace morva
