#pragma once
// The installer's one streaming hasher: every digest it computes or compares is a SHA-256
// written as 64 lower-case hexadecimal characters, and this is where a digest becomes text.

#include "Platform/Sha256.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace morva {

class Sha256Stream {
  public:
    Sha256Stream() = default;

    // Feeds bytes in order; an empty run changes nothing. Copies continue independently.
    void update(const void* data, size_t count) { hasher_.update(data, count); }
    void update(std::span<const uint8_t> bytes) { hasher_.update(bytes); }
    void update(std::string_view bytes) { hasher_.update(bytes); }

    // The digest of everything fed so far; the stream keeps going.
    std::string finalizeHexString() const { return hasher_.hexDigest(); }

  private:
    Sha256 hasher_;
};

} // namespace morva
