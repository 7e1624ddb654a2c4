#pragma once
// SHA-256 of model files and in-memory artifacts for the integrity checks of model loading.
// Files stream through one fixed buffer, so multi-gigabyte weights hash in constant memory.
// Digests are 64 lower-case hexadecimal characters; expected digests compare without regard
// to letter case.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace morva {

struct Sha256Verifier {
    static constexpr int64_t defaultChunkBytes = 1048576;

    // Hashes from the descriptor's current position to the end of the file with plain reads;
    // the descriptor stays open. Throws ModelError: indexCorrupt for a chunk size below 1,
    // posixFailed("read(" + displayName + ")") for a read error (EINTR is retried).
    static std::string hashFile(int fileDescriptor, std::string_view displayName,
                                int64_t chunkBytes = defaultChunkBytes);
    // Opens the path read-only, hashes it with the path as display name and closes it again.
    static std::string hashFileAt(const std::string& path, int64_t chunkBytes = defaultChunkBytes);
    static std::string hashData(std::span<const uint8_t> bytes);

    // Hash and compare; a different digest throws ModelError::checksumMismatch(named).
    static void verifyFile(int fileDescriptor, std::string_view named, std::string_view expectedHex);
    static void verifyFileAt(const std::string& path, std::string_view named, std::string_view expectedHex);

    // Digest texts compared lower-cased.
    static bool digestsEqual(std::string_view a, std::string_view b);
};

} // namespace morva
