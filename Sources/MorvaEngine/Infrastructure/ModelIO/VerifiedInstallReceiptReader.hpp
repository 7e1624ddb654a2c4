#pragma once
// The server's side of the installer's receipt. Every failure to decode, bind or match it is
// ModelError::trustedReceiptInvalid, which tells the server to verify the weights itself.

#include "MorvaEngine/Infrastructure/ModelIO/Manifest.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/VerifiedInstallReceipt.hpp"

#include <cstdint>
#include <span>
#include <string_view>

namespace morva {

struct VerifiedInstallReceiptReader {
    static constexpr std::string_view fileName = "verified-install.json";
    static constexpr uint64_t defaultMaxBytes = 4194304;

    // Opens and reads the receipt through the directory access (no links, regular file, under
    // the cap) and decodes it; every failure becomes trustedReceiptInvalid.
    static VerifiedInstallReceipt load(std::string_view directoryPath, uint64_t maxBytes = defaultMaxBytes);
    static VerifiedInstallReceipt decode(std::span<const uint8_t> bytes);

    // Schema version, manifest digest (case-insensitive), then the standardized directory path
    // compared exactly with the receipt's: a moved or differently named directory fails.
    static void validateManifestBinding(const VerifiedInstallReceipt& receipt, std::string_view directoryPath,
                                        std::string_view manifestSha256);
    // The binding, then the receipt's file set and every file's size and digest against the
    // manifest that was actually read.
    static void validate(const VerifiedInstallReceipt& receipt, std::string_view directoryPath,
                         const Manifest& manifest, std::string_view manifestSha256, uint64_t manifestSize);
};

} // namespace morva
