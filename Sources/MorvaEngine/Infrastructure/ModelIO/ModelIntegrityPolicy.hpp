#pragma once

#include <exception>

namespace morva {

// How a model load verifies the weights: hash them itself, or check only sizes and rely on the
// installer's receipt (verified-install.json) for their digests.
enum class ModelIntegrityPolicy { fullSha256, sizeCheckTrustedReceipt };

// True exactly when the error is ModelError::trustedReceiptInvalid: the receipt cannot vouch
// for this directory, and the caller may load again with full verification.
bool isReceiptInapplicable(const std::exception& error);

} // namespace morva
