/*
 * Checks each resident tensor the forward pass binds, and each routed-expert sub-tensor, against
 * the dtype, shape, byte size, quantization and alignment that the engine's configuration implies.
 * It throws ModelError::indexCorrupt at the first mismatch. validate walks the global tensors,
 * then every configured layer, through ResidentChecks, which finds each entry by name and compares
 * it field by field. affineSizes derives the expected packed-code and scale/bias byte counts with
 * overflow-checked products. validateRoutedLayer then checks each layout layer's first expert blob
 * against the gate, up and down roles and requires every other expert to carry the same metadata.
 */
#include "MorvaEngine/Runtime/Inference/ModelRuntimeSchema.hpp"

#include "MorvaEngine/Infrastructure/ModelIO/ModelError.hpp"
#include "Platform/Check.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

namespace morva {
namespace {

// Shape fields in an index entry are uint32, so dimensions are bounded here before the checks cast
// them into a shape array.
constexpr int64_t maxDimension = std::numeric_limits<uint32_t>::max();
constexpr uint8_t dtypeU32 = 0;
constexpr uint8_t dtypeBF16 = 1;

// Every schema failure, whatever its cause, surfaces as indexCorrupt with a message naming the
// tensor.
[[noreturn]] void fail(std::string detail) {
    throw ModelError::indexCorrupt(std::move(detail));
}

// Expected sizes of one affine-quantized matrix: the packed codes, and one BF16 value per (row,
// group) for the scales and again for the biases.
struct AffineSizes {
    uint64_t weightBytes;
    uint64_t auxBytes; // of the scales, and equally of the biases
    uint64_t groups;
};

// Accepts only 4- or 8-bit codes and a group size that divides the column count. Example: rows=4,
// columns=64, 4 bits, group 32 gives bits=1024 and weightBytes=128; groups=2, rowGroups=8 and
// auxBytes=16.
AffineSizes affineSizes(const std::string& field, int64_t rows, int64_t columns,
                        const ManifestQuantSlot& slot) {
    if (rows < 1 || rows > maxDimension || columns < 1 || columns > maxDimension)
        fail(field + " has invalid dimensions");
    if ((slot.weightBits != 4 && slot.weightBits != 8) || slot.groupSize < 1 || columns % slot.groupSize != 0)
        fail(field + " has unsupported affine quantization");
    uint64_t bits = 0;
    // rows*columns is formed first, then multiplied by the bit width, and each step is
    // overflow-checked.
    if (__builtin_mul_overflow(static_cast<uint64_t>(rows), static_cast<uint64_t>(columns), &bits) ||
        __builtin_mul_overflow(bits, static_cast<uint64_t>(slot.weightBits), &bits))
        fail(field + " byte count overflows UInt64");
    // With 8-bit codes this cannot trigger; with 4-bit codes it rejects an odd rows*columns, which
    // would leave half a byte.
    if (bits % 8 != 0)
        fail(field + " packed byte count is fractional");
    const int64_t groups = columns / slot.groupSize;
    int64_t rowGroups = 0;
    if (__builtin_mul_overflow(rows, groups, &rowGroups))
        fail(field + " byte count overflows UInt64");
    return {bits / 8, static_cast<uint64_t>(rowGroups) * 2, static_cast<uint64_t>(groups)};
}

class ResidentChecks {
  public:
    explicit ResidentChecks(const ResidentIndex& index) : index_(index) {}

    // A one-dimensional BF16 vector has shape [count,0,0,0], exactly 2*count bytes, no scales or
    // biases, and an even file offset; hiddenSize 2048, for example, needs 4096 bytes.
    void bf16(const std::string& name, int64_t count) const {
        const ResidentIndexEntry& e = entry(name);
        if (count < 1 || count > maxDimension)
            fail(name + " has invalid dimensions");
        const std::array<uint32_t, 4> shape{static_cast<uint32_t>(count), 0, 0, 0};
        const bool ok = e.shape == shape && e.sizeBytes == static_cast<uint64_t>(count) * 2 &&
                        e.scaleOffset == 0 && e.scaleSize == 0 && e.biasOffset == 0 && e.biasSize == 0 &&
                        e.dtype == dtypeBF16 && e.fileOffset % 2 == 0;
        if (!ok)
            fail(name + " does not match the required BF16 schema");
    }

