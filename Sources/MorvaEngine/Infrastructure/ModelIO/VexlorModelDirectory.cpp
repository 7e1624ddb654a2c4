/*
 * Gives the server one directory descriptor for a Vexlor model and reads the model's files
 * relative to it. The constructor standardizes the root path and opens it. openFile hands each
 * relative path to the format's opener and turns each failure kind the opener reports into a
 * ModelError. The size and metadata helpers come in two forms: a static one that works on a
 * descriptor the caller already holds, so one opened file can be sized and read without a second
 * open, and a member one that opens the file through openFile and passes its descriptor on.
 */
#include "MorvaEngine/Infrastructure/ModelIO/VexlorModelDirectory.hpp"

#include "MorvaEngine/Infrastructure/ModelIO/ModelError.hpp"
#include "MorvaEngineFormat/VexlorDirectoryWalk.hpp"
#include "Platform/PositionedIO.hpp"
#include "Platform/StandardizedPath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace morva {

VexlorModelDirectory::VexlorModelDirectory(std::string_view rootPath)
    : rootPath_(standardizedPath(rootPath)), rootFD_(openVexlorDirectory(rootPath_)) {
    // An empty descriptor is how the opener reports failure, and the error text names the
    // standardized path rather than the one passed in.
    if (!rootFD_)
        throw ModelError::posixFailed("open(" + rootPath_ + ")", errno);
}

UniqueFd VexlorModelDirectory::openFile(std::string_view relativePath) const {
    using Failure = VexlorFileOpening::Failure;
    VexlorFileOpening opened = openVexlorFile(rootFD_.get(), relativePath);
    const std::string path(relativePath);
    switch (opened.failure) {
    case Failure::none:
        return std::move(opened.file);
    case Failure::unsafePath:
        throw ModelError::indexCorrupt("unsafe path " + path + ": " + opened.reason);
    case Failure::rootDuplicate:
        throw ModelError::posixFailed("fcntl(F_DUPFD_CLOEXEC, model root)", opened.errorNumber);
    case Failure::missing:
        throw ModelError::missingFile(path);
    case Failure::openFailed:
        throw ModelError::posixFailed("openat(" + path + ")", opened.errorNumber);
    // A leaf that is not a regular file, and any failure value not listed here, falls out of the
    // switch to the fstat error below.
    case Failure::notRegular:
        break;
    }
    throw ModelError::posixFailed("fstat(" + path + ")", opened.errorNumber);
}

uint64_t VexlorModelDirectory::fileSize(int fileDescriptor, std::string_view relativePath) {
    struct stat st {};
    // A negative size is refused along with an fstat failure, so the cast below cannot wrap.
    if (::fstat(fileDescriptor, &st) != 0 || st.st_size < 0)
        throw ModelError::posixFailed("fstat(" + std::string(relativePath) + ")", errno);
    return static_cast<uint64_t>(st.st_size);
}

uint64_t VexlorModelDirectory::fileSize(std::string_view relativePath) const {
    const UniqueFd fd = openFile(relativePath);
    return fileSize(fd.get(), relativePath);
}

std::vector<uint8_t> VexlorModelDirectory::readMetadata(int fileDescriptor, std::string_view relativePath,
                                                        uint64_t maxBytes) {
    const uint64_t size = fileSize(fileDescriptor, relativePath);
    // The cap is inclusive: with the receipt reader's default of 4194304, a 4194304-byte file is
    // read and a 4194305-byte one is refused before any buffer is allocated.
    if (size > maxBytes)
        throw ModelError::indexCorrupt(std::string(relativePath) + " size " + std::to_string(size) +
                                       " exceeds metadata cap " + std::to_string(maxBytes));
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    const TransferResult read = preadAll(fileDescriptor, bytes.data(), size, 0);
    if (!read.complete()) {
        // An end of file before the fstat size means the file shrank while being read.
        const int error = read.end == TransferResult::End::failed ? read.errorNumber : EIO;
        throw ModelError::posixFailed("pread(" + std::string(relativePath) + ")", error);
    }
    return bytes;
}

std::vector<uint8_t> VexlorModelDirectory::readMetadata(std::string_view relativePath,
                                                        uint64_t maxBytes) const {
    const UniqueFd fd = openFile(relativePath);
    return readMetadata(fd.get(), relativePath, maxBytes);
}

} // namespace morva
