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

// The digest of a descriptor's file from offset 0 to its end: positioned reads of 65,536 bytes
// into one aligned buffer until a read returns 0, an interrupted read asked again, any other
// failure preadShort (path, 65536, got 0, errno). With `dropCache` the pages read are handed back
// to the system as the hash moves on.
std::string sha256HexOfFile(int fd, const std::string& path, bool dropCache = false);

} // namespace morva