    void affine(const std::string& name, int64_t rows, int64_t columns, const ManifestQuantSlot& slot) const {
        const ResidentIndexEntry& e = entry(name);
        // affineSizes runs first, so rows and columns are known to fit in uint32 before the shape
        // casts below.
        const AffineSizes sizes = affineSizes(name, rows, columns, slot);
        const std::array<uint32_t, 4> shape{static_cast<uint32_t>(rows), static_cast<uint32_t>(columns), 0,
                                            0};
        // 4-bit kernels read whole bytes of two codes at even offsets; 8-bit codes may start anywhere.
        const bool ok = e.dtype == dtypeU32 && e.shape == shape && e.sizeBytes == sizes.weightBytes &&
                        e.scaleSize == sizes.auxBytes && e.biasSize == sizes.auxBytes &&
                        e.scaleOffset % 2 == 0 && e.biasOffset % 2 == 0 &&
                        (slot.weightBits != 4 || e.fileOffset % 2 == 0);
        if (!ok)
            fail(name + " affine metadata mismatch: dtype=" + std::to_string(e.dtype) + ", shape=[" +
                 std::to_string(e.shape[0]) + "," + std::to_string(e.shape[1]) + "," +
                 std::to_string(e.shape[2]) + "," + std::to_string(e.shape[3]) +
                 "], bytes=" + std::to_string(e.sizeBytes) + ", scales=" + std::to_string(e.scaleSize) +
                 ", biases=" + std::to_string(e.biasSize) + ", expected shape=[" + std::to_string(rows) +
                 "," + std::to_string(columns) + ",0,0], bytes=" + std::to_string(sizes.weightBytes) +
                 ", aux=" + std::to_string(sizes.auxBytes));
    }

  private:
    // A missing name fails as indexCorrupt rather than tensorNotFound, since the runtime schema
    // requires it.
    const ResidentIndexEntry& entry(const std::string& name) const {
        const ResidentIndexEntry* e = index_.find(name);
        if (!e)
            fail("missing required resident tensor " + name);
        return *e;
    }

