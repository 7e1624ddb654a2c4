/*
 * Writes a complete model directory for tests from a VexlorFixtureSpec: a resident-weights file
 * that begins with its own index, one packed-expert file per layer plus a layout.json describing
 * them, any extra files, a manifest holding every file's size and SHA-256, and optionally a
 * receipt tied to the manifest's hash. write() has to go in that order, because the manifest stats
 * and hashes the files before it and the receipt hashes the manifest. Spec hooks can alter the
 * layout, manifest and receipt before they are encoded, and the public mutators damage files
 * afterwards to build failure cases. Contents come from mt19937 streams seeded by the spec, so a
 * given spec always yields the same bytes.
 */
#include "Support/VexlorFixture.hpp"

#include "MorvaEngine/Infrastructure/ModelIO/Quantization.hpp"
#include "MorvaEngineFormat/VexlorFormatV1.hpp"
#include "MorvaEngineFormat/VexlorResidentIndexV1.hpp"
#include "Platform/Check.hpp"
#include "Platform/JsonWriter.hpp"
#include "Platform/PositionedIO.hpp"
#include "Platform/Sha256.hpp"
#include "Platform/StandardizedPath.hpp"
#include "Platform/UniqueFd.hpp"
#include "Platform/WholeFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <system_error>

namespace morva::testing {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t alignment = VexlorFormatV1::alignmentBytes;
constexpr int64_t groupSize = Quantization::groupSize;

// For example roundUp(340, 64) = (340 + 63) / 64 * 64 = 384; a value that is already a multiple is
// returned unchanged.
uint64_t roundUp(uint64_t value, uint64_t multiple) {
    return (value + multiple - 1) / multiple * multiple;
}

// Reports whatever errno holds, so callers whose failure arrives in a result object copy its error
// number into errno first.
[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void writeAt(int fd, const void* data, size_t count, uint64_t offset) {
    const TransferResult written = pwriteAll(fd, data, count, offset);
    if (!written.complete()) {
        errno = written.errorNumber;
        fail("pwrite");
    }
}

// O_TRUNC empties any old file, then ftruncate sets the final size. Regions never written read
// back as zeros, which is what lets sparse mode skip the tensor data and still produce full-size
// files.
UniqueFd createFile(const std::string& path, uint64_t size) {
    fs::create_directories(fs::path(path).parent_path());
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd)
        fail("open " + path);
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0)
        fail("ftruncate " + path);
    return fd;
}

// The file starts empty and the single write extends it to the content's length.
void writeWholeFile(const std::string& path, const std::string& content) {
    const UniqueFd fd = createFile(path, 0);
    writeAt(fd.get(), content.data(), content.size(), 0);
}

std::string readText(const std::string& path) {
    std::string content;
    if (const auto failure = readWholeFile(path, content)) {
        errno = failure->errorNumber;
        fail("read " + path);
    }
    return content;
}

// Packed codes, scales and biases of a row-major matrix quantized row by row.
struct QuantizedMatrix {
    std::vector<uint8_t> weights;
    std::vector<uint8_t> scales; // BF16 little-endian
    std::vector<uint8_t> biases;
};

// Low byte first, giving the little-endian layout of the scale and bias arrays.
void appendBf16(std::vector<uint8_t>& out, uint16_t bits) {
    out.push_back(static_cast<uint8_t>(bits & 0xFF));
    out.push_back(static_cast<uint8_t>(bits >> 8));
}

// Rows are quantized one at a time and their packed codes, scales and biases are appended in row
// order, so row r's groups follow row r - 1's. Only bits == 4 selects the int4 path; any other
// value is quantized as int8.
QuantizedMatrix quantizeMatrix(const std::vector<float>& values, uint64_t rows, uint64_t columns, int bits) {
    QuantizedMatrix m;
    m.weights.reserve(rows * columns * static_cast<uint64_t>(bits) / 8);
    for (uint64_t r = 0; r < rows; ++r) {
        const std::span<const float> row(values.data() + r * columns, columns);
        auto append = [&](const auto& q) {
            m.weights.insert(m.weights.end(), q.packed.begin(), q.packed.end());
            for (uint16_t s : q.scales)
                appendBf16(m.scales, s);
            for (uint16_t b : q.biases)
                appendBf16(m.biases, b);
        };
        if (bits == 4)
            append(Quantization::quantizeInt4Affine(row));
        else
            append(Quantization::quantizeInt8Affine(row));
    }
    return m;
}

