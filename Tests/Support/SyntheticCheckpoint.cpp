/*
 * Builds a safetensors checkpoint from a spec without holding any tensor data in memory. The
 * constructor lists the model's tensors, sorts them by name, sizes them, splits them into shards
 * by cumulative size, and fixes each shard's JSON header and aligned data offsets. Any byte range
 * of a shard is then generated on demand by readShard, which writes the length prefix and header
 * and asks fillTensor for the bytes of each overlapping tensor. fillTensor derives every element
 * from the tensor name, the seed and the element index, so a range reads the same however the
 * reads are split. writeTo streams shards through readShard, while configJson and indexJson
 * describe the layout.
 */
#include "Support/SyntheticCheckpoint.hpp"

#include "MorvaEngine/Infrastructure/ModelIO/Quantization.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

namespace morva::test {
namespace {

using nlohmann::json;

// fillTensor calls this on the name key plus an element or word index, so each index gets its own
// 64 bits without any stored state.
uint64_t splitmix64(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// The result is the base of a tensor's stream: element i uses splitmix64(key + i), so a different
// seed or name gives a different stream.
uint64_t nameKey(const std::string& name, uint64_t seed) {
    uint64_t h = 0xcbf29ce484222325ULL ^ seed; // FNV-1a, seeded
    for (unsigned char c : name)
        h = (h ^ c) * 0x100000001b3ULL;
    return splitmix64(h);
}

// Uniform in [0, 1) from 24 random bits.
float unitFloat(uint64_t bits) {
    // The top 24 bits are used, so for example 0x800000 in those bits gives 0.5.
    return static_cast<float>(bits >> 40) / 16777216.0f;
}

// Any other dtype, including one set through adjustTensors, makes the constructor throw.
uint64_t dtypeWidth(const std::string& dtype) {
    if (dtype == "U32" || dtype == "F32")
        return 4;
    if (dtype == "BF16" || dtype == "F16")
        return 2;
    throw std::invalid_argument("synthetic checkpoint: unsupported dtype " + dtype);
}

std::string layerPrefix(int64_t layer) {
    return "language_model.model.layers." + std::to_string(layer) + ".";
}

// An affine-quantized projection of `rows` x `columns` at `bits`: packed words plus BF16
// scales and biases per group.
void addAffine(std::vector<SyntheticTensor>& out, const std::string& base, std::vector<uint64_t> leading,
               uint64_t rows, uint64_t columns, int64_t bits, int64_t group) {
    // The last dimension counts U32 words for packed weights and groups for scales and biases. For
    // example, 4 bits, 2816 columns and group 64 give 352 words and 44 groups per row.
    auto shape = [&](uint64_t last) {
        auto s = leading;
        s.push_back(rows);
        s.push_back(last);
        return s;
    };
    out.push_back(
        {base + ".weight", "U32", shape(columns * uint64_t(bits) / 32), SyntheticContent::packedWeights});
    out.push_back({base + ".scales", "BF16", shape(columns / uint64_t(group)), SyntheticContent::scales});
    out.push_back({base + ".biases", "BF16", shape(columns / uint64_t(group)), SyntheticContent::biases});
}

// The order built here does not matter, because the constructor sorts the list by name afterwards.
std::vector<SyntheticTensor> modelTensors(const SyntheticCheckpointSpec& s) {
    const uint64_t hidden = s.hiddenSize, experts = s.numExperts, g = s.groupSize;
    std::vector<SyntheticTensor> t;
    addAffine(t, "language_model.model.embed_tokens", {}, s.vocabSize, hidden, s.bits, g);
    t.push_back({"language_model.model.norm.weight", "BF16", {hidden}, SyntheticContent::norm});
    for (int64_t layer = 0; layer < s.numLayers; ++layer) {
        const std::string p = layerPrefix(layer);
        // A layer is full attention only when the mask has an entry for it and that entry is
        // nonzero. Layers past the mask's end use the sliding head width and key-value head count.
        // Under gemma4_26B_A4B, for example, a full layer has 16 x 512 = 8192 query rows and 2 x
        // 512 = 1024 key rows.
        const bool full =
            size_t(layer) < s.fullAttentionLayerMask.size() && s.fullAttentionLayerMask[layer] != 0;
        const uint64_t headWidth = full ? s.fullHeadDim : s.headDim;
        const uint64_t kvHeads = full ? s.numFullKVHeads : s.numKVHeads;
        const uint64_t q = uint64_t(s.numHeads) * headWidth, kv = kvHeads * headWidth;
        for (const char* norm : {"input_layernorm", "post_attention_layernorm", "pre_feedforward_layernorm",
                                 "pre_feedforward_layernorm_2", "post_feedforward_layernorm",
                                 "post_feedforward_layernorm_1", "post_feedforward_layernorm_2"})
            t.push_back({p + norm + ".weight", "BF16", {hidden}, SyntheticContent::norm});
        t.push_back({p + "layer_scalar", "BF16", {1}, SyntheticContent::unit});
        addAffine(t, p + "self_attn.q_proj", {}, q, hidden, s.bits, g);
        addAffine(t, p + "self_attn.k_proj", {}, kv, hidden, s.bits, g);
        // Full-attention layers with attentionKEqV get no v_proj tensor.
        if (!(full && s.attentionKEqV))
            addAffine(t, p + "self_attn.v_proj", {}, kv, hidden, s.bits, g);
        addAffine(t, p + "self_attn.o_proj", {}, hidden, q, s.bits, g);
        t.push_back({p + "self_attn.q_norm.weight", "BF16", {headWidth}, SyntheticContent::norm});
        t.push_back({p + "self_attn.k_norm.weight", "BF16", {headWidth}, SyntheticContent::norm});
        // The router and the shared MLP use their own bit widths, which configJson writes as
        // per-module overrides whenever they differ from `bits`.
        addAffine(t, p + "router.proj", {}, experts, hidden, s.routerBits, g);
        t.push_back({p + "router.scale", "BF16", {hidden}, SyntheticContent::unit});
        t.push_back({p + "router.per_expert_scale", "BF16", {experts}, SyntheticContent::unit});
        addAffine(t, p + "mlp.gate_proj", {}, s.intermediateSize, hidden, s.sharedExpertBits, g);
        addAffine(t, p + "mlp.up_proj", {}, s.intermediateSize, hidden, s.sharedExpertBits, g);
        addAffine(t, p + "mlp.down_proj", {}, hidden, s.intermediateSize, s.sharedExpertBits, g);
        const std::string e = p + "experts.switch_glu.";
        // Routed experts are stored as one stacked tensor per projection, with a leading dimension
        // of numExperts.
        addAffine(t, e + "gate_proj", {experts}, s.moeIntermediateSize, hidden, s.bits, g);
        addAffine(t, e + "up_proj", {experts}, s.moeIntermediateSize, hidden, s.bits, g);
        addAffine(t, e + "down_proj", {experts}, hidden, s.moeIntermediateSize, s.bits, g);
    }
    // The multimodal tensors have fixed shapes, except the embedding projection, which maps 128
    // columns to the hidden size.
    if (s.includeMultimodal) {
        t.push_back({"vision_tower.encoder.layers.0.self_attn.q_proj.weight",
                     "BF16",
                     {64, 64},
                     SyntheticContent::random});
        t.push_back(
            {"vision_tower.encoder.layers.0.input_layernorm.weight", "BF16", {64}, SyntheticContent::norm});
        addAffine(t, "embed_vision.embedding_projection", {}, hidden, 128, s.bits, g);
        t.push_back({"audio_tower.conformer.0.norm.weight", "F32", {32}, SyntheticContent::random});
    }
    return t;
}

} // namespace

SyntheticCheckpointSpec SyntheticCheckpointSpec::tiny() {
    return {};
}

SyntheticCheckpointSpec SyntheticCheckpointSpec::gemma4_26B_A4B() {
    SyntheticCheckpointSpec s;
    s.hiddenSize = 2816;
    s.intermediateSize = 2112;
    s.moeIntermediateSize = 704;
    s.numHeads = 16;
    s.numKVHeads = 8;
    s.numFullKVHeads = 2;
    s.headDim = 256;
    s.fullHeadDim = 512;
    s.vocabSize = 262144;
    s.slidingWindow = 1024;
    s.numLayers = 30;
    s.numExperts = 128;
    s.topKExperts = 8;
    // Layers 5, 11, 17, 23 and 29 are full attention, and the other 25 are sliding.
    s.fullAttentionLayerMask.assign(30, 0);
    for (int layer : {5, 11, 17, 23, 29})
        s.fullAttentionLayerMask[layer] = 1;
    s.shardCount = 3;
    return s;
}

SyntheticCheckpoint::SyntheticCheckpoint(SyntheticCheckpointSpec spec) : spec_(std::move(spec)) {
    if (spec_.shardCount < 1 || spec_.dataAlignment < 1 || spec_.groupSize < 1)
        throw std::invalid_argument("synthetic checkpoint: bad spec");
    tensors_ = modelTensors(spec_);
    // adjustTensors runs before sorting, sizing and sharding, so added, removed or reshaped
    // tensors are laid out like the rest.
    if (spec_.adjustTensors)
        spec_.adjustTensors(tensors_);
    // Sorting by name makes shard assignment and offsets depend only on the tensor set, and it is
    // what the binary search in tensor() relies on.
    std::sort(tensors_.begin(), tensors_.end(), [](const auto& a, const auto& b) { return a.name < b.name; });

    uint64_t total = 0;
    for (auto& t : tensors_) {
        // The size is the dtype width times the product of the shape, so an empty shape counts as
        // one element.
        t.sizeBytes = dtypeWidth(t.dtype);
        for (uint64_t d : t.shape)
            t.sizeBytes *= d;
        total += t.sizeBytes;
    }
    // Contiguous runs of names, cut where the running size passes each shard's share.
    const size_t shardCount = static_cast<size_t>(spec_.shardCount);
    shards_.resize(shardCount);
    uint64_t running = 0;
    for (size_t i = 0; i < tensors_.size(); ++i) {
        // The shard is floor(running x shardCount / total), taken before the tensor's own size is
        // added; the product is computed in 128 bits. For example, with 3 shards and a total of
        // 300 bytes, a tensor starting at 150 goes to shard 1 and one starting at 200 to shard 2.
        // A tensor larger than a share can leave a later shard empty.
        size_t shard =
            total == 0 ? 0 : static_cast<size_t>((static_cast<__uint128_t>(running) * shardCount) / total);
        shard = std::min(shard, shardCount - 1);
        tensors_[i].shard = shard;
        shards_[shard].tensors.push_back(i);
        running += tensors_[i].sizeBytes;
    }
    for (size_t s = 0; s < shardCount; ++s) {
        Shard& shard = shards_[s];
        char name[64];
        // For example, the first of three shards is named model-00001-of-00003.safetensors.
        std::snprintf(name, sizeof name, "model-%05zu-of-%05zu.safetensors", s + 1, shardCount);
        shard.name = name;
        json header = json::object();
        header["__metadata__"] = {{"format", "mlx"}};
        uint64_t cursor = 0;
        std::vector<uint64_t> begins;
        for (size_t index : shard.tensors) {
            const SyntheticTensor& t = tensors_[index];
            // Each tensor starts at the next multiple of dataAlignment: with alignment 64, a
            // cursor of 100 becomes 128. The gap bytes read as zero.
            cursor = (cursor + spec_.dataAlignment - 1) / spec_.dataAlignment * spec_.dataAlignment;
            header[t.name] = {
                {"dtype", t.dtype}, {"shape", t.shape}, {"data_offsets", {cursor, cursor + t.sizeBytes}}};
            begins.push_back(cursor);
            cursor += t.sizeBytes;
        }
        shard.header = header.dump();
        // For example, a 123-byte header gets 5 spaces to reach 128, so the data starts at 136.
        shard.header.append((8 - shard.header.size() % 8) % 8, ' '); // as safetensors writers pad it
        shard.dataStart = 8 + shard.header.size();
        shard.size = shard.dataStart + cursor;
        for (size_t k = 0; k < shard.tensors.size(); ++k)
            tensors_[shard.tensors[k]].absoluteOffset = shard.dataStart + begins[k];
    }
}

// This is a binary search over the name-sorted list. An unknown name prints to stderr and aborts
// instead of throwing.
const SyntheticTensor& SyntheticCheckpoint::tensor(const std::string& name) const {
    const auto it =
        std::lower_bound(tensors_.begin(), tensors_.end(), name,
                         [](const SyntheticTensor& t, const std::string& n) { return t.name < n; });
    if (it == tensors_.end() || it->name != name) {
        std::fprintf(stderr, "synthetic checkpoint has no tensor %s\n", name.c_str());
        std::abort();
    }
    return *it;
}

std::string SyntheticCheckpoint::configJson() const {
    const auto& s = spec_;
    json layerTypes = json::array();
    // layer_types has as many entries as the mask; numLayers does not extend it.
    for (uint8_t full : s.fullAttentionLayerMask)
        layerTypes.push_back(full ? "full_attention" : "sliding_attention");
    json text = {
        {"model_type", "gemma4_text"},
        {"hidden_size", s.hiddenSize},
        {"intermediate_size", s.intermediateSize},
        {"moe_intermediate_size", s.moeIntermediateSize},
        {"num_attention_heads", s.numHeads},
        {"num_key_value_heads", s.numKVHeads},
        {"num_global_key_value_heads", s.numFullKVHeads},
        {"head_dim", s.headDim},
        {"global_head_dim", s.fullHeadDim},
        {"vocab_size", s.vocabSize},
        {"sliding_window", s.slidingWindow},
        {"final_logit_softcapping", s.finalLogitSoftcap},
        {"rope_parameters",
         {{"full_attention",
           {{"rope_type", "proportional"},
            {"rope_theta", s.fullRopeTheta},
            {"partial_rotary_factor", s.partialRotaryFactor}}},
          {"sliding_attention", {{"rope_type", "default"}, {"rope_theta", s.ropeTheta}}}}},
        {"num_hidden_layers", s.numLayers},
        {"num_experts", s.numExperts},
        {"top_k_experts", s.topKExperts},
        {"tie_word_embeddings", s.tieWordEmbeddings},
        {"attention_k_eq_v", s.attentionKEqV},
        {"layer_types", layerTypes},
        {"hidden_activation", s.hiddenActivation},
    };
    // Overrides are keyed by the same prefixes as the tensor names, and the same object is written
    // under both quantization keys.
    json quant = {{"group_size", s.groupSize}, {"bits", s.bits}, {"mode", "affine"}};
    for (int64_t layer = 0; layer < s.numLayers; ++layer) {
        const std::string p = layerPrefix(layer);
        if (s.routerBits != s.bits)
            quant[p + "router.proj"] = {{"group_size", s.groupSize}, {"bits", s.routerBits}};
        if (s.sharedExpertBits != s.bits)
            for (const char* proj : {"mlp.gate_proj", "mlp.up_proj", "mlp.down_proj"})
                quant[p + proj] = {{"group_size", s.groupSize}, {"bits", s.sharedExpertBits}};
    }
    json config = {{"model_type", "gemma4"},
                   {"architectures", json::array({"Gemma4ForConditionalGeneration"})},
                   {"text_config", text},
                   {"quantization", quant},
                   {"quantization_config", quant}};
    if (s.includeMultimodal)
        config["vision_config"] = {{"model_type", "gemma4_vision"}, {"hidden_size", 64}};
    return config.dump(2);
}

std::string SyntheticCheckpoint::indexJson() const {
    json weightMap = json::object();
    uint64_t total = 0;
    // total_size sums tensor bytes only; headers and alignment gaps are not counted.
    for (const auto& t : tensors_) {
        weightMap[t.name] = shards_[t.shard].name;
        total += t.sizeBytes;
    }
    return json{{"metadata", {{"total_size", total}}}, {"weight_map", weightMap}}.dump(2);
}

// Any starting offset works. `unit` is the BF16 element or 8-byte word that contains
// offsetInTensor, and only that first unit is entered partway. For example, offset 13 in a U32
// tensor starts at word 1, byte 5.
void SyntheticCheckpoint::fillTensor(const SyntheticTensor& t, uint64_t offsetInTensor,
                                     std::span<uint8_t> out) const {
    const uint64_t key = nameKey(t.name, spec_.seed);
    const bool bf16 = t.dtype == "BF16";
    const uint64_t width = bf16 ? 2 : 8; // BF16 element by element, everything else as random words
    uint64_t unit = offsetInTensor / width;
    size_t done = 0;
    while (done < out.size()) {
        uint8_t bytes[8];
        const uint64_t r = splitmix64(key + unit);
        if (bf16) {
            float value = 0;
            const float u = unitFloat(r);
            // Ranges per kind: scales lie in [0.005, 0.015), biases in (-0.1125, -0.0375], norms
            // in [0.9, 1.1), unit is exactly 1, and anything else lies in [-1, 1).
            switch (t.content) {
            case SyntheticContent::scales:
                value = 0.01f * (0.5f + u);
                break;
            case SyntheticContent::biases:
                value = -0.075f * (0.5f + u);
                break;
            case SyntheticContent::norm:
                value = 0.9f + 0.2f * u;
                break;
            case SyntheticContent::unit:
                value = 1.0f;
                break;
            default:
                value = 2.0f * u - 1.0f;
                break;
            }
            // The BF16 pattern is stored low byte first, as safetensors data is little-endian.
            const uint16_t h = Quantization::bf16Bits(value);
            bytes[0] = static_cast<uint8_t>(h);
            bytes[1] = static_cast<uint8_t>(h >> 8);
        } else {
            for (int i = 0; i < 8; ++i)
                bytes[i] = static_cast<uint8_t>(r >> (8 * i));
        }
        // Only the first unit can begin partway; every later unit starts at its byte 0, and the
        // last may be cut short by `take`.
        const uint64_t start = unit == offsetInTensor / width ? offsetInTensor % width : 0;
        const size_t take = static_cast<size_t>(std::min<uint64_t>(width - start, out.size() - done));
        std::memcpy(out.data() + done, bytes + start, take);
        done += take;
        ++unit;
    }
}

// A read may end exactly at the shard's size, while anything beyond that throws. The buffer is
// zeroed first so alignment gaps read as zero. Then the prefix and header, and each tensor's
// overlap with [offset, end), are written over it.
void SyntheticCheckpoint::readShard(size_t shardIndex, uint64_t offset, std::span<uint8_t> out) const {
    const Shard& shard = shards_.at(shardIndex);
    if (offset > shard.size || out.size() > shard.size - offset)
        throw std::out_of_range("synthetic shard read past end");
    std::fill(out.begin(), out.end(), uint8_t{0});
    const uint64_t end = offset + out.size();
    // Length prefix and header.
    std::string head(8, '\0');
    const uint64_t n = shard.header.size();
    // The prefix is the padded header's byte count as 8 little-endian bytes.
    for (int i = 0; i < 8; ++i)
        head[i] = static_cast<char>(n >> (8 * i));
    head += shard.header;
    // Only the part of the prefix and header that falls inside the requested range is copied.
    for (uint64_t p = offset; p < std::min<uint64_t>(end, head.size()); ++p)
        out[p - offset] = static_cast<uint8_t>(head[p]);
    for (size_t index : shard.tensors) {
        const SyntheticTensor& t = tensors_[index];
        const uint64_t lo = std::max(offset, t.absoluteOffset),
                       hi = std::min(end, t.absoluteOffset + t.sizeBytes);
        if (lo < hi)
            fillTensor(t, lo - t.absoluteOffset, out.subspan(lo - offset, hi - lo));
    }
}

std::vector<uint8_t> SyntheticCheckpoint::shardBytes(size_t shard) const {
    std::vector<uint8_t> bytes(shardSize(shard));
    readShard(shard, 0, bytes);
    return bytes;
}

std::vector<uint8_t> SyntheticCheckpoint::tensorBytes(const SyntheticTensor& tensor) const {
    std::vector<uint8_t> bytes(tensor.sizeBytes);
    fillTensor(tensor, 0, bytes);
    return bytes;
}

// Creates the directory if needed. Each file is truncated, and a stream left in a failed state
// after writing throws.
void SyntheticCheckpoint::writeMetadataTo(const std::string& dir) const {
    std::filesystem::create_directories(dir);
    auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream file(std::filesystem::path(dir) / name, std::ios::binary | std::ios::trunc);
        file << text;
        if (!file)
            throw std::runtime_error("cannot write " + name);
    };
    write("config.json", configJson());
    write("model.safetensors.index.json", indexJson());
}

void SyntheticCheckpoint::writeTo(const std::string& dir) const {
    writeMetadataTo(dir);
    for (size_t s = 0; s < shards_.size(); ++s) {
        std::ofstream file(std::filesystem::path(dir) / shards_[s].name, std::ios::binary | std::ios::trunc);
        // Shards are streamed in 1 MiB chunks, so memory stays bounded whatever the shard size;
        // the last chunk is cut to the bytes that remain.
        std::vector<uint8_t> chunk(1 << 20);
        for (uint64_t offset = 0; offset < shards_[s].size; offset += chunk.size()) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), shards_[s].size - offset));
            readShard(s, offset, std::span(chunk.data(), n));
            file.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n));
        }
        // The stream state is checked once, after the whole shard has been written.
        if (!file)
            throw std::runtime_error("cannot write " + shards_[s].name);
    }
}

} // namespace morva::test