    const ResidentIndex& index_;
};

// Returns heads*headWidth, for example 16 heads of 256 give 4096; the upper bound is enforced
// later by affineSizes when the width is used as a dimension.
int64_t layerWidth(int64_t layer, const char* what, int64_t heads, int64_t headWidth) {
    int64_t width = 0;
    if (__builtin_mul_overflow(heads, headWidth, &width))
        fail("layer " + std::to_string(layer) + " " + what + " dimension overflows Int");
    return width;
}

// Only the first expert is checked against the schema directly; every other expert must then carry
// the same entry for each role.
void validateRoutedLayer(const LayerLayout& layer, const ArchConfig& config, const ManifestQuantSlot& slot) {
    const std::string prefix = "routed layer " + std::to_string(layer.layer);
    if (layer.experts.empty())
        fail(prefix + " has no experts");
    const ExpertEntry& first = layer.experts.front();
    // Each sub-tensor must end inside the first expert's blob and at or below 2^32, so its offset
    // and end fit in 32 bits.
    const uint64_t blobLimit = std::min<uint64_t>(first.size, uint64_t{1} << 32);

    struct Role {
        const char* name;
        int64_t rows;
        int64_t columns;
    };
    // gate and up map hiddenSize to moeIntermediateSize; down maps back, so its rows and columns
    // are swapped.
    const Role roles[] = {{"gate", config.moeIntermediateSize, config.hiddenSize},
                          {"up", config.moeIntermediateSize, config.hiddenSize},
                          {"down", config.hiddenSize, config.moeIntermediateSize}};
    for (const Role& role : roles) {
        const AffineSizes sizes = affineSizes(prefix + " " + role.name, role.rows, role.columns, slot);
        const auto rows = static_cast<uint32_t>(role.rows);
        struct Expected {
            std::string name;
            const char* dtype;
            std::vector<uint32_t> shape;
            std::optional<int64_t> bits;
            uint64_t size;
            uint64_t alignment;
        };
        // Weights are U32 with the slot's bit width at a 4-byte-aligned offset; scales and biases
        // are BF16 of shape [rows, groups], 2-byte aligned, with no bit width.
        const Expected expected[] = {
            {role.name,
             "U32",
             {rows, static_cast<uint32_t>(role.columns)},
             slot.weightBits,
             sizes.weightBytes,
             4},
            {std::string(role.name) + "_scales",
             "BF16",
             {rows, static_cast<uint32_t>(sizes.groups)},
             std::nullopt,
             sizes.auxBytes,
             2},
            {std::string(role.name) + "_biases",
             "BF16",
             {rows, static_cast<uint32_t>(sizes.groups)},
             std::nullopt,
             sizes.auxBytes,
             2},
        };
        for (const Expected& want : expected) {
            const auto found = first.subTensors.find(want.name);
            if (found == first.subTensors.end())
                fail(prefix + " is missing role " + want.name);
            const SubTensorEntry& sub = found->second;
            uint64_t end = 0;
            // The add-overflow check keeps a wrapped offset+size from passing the blobLimit
            // comparison.
            const bool ok = sub.dtype == want.dtype && sub.shape == want.shape && sub.bits == want.bits &&
                            sub.size == want.size && sub.offset % want.alignment == 0 &&
                            !__builtin_add_overflow(sub.offset, sub.size, &end) && end <= blobLimit;
            if (!ok)
                fail(prefix + " role " + want.name + " does not match the required schema");
            // One set of offsets per layer serves every expert, so all must share the first's.
            for (size_t i = 1; i < layer.experts.size(); ++i) {
                const auto other = layer.experts[i].subTensors.find(want.name);
                // An expert lacking the role, or whose entry differs from the first's, fails the
                // whole layer.
                if (other == layer.experts[i].subTensors.end() || other->second != sub)
                    fail(prefix + " role " + want.name + " metadata differs across experts");
            }
        }
    }
}

} // namespace

// Order: the quant block is required, then the global tensors, then each configured layer's
// resident tensors, and last the routed layout.
void ModelRuntimeSchema::validate(const ResidentIndex& residentIndex, const PackedExpertsLayout& layout,
                                  const Manifest& manifest, const ArchConfig& config) {
    if (!manifest.quant)
        fail("manifest.quant is required by the executable runtime schema");
    const ManifestQuant& quant = *manifest.quant;
    // The mask length is a caller contract, asserted with MORVA_CHECK_MSG instead of being
    // reported as a ModelError.
    MORVA_CHECK_MSG(config.numLayers <= 0 ||
                        static_cast<uint64_t>(config.numLayers) <= config.fullAttentionLayerMask.size(),
                    "full-attention mask shorter than the layer count");

    const ResidentChecks resident(residentIndex);
    // The embedding has vocabSize rows by hiddenSize columns and uses the embedding quant slot.
    resident.affine("language_model.model.embed_tokens.weight", config.vocabSize, config.hiddenSize,
                    quant.embedding);
    resident.bf16("language_model.model.norm.weight", config.hiddenSize);

    for (int64_t layer = 0; layer < config.numLayers; ++layer) {
        // Head width and key/value head count may differ per layer, so both widths are derived for
        // each layer.
        const int64_t headWidth = config.layerHeadDim(layer);
        const int64_t queryWidth = layerWidth(layer, "query", config.numHeads, headWidth);
        const int64_t kvWidth = layerWidth(layer, "key/value", config.layerKVHeads(layer), headWidth);
        const std::string p = "language_model.model.layers." + std::to_string(layer) + ".";
        // Eight per-layer vectors, router.scale among them, all have hiddenSize elements.
        for (const char* norm :
             {"input_layernorm.weight", "post_attention_layernorm.weight", "pre_feedforward_layernorm.weight",
              "pre_feedforward_layernorm_2.weight", "post_feedforward_layernorm_1.weight",
              "post_feedforward_layernorm_2.weight", "post_feedforward_layernorm.weight", "router.scale"})
            resident.bf16(p + norm, config.hiddenSize);
        resident.bf16(p + "self_attn.q_norm.weight", headWidth);
        resident.bf16(p + "self_attn.k_norm.weight", headWidth);
        // per_expert_scale holds one value per expert; layer_scalar is a single BF16 element.
        resident.bf16(p + "router.per_expert_scale", config.numExperts);
        resident.bf16(p + "layer_scalar", 1);
        resident.affine(p + "self_attn.q_proj.weight", queryWidth, config.hiddenSize, quant.attention);
        resident.affine(p + "self_attn.k_proj.weight", kvWidth, config.hiddenSize, quant.attention);
        // Full-attention layers use their keys as values and have no value projection.
        if (!config.isFullAttentionLayer(layer))
            resident.affine(p + "self_attn.v_proj.weight", kvWidth, config.hiddenSize, quant.attention);
        // o_proj projects back to the hidden size, so it is hiddenSize rows by queryWidth columns.
        resident.affine(p + "self_attn.o_proj.weight", config.hiddenSize, queryWidth, quant.attention);
        // The shared expert uses intermediateSize and its own quant slot, distinct from the routed
        // experts' moeIntermediateSize.
        resident.affine(p + "mlp.gate_proj.weight", config.intermediateSize, config.hiddenSize,
                        quant.sharedExpert);
        resident.affine(p + "mlp.up_proj.weight", config.intermediateSize, config.hiddenSize,
                        quant.sharedExpert);
        resident.affine(p + "mlp.down_proj.weight", config.hiddenSize, config.intermediateSize,
                        quant.sharedExpert);
        resident.affine(p + "router.proj.weight", config.numExperts, config.hiddenSize, quant.router);
    }

    // Routed layers come from the packed-experts layout rather than config.numLayers, and all use
    // the routedExpert quant slot.
    for (const LayerLayout& layer : layout.layers)
        validateRoutedLayer(layer, config, quant.routedExpert);
}

} // namespace morva