// Draws count normal samples times scale, shifted by 1 when aroundOne is set; with scale 0 and
// aroundOne the values are exactly 1.0.
std::vector<float> randomValues(std::mt19937& rng, uint64_t count, float scale, bool aroundOne) {
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> values(count);
    for (float& v : values)
        v = (aroundOne ? 1.0f : 0.0f) + scale * normal(rng);
    return values;
}

// A deterministic stand-in digest for files whose holes are never hashed.
std::string placeholderDigest(const std::string& relativePath) {
    return Sha256::hex("sparse:" + relativePath);
}

// Layer 3 gives "layer_03.bin" and layer 12 gives "layer_12.bin"; digestOf recognises these files
// by the "packed_experts/layer_" prefix.
std::string layerFileName(int64_t layer) {
    char name[32];
    std::snprintf(name, sizeof name, "layer_%02lld.bin", static_cast<long long>(layer));
    return name;
}

// Sizes follow from the shape: codes take rows * columns * bits / 8 bytes, and scales and biases
// take one BF16 per group of each row. With a group size of 64, a 1024 x 256 matrix at 4 bits
// takes 131072 code bytes and 8192 bytes each for scales and biases.
FixtureResidentTensor quantized(std::string name, int64_t rows, int64_t columns, int bits, float initScale) {
    FixtureResidentTensor t;
    t.name = std::move(name);
    t.dtype = 0;
    t.shape = {static_cast<uint32_t>(rows), static_cast<uint32_t>(columns), 0, 0};
    t.bits = bits;
    const uint64_t r = static_cast<uint64_t>(rows), c = static_cast<uint64_t>(columns);
    t.sizeBytes = r * c * static_cast<uint64_t>(bits) / 8;
    t.scaleSize = r * (c / groupSize) * 2;
    t.biasSize = t.scaleSize;
    t.initScale = initScale;
    return t;
}

// A 1-D BF16 vector of count elements, two bytes each, with no scales or biases.
FixtureResidentTensor bf16(std::string name, int64_t count, float initScale, bool isNorm) {
    FixtureResidentTensor t;
    t.name = std::move(name);
    t.dtype = 1;
    t.shape = {static_cast<uint32_t>(count), 0, 0, 0};
    t.sizeBytes = static_cast<uint64_t>(count) * 2;
    t.initScale = initScale;
    t.isNorm = isNorm;
    return t;
}

} // namespace

// The tensor list is built from the arch member rather than the parameter, because the parameter
// has already been moved into it.
VexlorFixtureSpec::VexlorFixtureSpec(ArchConfig a)
    : arch(std::move(a)), residentTensors(defaultResidentTensors(arch, sharedExpertBits)) {}

