/*
 * Wraps one OpenSSL digest context per hasher, and every context shares a SHA-256 method fetched
 * once per process. Copying duplicates a context with its running state, and digest finishes such
 * a copy so the original can keep taking updates. Any OpenSSL failure stops the process through
 * MORVA_CHECK rather than throwing.
 */
#include "Platform/Sha256.hpp"

#include "Platform/Check.hpp"

#include <openssl/evp.h>

namespace morva {
namespace {

// Fetched once: an implicit fetch on every init costs a provider lookup per digest.
const EVP_MD* sha256Method() {
    // The function-local static runs the fetch once, thread-safely, and keeps the method for the
    // life of the process; it is never freed.
    static const EVP_MD* const md = [] {
        EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        MORVA_CHECK_MSG(fetched != nullptr, "OpenSSL has no SHA-256 implementation");
        return fetched;
    }();
    return md;
}

evp_md_ctx_st* newContext() {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    MORVA_CHECK_MSG(ctx != nullptr, "out of memory creating a SHA-256 context");
    return ctx;
}

} // namespace

void Sha256::CtxDeleter::operator()(evp_md_ctx_st* ctx) const noexcept {
    EVP_MD_CTX_free(ctx);
}

Sha256::Sha256() : ctx_(newContext()) {
    MORVA_CHECK(EVP_DigestInit_ex(ctx_.get(), sha256Method(), nullptr) == 1);
}

Sha256::Sha256(const Sha256& other) : ctx_(newContext()) {
    MORVA_CHECK(other.ctx_ != nullptr);
    MORVA_CHECK(EVP_MD_CTX_copy_ex(ctx_.get(), other.ctx_.get()) == 1);
}

Sha256& Sha256::operator=(const Sha256& other) {
    // Builds a full copy first and then move-assigns it, so the old context is freed only after
    // the new one exists.
    if (this != &other)
        *this = Sha256(other);
    return *this;
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(const void* data, size_t count) {
    MORVA_CHECK_MSG(ctx_ != nullptr, "SHA-256 hasher used after being moved from");
    // Empty input changes nothing, so OpenSSL is not called.
    if (count == 0)
        return;
    MORVA_CHECK(EVP_DigestUpdate(ctx_.get(), data, count) == 1);
}

Sha256::Digest Sha256::digest() const {
    MORVA_CHECK_MSG(ctx_ != nullptr, "SHA-256 hasher used after being moved from");
    // Finishing consumes a context, so finish a copy and leave this one running.
    Sha256 copy(*this);
    Digest out{};
    unsigned int length = 0;
    MORVA_CHECK(EVP_DigestFinal_ex(copy.ctx_.get(), out.data(), &length) == 1);
    MORVA_CHECK(length == digestBytes);
    return out;
}

std::string Sha256::hexDigest() const {
    return toHex(digest());
}

std::string Sha256::toHex(const Digest& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    // Each byte becomes two digits, high nibble first: 0xA5 gives "a5".
    std::string text(digestBytes * 2, '0');
    for (size_t i = 0; i < digestBytes; ++i) {
        text[2 * i] = digits[digest[i] >> 4];
        text[2 * i + 1] = digits[digest[i] & 15];
    }
    return text;
}

std::string Sha256::hex(std::span<const uint8_t> bytes) {
    Sha256 hasher;
    hasher.update(bytes);
    return hasher.hexDigest();
}

std::string Sha256::hex(std::string_view bytes) {
    Sha256 hasher;
    hasher.update(bytes);
    return hasher.hexDigest();
}

} // namespace morva
