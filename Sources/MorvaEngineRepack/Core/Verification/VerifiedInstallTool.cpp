/*
 * Re-verifies an installed model directory against its own manifest. run reads manifest.json and
 * the packed layout through one directory accessor, decodes both and cross-checks them. It then
 * walks every manifest entry in path order, comparing size and digest; each file is hashed except
 * the layout, whose bytes were already read. Any decode failure, mismatch or counter overflow is
 * thrown as a ConfigurationInvalid RepackError, which ends the run before a receipt is written.
 * Stray entries are listed and the receipt written atomically only after every file passes.
 */
#include "MorvaEngineRepack/Core/Verification/VerifiedInstallTool.hpp"

#include "MorvaEngineFormat/VexlorFormatError.hpp"
#include "MorvaEngineFormat/VexlorManifestV1.hpp"
#include "MorvaEngineFormat/VexlorPackedExpertsLayoutV1.hpp"
#include "MorvaEngineFormat/VexlorV1StructuralValidator.hpp"
#include "MorvaEngineRepack/Core/System/VexlorDirectoryAccess.hpp"
#include "MorvaEngineRepack/Core/Verification/RepackAudit.hpp"
#include "MorvaEngineRepack/Core/Verification/Sha256Stream.hpp"
#include "MorvaEngineRepack/Core/Verification/VerifiedInstallReceiptWriter.hpp"
#include "MorvaEngineRepack/Core/Workflow/RepackError.hpp"
#include "Platform/StandardizedPath.hpp"

#include <fcntl.h>

#include <algorithm>
#include <set>