// Each layer's head width, query width and key/value width come from the ArchConfig per layer, so
// full-attention and sliding layers can differ in size. The list order is also the order of the
// entries and data in the resident file, and it fixes how the random stream is consumed.
std::vector<FixtureResidentTensor> VexlorFixtureSpec::defaultResidentTensors(const ArchConfig& a,
                                                                             int sharedBits) {
    std::vector<FixtureResidentTensor> tensors;
    const float hiddenScale = 1.0f / std::sqrt(static_cast<float>(a.hiddenSize));
    tensors.push_back(
        quantized("language_model.model.embed_tokens.weight", a.vocabSize, a.hiddenSize, 4, 1.0f));
    for (int64_t layer = 0; layer < a.numLayers; ++layer) {
        const std::string p = "language_model.model.layers." + std::to_string(layer) + ".";
        const int64_t headWidth = a.layerHeadDim(layer);
        const int64_t queryWidth = a.numHeads * headWidth;
        const int64_t kvWidth = a.layerKVHeads(layer) * headWidth;
        // Outputs that feed the residual stream are scaled down so hidden states stay
        // well-conditioned with depth.
        const float queryScale = 0.5f / std::sqrt(static_cast<float>(queryWidth));
        const float sharedScale = 0.5f / std::sqrt(static_cast<float>(a.intermediateSize));
        // The installer's order inside a layer (projections, head norms, router, shared expert,
        // then the layer norms and the scalar).
        tensors.push_back(quantized(p + "self_attn.q_proj.weight", queryWidth, a.hiddenSize, 4, hiddenScale));
        tensors.push_back(quantized(p + "self_attn.k_proj.weight", kvWidth, a.hiddenSize, 4, hiddenScale));
        // Full-attention layers get no value projection, so their tensor count is one lower.
        if (!a.isFullAttentionLayer(layer))
            tensors.push_back(
                quantized(p + "self_attn.v_proj.weight", kvWidth, a.hiddenSize, 4, hiddenScale));
        tensors.push_back(quantized(p + "self_attn.o_proj.weight", a.hiddenSize, queryWidth, 4, queryScale));
        tensors.push_back(bf16(p + "self_attn.q_norm.weight", headWidth, 0.05f, true));
        tensors.push_back(bf16(p + "self_attn.k_norm.weight", headWidth, 0.05f, true));
        // The router is quantized at 8 bits whatever sharedBits and the other projections use.
        tensors.push_back(quantized(p + "router.proj.weight", a.numExperts, a.hiddenSize, 8, hiddenScale));
        tensors.push_back(bf16(p + "router.scale", a.hiddenSize, 0.05f, true));
        tensors.push_back(bf16(p + "router.per_expert_scale", a.numExperts, 0.05f, true));
        tensors.push_back(
            quantized(p + "mlp.gate_proj.weight", a.intermediateSize, a.hiddenSize, sharedBits, hiddenScale));
        tensors.push_back(
            quantized(p + "mlp.up_proj.weight", a.intermediateSize, a.hiddenSize, sharedBits, hiddenScale));
        tensors.push_back(
            quantized(p + "mlp.down_proj.weight", a.hiddenSize, a.intermediateSize, sharedBits, sharedScale));
        for (const char* norm :
             {"input_layernorm.weight", "post_attention_layernorm.weight", "pre_feedforward_layernorm.weight",
              "pre_feedforward_layernorm_2.weight", "post_feedforward_layernorm.weight",
              "post_feedforward_layernorm_1.weight", "post_feedforward_layernorm_2.weight"})
            tensors.push_back(bf16(p + norm, a.hiddenSize, 0.05f, true));
        // initScale 0 with isNorm set makes the scalar exactly 1.0.
        tensors.push_back(bf16(p + "layer_scalar", 1, 0.0f, true));
    }
    tensors.push_back(bf16("language_model.model.norm.weight", a.hiddenSize, 0.05f, true));
    return tensors;
}

// With keepAt set, the directory must not already exist and is left in place afterwards. Otherwise
// model.vexlor is created inside a fresh mkdtemp directory, and the whole temporary directory is
// what gets removed. A failed write() removes what it had written before rethrowing.
VexlorFixture::VexlorFixture(const VexlorFixtureSpec& spec) : spec_(spec) {
    if (!spec.keepAt.empty()) {
        path_ = standardizedPath(spec.keepAt);
        if (!fs::create_directory(path_))
            throw std::runtime_error(path_ + " already exists");
    } else {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/vexlor-fixture-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            fail("mkdtemp");
        path_ = standardizedPath(pattern) + "/model.vexlor";
        fs::create_directory(path_);
    }
    try {
        write();
    } catch (...) {
        removeWritten();
        throw;
    }
}

VexlorFixture::~VexlorFixture() {
    if (spec_.keepAt.empty())
        removeWritten();
}

void VexlorFixture::removeWritten() const {
    std::error_code ignored;
    // In temporary mode the parent mkdtemp directory goes too, together with anything placed
    // beside the model directory.
    fs::remove_all(spec_.keepAt.empty() ? fs::path(path_).parent_path() : fs::path(path_), ignored);
}

// A linear search over the placements recorded by writeResidentFile; an unknown name throws
// std::out_of_range.
VexlorFixture::ResidentPlacement VexlorFixture::placement(const std::string& name) const {
    for (const auto& [n, p] : placements_)
        if (n == name)
            return p;
    throw std::out_of_range("no resident tensor " + name);
}

