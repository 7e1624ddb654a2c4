/*
 * Reads, writes and checks the resume checkpoint as JSON. load parses each field through the typed
 * helpers below and turns any parse or shape error into InstallStateCorrupt for the path. It then
 * runs validate. encode runs validate before serializing, so write never persists a checkpoint
 * that fails validate. The same maximumBytes bound caps both the encoded size and the read in
 * load, so a file written here always fits that read. matches and validatedDestinationBytes are
 * used on a loaded checkpoint to decide whether a saved download can be reused, and how much of
 * it.
 */
#include "MorvaEngineRepack/Core/Remote/RemoteInstallCheckpoint.hpp"

#include "MorvaEngineRepack/Core/System/Posix.hpp"
#include "MorvaEngineRepack/Core/Workflow/RepackError.hpp"
#include "MorvaEngineRepack/Core/Workflow/RepackJsonStyle.hpp"

#include <nlohmann/json.hpp>

#include <set>

namespace morva {
namespace {

using E = RepackError;
using nlohmann::json;

// Counts UTF-8 code points, not bytes: continuation bytes (10xxxxxx) are skipped. So "é" stored as
// two bytes counts once, and a 40-character ASCII commit counts 40.
size_t characterCount(const std::string& text) {
    size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80)
            ++n;
    return n;
}

// Every rule broken by a file on disk ends here, so callers see a single error kind that carries
// the file's path.
[[noreturn]] void corrupt(const std::string& path, std::string detail) {
    throw RepackError(E::InstallStateCorrupt{path, std::move(detail)});
}

// Both a non-object and a missing key throw a plain runtime_error; load turns these into
// InstallStateCorrupt.
const json& field(const json& object, const char* key) {
    if (!object.is_object() || !object.contains(key))
        throw std::runtime_error(std::string("key not found: ") + key);
    return object.at(key);
}

std::string stringField(const json& object, const char* key) {
    const json& v = field(object, key);
    if (!v.is_string())
        throw std::runtime_error(std::string("expected a string for ") + key);
    return v.get<std::string>();
}

// is_number_unsigned rejects negatives and floats, so -1 or 1.5 for a byte count fails instead of
// wrapping.
uint64_t unsignedField(const json& object, const char* key) {
    const json& v = field(object, key);
    if (!v.is_number_unsigned())
        throw std::runtime_error(std::string("expected an unsigned integer for ") + key);
    return v.get<uint64_t>();
}

int64_t integerField(const json& object, const char* key) {
    const json& v = field(object, key);
    if (!v.is_number_integer())
        throw std::runtime_error(std::string("expected an integer for ") + key);
    // A value parsed as unsigned above INT64_MAX, such as 9223372036854775808, would wrap to a
    // negative in get<int64_t>, so it is refused first.
    if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX))
        throw std::runtime_error(std::string("integer out of range for ") + key);
    return v.get<int64_t>();
}

} // namespace

// Identity rules: the schema must equal schemaVersion, repo and revision must be non-empty, the
// commit must be 40 characters, both SHA-256 values must be 64, and the total must be non-zero.
void RemoteInstallCheckpoint::validate(const std::string& path) const {
    if (schema != schemaVersion || repoID.empty() || requestedRevision.empty() ||
        characterCount(resolvedCommit) != 40 || characterCount(sourceIndexSHA256) != 64 ||
        characterCount(planFingerprint) != 64 || totalSourceBytes == 0)
        corrupt(path, "invalid checkpoint identity");
    // Duplicate ids are caught first: insert reports false for a second occurrence.
    std::set<std::string> ids;
    for (const auto& r : completedRanges)
        if (!ids.insert(r.id).second)
            corrupt(path, "invalid completed range");
    // Each range must name itself, carry a 64-character digest and cover at least one source and
    // one destination byte.
    for (const auto& r : completedRanges)
        if (r.id.empty() || characterCount(r.destinationDigest) != 64 || r.sourceBytes == 0 ||
            r.destinationBytes == 0)
            corrupt(path, "invalid completed range");
    // Both sums use overflow detection. The source sum may not exceed totalSourceBytes: ranges of
    // 60 and 50 against a total of 100 fail at the second range. Destination bytes are bounded
    // here only by 64-bit overflow; validatedDestinationBytes bounds them further.
    uint64_t source = 0, destination = 0;
    for (const auto& r : completedRanges) {
        if (__builtin_add_overflow(source, r.sourceBytes, &source) || source > totalSourceBytes ||
            __builtin_add_overflow(destination, r.destinationBytes, &destination))
            corrupt(path, "completed range byte totals are invalid");
    }
}

