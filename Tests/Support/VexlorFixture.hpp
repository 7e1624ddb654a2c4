#pragma once
// Writes complete, valid Vexlor model directories for any ArchConfig, through the format
// library's encoders and the reference quantizer, with hooks that break one thing at a time
// for failure tables.
//
//   VexlorFixtureSpec spec(tinyArchConfig());
//   spec.mutateResident([](auto& tensors) { ... });   // before anything is written
//   VexlorFixture fixture(spec);                       // writes the directory
//   fixture.flipByte("model_weights.bin", 20000);      // after hashing
//
// Files follow the installer's rules: resident tensors in the installer's order, packed back
// to back (weights, scales, biases) after an index rounded up to 16384 bytes; one file per
// layer "packed_experts/layer_NN.bin" whose blobs hold gate, up and down (weights, scales,
// biases) back to back, padded to a stride that is a multiple of 16384; layout.json and
// manifest.json with real sizes and digests; verified-install.json bound to the directory.
//
// The sparse option writes no payload at all: files get their real sizes as holes, and
// digests are placeholders, so the real 26B-A4B shapes cost nothing on disk and the directory
// loads only in the trusted-receipt mode (which checks sizes, not digests).

#include "MorvaEngine/Infrastructure/ModelIO/ArchConfig.hpp"
#include "MorvaEngineFormat/VexlorManifestV1.hpp"
#include "MorvaEngineFormat/VexlorPackedExpertsLayoutV1.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace morva::testing {

// The small model of the tests: hidden 256, 4 query heads, 2 sliding / 1 full key/value heads,
// head dimensions 64/128, 4 layers with mask [0,1,0,1], window 32, 16 experts (top 8), routed
// width 64, shared width 128, vocabulary 1024.
ArchConfig tinyArchConfig();

// A valid manifest record for `arch` as the installer writes it (flags, quantization slots with
// the given shared-expert width, expert stride of the fixture's blob), listing
// model_weights.bin and packed_experts/layout.json with placeholder sizes and digests.
VexlorManifestV1 manifestRecordFor(const ArchConfig& arch, int sharedExpertBits = 4);

// The stride of one routed-expert blob of `arch`: gate, up and down with their scales and
// biases, rounded up to 16384 bytes.
uint64_t expertStrideFor(const ArchConfig& arch);

// One dense tensor of model_weights.bin as the fixture will write it.
struct FixtureResidentTensor {
    std::string name;
    uint8_t dtype = 1;                // 0: affine-quantized packed words, 1: bf16
    std::array<uint32_t, 4> shape{};  // logical shape written into the index
    int bits = 0;                     // 4 or 8 for a quantized tensor
    uint64_t paddingBefore = 0;       // payload bytes left before the weights (odd offsets)
    uint64_t paddingAfterWeights = 0; // payload bytes between the weights and their scales
    // Sizes written into the index; computed from the shape unless a test sets them.
    uint64_t sizeBytes = 0;
    uint64_t scaleSize = 0;
    uint64_t biasSize = 0;
    float initScale = 1.0f; // standard deviation of the random values (or 1 + noise for norms)
    bool isNorm = false;    // values around 1
};

struct VexlorFixtureSpec {
    explicit VexlorFixtureSpec(ArchConfig arch);

    ArchConfig arch;
    int sharedExpertBits = 4; // 4 or 8
    bool sparse = false;      // holes and placeholder digests (see above)
    // When set, the directory is written at this path (which must not exist yet) and kept;
    // otherwise in a temporary folder that the fixture removes.
    std::string keepAt;
    uint32_t seed = 1;
    std::string modelID = "mlx-community/gemma-4-26b-a4b-it-4bit";
    bool writeReceipt = true;
    // Extra files listed in the manifest (path -> content), for example tokenizer files.
    std::vector<std::pair<std::string, std::string>> extraFiles = {{"tokenizer/config.json", "{}\n"}};