std::string VexlorFixture::digestOf(const std::string& relativePath) const {
    // In sparse mode the weight and expert files are holes and are not read; their digest is
    // derived from the path alone, so manifest checks still pass without hashing gigabytes of
    // zeros.
    if (spec_.sparse &&
        (relativePath == "model_weights.bin" || relativePath.rfind("packed_experts/layer_", 0) == 0))
        return placeholderDigest(relativePath);
    return Sha256::hex(readText(filePath(relativePath)));
}

void VexlorFixture::writeResidentFile() {
    const auto& tensors = spec_.residentTensors;
    std::string names;
    std::vector<uint32_t> nameOffsets;
    for (const auto& t : tensors) {
        nameOffsets.push_back(static_cast<uint32_t>(names.size()));
        names += t.name;
    }
    // The index is a 24-byte header, one 72-byte entry per tensor, then the concatenated names,
    // padded up to the alignment. For 3 tensors the names start at 240, and 100 bytes of names
    // make 340 bytes, padded to the next multiple of the alignment.
    const uint64_t tableStart = 24 + 72 * static_cast<uint64_t>(tensors.size());
    indexSize_ = roundUp(tableStart + names.size(), alignment);

    std::vector<VexlorResidentIndexEntryV1> entries;
    uint64_t cursor = indexSize_;
    for (const auto& t : tensors) {
        // Data begins right after the index. Each tensor takes its optional leading padding, its
        // weights, optional padding after the weights, then its scales and then its biases, each
        // only when its size is non-zero.
        cursor += t.paddingBefore;
        ResidentPlacement p{cursor, t.sizeBytes, 0, 0, 0, 0};
        cursor += t.sizeBytes + t.paddingAfterWeights;
        if (t.scaleSize)
            p.scaleOffset = cursor, p.scaleSize = t.scaleSize, cursor += t.scaleSize;
        if (t.biasSize)
            p.biasOffset = cursor, p.biasSize = t.biasSize, cursor += t.biasSize;
        placements_.emplace_back(t.name, p);
        entries.push_back(VexlorResidentIndexEntryV1{t.name, t.dtype, p.fileOffset, p.sizeBytes,
                                                     std::vector<uint32_t>(t.shape.begin(), t.shape.end()),
                                                     p.scaleOffset, p.scaleSize, p.biasOffset, p.biasSize});
    }
    // Only the data region counts toward residentSize_; indexSize_ is recorded separately in the
    // header.
    residentSize_ = cursor - indexSize_;

    std::vector<uint8_t> region(indexSize_, 0);
    VexlorResidentIndexCodec::writeHeader(
        region, VexlorResidentIndexHeaderV1{indexSize_, residentSize_, tensors.size()});
    for (size_t i = 0; i < entries.size(); ++i)
        VexlorResidentIndexCodec::writeEntry(std::span<uint8_t>(region).subspan(24 + 72 * i, 72), entries[i],
                                             static_cast<uint32_t>(tableStart + nameOffsets[i]));
    std::memcpy(region.data() + tableStart, names.data(), names.size());

    // The file is created at its final size before anything is written, so in sparse mode it keeps
    // the index and is otherwise a hole.
    const UniqueFd fd = createFile(filePath("model_weights.bin"), indexSize_ + residentSize_);
    writeAt(fd.get(), region.data(), region.size(), 0);
    if (spec_.sparse)
        return;

    // One stream is drawn in tensor order, so changing any tensor's shape changes the bytes of
    // every tensor after it.
    std::mt19937 rng(spec_.seed);
    for (size_t i = 0; i < tensors.size(); ++i) {
        const auto& t = tensors[i];
        const ResidentPlacement& p = placements_[i].second;
        std::vector<uint8_t> weights, scales, biases;
        // Only 4- or 8-bit quantized tensors whose column count divides into whole groups are
        // really quantized. Any other entry is filled with sizeBytes / 2 BF16 values, and its
        // scale and bias regions stay zero after the resize below.
        if (t.dtype == 0 && (t.bits == 4 || t.bits == 8) && t.shape[1] % groupSize == 0) {
            const uint64_t rows = t.shape[0], columns = t.shape[1];
            QuantizedMatrix m =
                quantizeMatrix(randomValues(rng, rows * columns, t.initScale, false), rows, columns, t.bits);
            weights = std::move(m.weights), scales = std::move(m.scales), biases = std::move(m.biases);
        } else {
            for (float v : randomValues(rng, t.sizeBytes / 2, t.initScale, t.isNorm))
                appendBf16(weights, Quantization::bf16Bits(v));
        }
        // A test may have resized the entry: keep the generated bytes that fit.
        weights.resize(p.sizeBytes), scales.resize(p.scaleSize), biases.resize(p.biasSize);
        writeAt(fd.get(), weights.data(), weights.size(), p.fileOffset);
        if (p.scaleSize)
            writeAt(fd.get(), scales.data(), scales.size(), p.scaleOffset);
        if (p.biasSize)
            writeAt(fd.get(), biases.data(), biases.size(), p.biasOffset);
    }
}

