/*
 * Reads and writes manifest.json in two stages. decodeUnchecked only checks JSON kinds and fills a
 * VexlorManifestV1. validate then enforces the format's rules: magic and version, known flags,
 * dimensions, architecture and quantization values, and the file table. decode runs both stages,
 * and encode runs validate before writing, so both directions refuse the same manifests. Every
 * refusal is a VexlorFormatError whose field is a dotted path such as "manifest.arch".
 */
#include "MorvaEngineFormat/VexlorManifestV1.hpp"

#include "MorvaEngineFormat/VexlorFormatError.hpp"
#include "MorvaEngineFormat/VexlorFormatV1.hpp"
#include "MorvaEngineFormat/VexlorJsonReader.hpp"
#include "MorvaEngineFormat/VexlorPathValidator.hpp"
#include "Platform/Unicode.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace morva {

using nlohmann::json;

namespace {

constexpr std::string_view kFileField = "manifest.json";

// ---- Decoding ------------------------------------------------------------------------------

VexlorManifestQuantSlotV1 decodeQuantSlot(const VexlorJsonObject& quant, std::string_view name) {
    // All five fields of a slot are required; a missing slot is reported as a missing key under
    // "quant".
    const VexlorJsonPath path = quant.path().member(name);
    const VexlorJsonObject slot(quant.reader(), quant.member(name), path);
    return {
        .weightBits = slot.int64("weightBits"),
        .scheme = slot.string("scheme"),
        .scaleType = slot.string("scaleType"),
        .biasType = slot.string("biasType"),
        .groupSize = slot.int64("groupSize"),
    };
}

VexlorManifestArchV1 decodeArch(const VexlorJsonObject& a) {
    // Braced initializers are evaluated in order, so when several keys are missing the first one
    // in this list is the one reported.
    VexlorManifestArchV1 arch{
        .hiddenSize = a.int64("hiddenSize"),
        .ffnIntermediate = a.int64("ffnIntermediate"),
        .moeIntermediateSize = a.int64("moeIntermediateSize"),
        .numHeads = a.int64("numHeads"),
        .numKVHeads = a.int64("numKVHeads"),
        .numFullKVHeads = a.int64("numFullKVHeads"),
        .headDim = a.int64("headDim"),
        .fullHeadDim = a.int64("fullHeadDim"),
        .vocabSize = a.int64("vocabSize"),
        .slidingWindow = a.int64("slidingWindow"),
        .finalLogitSoftcap = a.number("finalLogitSoftcap"),
        .ropeTheta = a.number("ropeTheta"),
        .fullRopeTheta = a.number("fullRopeTheta"),
        .partialRotaryFactor = a.number("partialRotaryFactor"),
        .numLayers = a.int64("numLayers"),
        .numExperts = a.int64("numExperts"),
        .topKExperts = a.int64("topKExperts"),
        .tieWordEmbeddings = a.boolean("tieWordEmbeddings"),
        .attentionKEqV = a.boolean("attentionKEqV"),
        .hiddenActivation = a.string("hiddenActivation"),
        .fullAttentionLayerMask = {},
    };
    const json& mask = a.array("fullAttentionLayerMask");
    const VexlorJsonPath maskPath = a.path().member("fullAttentionLayerMask");
    arch.fullAttentionLayerMask.reserve(mask.size());
    for (size_t i = 0; i < mask.size(); ++i)
        arch.fullAttentionLayerMask.push_back(a.reader().int64(mask[i], maskPath.element(i)));
    return arch;
}

// ---- Encoding ------------------------------------------------------------------------------

json encodeQuantSlot(const VexlorManifestQuantSlotV1& s) {
    // Writes exactly the five keys that decodeQuantSlot reads.
    return {{"weightBits", s.weightBits},
            {"scheme", s.scheme},
            {"scaleType", s.scaleType},
            {"biasType", s.biasType},
            {"groupSize", s.groupSize}};
}

// Writes every key decodeArch requires, so an encoded manifest decodes again.
json encodeArch(const VexlorManifestArchV1& a) {
    json j = json::object();
    j["hiddenSize"] = a.hiddenSize;
    j["ffnIntermediate"] = a.ffnIntermediate;
    j["moeIntermediateSize"] = a.moeIntermediateSize;
    j["numHeads"] = a.numHeads;
    j["numKVHeads"] = a.numKVHeads;
    j["numFullKVHeads"] = a.numFullKVHeads;
    j["headDim"] = a.headDim;
    j["fullHeadDim"] = a.fullHeadDim;
    j["vocabSize"] = a.vocabSize;
    j["slidingWindow"] = a.slidingWindow;
    j["finalLogitSoftcap"] = a.finalLogitSoftcap;
    j["ropeTheta"] = a.ropeTheta;
    j["fullRopeTheta"] = a.fullRopeTheta;
    j["partialRotaryFactor"] = a.partialRotaryFactor;
    j["numLayers"] = a.numLayers;
    j["numExperts"] = a.numExperts;
    j["topKExperts"] = a.topKExperts;
    j["tieWordEmbeddings"] = a.tieWordEmbeddings;
    j["attentionKEqV"] = a.attentionKEqV;
    j["hiddenActivation"] = a.hiddenActivation;
    j["fullAttentionLayerMask"] = a.fullAttentionLayerMask;
    return j;
}

// ---- Rules ---------------------------------------------------------------------------------

[[noreturn]] void fail(std::string field, std::string reason) {
    throw VexlorFormatError::invalid(std::move(field), std::move(reason));
}

bool archValuesValid(const VexlorManifestArchV1& a, int64_t expertsPerLayer, int64_t numLayers) {
    // vocabSize and slidingWindow must be at least 1; every other size must be greater than 0.
    const bool positive = a.hiddenSize > 0 && a.ffnIntermediate > 0 && a.moeIntermediateSize > 0 &&
                          a.numHeads > 0 && a.numKVHeads > 0 && a.numFullKVHeads > 0 && a.headDim > 0 &&
                          a.fullHeadDim > 0 && a.vocabSize >= 1 && a.slidingWindow >= 1;
    if (!positive)
        return false;
    // topKExperts must lie in 1..expertsPerLayer: with 8 experts, 1 to 8 pass and 0 or 9 fail.
    if (a.topKExperts < 1 || a.topKExperts > expertsPerLayer)
        return false;
    if (!std::isfinite(a.finalLogitSoftcap))
        return false;
    // Both rope thetas must be finite and strictly positive.
    if (!std::isfinite(a.ropeTheta) || !(a.ropeTheta > 0))
        return false;
    if (!std::isfinite(a.fullRopeTheta) || !(a.fullRopeTheta > 0))
        return false;
    // -0.0 compares equal to 0 and passes, as it should.
    if (!std::isfinite(a.partialRotaryFactor) || a.partialRotaryFactor < 0 || a.partialRotaryFactor > 1)
        return false;
    if (a.hiddenActivation.empty())
        return false;
    // The mask needs one entry per layer: numLayers 4 needs a mask of length 4, such as [0,1,0,1].
    if (numLayers < 0 || a.fullAttentionLayerMask.size() != static_cast<uint64_t>(numLayers))
        return false;
    return std::all_of(a.fullAttentionLayerMask.begin(), a.fullAttentionLayerMask.end(),
                       [](int64_t v) { return v == 0 || v == 1; });
}

bool quantSlotValid(const VexlorManifestQuantSlotV1& s) {
    // weightBits must be within 1..32, groupSize at least 1, and all three type strings non-empty.
    return s.weightBits >= 1 && s.weightBits <= 32 && s.groupSize >= 1 && !s.scheme.empty() &&
           !s.scaleType.empty() && !s.biasType.empty();
}

bool isHexDigest(const std::string& s) {
    // Exactly 64 characters. Upper- and lower-case hex letters are both accepted and are not
    // normalized.
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

bool startsWith(const std::string& s, std::string_view prefix) {
    // When `s` is shorter than `prefix` the comparison is unequal, so the result is false.
    return s.compare(0, prefix.size(), prefix) == 0;
}

// Points into the keys and values of the map passed to validateFiles, which must not change while
// the table is in use.
struct FileKey {
    const std::string* path; // as written in the manifest
    const VexlorManifestFileV1* entry;
    std::string composed; // canonical composition, the sort key
    std::string key;      // file-system key
};

// Sorting by composed form makes the reported duplicate the later path in that order. stable_sort
// keeps the map's byte order among equal compositions, so the same manifest always reports the
// same path.
void validateFiles(const std::map<std::string, VexlorManifestFileV1>& files) {
    std::vector<FileKey> table;
    table.reserve(files.size());
    for (const auto& [path, entry] : files)
        table.push_back({&path, &entry, unicode::nfc(path), {}});
    // UTF-8 byte order is Unicode scalar order.
    std::stable_sort(table.begin(), table.end(),
                     [](const FileKey& a, const FileKey& b) { return a.composed < b.composed; });

    std::unordered_set<std::string> keys;
    keys.reserve(table.size());
    for (FileKey& f : table) {
        const std::string field = "manifest.files." + *f.path;
        // The path rules come first, so an unsafe path is reported as such before any key is built
        // from it.
        VexlorPathValidator::validateRelativePath(*f.path, field);
        // Two paths whose NFC forms lowercase to the same key count as the same file on disk; the
        // first keeps the key and the later one is refused.
        f.key = unicode::lowercased(f.composed, "en_US_POSIX");
        if (!keys.insert(f.key).second)
            fail(field, "filesystem-equivalent duplicate path");
        // The manifest and the receipt never list themselves, and no plain file may take the name
        // of the tokenizer folder.
        if (f.key == "tokenizer" || f.key == "manifest.json" || f.key == "verified-install.json" ||
            startsWith(f.key, "manifest.json/") || startsWith(f.key, "verified-install.json/"))
            fail(field, "reserved artifact filename");
        // The digest field is reported as ".sha256" under the entry's path.
        if (!isHexDigest(f.entry->sha256))
            fail(field + ".sha256", "expected 64 hexadecimal characters");
    }

    // A file may not stand where another file needs a directory.
    for (const FileKey& f : table) {
        // This second pass runs after every key has been inserted, so a directory prefix is found
        // whatever the order of the two entries.
        std::vector<std::string_view> pieces;
        std::string_view rest = f.key;
        while (!rest.empty()) {
            size_t slash = rest.find('/');
            std::string_view piece = rest.substr(0, slash);
            if (!piece.empty())
                pieces.push_back(piece);
            if (slash == std::string_view::npos)
                break;
            rest.remove_prefix(slash + 1);
        }
        // The loop stops before the key itself, so a path is never compared with itself. For
        // "x/y/z" it checks "x/y" and then "x".
        while (pieces.size() >= 2) {
            pieces.pop_back();
            std::string prefix;
            for (size_t i = 0; i < pieces.size(); ++i) {
                if (i)
                    prefix.push_back('/');
                prefix.append(pieces[i]);
            }
            // With keys "a" and "a/b", checking "a/b" finds "a" and fails, because "a" cannot be
            // both a file and a directory.
            if (keys.count(prefix))
                fail("manifest.files." + *f.path, "file path collides with a directory prefix");
        }
    }
}

} // namespace

// Checks only JSON kinds and required keys; the order of reads decides which error is reported
// first. sourceSnapshotHash, quant and bitWidthOverridesHonored may be missing or null.
VexlorManifestV1 VexlorManifestCodec::decodeUnchecked(std::string_view bytes) {
    const VexlorJsonReader reader(kFileField);
    const json document = reader.parseObject(bytes);
    const VexlorJsonPath root;
    const VexlorJsonObject top(reader, document, root);

    VexlorManifestV1 m;
    m.magic = top.string("magic");
    m.versionMajor = top.int64("versionMajor");
    m.versionMinor = top.int64("versionMinor");

    const VexlorJsonPath flagsPath = root.member("flags");
    // Every flag value must be a boolean; flag names are checked in validate.
    for (const auto& [name, value] : top.object("flags").items())
        m.flags[name] = reader.boolean(value, flagsPath.member(name));

    m.modelID = top.string("modelID");
    m.sourceSnapshotHash = top.optionalString("sourceSnapshotHash");

    const VexlorJsonPath archPath = root.member("arch");
    m.arch = decodeArch(VexlorJsonObject(reader, top.member("arch"), archPath));

    // A missing or null quant leaves m.quant empty; when present, all five slots are required.
    if (const json* quant = top.optionalObject("quant")) {
        const VexlorJsonPath quantPath = root.member("quant");
        const VexlorJsonObject q(reader, *quant, quantPath);
        m.quant = VexlorManifestQuantV1{
            .embedding = decodeQuantSlot(q, "embedding"),
            .attention = decodeQuantSlot(q, "attention"),
            .router = decodeQuantSlot(q, "router"),
            .sharedExpert = decodeQuantSlot(q, "sharedExpert"),
            .routedExpert = decodeQuantSlot(q, "routedExpert"),
        };
    }

    const VexlorJsonPath filesPath = root.member("files");
    for (const auto& [path, value] : top.object("files").items()) {
        const VexlorJsonPath entryPath = filesPath.member(path);
        const VexlorJsonObject entry(reader, value, entryPath);
        // m.files is keyed by the path bytes as written; equivalent spellings are caught later in
        // validateFiles.
        m.files.emplace(path,
                        VexlorManifestFileV1{.size = entry.uint64("size"), .sha256 = entry.string("sha256")});
    }

    m.expertsPerLayer = top.int64("expertsPerLayer");
    m.numLayers = top.int64("numLayers");
    // "-0" is read as 0 here and then refused by validate's non-zero stride rule.
    m.expertStride = top.uint64("expertStride");
    m.bitWidthOverridesHonored = top.optionalInt64("bitWidthOverridesHonored");
    return m;
}

// Rules run in a fixed order and the first one broken is thrown, so a manifest with several faults
// reports only one.
void VexlorManifestCodec::validate(const VexlorManifestV1& m) {
    if (m.magic != VexlorFormatV1::magic)
        fail("manifest.magic", "expected VEXLOR");
    // The major version must be exactly 1; any non-negative minor passes, so 1.5 is accepted and
    // 2.0 is refused.
    if (m.versionMajor != VexlorFormatV1::versionMajor || m.versionMinor < 0)
        fail("manifest.version", "unsupported version");
    for (const auto& [name, value] : m.flags)
        if (!VexlorFormatV1::isKnownFlag(name))
            fail("manifest.flags." + name, "unknown v1 flag");
    // The stride must be a non-zero multiple of alignmentBytes: 32768 passes and 20000 fails.
    if (m.modelID.empty() || m.numLayers < 1 || m.expertsPerLayer < 1 || m.expertStride == 0 ||
        m.expertStride % VexlorFormatV1::alignmentBytes != 0)
        fail("manifest", "invalid dimensions or stride");
    // The layer and expert counts inside arch must match the top-level streaming fields.
    if (m.arch.numLayers != m.numLayers || m.arch.numExperts != m.expertsPerLayer)
        fail("manifest.arch", "dimensions disagree with streaming metadata");
    if (!archValuesValid(m.arch, m.expertsPerLayer, m.numLayers))
        fail("manifest.arch", "invalid architecture values");
    if (m.quant) {
        // The table pairs each slot with its name, so one loop can put the failing slot's name in
        // the error field.
        const std::pair<const char*, const VexlorManifestQuantSlotV1*> slots[] = {
            {"embedding", &m.quant->embedding},
            {"attention", &m.quant->attention},
            {"router", &m.quant->router},
            {"sharedExpert", &m.quant->sharedExpert},
            {"routedExpert", &m.quant->routedExpert},
        };
        for (const auto& [name, slot] : slots)
            if (!quantSlotValid(*slot))
                fail(std::string("manifest.quant.") + name, "invalid quantization values");
    }
    // The file table is checked last, after every scalar rule has passed.
    validateFiles(m.files);
}

VexlorManifestV1 VexlorManifestCodec::decode(std::string_view bytes) {
    VexlorManifestV1 m = decodeUnchecked(bytes);
    validate(m);
    return m;
}

// Validating first means encode throws the same errors that decode would on the resulting bytes.
std::string VexlorManifestCodec::encode(const VexlorManifestV1& m) {
    validate(m);
    json j = json::object();
    j["magic"] = m.magic;
    j["versionMajor"] = m.versionMajor;
    j["versionMinor"] = m.versionMinor;
    j["flags"] = json::object();
    for (const auto& [name, value] : m.flags)
        j["flags"][name] = value;
    j["modelID"] = m.modelID;
    // Optional fields are written only when set, so an absent value stays absent rather than
    // becoming null.
    if (m.sourceSnapshotHash)
        j["sourceSnapshotHash"] = *m.sourceSnapshotHash;
    j["arch"] = encodeArch(m.arch);
    if (m.quant) {
        j["quant"] = {{"embedding", encodeQuantSlot(m.quant->embedding)},
                      {"attention", encodeQuantSlot(m.quant->attention)},
                      {"router", encodeQuantSlot(m.quant->router)},
                      {"sharedExpert", encodeQuantSlot(m.quant->sharedExpert)},
                      {"routedExpert", encodeQuantSlot(m.quant->routedExpert)}};
    }
    j["files"] = json::object();
    for (const auto& [path, entry] : m.files)
        j["files"][path] = {{"size", entry.size}, {"sha256", entry.sha256}};
    j["expertsPerLayer"] = m.expertsPerLayer;
    j["numLayers"] = m.numLayers;
    j["expertStride"] = m.expertStride;
    if (m.bitWidthOverridesHonored)
        j["bitWidthOverridesHonored"] = *m.bitWidthOverridesHonored;
    // Serialization failures are reported against "manifest.json".
    return vexlorWriteJson(j, kFileField);
}

} // namespace morva
