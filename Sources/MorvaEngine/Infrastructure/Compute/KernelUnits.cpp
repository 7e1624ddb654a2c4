/*
 * Lists the two kernel units built into the program and computes, through OpenSSL's EVP digest
 * interface, the lower-case hex SHA-256 used as a unit's source digest.
 */
#include "MorvaEngine/Infrastructure/Compute/KernelUnits.hpp"

#include <array>
#include <memory>
#include <openssl/evp.h>

#include "Platform/Check.hpp"

namespace morva {

std::span<const KernelUnit> builtKernelUnits() {
    // Built once on first call, main unit first; each unit's accessor hands back its own
    // function-local static.
    static const std::array<KernelUnit, 2> units{detail::kernelUnitMain(), detail::kernelUnitTensorOps()};
    return units;
}

std::string sha256Hex(std::string_view text) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    MORVA_CHECK(context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1 &&
                EVP_DigestUpdate(context.get(), text.data(), text.size()) == 1 &&
                EVP_DigestFinal_ex(context.get(), digest, &length) == 1);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    // Each byte becomes two characters, high nibble first: 0xAB gives "ab", so SHA-256's 32 bytes
    // give 64 characters.
    for (unsigned i = 0; i < length; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

} // namespace morva
