/*
 * Builds each ModelError's message once, at construction: a visitor with one overload per payload
 * case renders the fixed text, and what() and description() return that stored string.
 */
#include "MorvaEngine/Infrastructure/ModelIO/ModelError.hpp"

namespace morva {
namespace {

// std::visit needs an overload for every alternative of Payload, so a case added without one here
// fails to compile.
struct Render {
    std::string operator()(const ModelError::PartialInstall& e) const {
        return "model.vexlor directory at " + e.path + " is missing manifest.json";
    }
    std::string operator()(const ModelError::UnsupportedVersion& e) const {
        // For a 2.0 manifest this reads "manifest version 2.0 is not supported (need 1.x)".
        return "manifest version " + std::to_string(e.major) + "." + std::to_string(e.minor) +
               " is not supported (need 1.x)";
    }
    std::string operator()(const ModelError::UnknownFlag& e) const {
        return "manifest.flags contains unknown key \"" + e.name + "\"";
    }
    std::string operator()(const ModelError::ArchMismatch& e) const {
        // Renders e.g. "manifest.arch.numLayers = 48; expected 30", using both values as the
        // reader already formatted them.
        return "manifest.arch." + e.field + " = " + e.actual + "; expected " + e.expected;
    }
    std::string operator()(const ModelError::ExpertStrideNotPageAligned& e) const {
        return "expertStride " + std::to_string(e.stride) + " is not a multiple of page size " +
               std::to_string(e.pageSize);
    }
    std::string operator()(const ModelError::MissingFile& e) const {
        return "model.vexlor is missing required file " + e.name;
    }
    std::string operator()(const ModelError::ChecksumMismatch& e) const {
        return "SHA-256 of " + e.file + " does not match manifest.files[" + e.file + "].sha256";
    }
    std::string operator()(const ModelError::TensorNotFound& e) const {
        return "no IndexEntry named " + e.name + " in model_weights.bin";
    }
    std::string operator()(const ModelError::TensorSizeMismatch& e) const {
        return "tensor " + e.name + " size " + std::to_string(e.actual) + " does not match expected " +
               std::to_string(e.expected);
    }
    std::string operator()(const ModelError::IndexCorrupt& e) const {
        return "resident index is corrupt: " + e.detail;
    }
    std::string operator()(const ModelError::PosixFailed& e) const {
        // errno is printed as its number, not as text.
        return e.call + " failed with errno " + std::to_string(e.errnoValue);
    }
    std::string operator()(const ModelError::TrustedReceiptInvalid& e) const {
        return "trusted install receipt invalid: " + e.detail;
    }
    std::string operator()(const ModelError::NotAVexlorDirectory&) const {
        return "manifest.json magic does not equal \"VEXLOR\"";
    }
    std::string operator()(const ModelError::ResidentBufferWrapFailed&) const {
        return "MTLDevice.makeBuffer(bytesNoCopy:...) returned nil";
    }
};

} // namespace

// payload_ is declared before message_, so it is initialized first and the visit renders the
// moved-in payload; if those members were reversed, the visit would read payload_ before it is
// built.
ModelError::ModelError(Payload payload)
    : payload_(std::move(payload)), message_(std::visit(Render{}, payload_)) {}

} // namespace morva