std::string RemoteInstallCheckpoint::encode(const std::string& path) const {
    validate(path);
    json ranges = json::array();
    for (const auto& r : completedRanges)
        ranges.push_back({{"id", r.id},
                          {"destinationDigest", r.destinationDigest},
                          {"sourceBytes", r.sourceBytes},
                          {"destinationBytes", r.destinationBytes}});
    json doc = {{"schema", schema},
                {"repoID", repoID},
                {"requestedRevision", requestedRevision},
                {"resolvedCommit", resolvedCommit},
                {"sourceIndexSHA256", sourceIndexSHA256},
                {"planFingerprint", planFingerprint},
                {"totalSourceBytes", totalSourceBytes},
                {"completedRanges", ranges}};
    if (builtDirectory)
        doc["builtDirectory"] = {{"device", builtDirectory->device}, {"inode", builtDirectory->inode}};
    std::string bytes = writeJson(doc, repackCheckpointJson);
    // The cap equals load's read bound, so any bytes returned here can be read back.
    if (bytes.size() > maximumBytes)
        corrupt(path, "checkpoint exceeds " + std::to_string(maximumBytes) + "-byte cap");
    return bytes;
}

void RemoteInstallCheckpoint::write(const std::string& path, const std::string& parentDirectory) const {
    const std::string bytes = encode(path);
    Posix::atomicWrite(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), path,
                       parentDirectory);
}

// readBoundedData runs outside the try, so its own errors reach the caller unchanged.
RemoteInstallCheckpoint RemoteInstallCheckpoint::load(const std::string& path) {
    const std::vector<uint8_t> bytes = Posix::readBoundedData(path, maximumBytes, false);
    RemoteInstallCheckpoint c;
    try {
        const json doc = json::parse(bytes.begin(), bytes.end());
        c.schema = integerField(doc, "schema");
        c.repoID = stringField(doc, "repoID");
        c.requestedRevision = stringField(doc, "requestedRevision");
        c.resolvedCommit = stringField(doc, "resolvedCommit");
        c.sourceIndexSHA256 = stringField(doc, "sourceIndexSHA256");
        c.planFingerprint = stringField(doc, "planFingerprint");
        c.totalSourceBytes = unsignedField(doc, "totalSourceBytes");
        const json& ranges = field(doc, "completedRanges");
        if (!ranges.is_array())
            throw std::runtime_error("expected an array for completedRanges");
        for (const auto& r : ranges)
            c.completedRanges.push_back({stringField(r, "id"), stringField(r, "destinationDigest"),
                                         unsignedField(r, "sourceBytes"),
                                         unsignedField(r, "destinationBytes")});
        // builtDirectory is optional: without it the field stays empty. When present, it must be
        // an object with unsigned device and inode.
        if (doc.contains("builtDirectory")) {
            const json& built = doc.at("builtDirectory");
            c.builtDirectory =
                Posix::EntryIdentity{unsignedField(built, "device"), unsignedField(built, "inode")};
        }
    } catch (const RepackError&) {
        // RepackError passes through as it is. Only other exceptions, such as nlohmann parse and
        // type errors or the helpers' runtime_errors, become InstallStateCorrupt, with their
        // message as detail.
        throw;
    } catch (const std::exception& e) {
        corrupt(path, e.what());
    }
    // Field types alone are not enough, so the identity and range rules run on the parsed result.
    c.validate(path);
    return c;
}

// Compares only the four request identity values; resolvedCommit, the totals and the ranges take
// no part in the match.
bool RemoteInstallCheckpoint::matches(const std::string& repo, const std::string& revision,
                                      const std::string& indexSha256, const std::string& fingerprint) const {
    return repo == repoID && revision == requestedRevision && indexSha256 == sourceIndexSHA256 &&
           fingerprint == planFingerprint;
}

// Example: destination sizes 10 and 20 against a maximum of 25 fail at the second range, because
// the running sum 30 exceeds 25.
uint64_t RemoteInstallCheckpoint::validatedDestinationBytes(uint64_t maximum, const std::string& path) const {
    validate(path);
    uint64_t sum = 0;
    for (const auto& r : completedRanges)
        if (__builtin_add_overflow(sum, r.destinationBytes, &sum) || sum > maximum)
            corrupt(path, "completed destination bytes exceed the installed model");
    return sum;
}

} // namespace morva