// Every expert of every layer has the same sub-tensor map and the same stride, and the experts lie
// back to back in their layer's file, expert e at e * stride. The random stream is seeded apart
// from the resident one, so changing the resident tensors leaves the expert bytes unchanged.
void VexlorFixture::writeLayerFiles() {
    const ArchConfig& a = spec_.arch;
    const uint64_t hidden = static_cast<uint64_t>(a.hiddenSize),
                   inter = static_cast<uint64_t>(a.moeIntermediateSize);
    struct Role {
        const char* name;
        uint64_t rows, columns;
        float initScale;
    };
    const Role roles[] = {{"gate", inter, hidden, 1.0f / std::sqrt(static_cast<float>(hidden))},
                          {"up", inter, hidden, 1.0f / std::sqrt(static_cast<float>(hidden))},
                          {"down", hidden, inter, 0.5f / std::sqrt(static_cast<float>(inter))}};

    // One blob: gate, up, down, each weights then scales then biases, back to back.
    std::map<std::string, VexlorSubTensorV1> subTensors;
    uint64_t cursor = 0;
    for (const Role& r : roles) {
        const uint32_t groups = static_cast<uint32_t>(r.columns / groupSize);
        // The /2 sizes the codes at 4 bits, matching the 4 passed to quantizeMatrix below. With
        // hidden 256, intermediate 64 and a group size of 64, each role takes 8192 code bytes plus
        // 512 scale and 512 bias bytes, so cursor ends at 3 * 9216 = 27648.
        const uint64_t weightBytes = r.rows * r.columns / 2, auxBytes = r.rows * groups * 2;
        const std::vector<uint32_t> weightShape{static_cast<uint32_t>(r.rows),
                                                static_cast<uint32_t>(r.columns)};
        const std::vector<uint32_t> auxShape{static_cast<uint32_t>(r.rows), groups};
        subTensors[r.name] = VexlorSubTensorV1{cursor, weightBytes, "U32", weightShape, 4};
        subTensors[std::string(r.name) + "_scales"] =
            VexlorSubTensorV1{cursor + weightBytes, auxBytes, "BF16", auxShape, std::nullopt};
        subTensors[std::string(r.name) + "_biases"] =
            VexlorSubTensorV1{cursor + weightBytes + auxBytes, auxBytes, "BF16", auxShape, std::nullopt};
        cursor += weightBytes + 2 * auxBytes;
    }
    // The stride is padded to the alignment; it must equal expertStrideFor(a), or MORVA_CHECK
    // fails.
    expertStride_ = roundUp(cursor, alignment);
    MORVA_CHECK(expertStride_ == expertStrideFor(a));

    layout_ = VexlorPackedExpertsLayoutV1{expertStride_, a.numLayers, a.numExperts, {}};
    std::mt19937 rng(spec_.seed + 7919);
    for (int64_t layer = 0; layer < a.numLayers; ++layer) {
        VexlorLayerV1 record{layer, layerFileName(layer), {}};
        for (int64_t e = 0; e < a.numExperts; ++e)
            record.experts.push_back(VexlorExpertV1{e, std::nullopt, static_cast<uint64_t>(e) * expertStride_,
                                                    expertStride_, subTensors});
        layout_.layers.push_back(std::move(record));

        const UniqueFd fd = createFile(filePath("packed_experts/" + layerFileName(layer)),
                                       static_cast<uint64_t>(a.numExperts) * expertStride_);
        if (spec_.sparse)
            continue;
        std::vector<uint8_t> blob(expertStride_, 0);
        for (int64_t e = 0; e < a.numExperts; ++e) {
            // Clearing the blob each time keeps the alignment tail after the last sub-tensor zero
            // for every expert.
            std::fill(blob.begin(), blob.end(), 0);
            for (const Role& r : roles) {
                const QuantizedMatrix m = quantizeMatrix(
                    randomValues(rng, r.rows * r.columns, r.initScale, false), r.rows, r.columns, 4);
                const std::string name = r.name;
                std::memcpy(blob.data() + subTensors[name].offset, m.weights.data(), m.weights.size());
                std::memcpy(blob.data() + subTensors[name + "_scales"].offset, m.scales.data(),
                            m.scales.size());
                std::memcpy(blob.data() + subTensors[name + "_biases"].offset, m.biases.data(),
                            m.biases.size());
            }
            writeAt(fd.get(), blob.data(), blob.size(), static_cast<uint64_t>(e) * expertStride_);
        }
    }
}

