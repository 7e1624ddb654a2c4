/*
 * Reads verified-install.json from a model directory, decodes it strictly into a
 * VerifiedInstallReceipt, and checks it against the manifest the engine loaded. load reads the
 * file through VexlorModelDirectory and decode parses it; both turn every failure into
 * ModelError::trustedReceiptInvalid with a message naming the file. validate first checks schema
 * version, manifest digest and directory through validateManifestBinding. It then requires the
 * receipt's file set to equal the manifest's files plus manifest.json, and finally compares each
 * recorded size and digest.
 */
#include "MorvaEngine/Infrastructure/ModelIO/VerifiedInstallReceiptReader.hpp"

#include "MorvaEngine/Infrastructure/ModelIO/ModelError.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/Sha256Verifier.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/VexlorModelDirectory.hpp"
#include "Platform/StandardizedPath.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <vector>

namespace morva {
namespace {

using nlohmann::json;

// Strict decoding: required keys present and not null, values of the field's JSON type,
// integers in range; other keys are ignored.
struct DecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The path prefix makes a missing nested key read as files.<name>.size. An explicit null counts as
// missing.
const json& required(const json& object, const std::string& path, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        throw DecodeError("missing value for key " + path + key);
    return *it;
}

// `what` names the field in the error message.
std::string stringValue(const json& value, const std::string& what) {
    if (!value.is_string())
        throw DecodeError(what + ": expected a string");
    return value.get<std::string>();
}

// Absent or null gives nullopt, but a present value of another type is still an error, named by
// the bare key.
std::optional<std::string> optionalString(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    return stringValue(*it, key);
}

// The parser stores non-negative integers as unsigned, so positive values take the second branch
// and pass only up to INT64_MAX. A float such as 1.0 is rejected.
int64_t signedValue(const json& value, const std::string& what) {
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<int64_t>();
    if (value.is_number_unsigned() && value.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
        return static_cast<int64_t>(value.get<uint64_t>());
    throw DecodeError(what + ": expected a signed 64-bit integer");
}

// Negative integers are signed rather than unsigned, and floats are neither, so both are rejected.
uint64_t unsignedValue(const json& value, const std::string& what) {
    if (value.is_number_unsigned())
        return value.get<uint64_t>();
    throw DecodeError(what + ": expected an unsigned 64-bit integer");
}

// Names a and b give ["a", "b"], and no names give [].
std::string quotedList(const std::vector<std::string>& names) {
    std::string text = "[";
    for (size_t i = 0; i < names.size(); ++i)
        text += (i ? ", \"" : "\"") + names[i] + "\"";
    return text + "]";
}

} // namespace

VerifiedInstallReceipt VerifiedInstallReceiptReader::decode(std::span<const uint8_t> bytes) {
    try {
        // Parse and type errors from the library, and DecodeError, all end up as
        // trustedReceiptInvalid through the catch clauses below.
        const json root = json::parse(bytes.begin(), bytes.end());
        if (!root.is_object())
            throw DecodeError("expected a JSON object");
        VerifiedInstallReceipt receipt;
        receipt.schemaVersion = signedValue(required(root, "", "schemaVersion"), "schemaVersion");
        receipt.manifestSha256 = stringValue(required(root, "", "manifestSha256"), "manifestSha256");
        receipt.modelDirectoryPath =
            stringValue(required(root, "", "modelDirectoryPath"), "modelDirectoryPath");
        receipt.sourceRepoID = optionalString(root, "sourceRepoID");
        receipt.sourceRevision = optionalString(root, "sourceRevision");
        receipt.verificationTimestamp =
            stringValue(required(root, "", "verificationTimestamp"), "verificationTimestamp");
        receipt.toolVersion = stringValue(required(root, "", "toolVersion"), "toolVersion");
        const json& files = required(root, "", "files");
        if (!files.is_object())
            throw DecodeError("files: expected an object");
        // Each file name must map to an object holding an unsigned size and a string sha256.
        for (const auto& [name, entry] : files.items()) {
            const std::string path = "files." + name + ".";
            if (!entry.is_object())
                throw DecodeError("files." + name + ": expected an object");
            receipt.files.emplace(name, VerifiedInstallReceipt::FileEntry{
                                            unsignedValue(required(entry, path, "size"), path + "size"),
                                            stringValue(required(entry, path, "sha256"), path + "sha256")});
        }
        return receipt;
    } catch (const json::exception& error) {
        throw ModelError::trustedReceiptInvalid(std::string("verified-install.json: ") + error.what());
    } catch (const DecodeError& error) {
        throw ModelError::trustedReceiptInvalid(std::string("verified-install.json: ") + error.what());
    }
}

// A receipt error from decode passes through unchanged and a missing file gets its own message.
// Any other ModelError or standard exception is wrapped with the file name, so callers see only
// trustedReceiptInvalid.
VerifiedInstallReceipt VerifiedInstallReceiptReader::load(std::string_view directoryPath, uint64_t maxBytes) {
    try {
        const VexlorModelDirectory directory(directoryPath);
        return decode(directory.readMetadata(fileName, maxBytes));
    } catch (const ModelError& error) {
        if (error.is<ModelError::TrustedReceiptInvalid>())
            throw;
        if (error.is<ModelError::MissingFile>())
            throw ModelError::trustedReceiptInvalid("verified-install.json is missing");
        throw ModelError::trustedReceiptInvalid("verified-install.json: " + error.description());
    } catch (const std::exception& error) {
        throw ModelError::trustedReceiptInvalid(std::string("verified-install.json: ") + error.what());
    }
}

void VerifiedInstallReceiptReader::validateManifestBinding(const VerifiedInstallReceipt& receipt,
                                                           std::string_view directoryPath,
                                                           std::string_view manifestSha256) {
    // Only schema version 1 is accepted.
    if (receipt.schemaVersion != 1)
        throw ModelError::trustedReceiptInvalid("unsupported schemaVersion " +
                                                std::to_string(receipt.schemaVersion));
    // Digests compare without regard to letter case.
    if (!Sha256Verifier::digestsEqual(receipt.manifestSha256, manifestSha256))
        throw ModelError::trustedReceiptInvalid("manifest SHA mismatch");
    // Lexical standardization only: a path through a symbolic link is another directory here.
    if (standardizedPath(directoryPath) != receipt.modelDirectoryPath)
        throw ModelError::trustedReceiptInvalid("model directory mismatch");
}

void VerifiedInstallReceiptReader::validate(const VerifiedInstallReceipt& receipt,
                                            std::string_view directoryPath, const Manifest& manifest,
                                            std::string_view manifestSha256, uint64_t manifestSize) {
    validateManifestBinding(receipt, directoryPath, manifestSha256);

    std::set<std::string> expected;
    for (const auto& [path, entry] : manifest.files)
        expected.insert(path);
    // The receipt records manifest.json itself besides the files the manifest lists.
    expected.insert("manifest.json");
    std::vector<std::string> missing, extra;
    for (const std::string& name : expected)
        if (!receipt.files.contains(name))
            missing.push_back(name);
    for (const auto& [name, entry] : receipt.files)
        if (!expected.contains(name))
            extra.push_back(name);
    // Both lists are built from a sorted set and a sorted map, so the message names files in
    // order, for example missing=["a"] extra=[].
    if (!missing.empty() || !extra.empty())
        throw ModelError::trustedReceiptInvalid("receipt file set mismatch missing=" + quotedList(missing) +
                                                " extra=" + quotedList(extra));

    const auto manifestEntry = receipt.files.find("manifest.json");
    if (manifestEntry == receipt.files.end())
        throw ModelError::trustedReceiptInvalid("receipt missing manifest.json");
    // Size is compared before digest, so a manifest wrong in both is reported as a size mismatch.
    if (manifestEntry->second.size != manifestSize)
        throw ModelError::trustedReceiptInvalid("manifest.json size mismatch");
    if (!Sha256Verifier::digestsEqual(manifestEntry->second.sha256, manifestSha256))
        throw ModelError::trustedReceiptInvalid("manifest.json SHA mismatch");

    // In path order, so the first mismatching file reported is stable.
    for (const auto& [path, entry] : manifest.files) {
        const auto found = receipt.files.find(path);
        if (found == receipt.files.end())
            throw ModelError::trustedReceiptInvalid("receipt missing " + path);
        // Each recorded size and digest must equal the manifest's own entry. The size test comes
        // first, so a file differing in both is reported as a size mismatch.
        if (found->second.size != entry.size)
            throw ModelError::trustedReceiptInvalid("receipt size mismatch for " + path);
        if (!Sha256Verifier::digestsEqual(found->second.sha256, entry.sha256))
            throw ModelError::trustedReceiptInvalid("receipt SHA mismatch for " + path);
    }
}

} // namespace morva
