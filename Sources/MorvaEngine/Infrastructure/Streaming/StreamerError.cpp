/*
 * Renders a streamer error's message once, at construction, by visiting the payload with one
 * overload per case; what() and description() then return that stored text without formatting it
 * again.
 */
#include "MorvaEngine/Infrastructure/Streaming/StreamerError.hpp"

namespace morva {
namespace {

// std::visit needs an overload for every alternative of Payload, so adding a case to the variant
// without adding it here fails to compile.
struct Render {
    std::string operator()(const StreamerError::OpenFailed& e) const {
        // errno is printed as its number, not as the system's text for it.
        return "open(" + e.path + ") failed: errno " + std::to_string(e.errnoValue);
    }
    std::string operator()(const StreamerError::SizeMismatch& e) const {
        return "file size mismatch: expected " + std::to_string(e.expected) + ", got " +
               std::to_string(e.actual);
    }
    std::string operator()(const StreamerError::OffsetOutOfRange& e) const {
        return "offset " + std::to_string(e.offset) + " is outside the streamed range";
    }
    std::string operator()(const StreamerError::PreadFailed& e) const {
        return "pread failed: errno " + std::to_string(e.errnoValue);
    }
    std::string operator()(const StreamerError::AllocFailed& e) const {
        return "posix_memalign failed: errno " + std::to_string(e.errnoValue);
    }
    std::string operator()(const StreamerError::SlotOutOfRange& e) const {
        return "expert cache slot " + std::to_string(e.slot) + " is out of range";
    }
    std::string operator()(const StreamerError::InvalidIOSplitConfiguration& e) const {
        return "invalid expert I/O split configuration: " + e.text;
    }
    std::string operator()(const StreamerError::BufferWrapFailed&) const {
        return "failed to wrap expert cache memory in an MTLBuffer";
    }
};

} // namespace

// Members are initialized in declaration order, payload_ before message_, so the visit reads the
// moved-in member rather than the moved-from parameter.
StreamerError::StreamerError(Payload payload)
    : payload_(std::move(payload)), message_(std::visit(Render{}, payload_)) {}

} // namespace morva
