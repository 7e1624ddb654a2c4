#pragma once
// The one source checkpoint the installer supports, pinned to one revision. The install
// options and the table of known source digests both read these constants, so the pin and
// the digest it is checked against can never drift apart.

#include <string_view>

namespace morva {

struct SupportedSourcePin {
    static constexpr std::string_view repoID = "mlx-community/gemma-4-26b-a4b-it-4bit";

    // VALUE TO FILL IN: the pinned commit of repoID (40 lower-case hexadecimal characters).
    // It can only be read from the hub; this placeholder names no real commit.
    static constexpr std::string_view revision = "0000000000000000000000000000000000000000";

    // VALUE TO FILL IN: SHA-256 of "model.safetensors.index.json" exactly as the hub serves it
    // at `revision` (64 lower-case hexadecimal characters). Until it is filled in, no real
    // index matches it and an install that requires a known source is refused.
    static constexpr std::string_view indexSha256 =
        "0000000000000000000000000000000000000000000000000000000000000000";
};

} // namespace morva
