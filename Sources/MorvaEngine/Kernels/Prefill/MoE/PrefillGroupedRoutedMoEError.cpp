/*
 * Builds each error's message once, at construction: a Render visitor maps the payload's case to a
 * fixed prefix followed by the case's text, and what() returns that stored string.
 */
#include "MorvaEngine/Kernels/Prefill/MoE/PrefillGroupedRoutedMoEError.hpp"

namespace morva {
namespace {

using E = PrefillGroupedRoutedMoEError;

struct Render {
    std::string operator()(const E::InvalidStreamedTileBinding& e) const {
        return "invalid streamed tile binding: " + e.text;
    }
    std::string operator()(const E::AllocationFailed& e) const { return "failed to allocate " + e.text; }
};

} // namespace

PrefillGroupedRoutedMoEError::PrefillGroupedRoutedMoEError(Payload payload)
    : payload_(std::move(payload)), message_(std::visit(Render{}, payload_)) {}

} // namespace morva