namespace morva {
namespace {

using E = RepackError;
constexpr const char* layoutName = "packed_experts/layout.json";

[[noreturn]] void invalid(std::string detail) {
    throw RepackError(E::ConfigurationInvalid{std::move(detail)});
}

std::string hashMetadata(const std::vector<uint8_t>& bytes) {
    Sha256Stream digest;
    digest.update(bytes);
    return digest.finalizeHexString();
}

// Digests are compared ignoring ASCII case, so an upper-case hex digest in the manifest still
// matches the lower-case text computed here; digests of different lengths never match.
bool sameDigest(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Adds to the verified byte total, failing rather than wrapping when the sum would pass 2^64 - 1.
uint64_t addingVerifiedBytes(uint64_t a, uint64_t b) {
    uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        invalid("verified byte count exceeds UInt64");
    return sum;
}

std::string text(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

std::vector<std::string> findUnexpectedEntries(const VexlorDirectoryAccess& access,
                                               const VexlorManifestV1& manifest) {
    std::set<std::string> expected = {"manifest.json", "verified-install.json"};
    for (const auto& [path, file] : manifest.files)
        expected.insert(path);
    // The depth passed to the listing starts at 16 and is raised to the component count of the
    // deepest listed path.
    int64_t depth = 16;
    // Iterates a copy because the loop inserts parents into `expected`.
    for (const auto& path : std::set<std::string>(expected)) {
        int64_t parts = 1;
        // Each listed path also allows its parent directories; for example,
        // packed_experts/layout.json adds packed_experts and counts 2 parts.
        for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            expected.insert(path.substr(0, slash));
            ++parts;
        }
        depth = std::max(depth, parts);
    }
    expected.insert("tokenizer");
    std::vector<std::string> out;
    // Entries named .DS_Store or tokenizer, and anything under tokenizer/, are never reported,
    // whether or not the manifest lists them.
    for (const auto& entry : access.relativeEntries(depth, 100000))
        if (entry != ".DS_Store" && entry != "tokenizer" && !entry.starts_with("tokenizer/") &&
            !expected.count(entry))
            out.push_back(entry);
    return out;
}

} // namespace

VerifyInstallResult VerifiedInstallTool::run(const VerifyInstallOptions& options) {
    const std::string directory = standardizedPath(options.inputVexlor);
    VexlorDirectoryAccess access(directory);

    UniqueFd manifestFD = access.openFile("manifest.json");
    ::posix_fadvise(manifestFD.get(), 0, 0, POSIX_FADV_DONTNEED);
    // The manifest is read up to manifestMaxBytes and hashed from the same bytes that are decoded,
    // so the receipt's digest describes exactly what was checked.
    const auto manifestBytes = access.readMetadata(manifestFD.get(), "manifest.json", manifestMaxBytes);
    manifestFD.reset();
    const std::string manifestSha256 = hashMetadata(manifestBytes);
    VexlorManifestV1 manifest;
    try {
        manifest = VexlorManifestCodec::decode(text(manifestBytes));
    } catch (const VexlorFormatError& e) {
        invalid("manifest.json invalid: " + e.description());
    }
    // The layout must be listed because its size and digest are checked against that manifest
    // entry below.
    if (!manifest.files.count(layoutName))
        invalid("manifest missing packed_experts/layout.json");

    UniqueFd layoutFD = access.openFile(layoutName);
    const auto layoutBytes = access.readMetadata(layoutFD.get(), layoutName, layoutMaxBytes);
    layoutFD.reset();
    const std::string layoutSha256 = hashMetadata(layoutBytes);
    VexlorPackedExpertsLayoutV1 layout;
    try {
        layout = VexlorPackedExpertsLayoutCodec::decode(text(layoutBytes));
    } catch (const VexlorFormatError& e) {
        invalid("packed_experts/layout.json invalid: " + e.description());
    }
    try {
        VexlorV1StructuralValidator::crossValidate(manifest, layout);
    } catch (const VexlorFormatError& e) {
        invalid("packed expert layout does not match manifest: " + e.description());
    }
    const auto& layoutEntry = manifest.files.at(layoutName);
    if (layoutBytes.size() != layoutEntry.size)
        invalid("packed_experts/layout.json size " + std::to_string(layoutBytes.size()) + " != manifest " +
                std::to_string(layoutEntry.size));
    if (!sameDigest(layoutSha256, layoutEntry.sha256))
        invalid("packed_experts/layout.json SHA mismatch");

    // std::map keeps the paths in byte order, which is Unicode scalar order for UTF-8.
    uint64_t total = manifestBytes.size();
    std::vector<RepackAudit::OutputFile> entries;
    for (const auto& [path, file] : manifest.files) {
        uint64_t size = 0;
        std::string digest;
        // The layout bytes are already in memory and checked, so they are reused instead of being
        // read again.
        if (path == layoutName) {
            size = layoutBytes.size();
            digest = layoutSha256;
        } else {
            UniqueFd fd = access.openFile(path);
            size = access.fileSize(fd.get(), path);
            // Passes dropCache, so the pages read are handed back to the system while each large
            // file is hashed.
            digest = access.hash(fd.get(), path, true);
        }
        if (size != file.size)
            invalid(path + " size " + std::to_string(size) + " != manifest " + std::to_string(file.size));
        if (!sameDigest(digest, file.sha256))
            invalid(path + " SHA mismatch");
        total = addingVerifiedBytes(total, size);
        entries.push_back({path, file.size, digest});
    }

    VerifyInstallResult result;
    // Stray entries only fill the result; the receipt is still written.
    result.unexpectedEntries = findUnexpectedEntries(access, manifest);
    const std::string receipt = VerifiedInstallReceiptWriter::encode(
        directory, manifestSha256, manifestBytes.size(), std::nullopt, manifest.sourceSnapshotHash,
        VerifiedInstallReceiptWriter::verifyInstallToolVersion, entries);
    access.atomicWrite(receipt, "verified-install.json");
    // Avoids a double slash when the directory is the root.
    result.receiptPath = (directory == "/" ? "" : directory) + "/verified-install.json";
    // The +1 counts manifest.json, which is hashed but is not one of the manifest's own entries.
    result.fileCount = static_cast<int64_t>(entries.size()) + 1;
    result.bytesVerified = total;
    return result;
}

} // namespace morva
