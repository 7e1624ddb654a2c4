/*
 * Turns manifest.json bytes into a checked Manifest. load reads the file from the model directory
 * and passes the bytes to decode. decode runs the codec's unchecked decode, then the reader's
 * magic, version, flag and stride checks, then the codec's validation, and turns format errors
 * into ModelError. validate then compares the result with the expected architecture, the
 * quantization rules and the required file list. Each check throws at its first failure, so one
 * load reports one fault.
 */
#include "MorvaEngine/Infrastructure/ModelIO/ManifestReader.hpp"

#include "MorvaEngine/Infrastructure/ModelIO/ModelError.hpp"
#include "MorvaEngine/Infrastructure/ModelIO/VexlorModelDirectory.hpp"
#include "MorvaEngineFormat/VexlorFormatV1.hpp"
#include "MorvaEngineFormat/VexlorManifestV1.hpp"

#include <charconv>
#include <cmath>
#include <initializer_list>

namespace morva {
namespace {

std::string boolText(bool value) {
    return value ? "true" : "false";
}

// Renders a mask as "[0, 1, 0]" so the two masks compare as text: a different length or any
// differing entry fails, and the message shows both lists whole.
template <class Int> std::string maskText(const std::vector<Int>& mask) {
    std::string text = "[";
    for (size_t i = 0; i < mask.size(); ++i) {
        if (i)
            text += ", ";
        // The format's rules already held every manifest entry to 0 or 1; narrowing keeps
        // the comparison on bytes, as the engine's own mask is.
        text += std::to_string(static_cast<unsigned>(static_cast<uint8_t>(mask[i])));
    }
    return text + "]";
}

void validateArch(const ManifestArch& m, const ArchConfig& c) {
    auto integer = [](const char* field, int64_t actual, int64_t expected) {
        if (actual != expected)
            throw ModelError::archMismatch(field, std::to_string(expected), std::to_string(actual));
    };
    // Written as !(a == b), so a NaN on either side is always a mismatch; both values are printed
    // with formatArchDouble.
    auto real = [](const char* field, double actual, double expected) {
        if (!(actual == expected))
            throw ModelError::archMismatch(field, formatArchDouble(expected), formatArchDouble(actual));
    };
    auto boolean = [](const char* field, bool actual, bool expected) {
        if (actual != expected)
            throw ModelError::archMismatch(field, boolText(expected), boolText(actual));
    };
    // The first field that differs throws, so the order of these calls decides which mismatch is
    // reported; the reported name is the manifest's, e.g. ffnIntermediate for intermediateSize.
    integer("hiddenSize", m.hiddenSize, c.hiddenSize);
    integer("ffnIntermediate", m.ffnIntermediate, c.intermediateSize);
    integer("moeIntermediateSize", m.moeIntermediateSize, c.moeIntermediateSize);
    integer("numHeads", m.numHeads, c.numHeads);
    integer("numKVHeads", m.numKVHeads, c.numKVHeads);
    integer("numFullKVHeads", m.numFullKVHeads, c.numFullKVHeads);
    integer("headDim", m.headDim, c.headDim);
    integer("fullHeadDim", m.fullHeadDim, c.fullHeadDim);
    integer("vocabSize", m.vocabSize, c.vocabSize);
    integer("slidingWindow", m.slidingWindow, c.slidingWindow);
    real("finalLogitSoftcap", m.finalLogitSoftcap, c.finalLogitSoftcap);
    real("ropeTheta", m.ropeTheta, c.ropeTheta);
    real("fullRopeTheta", m.fullRopeTheta, c.fullRopeTheta);
    real("partialRotaryFactor", m.partialRotaryFactor, c.partialRotaryFactor);
    integer("numLayers", m.numLayers, c.numLayers);
    integer("numExperts", m.numExperts, c.numExperts);
    integer("topKExperts", m.topKExperts, c.topKExperts);
    boolean("tieWordEmbeddings", m.tieWordEmbeddings, c.tieWordEmbeddings);
    boolean("attentionKEqV", m.attentionKEqV, c.attentionKEqV);
    if (m.hiddenActivation != c.hiddenActivation)
        throw ModelError::archMismatch("hiddenActivation", c.hiddenActivation, m.hiddenActivation);
    const std::string expectedMask = maskText(c.fullAttentionLayerMask);
    const std::string actualMask = maskText(m.fullAttentionLayerMask);
    if (actualMask != expectedMask)
        throw ModelError::archMismatch("fullAttentionLayerMask", expectedMask, actualMask);
}

// Lowers only ASCII A to Z and leaves every other byte as it is, so the result does not depend on
// the locale.
std::string asciiLower(std::string text) {
    for (char& ch : text)
        if (ch >= 'A' && ch <= 'Z')
            ch = static_cast<char>(ch - 'A' + 'a');
    return text;
}

void validateQuant(const ManifestQuant& q) {
    struct Slot {
        const char* name;
        const ManifestQuantSlot& slot;
        std::initializer_list<int64_t> allowedBits;
    };
    // Allowed weight widths: 4 bits for embedding, attention and routed experts, 8 for the router,
    // and 4 or 8 for the shared expert. Every slot must also be affine with bf16 scales and
    // biases, compared without case, and use group size 64. A failure is indexCorrupt naming the
    // slot, e.g. "unsupported quantization for router".
    const Slot slots[] = {{"embedding", q.embedding, {4}},
                          {"attention", q.attention, {4}},
                          {"router", q.router, {8}},
                          {"sharedExpert", q.sharedExpert, {4, 8}},
                          {"routedExpert", q.routedExpert, {4}}};
    for (const Slot& s : slots) {
        bool bitsAllowed = false;
        for (int64_t bits : s.allowedBits)
            bitsAllowed |= s.slot.weightBits == bits;
        const bool ok = bitsAllowed && asciiLower(s.slot.scheme) == "affine" &&
                        asciiLower(s.slot.scaleType) == "bf16" && asciiLower(s.slot.biasType) == "bf16" &&
                        s.slot.groupSize == 64;
        if (!ok)
            throw ModelError::indexCorrupt(std::string("unsupported quantization for ") + s.name);
    }
}

} // namespace

std::string formatArchDouble(double value) {
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    if (value == 0)
        return std::signbit(value) ? "-0.0" : "0.0";
    char buffer[64];
    // With no precision given, to_chars writes the shortest digits that read back as the same
    // double, e.g. 0.25 as "2.5e-01" and 30.0 as "3e+01".
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string scientific(buffer, result.ptr);
    const size_t e = scientific.find('e');
    // stoi accepts the sign, so "+01" gives 1 and "-05" gives -5.
    const int exponent = std::stoi(scientific.substr(e + 1));
    // Exponent form below 0.0001 and above 2^54, as the model's own tooling prints doubles.
    if (exponent < -4 || std::fabs(value) > 18014398509481984.0)
        return scientific;

    const bool negative = scientific[0] == '-';
    std::string digits;
    for (size_t i = negative ? 1 : 0; i < e; ++i)
        if (scientific[i] != '.')
            digits.push_back(scientific[i]);
    std::string text = negative ? "-" : "";
    if (exponent < 0) {
        // Negative exponent: -exponent-1 zeros follow the point, so 0.25 (exponent -1, digits
        // "25") becomes "0.25".
        text += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    } else if (digits.size() <= static_cast<size_t>(exponent) + 1) {
        // All digits fall before the point, so they are padded with zeros to exponent+1 digits and
        // ".0" is added: 30.0 ("3", exponent 1) becomes "30.0", and 1e6 becomes "1000000.0".
        text += digits + std::string(static_cast<size_t>(exponent) + 1 - digits.size(), '0') + ".0";
    } else {
        // The digits are split after exponent+1 of them: 1.5 ("15", exponent 0) becomes "1.5".
        text += digits.substr(0, static_cast<size_t>(exponent) + 1) + "." +
                digits.substr(static_cast<size_t>(exponent) + 1);
    }
    return text;
}

Manifest ManifestReader::decode(std::span<const uint8_t> bytes, const ArchConfig& expecting) {
    VexlorManifestV1 wire;
    try {
        wire = VexlorManifestCodec::decodeUnchecked(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        // The reader's own checks run before the format's, so these four conditions always
        // report their own cases rather than the format's texts.
        if (wire.magic != VexlorFormatV1::magic)
            throw ModelError::notAVexlorDirectory();
        // Any minor version of zero or more is accepted under the format's major; a different
        // major or a negative minor is reported with both numbers.
        if (wire.versionMajor != VexlorFormatV1::versionMajor || wire.versionMinor < 0)
            throw ModelError::unsupportedVersion(wire.versionMajor, wire.versionMinor);
        // Every flag key must be known to the format, whatever its value; the first unknown key is
        // reported.
        for (const auto& [name, value] : wire.flags)
            if (!VexlorFormatV1::isKnownFlag(name))
                throw ModelError::unknownFlag(name);
        // A stride of 0 passes this modulus check; on failure both the stride and the format's
        // alignment are reported.
        if (wire.expertStride % VexlorFormatV1::alignmentBytes != 0)
            throw ModelError::expertStrideNotPageAligned(
                wire.expertStride, static_cast<int64_t>(VexlorFormatV1::alignmentBytes));
        VexlorManifestCodec::validate(wire);
    } catch (const ModelError&) {
        throw;
    } catch (const VexlorFormatError& error) {
        throw ModelError::indexCorrupt("manifest.json: " + error.description());
    }
    Manifest manifest = Manifest::fromWire(wire);
    validate(manifest, expecting);
    return manifest;
}

void ManifestReader::validate(const Manifest& manifest, const ArchConfig& expecting) {
    // Only a flag that is present and set to true is rejected; an absent or false flag passes.
    if (const auto flag = manifest.flags.find("turboQuantKV"); flag != manifest.flags.end() && flag->second)
        throw ModelError::indexCorrupt("manifest requests removed TurboQuant KV runtime support");
    validateArch(manifest.arch, expecting);
    // A manifest without quant is refused only when the expected architecture has the production
    // layer count and hidden size, so small test architectures may omit it; a quant that is
    // present is always checked.
    if (!manifest.quant) {
        const ArchConfig& production = ArchConfig::gemma4_26B_A4B();
        if (expecting.numLayers == production.numLayers && expecting.hiddenSize == production.hiddenSize)
            throw ModelError::indexCorrupt("manifest.quant is required for the production architecture");
    } else {
        validateQuant(*manifest.quant);
    }
    // Each required path must be a key of files exactly as written; the first absent path is
    // reported.
    for (std::string_view required : requiredFiles)
        if (!manifest.files.contains(std::string(required)))
            throw ModelError::missingFile(std::string(required));
}

Manifest ManifestReader::load(std::string_view directoryPath, const ArchConfig& expecting,
                              uint64_t maxBytes) {
    const VexlorModelDirectory directory(directoryPath);
    std::vector<uint8_t> bytes;
    try {
        bytes = directory.readMetadata("manifest.json", maxBytes);
    } catch (const ModelError& error) {
        // Only a missing manifest becomes partialInstall naming the directory; every other error
        // from the read passes through unchanged.
        if (error.is<ModelError::MissingFile>())
            throw ModelError::partialInstall(std::string(directoryPath));
        throw;
    }
    return decode(bytes, expecting);
}

} // namespace morva
