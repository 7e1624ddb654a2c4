#include "MorvaEngine/Infrastructure/ModelIO/VexlorModelDirectory.hpp"

#include "MorvaEngine/Infrastructure/ModelIO/ModelError.hpp"
#include "MorvaEngineFormat/VexlorFormatError.hpp"
#include "MorvaEngineFormat/VexlorPathValidator.hpp"
#include "Platform/PositionedIO.hpp"
#include "Platform/StandardizedPath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace morva {

VexlorModelDirectory::VexlorModelDirectory(std::string_view rootPath)
    : rootPath_(standardizedPath(rootPath)) {
    rootFD_.reset(::open(rootPath_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rootFD_)
        throw ModelError::posixFailed("open(" + rootPath_ + ")", errno);
}

UniqueFd VexlorModelDirectory::openFile(std::string_view relativePath) const {
    const std::string path(relativePath);
    try {
        VexlorPathValidator::validateRelativePath(path, "path." + path);
    } catch (const VexlorFormatError& error) {
        throw ModelError::indexCorrupt("unsafe path " + path + ": " + error.description());
    }

    // The walk never moves or closes the root descriptor: it starts from a duplicate.
    UniqueFd current(::fcntl(rootFD_.get(), F_DUPFD_CLOEXEC, 0));
    if (!current)
        throw ModelError::posixFailed("fcntl(F_DUPFD_CLOEXEC, model root)", errno);

    auto openFailed = [&](int error) -> ModelError {
        if (error == ENOENT)
            return ModelError::missingFile(path);
        return ModelError::posixFailed("openat(" + path + ")", error);
    };

    // The validator leaves no empty, "." or ".." component.
    size_t start = 0;
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', start)) {
        const std::string component = path.substr(start, slash - start);
        const int next =
            ::openat(current.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int error = errno;
        current.reset(next);
        if (!current)
            throw openFailed(error);
        start = slash + 1;
    }
    // O_NONBLOCK keeps a named pipe from blocking the open before the type check refuses it.
    const std::string leafName = path.substr(start);
    UniqueFd leaf(::openat(current.get(), leafName.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    const int error = errno;
    current.reset();
    if (!leaf)
        throw openFailed(error);

    struct stat st {};
    if (::fstat(leaf.get(), &st) != 0 || (st.st_mode & S_IFMT) != S_IFREG)
        throw ModelError::posixFailed("fstat(" + path + ")", errno);
    return leaf;
}

uint64_t VexlorModelDirectory::fileSize(int fileDescriptor, std::string_view relativePath) {
    struct stat st {};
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