void VexlorFixture::write() {
    writeResidentFile();
    writeLayerFiles();
    // The hook changes only the layout that gets encoded; the layer files were already written
    // from the original layout, which lets a test make the two disagree.
    if (spec_.mutateLayout)
        spec_.mutateLayout(layout_);
    writeWholeFile(filePath("packed_experts/layout.json"), VexlorPackedExpertsLayoutCodec::encode(layout_));
    for (const auto& [relativePath, content] : spec_.extraFiles)
        writeWholeFile(filePath(relativePath), content);

    const ArchConfig& a = spec_.arch;
    VexlorManifestV1 m = manifestRecordFor(a, spec_.sharedExpertBits);
    m.modelID = spec_.modelID;
    // The file list is rebuilt from what was actually written: the resident file, layout.json,
    // each layout layer's file and the extra files.
    m.files.clear();
    std::vector<std::string> listed = {"model_weights.bin", "packed_experts/layout.json"};
    for (const auto& layer : layout_.layers)
        listed.push_back("packed_experts/" + layer.file);
    for (const auto& [relativePath, content] : spec_.extraFiles)
        listed.push_back(relativePath);
    for (const std::string& relativePath : listed) {
        // Sizes come from stat, so a layout hook that renamed a layer file makes this throw.
        struct stat st {};
        if (::stat(filePath(relativePath).c_str(), &st) != 0)
            fail("stat " + relativePath);
        m.files[relativePath] =
            VexlorManifestFileV1{static_cast<uint64_t>(st.st_size), digestOf(relativePath)};
    }
    // The hook runs after sizes and digests are recorded, so whatever it changes goes into the
    // file unchecked.
    if (spec_.mutateManifest)
        spec_.mutateManifest(m);
    manifest_ = m;
    writeManifestBytes(VexlorManifestCodec::encode(m), false);
}

// Keeps the exact bytes and their hash; the receipt is regenerated unless keepReceipt is set, in
// which case the old receipt still names the earlier manifest hash.
void VexlorFixture::writeManifestBytes(const std::string& bytes, bool keepReceipt) {
    manifestBytes_ = bytes;
    manifestSha256_ = Sha256::hex(bytes);
    writeWholeFile(filePath("manifest.json"), bytes);
    if (spec_.writeReceipt && !keepReceipt)
        writeReceipt();
}

void VexlorFixture::writeReceipt() {
    nlohmann::json receipt = {
        {"schemaVersion", 1},
        {"manifestSha256", manifestSha256_},
        {"modelDirectoryPath", path_},
        {"sourceRepoID", spec_.modelID},
        {"sourceRevision", "0123456789abcdef0123456789abcdef01234567"},
        {"verificationTimestamp", "2026-01-01T00:00:00Z"},
        {"toolVersion", "fixture"},
    };
    nlohmann::json files = nlohmann::json::object();
    files["manifest.json"] = {{"size", manifestBytes_.size()}, {"sha256", manifestSha256_}};
    // Parsed without exceptions; if the manifest bytes are not a JSON object with a files object,
    // the receipt lists only manifest.json.
    const nlohmann::json manifest = nlohmann::json::parse(manifestBytes_, nullptr, false);
    if (manifest.is_object() && manifest.contains("files") && manifest["files"].is_object())
        for (const auto& [relativePath, entry] : manifest["files"].items())
            files[relativePath] = entry;
    receipt["files"] = files;
    if (spec_.mutateReceipt)
        spec_.mutateReceipt(receipt);
    writeWholeFile(filePath("verified-install.json"), writeJson(receipt));
}

