#pragma once
// Incremental SHA-256 over OpenSSL's EVP interface. Copying a hasher copies its running
// state, so a prefix digest can be taken while the original keeps going.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace morva {

class Sha256 {
  public:
    static constexpr size_t digestBytes = 32;
    using Digest = std::array<uint8_t, digestBytes>;

    Sha256();
    Sha256(const Sha256& other);
    Sha256& operator=(const Sha256& other);
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    ~Sha256();

    // Feeds bytes in order; feeding a message in pieces equals feeding it whole.
    void update(const void* data, size_t count);
    void update(std::span<const uint8_t> bytes) { update(bytes.data(), bytes.size()); }
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

    // The digest of everything fed so far; the hasher itself is left unchanged.
    Digest digest() const;
    // The same digest as 64 lower-case hexadecimal characters.
    std::string hexDigest() const;

    // One-shot helpers.
    static std::string hex(std::span<const uint8_t> bytes);
    static std::string hex(std::string_view bytes);
    static std::string toHex(const Digest& digest);

  private:
    struct CtxDeleter {
        void operator()(evp_md_ctx_st* ctx) const noexcept;
    };
    std::unique_ptr<evp_md_ctx_st, CtxDeleter> ctx_;
};

} // namespace morva
