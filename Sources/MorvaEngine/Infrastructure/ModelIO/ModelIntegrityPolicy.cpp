/*
 * Decides from a caught exception whether a load may be retried with full verification; the
 * dynamic_cast gives null for anything that is not a ModelError, which yields false.
 */
#include "MorvaEngine/Infrastructure/ModelIO/ModelIntegrityPolicy.hpp"

#include "MorvaEngine/Infrastructure/ModelIO/ModelError.hpp"

namespace morva {

bool isReceiptInapplicable(const std::exception& error) {
    const auto* modelError = dynamic_cast<const ModelError*>(&error);
    return modelError != nullptr && modelError->is<ModelError::TrustedReceiptInvalid>();
}

} // namespace morva