nlohmann::json VexlorFixture::manifestJson() const {
    // Throws on manifest bytes that are not valid JSON, such as bytes a test wrote through
    // rewriteManifestJson's callers on purpose.
    return nlohmann::json::parse(manifestBytes_);
}

// Unlike rewriteManifestJson, this also updates manifest_.
void VexlorFixture::rewriteManifest(const VexlorManifestV1& manifest, bool keepReceipt) {
    manifest_ = manifest;
    writeManifestBytes(VexlorManifestCodec::encode(manifest), keepReceipt);
}

void VexlorFixture::rewriteManifestJson(const nlohmann::json& json, bool keepReceipt) {
    writeManifestBytes(writeJson(json), keepReceipt);
}

// Updates the manifest's entry for layout.json to the new bytes' size and hash, so only the layout
// content changes what a loader sees; the manifest bytes must parse as a JSON object.
void VexlorFixture::rewriteLayoutBytes(const std::string& bytes) {
    writeWholeFile(filePath("packed_experts/layout.json"), bytes);
    nlohmann::json manifest = manifestJson();
    manifest["files"]["packed_experts/layout.json"] = {{"size", bytes.size()},
                                                       {"sha256", Sha256::hex(bytes)}};
    rewriteManifestJson(manifest);
}

nlohmann::json VexlorFixture::receiptJson() const {
    return nlohmann::json::parse(readText(filePath("verified-install.json")));
}

void VexlorFixture::rewriteReceiptJson(const nlohmann::json& json) {
    writeWholeFile(filePath("verified-install.json"), writeJson(json));
}

// Flips the lowest bit of one byte in place; an offset at or past the end of the file fails in the
// read.
void VexlorFixture::flipByte(const std::string& relativePath, uint64_t offset) {
    const UniqueFd fd(::open(filePath(relativePath).c_str(), O_RDWR | O_CLOEXEC));
    if (!fd)
        fail("open " + relativePath);
    uint8_t byte = 0;
    if (!preadAll(fd.get(), &byte, 1, offset).complete())
        fail("pread " + relativePath);
    byte ^= 0x01;
    writeAt(fd.get(), &byte, 1, offset);
}

// Shrinks or extends the file; extending fills the new range with zeros.
void VexlorFixture::truncate(const std::string& relativePath, uint64_t size) {
    if (::truncate(filePath(relativePath).c_str(), static_cast<off_t>(size)) != 0)
        fail("truncate " + relativePath);
}

void VexlorFixture::writeFile(const std::string& relativePath, const std::string& content) {
    writeWholeFile(filePath(relativePath), content);
}

void VexlorFixture::remove(const std::string& relativePath) {
    // Removes a file or a whole directory tree; a missing path is not an error.
    fs::remove_all(filePath(relativePath));
}

void VexlorFixture::replaceWithSymlink(const std::string& relativePath) {
    // The link target lives outside the model directory, beside it.
    const std::string target =
        fs::path(path_).parent_path() / ("link-target-" + fs::path(relativePath).filename().string());
    // The original file moves to link-target-<filename>, so two paths with the same file name
    // would both use one target name.
    fs::rename(filePath(relativePath), target);
    fs::create_symlink(target, filePath(relativePath));
}

void VexlorFixture::replaceWithFifo(const std::string& relativePath) {
    // Whatever was at the path is removed first, since mkfifo fails on an existing path.
    remove(relativePath);
    if (::mkfifo(filePath(relativePath).c_str(), 0644) != 0)
        fail("mkfifo " + relativePath);
}

// Leaves an empty directory where the file was.
void VexlorFixture::replaceWithDirectory(const std::string& relativePath) {
    remove(relativePath);
    fs::create_directory(filePath(relativePath));
}

} // namespace morva::testing