    // The resident tensors in the installer's order, built from `arch`; tests edit this list
    // (drop, resize, retype, pad) before the fixture is written.
    std::vector<FixtureResidentTensor> residentTensors;

    // Hooks applied while writing, in this order: the layout record before it is encoded
    // (blob contents keep the original positions), the manifest record after the digests are
    // filled in, the receipt JSON before it is written.
    std::function<void(VexlorPackedExpertsLayoutV1&)> mutateLayout;
    std::function<void(VexlorManifestV1&)> mutateManifest;
    std::function<void(nlohmann::json&)> mutateReceipt;

    // The resident tensors the engine requires for `arch`, in the installer's order.
    static std::vector<FixtureResidentTensor> defaultResidentTensors(const ArchConfig& arch,
                                                                     int sharedExpertBits);
};

class VexlorFixture {
  public:
    // Writes the directory into a fresh temporary folder that the destructor removes.
    explicit VexlorFixture(const VexlorFixtureSpec& spec);
    ~VexlorFixture();
    VexlorFixture(const VexlorFixture&) = delete;
    VexlorFixture& operator=(const VexlorFixture&) = delete;

    const std::string& path() const { return path_; }
    std::string filePath(const std::string& relativePath) const { return path_ + "/" + relativePath; }
    const VexlorFixtureSpec& spec() const { return spec_; }

    // What was written.
    const VexlorManifestV1& manifest() const { return manifest_; }
    const VexlorPackedExpertsLayoutV1& layout() const { return layout_; }
    const std::string& manifestBytes() const { return manifestBytes_; }
    const std::string& manifestSha256() const { return manifestSha256_; }
    uint64_t indexSize() const { return indexSize_; }
    uint64_t residentSize() const { return residentSize_; }
    uint64_t expertStride() const { return expertStride_; }
    // The absolute file offset of a resident tensor's weights, scales and biases.
    struct ResidentPlacement {
        uint64_t fileOffset, sizeBytes, scaleOffset, scaleSize, biasOffset, biasSize;
    };
    ResidentPlacement placement(const std::string& name) const;

    // Rewrites manifest.json from a record or raw JSON (bypassing the format's rules), and the
    // receipt with it unless `keepReceipt` leaves it stale.
    void rewriteManifest(const VexlorManifestV1& manifest, bool keepReceipt = false);
    void rewriteManifestJson(const nlohmann::json& json, bool keepReceipt = false);
    nlohmann::json manifestJson() const;
    // Rewrites layout.json with raw bytes, updating its size and digest in the manifest (and the
    // receipt with it).
    void rewriteLayoutBytes(const std::string& bytes);
    void rewriteReceiptJson(const nlohmann::json& json);
    nlohmann::json receiptJson() const;

    // File-level damage after hashing.
    void flipByte(const std::string& relativePath, uint64_t offset);
    void truncate(const std::string& relativePath, uint64_t size);
    void writeFile(const std::string& relativePath, const std::string& content);
    void remove(const std::string& relativePath);
    void replaceWithSymlink(const std::string& relativePath); // a link to a copy of the file
    void replaceWithFifo(const std::string& relativePath);
    void replaceWithDirectory(const std::string& relativePath);

  private:
    void write();
    void removeWritten() const;
    void writeResidentFile();
    void writeLayerFiles();
    void writeManifestBytes(const std::string& bytes, bool keepReceipt);
    void writeReceipt();
    std::string digestOf(const std::string& relativePath) const;

    VexlorFixtureSpec spec_;
    std::string path_;
    VexlorManifestV1 manifest_;
    VexlorPackedExpertsLayoutV1 layout_;
    std::string manifestBytes_;
    std::string manifestSha256_;
    uint64_t indexSize_ = 0;
    uint64_t residentSize_ = 0;
    uint64_t expertStride_ = 0;
    std::vector<std::pair<std::string, ResidentPlacement>> placements_;
};

} // namespace morva::testing
