/*
 * Computes SHA-256 digests of files by streaming fixed-size chunks through the platform hasher,
 * and of byte spans in a single call. The verify functions hash a file and compare the result with
 * an expected hex digest through digestsEqual, throwing checksumMismatch on a difference.
 * hashFileAt opens the path and delegates to hashFile; the descriptor is closed whether hashing
 * returns or throws.
 */
#include "MorvaEngine/Infrastructure/ModelIO/Sha256Verifier.hpp"

#include "MorvaEngine/Infrastructure/ModelIO/ModelError.hpp"
#include "Platform/Check.hpp"
#include "Platform/PositionedIO.hpp"
#include "Platform/Sha256.hpp"
#include "Platform/UniqueFd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>

namespace morva {

std::string Sha256Verifier::hashFile(int fileDescriptor, std::string_view displayName, int64_t chunkBytes) {
    if (chunkBytes < 1)
        throw ModelError::indexCorrupt("SHA-256 chunk size must be positive");
    // A non-positive size throws ModelError, but a size beyond the 32-bit range fails a check
    // instead.
    MORVA_CHECK_MSG(chunkBytes <= std::numeric_limits<uint32_t>::max(),
                    "SHA-256 chunk size must fit 32 bits");
    const size_t chunk = static_cast<size_t>(chunkBytes);
    // Not value-initialized: every byte hashed was written by read() first.
    const std::unique_ptr<uint8_t[]> buffer(new uint8_t[chunk]);
    Sha256 hasher;
    // Sequential reads from the descriptor's own offset, one chunk a call.
    const auto read = [](int fd, uint8_t* into, size_t count, off_t) { return ::read(fd, into, count); };
    for (;;) {
        // A zero return marks end of file.
        const ssize_t n = transferOnce(read, fileDescriptor, buffer.get(), chunk, 0);
        if (n == 0)
            break;
        if (n < 0)
            throw ModelError::posixFailed("read(" + std::string(displayName) + ")", errno);
        // Only the n bytes actually read are hashed, so a short read never feeds unwritten buffer
        // bytes into the digest.
        hasher.update(buffer.get(), static_cast<size_t>(n));
    }
    return hasher.hexDigest();
}

std::string Sha256Verifier::hashFileAt(const std::string& path, int64_t chunkBytes) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        throw ModelError::posixFailed("open(" + path + ")", errno);
    return hashFile(fd.get(), path, chunkBytes);
}

std::string Sha256Verifier::hashData(std::span<const uint8_t> bytes) {
    return Sha256::hex(bytes);
}

bool Sha256Verifier::digestsEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    // Lowering covers ASCII letters only: "AB12" and "ab12" compare equal, while digests of
    // different lengths never do.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

void Sha256Verifier::verifyFile(int fileDescriptor, std::string_view named, std::string_view expectedHex) {
    if (!digestsEqual(hashFile(fileDescriptor, named), expectedHex))
        throw ModelError::checksumMismatch(std::string(named));
}

void Sha256Verifier::verifyFileAt(const std::string& path, std::string_view named,
                                  std::string_view expectedHex) {
    if (!digestsEqual(hashFileAt(path), expectedHex))
        throw ModelError::checksumMismatch(std::string(named));
}

} // namespace morva
