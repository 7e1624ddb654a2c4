/*
 * Checks Sha256Verifier's hashing and verification against fixed hex digests. Hashing a file by
 * path, hashing an open descriptor from its current offset with several chunk sizes, and hashing
 * an in-memory byte span must all agree. The failure tests compare each thrown ModelError with the
 * error the case is expected to build, so the call name and the caller's file label appear in it.
 * Verification compares hex digests without regard to letter case, and it reports a mismatch under
 * the caller's label rather than the path.
 */
#include "MorvaEngine/Infrastructure/ModelIO/ModelError.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/Sha256Verifier.hpp"
#include "Support/ModelErrorTesting.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace morva {
namespace {

using testing::modelErrorOf;
using testing::TempDirectory;

constexpr const char* emptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* abcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Views the string's bytes as a uint8_t span without copying, so the span is valid only while the
// string lives.
std::span<const uint8_t> bytesOf(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Sha256Verifier, EmptyInputsGiveTheEmptyDigest) {
    TempDirectory dir;
    dir.writeFile("empty", "");
    EXPECT_EQ(Sha256Verifier::hashFileAt(dir / "empty"), emptyDigest);
    EXPECT_EQ(Sha256Verifier::hashData({}), emptyDigest);
    EXPECT_EQ(Sha256Verifier::hashData(bytesOf("abc")), abcDigest);
}

TEST(Sha256Verifier, AnyChunkSizeGivesTheDigestOfTheBytesFromTheCurrentPosition) {
    TempDirectory dir;
    // The length is 2 MiB plus 77 bytes, so none of the three chunk sizes below divides it and the
    // last read of each run is partial.
    std::string content(2 * 1048576 + 77, '\0');
    std::mt19937 rng(5);
    for (char& c : content)
        c = static_cast<char>(rng());
    dir.writeFile("blob", content);
    const std::string whole = Sha256Verifier::hashData(bytesOf(content));
    // 4093 is not a power of two, so chunk edges fall at uneven offsets within the file.
    for (int64_t chunk : {int64_t{1} << 20, int64_t{4093}, int64_t{65536}}) {
        const int fd = ::open((dir / "blob").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(Sha256Verifier::hashFile(fd, "blob", chunk), whole) << chunk;
        ::close(fd);
    }
    const int fd = ::open((dir / "blob").c_str(), O_RDONLY | O_CLOEXEC);
    // Moving the offset to 1000 first shows that hashFile hashes from the descriptor's current
    // position and does not rewind.
    ASSERT_EQ(::lseek(fd, 1000, SEEK_SET), 1000);
    EXPECT_EQ(Sha256Verifier::hashFile(fd, "blob"), Sha256Verifier::hashData(bytesOf(content.substr(1000))));
    ::close(fd);
}

TEST(Sha256Verifier, FailuresNameTheCallAndTheFile) {
    TempDirectory dir;
    dir.writeFile("x", "abc");
    const int fd = ::open((dir / "x").c_str(), O_RDONLY | O_CLOEXEC);
    // A chunk size of zero is refused before any read, as the offset check that follows confirms.
    EXPECT_EQ(modelErrorOf([&] { Sha256Verifier::hashFile(fd, "x", 0); }),
              ModelError::indexCorrupt("SHA-256 chunk size must be positive"));
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0) << "nothing was read";
    ::close(fd);

    const std::string missing = dir / "missing";
    EXPECT_EQ(modelErrorOf([&] { Sha256Verifier::hashFileAt(missing); }),
              ModelError::posixFailed("open(" + missing + ")", ENOENT));

    // A directory can be opened read-only, but reading it fails with EISDIR, which exercises the
    // read error path; the error carries the label "folder", not the path.
    const int dirFd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_EQ(modelErrorOf([&] { Sha256Verifier::hashFile(dirFd, "folder"); }),
              ModelError::posixFailed("read(folder)", EISDIR));
    ::close(dirFd);
}

TEST(Sha256Verifier, VerifyComparesWithoutRegardToCase) {
    TempDirectory dir;
    dir.writeFile("abc", "abc");
    std::string upper = abcDigest;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(c));
    // The upper-cased expected digest must still verify.
    EXPECT_NO_THROW(Sha256Verifier::verifyFileAt(dir / "abc", "abc", upper));
    const int fd = ::open((dir / "abc").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_NO_THROW(Sha256Verifier::verifyFile(fd, "abc", abcDigest));
    ::close(fd);
    EXPECT_EQ(modelErrorOf([&] {
                  Sha256Verifier::verifyFileAt(dir / "abc", "packed_experts/layer_00.bin", emptyDigest);
              }),
              ModelError::checksumMismatch("packed_experts/layer_00.bin"));
    // A digest with one extra character is not equal, even though the other digest is its prefix.
    EXPECT_FALSE(Sha256Verifier::digestsEqual(abcDigest, std::string(abcDigest) + "0"));
}

} // namespace
} // namespace morva
